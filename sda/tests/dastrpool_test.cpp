// String pool: the exact header and page bytes in a real metadata file, allocation edge cases, the page table
// growing with its header moved, replacements on disk, a random model test through flushes and reopens of
// the file, failed writes that keep their text, old or damaged headers, damaged handles, and the pool riding
// on a table's file control block.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "daiom.h"
#include "dastrpool.h"
#include "datest.h"

using datest::TmpDir;

namespace {

constexpr hs_rc_t RC_DAMAGE = hs_rc(0x80000216);
constexpr hs_rc_t RC_SHORT = hs_rc(0x80000237);
constexpr hs_rc_t RC_OLD = hs_rc(0x80000212);
constexpr hs_rc_t RC_WRITE = hs_rc(0x80000229);

uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
int64_t le64(const std::vector<uint8_t> &b, size_t at) { return int64_t(le32(b, at) | uint64_t(le32(b, at + 4)) << 32); }

// Write failures of the metadata file: the next `fail_writes` writes fail.
int fail_writes = 0;
hs_rc_t (*real_write)(da_fd_t *, const void *, int32_t, int64_t *) = nullptr;
hs_rc_t failing_write(da_fd_t *fd, const void *buf, int32_t len, int64_t *pos) {
  if (fail_writes > 0) {
    --fail_writes;
    return RC_WRITE;
  }
  return real_write(fd, buf, len, pos);
}

class DaStrPool : public ::testing::Test {
 protected:
  void SetUp() override {
    datest::init();
    meta = tmp.sub("meta");
    open_mdf(true);
  }
  void TearDown() override {
    if (pool != nullptr) dafrstrp(pool);
    if (mdf != nullptr) dafdclo(mdf);
    fail_writes = 0;
  }
  void open_mdf(bool create) {
    da_fdparm_t r;
    r.name = "sales.mdf";
    r.paths = datest::paths_of({meta});
    r.flags = create ? DAF_CREATE | DAF_RDWR | DAF_FIRSTPATH : DAF_RDWR;
    mdf_encparms enc;
    ASSERT_EQ(dafdopn(&r, create ? &enc : nullptr, &mdf), 0);
    real_write = mdf->ops.write;
    mdf->ops.write = failing_write;
  }
  static hs_rc_t moved(void *ctx, int64_t off) {
    auto *t = static_cast<DaStrPool *>(ctx);
    t->relocs.push_back(off);
    t->hdroff = off;
    return t->reloc_rc;
  }
  void make() {
    ASSERT_EQ(dastrpnew(mdf, moved, this, &pool), 0);
    hdroff = pool->hdroff;
  }
  // Frees the pool, closes and reopens the metadata file, and loads the pool again from its header offset.
  void reopen() {
    ASSERT_EQ(dafrstrp(pool), 0);
    pool = nullptr;
    ASSERT_EQ(dafdclo(mdf), 0);
    mdf = nullptr;
    open_mdf(false);
    ASSERT_EQ(dastrpopen(mdf, hdroff, moved, this, &pool), 0);
  }
  std::vector<uint8_t> read_at(int64_t off, int32_t len) {
    std::vector<uint8_t> b(static_cast<size_t>(len));
    int32_t got = 0;
    EXPECT_EQ(mdf->ops.read(mdf, b.data(), len, off, &got), 0);
    EXPECT_EQ(got, len);
    return b;
  }
  void write_at(int64_t off, const std::vector<uint8_t> &b) {
    ASSERT_EQ(real_write(mdf, b.data(), int32_t(b.size()), &off), 0);
  }
  int32_t alloc(const std::string &s, bool best = false) {
    int32_t h = -1;
    uint8_t *a = nullptr;
    hs_rc_t rc = best ? dastrpput(pool, int32_t(s.size()), &h, &a) : dastrpalloc(pool, int32_t(s.size()), &h, &a);
    EXPECT_EQ(rc, 0);
    if (rc == 0) std::memcpy(a, s.data(), s.size());
    return h;
  }
  std::string text(int32_t h, int32_t len) {
    uint8_t *a = nullptr;
    EXPECT_EQ(dastrpaddr(pool, h, len, &a), 0);
    return a == nullptr ? std::string() : std::string(reinterpret_cast<char *>(a), size_t(len));
  }
  int32_t repl(int32_t h, int32_t oldlen, const std::string &s) {
    int32_t nh = -2;
    EXPECT_EQ(dastrprepl(pool, h, oldlen, s.data(), int32_t(s.size()), &nh), 0);
    return nh;
  }
  // A page record as it is on disk.
  std::vector<uint8_t> page_on_disk(int32_t i) {
    std::vector<uint8_t> h = read_at(hdroff, 8);
    h = read_at(hdroff, int32_t(le32(h, 4)));
    return read_at(le64(h, size_t(56 + 8 * i)), DA_STRP_PAGEREC);
  }
  // The free chunks of a page image as {offset, size}.
  static std::vector<std::pair<int32_t, int32_t>> chunks(const uint8_t *pg) {
    std::vector<std::pair<int32_t, int32_t>> v;
    std::vector<uint8_t> b(pg, pg + DA_STRP_PAGEREC);
    for (int32_t off = int32_t(le32(b, 4)); off != -1 && v.size() < 600; off = int32_t(le32(b, size_t(12 + off))))
      v.push_back({off, int32_t(le32(b, size_t(12 + off + 4)))});
    return v;
  }
  TmpDir tmp;
  std::string meta;
  da_fd_t *mdf = nullptr;
  da_strpool_t *pool = nullptr;
  int64_t hdroff = -1;
  std::vector<int64_t> relocs;
  hs_rc_t reloc_rc = 0;
};

}  // namespace

TEST_F(DaStrPool, NewPoolWritesItsHeaderFieldByField) {
  make();
  EXPECT_GE(pool->hdroff, 0);
  EXPECT_TRUE(relocs.empty());
  EXPECT_EQ(pool->flags, 0);
  std::vector<uint8_t> h = read_at(pool->hdroff, 120);
  EXPECT_EQ(le32(h, 0), 0x05000002u);
  EXPECT_EQ(le32(h, 4), 120u);
  EXPECT_EQ(le32(h, 8), 4112u);
  EXPECT_EQ(le32(h, 12), 4096u);
  EXPECT_EQ(le32(h, 16), 0u);
  EXPECT_EQ(le32(h, 20), 8u);
  for (size_t i = 24; i < 56; ++i) EXPECT_EQ(h[i], 0) << i;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(le64(h, size_t(56 + 8 * i)), -1) << i;
}

TEST_F(DaStrPool, AllocationTakesWholeEightsAndFullPagesHaveNoChunk) {
  make();
  EXPECT_EQ(alloc("a"), 0);                  // page 0, offset 0
  EXPECT_EQ(alloc("12345678"), 8);           // 1 byte took 8
  EXPECT_EQ(alloc("123456789"), 16);         // 9 bytes take 16
  EXPECT_EQ(alloc(std::string(4096, 'x')), 1 << 12);  // a whole new page
  EXPECT_EQ(pool->npages(), 2);
  ASSERT_EQ(daflstrp(pool), 0);
  EXPECT_EQ(pool->flags, 0);
  std::vector<uint8_t> p0 = page_on_disk(0), p1 = page_on_disk(1);
  EXPECT_EQ(le32(p0, 0), 4096u - 32);       // free bytes
  EXPECT_EQ(le32(p0, 4), 32u);              // first free chunk
  EXPECT_EQ(le32(p0, 8), 2u);               // tail flag, change bit clear
  EXPECT_EQ(int32_t(le32(p0, 12 + 32)), -1);
  EXPECT_EQ(le32(p0, 12 + 36), 4096u - 32);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(p0.data() + 12 + 8), 8), "12345678");
  EXPECT_EQ(le32(p1, 0), 0u);
  EXPECT_EQ(int32_t(le32(p1, 4)), -1);
  EXPECT_EQ(le32(p1, 8), 2u);
  // A page left with no room for the request: the string goes to a new page; exactly full pages have no chunk.
  EXPECT_EQ(alloc(std::string(4088, 'y')), 2 << 12);
  EXPECT_EQ(alloc(std::string(8, 'z')), (2 << 12) | 4088);
  EXPECT_EQ(int32_t(le32(std::vector<uint8_t>(pool->base() + 2 * 4112, pool->base() + 3 * 4112), 4)), -1);
  EXPECT_EQ(alloc("q"), 3 << 12);
  // Requests outside 1 .. page size are refused.
  int32_t h;
  uint8_t *a;
  EXPECT_NE(dastrpalloc(pool, 0, &h, &a), 0);
  EXPECT_NE(dastrpput(pool, 4097, &h, &a), 0);
}

TEST_F(DaStrPool, NinthPageDoublesTheSlotsAndMovesTheHeader) {
  make();
  const int64_t first = hdroff;
  for (int i = 0; i < 8; ++i) alloc(std::string(4096, char('a' + i)));
  EXPECT_TRUE(relocs.empty());
  alloc(std::string(4096, 'i'));
  ASSERT_EQ(relocs.size(), 1u);
  EXPECT_NE(relocs[0], first);
  EXPECT_EQ(pool->hdroff, relocs[0]);
  ASSERT_EQ(daflstrp(pool), 0);
  std::vector<uint8_t> h = read_at(hdroff, 184);
  EXPECT_EQ(le32(h, 4), 184u);
  EXPECT_EQ(le32(h, 16), 9u);
  EXPECT_EQ(le32(h, 20), 16u);
  for (int i = 9; i < 16; ++i) EXPECT_EQ(le64(h, size_t(56 + 8 * i)), -1);
  reopen();
  for (int i = 0; i < 9; ++i) EXPECT_EQ(text(i << 12, 4096), std::string(4096, char('a' + i)));
}

TEST_F(DaStrPool, ReplacementsInPlaceMovedFreedAndMerged) {
  make();
  int32_t a = alloc("0123456789");      // 16 bytes at 0
  int32_t b = alloc("bbbbbbbb");        // 8 at 16
  int32_t c = alloc("cccccccccccc");    // 16 at 24
  int32_t d = alloc("dddddddd");        // 8 at 40
  ASSERT_EQ(daflstrp(pool), 0);
  // 10 -> 14 bytes: both take 16, rewritten in place.
  EXPECT_EQ(repl(a, 10, "ABCDEFGHIJKLMN"), a);
  // 10 -> 20 bytes: the old 16 become free, the text goes to the best-fitting chunk (the page's tail).
  int32_t a2 = repl(a, 14, "twenty-bytes-of-text");
  EXPECT_EQ(a2, 48);
  std::vector<uint8_t> pg = page_on_disk(0);
  auto ch = chunks(pg.data());
  ASSERT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch[0], std::make_pair(0, 16));
  EXPECT_EQ(ch[1], std::make_pair(72, 4096 - 72));
  EXPECT_EQ(le32(pg, 0), 16u + 4096 - 72);
  EXPECT_EQ(le32(pg, 8) & 2u, 0u);  // a string was freed: the tail flag is gone
  // Two adjacent freed strings merge: b joins the free chunk that ends where it begins, then c does.
  EXPECT_EQ(repl(b, 8, ""), -1);
  EXPECT_EQ(chunks(page_on_disk(0).data())[0], std::make_pair(0, 24));
  EXPECT_EQ(repl(c, 12, ""), -1);
  EXPECT_EQ(chunks(page_on_disk(0).data())[0], std::make_pair(0, 40));
  // Freeing d makes 0..48 one chunk; a2 (48..72) still separates it from the tail.
  EXPECT_EQ(repl(d, 8, ""), -1);
  ch = chunks(page_on_disk(0).data());
  ASSERT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch[0], std::make_pair(0, 48));
  // Best fit: an 8-byte text goes to the smallest chunk that holds it, here the front one.
  EXPECT_EQ(repl(-1, 0, "xy"), 0);
  reopen();
  EXPECT_EQ(text(a2, 20), "twenty-bytes-of-text");
  EXPECT_EQ(text(0, 2), "xy");
}

// Random allocations, best-fit puts, replacements and frees checked against a model, through flushes,
// frees of the pool and reopens of the metadata file.
TEST_F(DaStrPool, RandomOperationsMatchAModelAcrossReopens) {
  make();
  std::mt19937 rng(1234);
  std::map<int32_t, std::string> model;
  auto random_text = [&](int32_t len) {
    std::string s(size_t(len), ' ');
    for (char &c : s) c = char('!' + rng() % 90);
    return s;
  };
  auto random_len = [&]() { return rng() % 10 == 0 ? int32_t(1 + rng() % 4096) : int32_t(1 + rng() % 200); };
  for (int round = 0; round < 12; ++round) {
    // In memory: appends and best-fit puts.
    for (int i = 0; i < 60; ++i) {
      std::string s = random_text(random_len());
      int32_t h = alloc(s, rng() % 2 == 0);
      ASSERT_EQ(model.count(h), 0u) << "handle handed out twice";
      model[h] = s;
    }
    ASSERT_EQ(daflstrp(pool), 0);
    // On disk: replacements and frees of random strings.
    for (int i = 0; i < 40 && !model.empty(); ++i) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      const int32_t oldh = it->first, oldlen = int32_t(it->second.size());
      const std::string s = rng() % 4 == 0 ? std::string() : random_text(random_len());
      model.erase(it);
      int32_t nh = repl(oldh, oldlen, s);
      if (s.empty()) {
        EXPECT_EQ(nh, -1);
      } else {
        ASSERT_EQ(model.count(nh), 0u);
        model[nh] = s;
      }
    }
    reopen();
    // Every string reads back; per page, free bytes + strings fill the data area exactly and no free chunk
    // overlaps a string.
    std::vector<int64_t> used(size_t(pool->npages()), 0);
    std::vector<std::vector<bool>> busy(size_t(pool->npages()), std::vector<bool>(4096, false));
    for (const auto &[h, s] : model) {
      ASSERT_EQ(text(h, int32_t(s.size())), s) << "round " << round << " handle " << h;
      const int32_t pg = h >> 12, off = h & 0xfff, n = (int32_t(s.size()) + 7) & ~7;
      used[size_t(pg)] += n;
      for (int32_t k = off; k < off + n; ++k) {
        ASSERT_FALSE(busy[size_t(pg)][size_t(k)]) << "strings overlap";
        busy[size_t(pg)][size_t(k)] = true;
      }
    }
    for (int32_t i = 0; i < pool->npages(); ++i) {
      const uint8_t *pg = pool->base() + size_t(i) * 4112;
      std::vector<uint8_t> b(pg, pg + 12);
      EXPECT_EQ(int64_t(le32(b, 0)) + used[size_t(i)], 4096) << "page " << i;
      for (auto [off, size] : chunks(pg))
        for (int32_t k = off; k < off + size; ++k) ASSERT_FALSE(busy[size_t(i)][size_t(k)]) << "chunk over a string";
    }
  }
  EXPECT_GT(pool->npages(), 8);  // the page table grew on the way
}

TEST_F(DaStrPool, AFailedPageWriteKeepsItsTextForTheNextFlush) {
  make();
  int32_t h = alloc("kept text");
  // One failure: the write is tried again at once and the flush succeeds.
  fail_writes = 1;
  EXPECT_EQ(daflstrp(pool), 0);
  EXPECT_EQ(pool->flags, 0);
  // Two failures of the page write: the flush reports it, the page and the pool stay changed.
  std::memcpy(pool->base() + 12 + (h & 0xfff), "KEPT", 4);
  int32_t h2 = alloc("second");
  fail_writes = 2;
  EXPECT_EQ(daflstrp(pool), RC_WRITE);
  EXPECT_EQ(pool->flags & DA_STRP_CHANGED, DA_STRP_CHANGED);
  EXPECT_EQ(le32(std::vector<uint8_t>(pool->base(), pool->base() + 12), 8) & 1u, 1u);
  // The next flush writes it.
  EXPECT_EQ(daflstrp(pool), 0);
  reopen();
  EXPECT_EQ(text(h, 9), "KEPT text");
  EXPECT_EQ(text(h2, 6), "second");
  // A free whose flush fails reports it.
  alloc("third");
  fail_writes = 2;
  EXPECT_EQ(dafrstrp(pool), RC_WRITE);
  pool = nullptr;
}

TEST_F(DaStrPool, AFailedHeaderMoveLeavesThePoolAsItWas) {
  make();
  for (int i = 0; i < 8; ++i) alloc(std::string(4096, char('a' + i)));
  ASSERT_EQ(daflstrp(pool), 0);
  int32_t h;
  uint8_t *a;
  fail_writes = 1;  // the new header record
  EXPECT_EQ(dastrpalloc(pool, 100, &h, &a), RC_WRITE);
  EXPECT_EQ(pool->npages(), 8);
  EXPECT_EQ(pool->hdroff, hdroff);
  reloc_rc = RC_DAMAGE;  // the owner cannot take the new offset
  const int64_t before = hdroff;
  EXPECT_EQ(dastrpalloc(pool, 100, &h, &a), RC_DAMAGE);
  EXPECT_EQ(pool->hdroff, before);
  hdroff = before;
  reloc_rc = 0;
  EXPECT_EQ(alloc("ninth"), 8 << 12);
  reopen();
  EXPECT_EQ(text(8 << 12, 5), "ninth");
  EXPECT_EQ(text(7 << 12, 4096), std::string(4096, 'h'));
}

TEST_F(DaStrPool, HeaderLengthAndVersionChecks) {
  make();
  alloc("one");
  alloc(std::string(4096, 'p'));
  ASSERT_EQ(daflstrp(pool), 0);
  da_strpool_t *p = nullptr;
  std::vector<uint8_t> good = read_at(hdroff, 120);
  struct Case {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> change;
    hs_rc_t rc;
  };
  const std::vector<Case> cases = {
      {"length not matching the slots", [](std::vector<uint8_t> &h) { h[20] = 9; }, RC_SHORT},
      {"version 1 with two pages", [](std::vector<uint8_t> &h) { h[0] = 1; }, RC_OLD},
      {"more pages than slots", [](std::vector<uint8_t> &h) { h[16] = 9; }, RC_DAMAGE},
      {"page size above 4096", [](std::vector<uint8_t> &h) { h[13] = 0x20; }, RC_DAMAGE},
      {"page record too small", [](std::vector<uint8_t> &h) { h[8] = 0; }, RC_DAMAGE},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bad = good;
    c.change(bad);
    write_at(hdroff, bad);
    EXPECT_EQ(dastrpopen(mdf, hdroff, nullptr, nullptr, &p), c.rc) << c.what;
    EXPECT_EQ(p, nullptr);
    int32_t nh;
    EXPECT_EQ(dastrprepl(pool, -1, 0, "x", 1, &nh), c.rc) << c.what;
  }
  // Version 1 with one page of 4096 bytes is read.
  std::vector<uint8_t> v1 = good;
  v1[0] = 1;
  v1[16] = 1;
  write_at(hdroff, v1);
  ASSERT_EQ(dastrpopen(mdf, hdroff, nullptr, nullptr, &p), 0);
  EXPECT_EQ(p->npages(), 1);
  dafrstrp(p);
  // A header record cut short by the end of the file.
  std::vector<uint8_t> tail = good;
  int64_t end = -1;
  ASSERT_EQ(real_write(mdf, tail.data(), 8, &end), 0);
  EXPECT_EQ(dastrpopen(mdf, end, nullptr, nullptr, &p), RC_SHORT);
  write_at(hdroff, good);
}

TEST_F(DaStrPool, DamagedPagesAndHandlesGiveAStatus) {
  make();
  int32_t a = alloc("alpha");
  int32_t b = alloc("bravo!!!");
  ASSERT_EQ(daflstrp(pool), 0);
  uint8_t *addr = nullptr;
  // Handles read from disk: the page must exist and offset + 12 + length stay inside the page.
  EXPECT_EQ(dastrpaddr(pool, 1 << 12, 4, &addr), RC_DAMAGE);
  EXPECT_EQ(dastrpaddr(pool, 4088, 16, &addr), RC_DAMAGE);
  EXPECT_EQ(addr, nullptr);
  EXPECT_EQ(dastrpaddr(pool, -1, 3, &addr), RC_DAMAGE);
  EXPECT_EQ(dastrpaddr(pool, -1, 0, &addr), 0);
  EXPECT_EQ(dastrpaddr(pool, 4088, 8, &addr), 0);
  // Replacements refuse such handles, and a string freed twice, before anything is written.
  std::vector<uint8_t> before = page_on_disk(0);
  int32_t nh;
  EXPECT_EQ(dastrprepl(pool, 3 << 12, 5, "x", 1, &nh), RC_DAMAGE);
  EXPECT_EQ(dastrprepl(pool, 4092, 9, "x", 1, &nh), RC_DAMAGE);
  EXPECT_EQ(page_on_disk(0), before);
  EXPECT_EQ(repl(b, 8, ""), -1);
  before = page_on_disk(0);
  EXPECT_EQ(dastrprepl(pool, b, 8, "", 0, &nh), RC_DAMAGE);
  EXPECT_EQ(dastrprepl(pool, 8, 16, "", 0, &nh), RC_DAMAGE);  // overlaps the free chunk
  EXPECT_EQ(dastrprepl(pool, b, 8, "new text", 8, &nh), RC_DAMAGE);  // in place over free room
  EXPECT_EQ(page_on_disk(0), before);
  // A page whose free list leaves the data area, or loops back, is refused at open.
  std::vector<uint8_t> h = read_at(hdroff, 120);
  const int64_t pgoff = le64(h, 56);
  for (uint32_t first : {4090u, 4096u + 8}) {
    std::vector<uint8_t> bad = before;
    dale_put32(bad.data() + 4, first);
    write_at(pgoff, bad);
    da_strpool_t *p = nullptr;
    EXPECT_EQ(dastrpopen(mdf, hdroff, nullptr, nullptr, &p), RC_DAMAGE) << first;
    EXPECT_EQ(dastrprepl(pool, a, 5, "alphabet and more", 17, &nh), RC_DAMAGE);
  }
  std::vector<uint8_t> loop = before;
  dale_put32(loop.data() + 12 + 8, 8);  // the chunk at 8 names itself as next
  write_at(pgoff, loop);
  da_strpool_t *p = nullptr;
  EXPECT_EQ(dastrpopen(mdf, hdroff, nullptr, nullptr, &p), RC_DAMAGE);
  write_at(pgoff, before);
  ASSERT_EQ(dastrpopen(mdf, hdroff, nullptr, nullptr, &p), 0);
  dafrstrp(p);
}

// The table's file control block flushes its pool and writes it back at release, a discarding one too.
TEST(DaStrPoolTable, FlushedByTheFileControlBlock) {
  datest::init();
  TmpDir tmp;
  std::string dir = tmp.sub("lib");
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_EQ(daoplib(&lp, &lib), 0);
  da_openreq_t r = datest::request("sales", 1);
  std::memcpy(r.encname, "utf-8", 5);
  da_fcb_t *f = nullptr;
  ASSERT_EQ(dacrfcb(lib, &r, nullptr, &f), 0);
  ASSERT_EQ(dastrpnew(f->mdf, nullptr, nullptr, &f->strpool), 0);
  const int64_t off = f->strpool->hdroff;
  int32_t h1, h2;
  uint8_t *a;
  ASSERT_EQ(dastrpalloc(f->strpool, 6, &h1, &a), 0);
  std::memcpy(a, "Region", 6);
  ASSERT_EQ(daflfcb(f), 0);
  EXPECT_EQ(f->strpool->flags, 0);
  ASSERT_EQ(dastrpalloc(f->strpool, 7, &h2, &a), 0);
  std::memcpy(a, "Revenue", 7);
  ASSERT_EQ(dafrfcb(f, DA_FR_DISCARD), 0);

  da_fdparm_t fp;
  fp.name = "sales.mdf";
  fp.paths = datest::paths_of({dir});
  fp.flags = DAF_RDONLY;
  da_fd_t *mdf = nullptr;
  ASSERT_EQ(dafdopn(&fp, nullptr, &mdf), 0);
  da_strpool_t *p = nullptr;
  ASSERT_EQ(dastrpopen(mdf, off, nullptr, nullptr, &p), 0);
  uint8_t *t;
  ASSERT_EQ(dastrpaddr(p, h1, 6, &t), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(t), 6), "Region");
  ASSERT_EQ(dastrpaddr(p, h2, 7, &t), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(t), 7), "Revenue");
  EXPECT_EQ(dafrstrp(p), 0);
  dafdclo(mdf);
  EXPECT_EQ(dafrlib(lib), 0);
}

namespace {

// A header is read whole before its pages: one that counts more pages, of larger records, than the metadata
// file can hold (every page is a record of its own) is damage, found before the page images are allocated
// by its counts. Its slots all name the pool's first page, so every page read would succeed.
TEST_F(DaStrPool, PageCountsBeyondTheFileAreRefusedBeforeThePagesAreAllocated) {
  make();
  alloc("one");
  alloc(std::string(4096, 'p'));
  ASSERT_EQ(daflstrp(pool), 0);
  const std::vector<uint8_t> good = read_at(hdroff, 120);
  const int64_t page0 = le64(good, 56);
  struct {
    int32_t pages, pagerec;
  } cases[] = {{8, 65536}, {4096, 65536}, {4096, DA_STRP_PAGEREC}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.pages) + " pages of " + std::to_string(c.pagerec) + " bytes");
    std::vector<uint8_t> h(size_t(DA_STRP_HDRFIX) + 8 * size_t(c.pages), 0);
    std::memcpy(h.data(), good.data(), DA_STRP_HDRFIX);
    dale_put32(&h[SPH_LENGTH], uint32_t(h.size()));
    dale_put32(&h[SPH_PAGEREC], uint32_t(c.pagerec));
    dale_put32(&h[SPH_PAGES], uint32_t(c.pages));
    dale_put32(&h[SPH_SLOTS], uint32_t(c.pages));
    for (int32_t i = 0; i < c.pages; ++i) dale_put64(&h[SPH_OFFSETS + 8 * size_t(i)], uint64_t(page0));
    int64_t at = -1;
    ASSERT_EQ(real_write(mdf, h.data(), int32_t(h.size()), &at), 0);
    da_strpool_t *p = nullptr;
    EXPECT_EQ(dastrpopen(mdf, at, nullptr, nullptr, &p), RC_DAMAGE);
    EXPECT_EQ(p, nullptr);
  }
  reopen();
  EXPECT_EQ(text(0, 3), "one");
}

}  // namespace
