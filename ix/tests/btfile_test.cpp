// The B-tree file over real index components: header and directory pages byte-equal to checked-in images,
// a header written on a host of the other byte order, the header, directory and page checks that refuse
// damaged files, the open options, the page pool with its writes watched through the host file vector, a
// pool over the mapped image of a read open, and the pages of enciphered tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "btmpool.h"
#include "btree.h"
#include "daiom.h"
#include "daqvcry.h"
#include "hsfile.h"
#include "hskeybld.h"
#include "ixbehind.h"
#include "ixtest.h"

namespace {

std::vector<uint8_t> image(const char *name) {
  const char *src = std::getenv("VORN_SOURCE_DIR");
  std::string path = std::string(src != nullptr ? src : ".") + "/ix/tests/data/" + name;
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

const ix_prefix_t kPrefix = {IX_MAGIC, IX_KIND_BTREE, 100, 8, IX_STATE_BUILD};

bt_openinfo_t build_opts(uint32_t pgsize = 8192, uint32_t vallen = 8) {
  bt_openinfo_t o;
  o.pgsize = pgsize;
  o.options = BT_O_BUILD;
  o.unique = 1;
  o.vallen = vallen;
  o.rowsper = 100;
  return o;
}

bt_openinfo_t read_opts(uint32_t options = BT_O_SHARED) {
  bt_openinfo_t o;
  o.options = options;
  return o;
}

// A header page of `P` bytes as this host writes it.
std::vector<uint8_t> header(uint32_t P, int32_t slotidx = -1) {
  std::vector<uint8_t> b(P, 0);
  auto *h = reinterpret_cast<bt_hdr_t *>(b.data());
  h->prefix = kPrefix;
  h->magic = BT_MAGIC;
  h->version = 1;
  h->subversion = 2;
  h->pgsize = P;
  h->flags = 0x400;
  h->rowsper = 100;
  h->vallen = 8;
  h->slotidx = slotidx;
  h->dir.capacity = (P - 352) / 16;
  return b;
}

// A directory page of `P` bytes with one entry.
std::vector<uint8_t> dirpage(uint32_t P, uint32_t next, uint32_t root, uint64_t lastrows) {
  std::vector<uint8_t> b(P, 0);
  auto *d = reinterpret_cast<bt_dir_t *>(b.data());
  d->next = next;
  d->capacity = (P - 56) / 16;
  d->count = 1;
  d->lastrows = lastrows;
  d->maxpages = 1;
  btdirents(d)[0] = {root, 1, {0, 0}};
  return b;
}

// Page writes of one page size seen through the host file vector, by page number; and writes of whole pages
// (one or several) as their first page and page count. With `failmulti` every write of more than one page
// fails (EIO) instead.
struct WriteLog {
  struct Span {
    int64_t first, pages;
    bool operator==(const Span &) const = default;
  };
  static inline std::vector<int64_t> pages;
  static inline std::vector<Span> spans;
  static inline uint32_t size = 0;
  static inline bool failmulti = false;
  static inline decltype(hslocalops.pwrite) orig = nullptr;
  static int64_t hook(int fd, const void *buf, uint32_t count, int64_t offset) {
    if (size != 0 && count % size == 0 && offset % size == 0) {
      if (failmulti && count > size) {
        errno = EIO;
        return -1;
      }
      spans.push_back({offset / size, count / size});
    }
    if (size != 0 && count == size) pages.push_back(offset / size);
    return orig(fd, buf, count, offset);
  }
  explicit WriteLog(uint32_t pgsize) {
    pages.clear();
    spans.clear();
    size = pgsize;
    failmulti = false;
    orig = hslocalops.pwrite;
    hslocalops.pwrite = hook;
  }
  ~WriteLog() {
    hslocalops.pwrite = orig;
    size = 0;
  }
  static std::vector<int64_t> take() {
    std::vector<int64_t> out;
    out.swap(pages);
    return out;
  }
  static std::vector<Span> take_spans() {
    std::vector<Span> out;
    out.swap(spans);
    pages.clear();
    return out;
  }
};

class BtFile : public ixtest::TableTest {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    if (HasFatalFailure()) return;
    w = create("t", 100);
    ASSERT_NE(w, nullptr);
    const int32_t id[1] = {1};
    ASSERT_EQ(dacridx(w, "ix", 2, DA_IXF_IDX, 1, id), 0);
    ASSERT_EQ(daopidx(w, "ix", 2, DA_IXO_DIRECT, &h), 0);
    ASSERT_EQ(h->keybld->keysum, 8);
  }
  void TearDown() override {
    if (t != nullptr) btfree(t);
    if (h != nullptr) {
      EXPECT_EQ(daclidx(h, 0), 0);
    }
    if (w != nullptr) {
      EXPECT_EQ(darclos(w), 0);
    }
    TableTest::TearDown();
  }
  // Both phases of an open; *out is null after a failure.
  static hs_rc_t open2(da_ixh_t *file, uint32_t flags, const bt_openinfo_t &o, const ix_prefix_t &pfx, bt_tree_t **out) {
    hs_rc_t rc = btopen(file, flags, &o, &pfx, out, 0);
    if (rc != 0) return rc;
    return btopen(file, flags, &o, &pfx, out, 1);
  }
  hs_rc_t reopen(const bt_openinfo_t &o = read_opts()) {
    if (t != nullptr) btfree(t);
    t = nullptr;
    return open2(h, 0, o, kPrefix, &t);
  }
  std::vector<uint8_t> page_of(uint32_t P, uint32_t n) {
    std::vector<uint8_t> b(P);
    EXPECT_EQ(ixfread(h, b.data(), static_cast<int32_t>(P), int64_t{n} * P), static_cast<int32_t>(P));
    return b;
  }
  // Writes a file of `npages` pages of `P` bytes: the header and zero pages, then the given pages.
  void lay(uint32_t P, uint32_t npages, const std::vector<uint8_t> &hdr,
           const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> &pages = {}) {
    ASSERT_EQ(h->ops.setsize(h, 0), 0);
    put(h, 0, hdr);
    std::vector<uint8_t> z(P, 0);
    for (uint32_t n = 1; n < npages; ++n) put(h, int64_t{n} * P, z);
    for (const auto &[n, b] : pages) put(h, int64_t{n} * P, b);
  }
  da_fid_t *w = nullptr;
  da_ixh_t *h = nullptr;
  bt_tree_t *t = nullptr;
};

// A new file's header page, and a directory page, each written by the tree and compared byte for byte with
// an image made from the layout alone; then the file opens again and its directory loads.
TEST_F(BtFile, HeaderAndDirectoryPagesMatchTheirImages) {
  if (std::endian::native != std::endian::little) GTEST_SKIP() << "the images are of a little-endian host";
  ASSERT_EQ(open2(h, BT_OPEN_CREATE, build_opts(), kPrefix, &t), 0);
  bt_state_t *st = t->st;
  EXPECT_EQ(t->state, BT_S_NEW);
  EXPECT_EQ(st->root, 1u);  // the first root follows the header
  EXPECT_EQ(st->curdir->capacity, 490u);
  EXPECT_EQ(reinterpret_cast<bt_dir_t *>(st->dirbuf[0])->capacity, 508u);
  // Until the header is rewritten the file does not open.
  EXPECT_EQ(bt_get32(page_of(8192, 0).data(), 24), 0u);
  st->nkeys = 5;
  bt_dir_t *d = st->curdir;
  d->count = 2;
  d->maxidx = 1;
  d->lastidx = 1;
  d->lastrows = 57;
  d->maxpages = 3;
  btdirents(d)[0] = {1, 3, {0, 0}};
  btdirents(d)[1] = {4, 2, {0, 0}};
  ASSERT_EQ(btwrhdr(st), 0);
  EXPECT_EQ(page_of(8192, 0), image("bthdr8192.bin"));

  std::vector<uint8_t> dp(8192, 0);
  auto *dd = reinterpret_cast<bt_dir_t *>(dp.data());
  *dd = {0, 508, 3, 2, 0, 2, 100, 4, {}};
  btdirents(dd)[0] = {7, 2, {0, 0}};
  btdirents(dd)[1] = {9, 4, {0, 0}};
  btdirents(dd)[2] = {13, 1, {0, 0}};
  ASSERT_EQ(btmpwrite(st->pool, dp.data(), 6), 0);
  EXPECT_EQ(page_of(8192, 6), image("btdir8192.bin"));
  // Pages 1 to 5 were filled in with zeros: the file has no hole.
  EXPECT_EQ(*h->psize, 7 * 8192);

  bthdr(st)->slotidx = 0;
  bthdr(st)->slots[0] = 6;
  ASSERT_EQ(btwrhdr(st), 0);
  ASSERT_EQ(btmpwrite(st->pool, std::vector<uint8_t>(8192, 0).data(), 13), 0);
  ASSERT_EQ(reopen(), 0);
  EXPECT_EQ(t->st->flags & (BT_F_FOREIGN | BT_F_UNIQUE), BT_F_UNIQUE);
  EXPECT_EQ(t->st->nkeys, 5);
  EXPECT_EQ(t->st->rowsper, 100);
  ASSERT_EQ(btloaddir(t), 0);
  EXPECT_EQ(t->st->dircount, 1u);
  EXPECT_EQ(t->st->lastpg, 13u);  // the end of the directory page's last-recorded run
  EXPECT_EQ(t->st->subrows, 100);
  EXPECT_EQ(btmplastpg(t->st->pool), 13u);
}

// A header whose fixed fields were written in the other byte order is read reversed and marks the tree
// foreign; its directory, which nothing converts, is then refused as damage instead of being used.
TEST_F(BtFile, ByteReversedHeaderIsReadReversed) {
  std::vector<uint8_t> hb = header(8192);
  auto *hp = reinterpret_cast<bt_hdr_t *>(hb.data());
  hp->nkeys = 7;
  hp->reserved = 0x01020304;
  // Every field as the other host wrote it: the fixed ones and the directory block's capacity.
  for (int32_t off : {24, 28, 32, 36, 40, 44, 48, 72, BT_HDRDIR + 4})
    bt_put32(hb.data(), off, __builtin_bswap32(bt_get32(hb.data(), off)));
  for (int32_t off : {56, 64}) {
    uint64_t v;
    std::memcpy(&v, hb.data() + off, 8);
    v = __builtin_bswap64(v);
    std::memcpy(hb.data() + off, &v, 8);
  }
  lay(8192, 2, hb);
  ASSERT_EQ(reopen(), 0);
  bt_state_t *st = t->st;
  EXPECT_TRUE(st->flags & BT_F_FOREIGN);
  EXPECT_EQ(st->pgsize, 8192u);
  EXPECT_EQ(st->rowsper, 100);
  EXPECT_EQ(st->nkeys, 7);
  EXPECT_EQ(st->vallen, 8u);
  EXPECT_EQ(st->hdrrsv, 0x01020304u);
  EXPECT_TRUE(st->flags & BT_F_UNIQUE);
  EXPECT_EQ(btloaddir(t), -1);
}

// Headers the open refuses, and an old sub-version whose values are 8 bytes long whatever byte 72 holds.
TEST_F(BtFile, HeaderFieldsAreChecked) {
  struct Case {
    const char *what;
    void (*change)(bt_hdr_t *);
    hs_rc_t rc;
  } cases[] = {
      {"another magic", [](bt_hdr_t *x) { x->magic = 340323; }, -3},
      {"version 2", [](bt_hdr_t *x) { x->version = 2; }, -8},
      {"odd page size", [](bt_hdr_t *x) { x->pgsize = 8191; }, -3},
      {"page size 256", [](bt_hdr_t *x) { x->pgsize = 256; }, -3},
      {"page size 131072", [](bt_hdr_t *x) { x->pgsize = 131072; }, -3},
      {"flags outside 0x480", [](bt_hdr_t *x) { x->flags = 0x481; }, -3},
      {"value longer than a page", [](bt_hdr_t *x) { x->vallen = 9000; }, -3},
      {"no rows per subtree", [](bt_hdr_t *x) { x->rowsper = 0; }, -3},
      {"slot index 50", [](bt_hdr_t *x) { x->slotidx = 50; }, -3},
      {"slot index -2", [](bt_hdr_t *x) { x->slotidx = -2; }, -3},
      {"both flags", [](bt_hdr_t *x) { x->flags = 0x480; }, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> hb = header(8192);
    c.change(reinterpret_cast<bt_hdr_t *>(hb.data()));
    lay(8192, 2, hb);
    EXPECT_EQ(reopen(), c.rc);
    EXPECT_EQ(t == nullptr, c.rc != 0);
  }
  // Short files.
  const std::vector<uint8_t> whole = header(8192);
  ASSERT_EQ(h->ops.setsize(h, 0), 0);
  put(h, 0, std::vector<uint8_t>(whole.begin(), whole.begin() + 200));
  EXPECT_EQ(reopen(), -5);
  lay(8192, 1, std::vector<uint8_t>(whole.begin(), whole.begin() + 1000));
  EXPECT_EQ(reopen(), -5);

  for (uint32_t sub : {0u, 1u}) {
    std::vector<uint8_t> hb = header(8192);
    auto *x = reinterpret_cast<bt_hdr_t *>(hb.data());
    x->subversion = sub;
    x->vallen = 77;
    lay(8192, 2, hb);
    ASSERT_EQ(reopen(read_opts(BT_O_UPDATE)), 0);
    EXPECT_EQ(t->st->vallen, 8u);
    ASSERT_EQ(btwrhdr(t->st), 0);
    std::vector<uint8_t> again = page_of(8192, 0);
    const auto *y = reinterpret_cast<const bt_hdr_t *>(again.data());
    EXPECT_EQ(y->subversion, 2u);
    EXPECT_EQ(y->vallen, 8u);
  }
}

// 52 directory pages of 512 bytes: slots 0 to 49, and two more chained from the page in slot 49; the slot
// index stays 49.
TEST_F(BtFile, DirectoryPagesPastSlot49AreChained) {
  constexpr uint32_t P = 512;
  std::vector<uint8_t> hb = header(P, 49);
  auto *x = reinterpret_cast<bt_hdr_t *>(hb.data());
  EXPECT_EQ(x->dir.capacity, 10u);
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pages;
  for (uint32_t s = 0; s < 50; ++s) x->slots[s] = s + 1;
  for (uint32_t n = 1; n <= 52; ++n) pages.emplace_back(n, dirpage(P, n >= 50 && n < 52 ? n + 1 : 0, 55, n == 52 ? 77 : 1));
  lay(P, 60, hb, pages);
  ASSERT_EQ(reopen(), 0);
  ASSERT_EQ(btloaddir(t), 0);
  EXPECT_EQ(t->st->dircount, 52u);
  EXPECT_EQ(reinterpret_cast<bt_dir_t *>(t->st->dirpages[51])->capacity, 28u);
  EXPECT_EQ(t->st->lastpg, 55u);
  EXPECT_EQ(t->st->subrows, 77);
  EXPECT_EQ(bthdr(t->st)->slotidx, 49);
}

// Directories that cannot be right end the load with -1 (looping chains included), never with a read
// outside the file or a hang.
TEST_F(BtFile, DamagedDirectoriesAreRefused) {
  constexpr uint32_t P = 512;
  struct Case {
    const char *what;
    int32_t slotidx;
    void (*hdr)(bt_hdr_t *);
    void (*dir)(bt_dir_t *);  // applied to the page in slot 0 (page 1)
    hs_rc_t rc;
  } cases[] = {
      {"header count past capacity", -1, [](bt_hdr_t *x) { x->dir.count = 11; }, nullptr, -1},
      {"header capacity", -1, [](bt_hdr_t *x) { x->dir.capacity = 11; }, nullptr, -1},
      {"entry root 0", -1, [](bt_hdr_t *x) { x->dir.count = 1; }, nullptr, -1},
      {"run past the file", -1,
       [](bt_hdr_t *x) {
         x->dir.count = 1;
         btdirents(&x->dir)[0] = {5, 0xfffffffe, {0, 0}};
       },
       nullptr, -1},
      {"last index past count", -1,
       [](bt_hdr_t *x) {
         x->dir.count = 1;
         x->dir.lastidx = 1;
         btdirents(&x->dir)[0] = {5, 1, {0, 0}};
       },
       nullptr, -1},
      {"slot page outside the file", 0, [](bt_hdr_t *x) { x->slots[0] = 60; }, nullptr, -1},
      {"slot page 0", 0, [](bt_hdr_t *x) { x->slots[0] = 0; }, nullptr, -1},
      {"directory page capacity", 0, nullptr, [](bt_dir_t *d) { d->capacity = 27; }, -1},
      {"directory page count", 0, nullptr, [](bt_dir_t *d) { d->count = 29; }, -1},
      {"chain loop", 49, nullptr, nullptr, -1},
      {"chain outside the file", 49, nullptr, nullptr, -1},
      {"sound", 0, nullptr, nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> hb = header(P, c.slotidx);
    auto *x = reinterpret_cast<bt_hdr_t *>(hb.data());
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pages;
    for (int32_t s = 0; s <= c.slotidx; ++s) {
      x->slots[s] = static_cast<uint32_t>(s) + 1;
      pages.emplace_back(s + 1, dirpage(P, 0, 55, 1));
    }
    if (c.hdr != nullptr) c.hdr(x);
    if (c.dir != nullptr) c.dir(reinterpret_cast<bt_dir_t *>(pages[0].second.data()));
    if (std::string(c.what) == "chain loop") reinterpret_cast<bt_dir_t *>(pages[49].second.data())->next = 50;
    if (std::string(c.what) == "chain outside the file") reinterpret_cast<bt_dir_t *>(pages[49].second.data())->next = 5000;
    lay(P, 56, hb, pages);
    ASSERT_EQ(reopen(), 0);
    EXPECT_EQ(btloaddir(t), c.rc);
  }
}

// Pages used as tree, overflow, user or free pages are checked: their own number, kind, bounds and entry
// offsets.
TEST_F(BtFile, PageChecks) {
  constexpr uint32_t P = 512;
  lay(P, 2, header(P));
  ASSERT_EQ(reopen(), 0);
  const bt_state_t *st = t->st;  // unique keys, K 8, V 8: leaf entries of 16 bytes
  auto leaf = [](std::vector<uint16_t> offs, uint32_t flags = BT_PK_LEAF) {
    std::vector<uint8_t> p(P, 0);
    btpginit(p.data(), 3, P, flags);
    uint16_t upper = static_cast<uint16_t>(P);
    for (size_t i = 0; i < offs.size(); ++i) {
      bt_put16(p.data(), static_cast<int32_t>(20 + 2 * i), offs[i]);
      upper = std::min(upper, offs[i]);
    }
    bt_put16(p.data(), BT_PG_LOWER, static_cast<uint16_t>(20 + 2 * offs.size()));
    bt_put16(p.data(), BT_PG_UPPER, upper);
    return p;
  };
  struct Case {
    const char *what;
    std::vector<uint8_t> page;
    uint32_t pgno, kinds;
    hs_rc_t rc;
  };
  std::vector<Case> cases = {
      {"a leaf", leaf({496, 480}), 3, BT_CK_LEAF, 0},
      {"an empty leaf", leaf({}), 3, BT_CK_LEAF, 0},
      {"another number", leaf({496}), 4, BT_CK_LEAF, -1},
      {"a leaf where internal pages go", leaf({496}), 3, BT_CK_INTERNAL, -1},
      {"an entry past the end", leaf({500}), 3, BT_CK_LEAF, -1},
      {"an odd offset", leaf({481}), 3, BT_CK_LEAF, -1},
      {"an overflow page", leaf({}, BT_PK_OVERFLOW), 3, BT_CK_OVERFLOW | BT_CK_LEAF, 0},
      {"an unknown kind", leaf({}, 7), 3, BT_CK_LEAF | BT_CK_INTERNAL | BT_CK_OVERFLOW, -1},
      {"a user page", leaf({}, BT_PF_USER), 3, BT_CK_USER, 0},
  };
  {
    std::vector<uint8_t> p = leaf({496, 480});
    bt_put16(p.data(), 20, 400);  // below upper
    cases.push_back({"an offset below upper", p, 3, BT_CK_LEAF, -1});
    p = leaf({496});
    bt_put16(p.data(), BT_PG_LOWER, 21);
    cases.push_back({"an odd lower", p, 3, BT_CK_LEAF, -1});
    bt_put16(p.data(), BT_PG_LOWER, 18);
    cases.push_back({"lower below the header", p, 3, BT_CK_LEAF, -1});
    p = leaf({});
    bt_put16(p.data(), BT_PG_UPPER, 600);
    cases.push_back({"upper past the page", p, 3, BT_CK_LEAF, -1});
    p = leaf({496, 480, 464});
    bt_put16(p.data(), BT_PG_UPPER, 30);
    bt_put16(p.data(), BT_PG_LOWER, 40);
    cases.push_back({"lower above upper", p, 3, BT_CK_LEAF, -1});
    p = leaf({480}, BT_PK_INTERNAL);
    bt_put32(p.data(), 480, 20);  // 12 + 20 bytes end at 512
    cases.push_back({"an internal entry", p, 3, BT_CK_INTERNAL, 0});
    bt_put32(p.data(), 480, 21);
    cases.push_back({"an internal key past the end", p, 3, BT_CK_INTERNAL, -1});
    bt_put32(p.data(), 488, 2);  // the key on overflow pages: an 8-byte reference
    cases.push_back({"an internal overflow reference", p, 3, BT_CK_INTERNAL, 0});
    p = leaf({});
    bt_put32(p.data(), 0, 3);
    bt_put32(p.data(), BT_PG_FLAGS, 0);
    cases.push_back({"a free page", p, 3, BT_CK_FREE, 0});
    bt_put32(p.data(), BT_PG_PREV, 9);
    cases.push_back({"a free page with a previous page", p, 3, BT_CK_FREE, -1});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(btpgcheck(st, c.page.data(), c.pgno, c.kinds), c.rc);
  }
  // A 65536-byte page holds 65532 - 20 bytes of entries and offsets.
  std::vector<uint8_t> big(65536);
  btpginit(big.data(), 1, 65536, BT_PK_LEAF);
  EXPECT_EQ(bt_get16(big.data(), BT_PG_UPPER) - bt_get16(big.data(), BT_PG_LOWER), 65532 - 20);
}

// The open options: refusals, page growth, the overflow threshold, the pool's memory and the first root.
TEST_F(BtFile, OpenOptions) {
  // Options refused before anything is made.
  struct Bad {
    const char *what;
    void (*change)(bt_openinfo_t *);
  } bad[] = {
      {"duplicates 2", [](bt_openinfo_t *o) { o->dups = 2; }},
      {"page size 510", [](bt_openinfo_t *o) { o->pgsize = 510; }},
      {"page size 65538", [](bt_openinfo_t *o) { o->pgsize = 65538; }},
      {"one entry per page", [](bt_openinfo_t *o) { o->minentries = 1; }},
      {"a compare routine", [](bt_openinfo_t *o) { o->compare = reinterpret_cast<void *>(&ixnoop); }},
      {"a prefix routine", [](bt_openinfo_t *o) { o->prefix = reinterpret_cast<void *>(&ixnoop); }},
      {"byte order 2", [](bt_openinfo_t *o) { o->byteorder = 2; }},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.what);
    bt_openinfo_t o = build_opts();
    b.change(&o);
    bt_tree_t *x = nullptr;
    EXPECT_EQ(btopen(h, BT_OPEN_CREATE, &o, &kPrefix, &x, 0), -2);
    EXPECT_EQ(x, nullptr);
  }
  {
    // Without the build option the page size is kept as given: an odd one would make a file no open takes.
    bt_openinfo_t o = build_opts(1001);
    o.options = 0;
    bt_tree_t *x = nullptr;
    EXPECT_EQ(btopen(h, BT_OPEN_CREATE, &o, &kPrefix, &x, 0), -2);
    EXPECT_EQ(x, nullptr);
  }

  // Page growth and its refusals (phase 0), with keys of chosen lengths.
  hs_keybld_t *own = h->keybld;
  struct Grow {
    int32_t key;
    uint32_t value;
    hs_rc_t rc;
    uint32_t pgsize;
  } grow[] = {{8, 8, 0, 8192}, {2992, 8, 0, 12288}, {39992, 8, -9, 0}, {65292, 8, -9, 0}, {65272, 0, -9, 0}};
  for (const Grow &g : grow) {
    SCOPED_TRACE(g.key);
    hs_keybld_t kb;
    hsiterinit(&kb, g.key, g.key);
    h->keybld = &kb;
    bt_openinfo_t o = build_opts(8192, g.value);
    bt_tree_t *x = nullptr;
    EXPECT_EQ(btopen(h, BT_OPEN_CREATE, &o, &kPrefix, &x, 0), g.rc);
    if (g.rc == 0) {
      ASSERT_NE(x, nullptr);
      EXPECT_EQ(x->st->pgsize, g.pgsize);
      btfree(x);
    } else {
      EXPECT_EQ(x, nullptr);
    }
    h->keybld = own;
  }

  // Created trees: threshold, pool memory and first root.
  struct Made {
    const char *what;
    uint32_t memory, memflag, kind, unique;
    uint32_t threshold;
    uint64_t bytes, deferred;
    uint32_t root;
  } made[] = {
      {"default", 0, 1, IX_KIND_BTREE, 1, 4068, 4194304, 512, 1},
      {"one byte", 1, 1, IX_KIND_BTREE, 1, 4068, 163840, 20, 1},
      {"rounded up", 9000, 1, IX_KIND_BTREE, 1, 4068, 163840, 20, 1},
      {"64 MB capped until the first insert", 67108864, 1, IX_KIND_BTREE, 1, 4068, 4194304, 8192, 1},
      {"memory limit flag 0", 1, 0, IX_KIND_BTREE, 1, 4068, 41943040, 5120, 1},
      {"rounded past 32 bits", 0xffffffffu, 1, IX_KIND_BTREE, 1, 4068, 4194304, 512, 1},
      {"row suffix", 0, 1, IX_KIND_BTREE, 0, 4060, 4194304, 512, 1},
      {"global: no first root", 0, 1, IX_KIND_GLOBAL, 1, 4068, 4194304, 512, 0},
  };
  for (const Made &m : made) {
    SCOPED_TRACE(m.what);
    bt_openinfo_t o = build_opts();
    o.memory = m.memory;
    o.memflag = m.memflag;
    o.unique = m.unique;
    ix_prefix_t pfx = kPrefix;
    pfx.kind = m.kind;
    ASSERT_EQ(h->ops.setsize(h, 0), 0);
    if (t != nullptr) btfree(t);
    t = nullptr;
    ASSERT_EQ(open2(h, BT_OPEN_CREATE, o, pfx, &t), 0);
    EXPECT_EQ(t->st->ovthresh, m.threshold);
    EXPECT_EQ(t->st->bigent, 0);
    EXPECT_EQ(uint64_t{t->st->buflimit} * 8192, m.bytes);
    EXPECT_EQ(t->st->deferlimit, m.deferred);
    EXPECT_EQ(t->st->root, m.root);
    EXPECT_EQ(btmplastpg(t->st->pool) + 1, m.root + 1);  // the header, and the root when there is one
    EXPECT_EQ(t->keywork == nullptr, m.unique != 0);
  }

  // Read and update opens of a finished file.
  ASSERT_EQ(h->ops.setsize(h, 0), 0);
  if (t != nullptr) btfree(t);
  t = nullptr;
  ASSERT_EQ(open2(h, BT_OPEN_CREATE, build_opts(), kPrefix, &t), 0);
  ASSERT_EQ(btwrhdr(t->st), 0);
  ASSERT_EQ(btmpsync(t->st->pool), 0);
  struct Opened {
    uint32_t options, memory;
    uint64_t bytes, deferred;
    int32_t state;
  } opened[] = {{BT_O_SHARED, 0, 4194304, 0, BT_S_READ},
                {0, 0, 20971520, 0, BT_S_READ},
                {BT_O_UPDATE, 0, 4194304, 2560, BT_S_IDLE},
                {BT_O_SHARED, 1 << 20, 1 << 20, 0, BT_S_READ}};
  for (const Opened &c : opened) {
    SCOPED_TRACE(c.options);
    bt_openinfo_t o = read_opts(c.options);
    o.memory = c.memory;
    ASSERT_EQ(reopen(o), 0);
    EXPECT_EQ(uint64_t{t->st->buflimit} * 8192, c.bytes);
    EXPECT_EQ(t->st->deferlimit, c.deferred);
    EXPECT_EQ(t->state, c.state);
    EXPECT_EQ(t->keywork, nullptr);  // unique keys
    ASSERT_EQ(btloaddir(t), 0);
  }
}

// ---- the page pool ----

class BtPool : public BtFile {
 protected:
  static constexpr uint32_t P = 1536;
  void open_pool(uint32_t maxbuf, uint32_t options, uint32_t writeahead = 0) {
    btmpclose(pool);
    pool = nullptr;
    ASSERT_EQ(h->ops.setsize(h, 0), 0);
    pool = btmpopen(h, P, maxbuf, options, writeahead, nullptr);
    ASSERT_NE(pool, nullptr);
    btmpsetlast(pool, 0);
    std::vector<uint8_t> zero(P, 0);
    ASSERT_EQ(btmpappend(pool, zero.data()), 0);
  }
  void TearDown() override {
    btmpclose(pool);
    BtFile::TearDown();
  }
  uint8_t *fresh(uint32_t want, uint32_t kind = BT_PK_LEAF) {
    uint32_t n = 0;
    uint8_t *pg = btmpnew(pool, &n);
    EXPECT_NE(pg, nullptr);
    EXPECT_EQ(n, want);
    if (pg != nullptr) btpginit(pg, n, P, kind);
    return pg;
  }
  // Makes leaves 1..last, each marked with its number at byte 100, and gives them back dirty.
  void make_marked(uint32_t last) {
    for (uint32_t n = 1; n <= last; ++n) {
      uint8_t *pg = fresh(n);
      ASSERT_NE(pg, nullptr);
      pg[100] = static_cast<uint8_t>(n);
      btmpput(pool, pg, 1);
    }
  }
  // Makes pages 1..last (every 7th an inner page, the others leaves), holding the newest leaf and the newest
  // inner page as a tree does while it grows, and after every 5th page changes page n - back again (n > back).
  void churn(uint32_t last, uint32_t back) {
    uint8_t *held = nullptr, *inner = nullptr;
    for (uint32_t n = 1; n <= last; ++n) {
      uint8_t *pg = fresh(n, n % 7 == 0 ? BT_PK_INTERNAL : BT_PK_LEAF);
      ASSERT_NE(pg, nullptr);
      pg[100] = static_cast<uint8_t>(n);
      if (n % 7 == 0) {
        btmpput(pool, inner, 1);
        inner = pg;
        continue;
      }
      btmpput(pool, held, 1);
      held = pg;
      if (n % 5 == 0 && n > back) {
        uint8_t *old = btmpget(pool, n - back, 0);
        ASSERT_NE(old, nullptr);
        old[200] = static_cast<uint8_t>(n);
        btmpput(pool, old, 1);
      }
    }
    btmpput(pool, held, 1);
    btmpput(pool, inner, 1);
  }
  bt_pool_t *pool = nullptr;
};

// Least recently used buffers go first: a page used again stays, the oldest one is written and reused.
TEST_F(BtPool, EvictsTheLeastRecentlyUsed) {
  WriteLog log(P);
  open_pool(3, 0);
  for (uint32_t n = 1; n <= 3; ++n) btmpput(pool, fresh(n), 1);
  // Each new page reached the file at once (as zeros).
  EXPECT_EQ(WriteLog::take(), (std::vector<int64_t>{0, 1, 2, 3}));
  btmpput(pool, btmpget(pool, 1, 0), 0);
  btmpput(pool, fresh(4), 1);
  EXPECT_EQ(WriteLog::take(), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(pool->inuse, 3u);
  // Page 2 comes back from the file as it was written.
  uint8_t *p2 = btmpget(pool, 2, 0);
  ASSERT_NE(p2, nullptr);
  EXPECT_EQ(bt_get32(p2, BT_PG_NUM), 2u);
  EXPECT_EQ(WriteLog::take(), (std::vector<int64_t>{3}));  // page 3 made room
  btmpput(pool, p2, 0);
}

// A lazily extending pool writes nothing when it makes a page: each new page is dirty (even when given back
// clean) and reaches the file once, with its content, at its write-back, lowest first, so the file never
// has a hole and ends with the pages an eagerly extending pool writes.
TEST_F(BtPool, LazyExtensionWritesEachNewPageOnce) {
  WriteLog log(P);
  for (uint32_t options : {0u, BT_O_UPDATE}) {
    SCOPED_TRACE(options);
    open_pool(3, options);
    btmplazyext(pool, true);
    WriteLog::take();
    btmpput(pool, fresh(1), 1);
    btmpput(pool, fresh(2), 0);
    btmpput(pool, fresh(3), 1);
    EXPECT_TRUE(WriteLog::take().empty());
    EXPECT_EQ(btmphighwr(pool), 0u);
    // The pool is full: the oldest page is written, with its content, and its buffer reused.
    btmpput(pool, fresh(4), 1);
    EXPECT_EQ(WriteLog::take(), (std::vector<int64_t>{1}));
    ASSERT_EQ(btmpsync(pool), 0);
    EXPECT_EQ(WriteLog::take(), (std::vector<int64_t>{2, 3, 4}));
    EXPECT_EQ(daixhsize(h), int64_t{5} * P);
    std::vector<uint8_t> b(P);
    for (uint32_t n = 1; n <= 4; ++n) {
      ASSERT_EQ(btmpread(pool, b.data(), n), 0);
      EXPECT_EQ(bt_get32(b.data(), BT_PG_NUM), n);
    }
    ASSERT_EQ(btmpsync(pool), 0);
    EXPECT_TRUE(WriteLog::take().empty());
  }
  // Without it every new page reaches the file as zeros at once.
  open_pool(3, 0);
  WriteLog::take();
  btmpput(pool, fresh(1), 1);
  EXPECT_EQ(WriteLog::take(), (std::vector<int64_t>{1}));
}

// With every buffer pinned a new page is refused rather than growing the pool.
TEST_F(BtPool, AllBuffersPinnedFails) {
  open_pool(2, 0);
  uint8_t *a = fresh(1), *b = fresh(2);
  uint32_t n = 0;
  EXPECT_EQ(btmpnew(pool, &n), nullptr);
  EXPECT_EQ(btmpget(pool, 1, 0), a);  // a page held already is still found
  EXPECT_EQ(pool->inuse, 2u);
  btmpput(pool, b, 1);
  EXPECT_NE(btmpnew(pool, &n), nullptr);
  EXPECT_EQ(n, 3u);
}

// A dirty page two past the highest page written waits until the page before it is written.
TEST_F(BtPool, NoHoleIsEverWritten) {
  WriteLog log(P);
  open_pool(2, BT_MP_NOEXTEND);
  WriteLog::take();
  uint8_t *one = fresh(1);  // pinned, clean, not in the file
  btmpput(pool, fresh(2), 1);
  uint32_t n = 0;
  EXPECT_EQ(btmpnew(pool, &n), nullptr);
  EXPECT_TRUE(WriteLog::take().empty());
  EXPECT_EQ(btmphighwr(pool), 0u);
  // Once page 1 is dirty the scan writes it (still pinned) and then page 2.
  btmpdirty(pool, one);
  ASSERT_NE(btmpnew(pool, &n), nullptr);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(WriteLog::take(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(btmphighwr(pool), 2u);
}

// The sync writes every dirty page, lowest first, pinned ones included.
TEST_F(BtPool, SyncWritesInAscendingOrder) {
  WriteLog log(P);
  open_pool(10, BT_MP_NOEXTEND);
  std::vector<uint8_t *> pg(6);
  for (uint32_t n = 1; n <= 5; ++n) pg[n] = fresh(n);
  for (uint32_t n : {4u, 2u, 5u, 1u}) btmpput(pool, pg[n], 1);
  btmpdirty(pool, pg[3]);  // stays pinned
  WriteLog::take();
  ASSERT_EQ(btmpsync(pool), 0);
  EXPECT_EQ(WriteLog::take(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  ASSERT_EQ(btmpsync(pool), 0);
  EXPECT_TRUE(WriteLog::take().empty());
  // A discarded page is not written.
  btmpdirty(pool, pg[4]);
  btmpdiscard(pool, pg[4]);
  ASSERT_EQ(btmpsync(pool), 0);
  EXPECT_TRUE(WriteLog::take().empty());
}

// A stale buffer is read again from the file; a page read with flag 0x4 is not read and does not pass
// through the read hook; page 0 never does.
TEST_F(BtPool, StaleNoReadAndHooks) {
  open_pool(10, 0);
  for (uint32_t n = 1; n <= 2; ++n) btmpput(pool, fresh(n), 1);
  ASSERT_EQ(btmpsync(pool), 0);
  static int reads;
  reads = 0;
  btmpfilter(
      pool, [](void *, uint32_t, uint8_t *) { return ++reads, 0; },
      [](void *, uint32_t, const uint8_t *page, const uint8_t **out) { return *out = page, 0; }, nullptr);
  uint8_t *p1 = btmpget(pool, 1, 0);
  ASSERT_NE(p1, nullptr);
  btmpput(pool, p1, 0);
  // Another writer changes page 1 in the file.
  uint8_t mark[4] = {9, 9, 9, 9};
  put(h, int64_t{P} + 100, mark, 4);
  EXPECT_EQ(btmpget(pool, 1, 0)[100], 0);
  btmpput(pool, p1, 0);
  btmpstale(pool);
  EXPECT_EQ(btmpget(pool, 1, 0)[100], 9);
  btmpput(pool, p1, 0);
  EXPECT_EQ(reads, 1);
  // Flag 0x4: nothing read, no hook.
  ASSERT_EQ(btmpsync(pool), 0);
  btmpclose(pool);
  pool = btmpopen(h, P, 10, 0, 0, nullptr);
  btmpsetlast(pool, 2);
  btmpfilter(
      pool, [](void *, uint32_t, uint8_t *) { return ++reads, 0; },
      [](void *, uint32_t, const uint8_t *page, const uint8_t **out) { return *out = page, 0; }, nullptr);
  reads = 0;
  uint8_t *q = btmpget(pool, 1, BT_MP_NOREAD);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(bt_get32(q, BT_PG_NUM), 0u);
  EXPECT_EQ(reads, 0);
  EXPECT_NE(btmpget(pool, 0, 0), nullptr);
  EXPECT_EQ(reads, 0);
  std::vector<uint8_t> b(P);
  EXPECT_EQ(btmpread(pool, b.data(), 2), 0);
  EXPECT_EQ(reads, 1);
  // A page at or past the page count is not there.
  EXPECT_EQ(btmpget(pool, 3, 0), nullptr);
}

// Leaf write-ahead: with early reuse on, an unpinned dirty leaf just past the written end is written and
// its buffer reused before the pool grows; an internal page is not.
TEST_F(BtPool, LeafWriteAhead) {
  WriteLog log(P);
  open_pool(4, BT_MP_NOEXTEND, 1);
  btmpput(pool, fresh(1, BT_PK_INTERNAL), 1);
  btmpput(pool, fresh(2, BT_PK_LEAF), 1);
  EXPECT_EQ(pool->inuse, 2u);  // the internal page is not written ahead: the pool grew
  WriteLog::take();
  open_pool(4, BT_MP_NOEXTEND, 1);
  WriteLog::take();
  btmpput(pool, fresh(1, BT_PK_LEAF), 1);
  btmpput(pool, fresh(2, BT_PK_LEAF), 1);
  EXPECT_EQ(WriteLog::take(), (std::vector<int64_t>{1}));
  EXPECT_EQ(pool->inuse, 1u);
}

// Early reuse after a sync, when every page is clean: a pool of a tree opened for update (option 0x2) grows
// while it has room and keeps its clean pages, so reading them again reads nothing from the file; once full
// it takes the oldest clean buffer back. A build pool (option 0x4) takes it back at once.
TEST_F(BtPool, CleanPagesOfAnUpdatePoolStayWhileThereIsRoom) {
  struct Case {
    const char *name;
    uint32_t maxbuf, options;
    uint32_t inuse;  // buffers after a new page
    bool reread;     // pages 1 to 4 read again from the file
  } cases[] = {
      {"update pool with room", 8, 0x2, 5, false},
      {"full update pool", 4, 0x2, 4, true},
      {"build pool with room", 8, BT_MP_NOEXTEND, 4, true},
  };
  static int reads;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    open_pool(k.maxbuf, k.options);
    for (uint32_t n = 1; n <= 4; ++n) btmpput(pool, fresh(n), 1);
    ASSERT_EQ(btmpsync(pool), 0);
    reads = 0;
    btmpfilter(
        pool, [](void *, uint32_t, uint8_t *) { return ++reads, 0; },
        [](void *, uint32_t, const uint8_t *page, const uint8_t **out) { return *out = page, 0; }, nullptr);
    btmpput(pool, fresh(5), 1);
    EXPECT_EQ(pool->inuse, k.inuse);
    for (uint32_t n = 1; n <= 4; ++n) {
      uint8_t *pg = btmpget(pool, n, 0);
      ASSERT_NE(pg, nullptr);
      EXPECT_EQ(bt_get32(pg, BT_PG_NUM), n);
      btmpput(pool, pg, 0);
    }
    EXPECT_EQ(reads > 0, k.reread) << reads;
    EXPECT_LE(pool->inuse, k.maxbuf);
  }
}

// A grouped pool and a one-page-a-write pool given the same work (a lazily extending update pool with leaf
// write-ahead, as a hybrid key tree is opened for an append: pages filled in order with the newest held,
// internal pages held a while, older pages changed again, pages through a write converter) end with the same
// file, byte for byte; the grouped one in fewer writes, some of several pages, none past the file's end. Its
// sync writes each run of consecutive dirty pages in one write.
TEST_F(BtPool, GroupedWritesLeaveTheSameFile) {
  auto wr = [](void *, uint32_t pgno, const uint8_t *page, const uint8_t **out) {
    static uint8_t b[P];
    for (uint32_t i = 0; i < P; ++i) b[i] = static_cast<uint8_t>(page[i] ^ (pgno + 1));
    *out = b;
    return 0;
  };
  auto rd = [](void *, uint32_t pgno, uint8_t *page) {
    for (uint32_t i = 0; i < P; ++i) page[i] = static_cast<uint8_t>(page[i] ^ (pgno + 1));
    return 0;
  };
  std::vector<uint8_t> file[2];
  size_t writes[2] = {};
  for (int grouped = 0; grouped < 2; ++grouped) {
    SCOPED_TRACE(grouped);
    WriteLog log(P);
    open_pool(6, 0x2, 1);
    btmplazyext(pool, true);
    btmpgroup(pool, grouped != 0);
    btmpfilter(pool, rd, wr, nullptr);
    WriteLog::take_spans();
    ASSERT_NO_FATAL_FAILURE(churn(40, 3));
    ASSERT_EQ(btmpsync(pool), 0);
    const std::vector<WriteLog::Span> spans = WriteLog::take_spans();
    writes[grouped] = spans.size();
    int64_t end = 1, most = 0;
    for (const WriteLog::Span &w : spans) {
      EXPECT_LE(w.first, end) << "a hole before page " << w.first;
      end = std::max(end, w.first + w.pages);
      most = std::max(most, w.pages);
    }
    EXPECT_EQ(end, 41);
    EXPECT_EQ(most > 1, grouped != 0);
    file[grouped] = page_of(41 * P, 0);
  }
  EXPECT_LT(writes[1], writes[0]);
  EXPECT_TRUE(file[0] == file[1]);
  // The sync of a grouped pool: pages 1 to 3 and 5 to 6 dirty (4 clean, 3 still held). Page 4 was never
  // written (a new page of a pool with option 0x4), so zeros fill it before pages 5 and 6.
  WriteLog log(P);
  open_pool(10, BT_MP_NOEXTEND);
  btmpgroup(pool, true);
  std::vector<uint8_t *> pg(7);
  for (uint32_t n = 1; n <= 6; ++n) pg[n] = fresh(n);
  for (uint32_t n : {6u, 2u, 5u, 1u}) btmpput(pool, pg[n], 1);
  btmpput(pool, pg[4], 0);
  btmpdirty(pool, pg[3]);
  WriteLog::take_spans();
  ASSERT_EQ(btmpsync(pool), 0);
  EXPECT_EQ(WriteLog::take_spans(), (std::vector<WriteLog::Span>{{1, 3}, {4, 1}, {5, 2}}));
}

// A grouped write that fails leaves every page of its run dirty: the write-back that needed it and the sync
// report the failure, and a later sync writes the same pages again.
TEST_F(BtPool, AFailedGroupedWriteKeepsItsPagesDirty) {
  WriteLog log(P);
  open_pool(4, 0x2, 1);
  btmplazyext(pool, true);
  btmpgroup(pool, true);
  make_marked(4);
  WriteLog::take_spans();
  WriteLog::failmulti = true;
  uint32_t n = 0;
  EXPECT_EQ(btmpnew(pool, &n), nullptr);  // the oldest page's write-back (pages 1 to 4 at once) failed
  EXPECT_EQ(btmpsync(pool), -1);
  EXPECT_TRUE(WriteLog::take_spans().empty());
  EXPECT_EQ(btmphighwr(pool), 0u);
  WriteLog::failmulti = false;
  ASSERT_EQ(btmpsync(pool), 0);
  EXPECT_EQ(WriteLog::take_spans(), (std::vector<WriteLog::Span>{{1, 4}}));
  std::vector<uint8_t> b(P);
  for (uint32_t k = 1; k <= 4; ++k) {
    ASSERT_EQ(btmpread(pool, b.data(), k), 0);
    EXPECT_EQ(b[100], k);
  }
  ASSERT_EQ(btmpsync(pool), 0);
  EXPECT_TRUE(WriteLog::take_spans().empty());
}

// A grouped pool that writes behind hands its grouped writes to a writer thread (pages converted here, or
// gathered by the writer when there is no converter), one at a time, keeping the pages of the write in
// flight out of reuse: pages made, used again and changed over and over, with a held leaf and a held inner
// page, end in the file exactly as a pool that writes inline leaves them, and the pool's next grouped write
// or sync waits for the one before.
TEST_F(BtPool, WritingBehindLeavesTheFileOfInlineWrites) {
  auto wr = [](void *, uint32_t pgno, const uint8_t *page, const uint8_t **out) {
    static thread_local uint8_t b[P];
    for (uint32_t i = 0; i < P; ++i) b[i] = static_cast<uint8_t>(page[i] ^ (pgno + 1));
    *out = b;
    return 0;
  };
  auto rd = [](void *, uint32_t pgno, uint8_t *page) {
    for (uint32_t i = 0; i < P; ++i) page[i] = static_cast<uint8_t>(page[i] ^ (pgno + 1));
    return 0;
  };
  const struct {
    const char *name;
    bool behind, converted;
  } cases[] = {{"inline", false, true}, {"behind", true, true}, {"inline plain", false, false},
               {"behind plain", true, false}};
  std::vector<uint8_t> file[4];
  int c = 0;
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    WriteLog log(P);
    ix_behind_t *w = k.behind ? ixbhnew() : nullptr;
    ASSERT_EQ(w != nullptr, k.behind);
    open_pool(12, 0x2, 1);
    btmplazyext(pool, true);
    btmpgroup(pool, true);
    if (k.converted) btmpfilter(pool, rd, wr, nullptr);
    btmpbehind(pool, w);
    WriteLog::take_spans();
    // Pages written a while ago (perhaps still in flight) change again.
    ASSERT_NO_FATAL_FAILURE(churn(150, 9));
    ASSERT_EQ(btmpsync(pool), 0);
    int64_t end = 1;
    for (const WriteLog::Span &s : WriteLog::take_spans()) {
      EXPECT_LE(s.first, end) << "a hole before page " << s.first;
      end = std::max(end, s.first + s.pages);
    }
    EXPECT_EQ(end, 151);
    btmpbehind(pool, nullptr);
    ixbhfree(w);
    file[c++] = page_of(151 * P, 0);
  }
  EXPECT_TRUE(file[0] == file[1]) << "converted pages written behind differ";
  EXPECT_TRUE(file[2] == file[3]) << "pages gathered by the writer differ";
}

// A grouped write in flight that fails leaves every page of its run dirty again: the next call that waits for
// it fails (the new page that needed its buffers, a sync), nothing of it counts as written, and a later sync
// writes the same pages again; pages handed to a write that the failure of the one before stopped stay
// dirty as well.
TEST_F(BtPool, AFailedWriteInFlightKeepsItsPagesDirty) {
  for (const uint32_t made : {4u, 8u}) {
    SCOPED_TRACE(made);
    WriteLog log(P);
    ix_behind_t *w = ixbhnew();
    ASSERT_NE(w, nullptr);
    open_pool(made, 0x2, 1);
    btmplazyext(pool, true);
    btmpgroup(pool, true);
    btmpbehind(pool, w);
    make_marked(made);
    WriteLog::take_spans();
    WriteLog::failmulti = true;
    uint32_t n = 0;
    // The oldest page's write-back hands pages 1 on over, and the buffer the new page needs waits for them.
    EXPECT_EQ(btmpnew(pool, &n), nullptr);
    EXPECT_EQ(btmpsync(pool), -1);
    EXPECT_TRUE(WriteLog::take_spans().empty());
    EXPECT_EQ(btmphighwr(pool), 0u);
    WriteLog::failmulti = false;
    ASSERT_EQ(btmpsync(pool), 0);
    EXPECT_EQ(WriteLog::take_spans(), (std::vector<WriteLog::Span>{{1, made}}));
    std::vector<uint8_t> b(P);
    for (uint32_t k = 1; k <= made; ++k) {
      ASSERT_EQ(btmpread(pool, b.data(), k), 0);
      EXPECT_EQ(b[100], k);
    }
    ASSERT_EQ(btmpsync(pool), 0);
    EXPECT_TRUE(WriteLog::take_spans().empty());
    btmpbehind(pool, nullptr);
    ixbhfree(w);
  }
}

// A pool over the mapped image of a read open hands out image addresses of pages wholly inside it and
// writes nothing.
TEST_F(BtPool, MappedPool) {
  // The pages are written through a buffered handle, whose close records the component's size.
  ASSERT_EQ(daclidx(h, 0), 0);
  ASSERT_EQ(daopidx(w, "ix", 2, 0, &h), 0);
  open_pool(10, 0);
  for (uint32_t n = 1; n <= 3; ++n) btmpput(pool, fresh(n), 1);
  ASSERT_EQ(btmpsync(pool), 0);
  btmpclose(pool);
  pool = nullptr;
  ASSERT_EQ(daclidx(h, 0), 0);
  h = nullptr;
  ASSERT_EQ(darclos(w), 0);
  w = open("t", 0);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(daopidx(w, "ix", 2, DA_IXO_RDONLY, &h), 0);
  const da_ixmap_t *m = h->image.load();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->len, 4 * P);
  pool = btmpopen(h, P, 10, 0, 0, m);
  btmpsetlast(pool, 3);
  for (uint32_t n = 0; n <= 3; ++n) EXPECT_EQ(btmpget(pool, n, 0), m->addr + int64_t{n} * P);
  EXPECT_EQ(bt_get32(btmpget(pool, 2, 0), BT_PG_NUM), 2u);
  EXPECT_EQ(btmpget(pool, 4, 0), nullptr);
  EXPECT_EQ(btmpget(pool, 0xfffffffe, 0), nullptr);
  uint32_t n = 0;
  EXPECT_EQ(btmpnew(pool, &n), nullptr);
  EXPECT_EQ(btmpsync(pool), -1);
  std::vector<uint8_t> b(P);
  EXPECT_EQ(btmpwrite(pool, b.data(), 1), -1);
  EXPECT_EQ(btmpappend(pool, b.data()), -1);
  EXPECT_EQ(btmpread(pool, b.data(), 3), 0);
  EXPECT_EQ(bt_get32(b.data(), BT_PG_NUM), 3u);
  EXPECT_EQ(btmpread(pool, b.data(), 4), -5);
  // A tree opened for reading takes the image.
  ASSERT_EQ(open2(h, 0, read_opts(), kPrefix, &t), -3);  // pages of zeros: no header
}

// ---- enciphered tables ----

class BtCipher : public ixtest::TableTest {};

// Index pages of enciphered tables: page 0 stays plain, equal pages at two numbers and a rewritten page
// differ on disk, everything reads back through a new open, and no file holds the key or a page in the
// clear.
TEST_F(BtCipher, PagesOfEncipheredTables) {
  struct Case {
    const char *conv;
    uint32_t options;
    int32_t type;
  } cases[] = {{"STRONGEN", DA_OPT_STRONG, DA_CRY_AES}, {"STRONGEN", DA_OPT_STRONG, DA_CRY_RC4},
               {"VORNCRYP", DA_OPT_ENCRYPT, 0}};
  static const char access[] = "an index key of some length";
  uint8_t strongkey[64];
  for (int k = 0; k < 64; ++k) strongkey[k] = static_cast<uint8_t>(k * 7 + 3);
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.conv) + " " + std::to_string(c.type));
    const std::string name = "enc" + std::to_string(i++);
    auto req = [&](int mode) {
      da_openreq_t r = datest::request(name.c_str(), mode);
      std::memcpy(r.conv, c.conv, 8);
      r.options = mode == 1 ? c.options : 0;
      r.blockvals[0] = c.type;
      r.acclen = static_cast<int32_t>(sizeof access - 1);
      std::memcpy(r.access, access, sizeof access - 1);
      std::memcpy(r.strongkey, strongkey, 64);
      r.dmrows = 100;
      return r;
    };
    da_openreq_t r = req(1);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    da_namestr_t v[1];
    v[0].name = "ID";
    v[0].namelen = 2;
    v[0].type = DA_VT_NUM;
    v[0].nlng = v[0].nlng2 = 8;
    v[0].nvar0 = 1;
    v[0].npos = 0;
    ASSERT_EQ(dadefvars(fid, 1, v), 0);
    ASSERT_NE(fid->cipher, nullptr);
    const int32_t id[1] = {1};
    ASSERT_EQ(dacridx(fid, "ix", 2, DA_IXF_IDX | DA_IXF_HYB, 1, id), 0);
    da_ixh_t *hy = nullptr;
    EXPECT_EQ(daopidx(fid, "ix", 2, DA_IXO_HYB, &hy), 0);  // no longer refused
    if (hy != nullptr) {
      EXPECT_EQ(daclidx(hy, 0), 0);
    }
    da_ixh_t *h = nullptr;
    ASSERT_EQ(daopidx(fid, "ix", 2, 0, &h), 0);
    bt_tree_t *t = nullptr;
    bt_openinfo_t o = build_opts(1024);
    ASSERT_EQ(btopen(h, BT_OPEN_CREATE, &o, &kPrefix, &t, 0), 0);
    ASSERT_EQ(btopen(h, BT_OPEN_CREATE, &o, &kPrefix, &t, 1), 0);
    bt_state_t *st = t->st;
    ASSERT_NE(st->cry, nullptr);
    // Pages 2 and 3 hold the same bytes; page 4 is written, then changed in one byte and written again.
    std::vector<uint8_t> content(1024);
    for (size_t k = 0; k < content.size(); ++k) content[k] = static_cast<uint8_t>("the same page"[k % 13]);
    for (uint32_t n = 2; n <= 4; ++n) {
      uint32_t got = 0;
      uint8_t *pg = btmpnew(st->pool, &got);
      ASSERT_EQ(got, n);
      std::memcpy(pg, content.data(), content.size());
      btmpput(st->pool, pg, 1);
    }
    ASSERT_EQ(btwrhdr(st), 0);
    ASSERT_EQ(btmpsync(st->pool), 0);
    auto raw = [&](uint32_t n) {
      std::vector<uint8_t> b(1024);
      EXPECT_EQ(ixfread(h, b.data(), 1024, int64_t{n} * 1024), 1024);
      return b;
    };
    EXPECT_EQ(raw(0), std::vector<uint8_t>(st->hdr, st->hdr + 1024));  // the header is plain
    EXPECT_NE(raw(2), raw(3));
    EXPECT_NE(raw(2), content);
    const std::vector<uint8_t> before = raw(4);
    uint8_t *p4 = btmpget(st->pool, 4, 0);
    ASSERT_NE(p4, nullptr);
    p4[1000] ^= 1;
    btmpput(st->pool, p4, 1);
    ASSERT_EQ(btmpsync(st->pool), 0);
    const std::vector<uint8_t> after = raw(4);
    EXPECT_NE(before, after);
    btfree(t);
    ASSERT_EQ(daclidx(h, 0), 0);
    ASSERT_EQ(darclos(fid), 0);

    // A read open deciphers the pages (never from an image).
    r = req(0);
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    ASSERT_EQ(daopidx(fid, "ix", 2, DA_IXO_RDONLY, &h), 0);
    EXPECT_EQ(h->image.load(), nullptr);
    t = nullptr;
    bt_openinfo_t ro = read_opts();
    ASSERT_EQ(btopen(h, 0, &ro, &kPrefix, &t, 0), 0);
    ASSERT_EQ(btopen(h, 0, &ro, &kPrefix, &t, 1), 0);
    ASSERT_EQ(btloaddir(t), 0);
    btmpsetlast(t->st->pool, 4);
    // Pages 2 to 4 hold raw bytes, not tree pages: the tree's page check is off for them.
    btmpchecker(t->st->pool, nullptr, nullptr);
    for (uint32_t n = 2; n <= 4; ++n) {
      const uint8_t *pg = btmpget(t->st->pool, n, 0);
      ASSERT_NE(pg, nullptr);
      std::vector<uint8_t> want = content;
      if (n == 4) want[1000] ^= 1;
      EXPECT_EQ(std::vector<uint8_t>(pg, pg + 1024), want) << n;
      btmpput(t->st->pool, const_cast<uint8_t *>(pg), 0);
    }
    const uint8_t *root = btmpget(t->st->pool, 1, 0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(btpgcheck(t->st, root, 1, BT_CK_LEAF), 0);
    btfree(t);
    ASSERT_EQ(daclidx(h, 2), 0);
    ASSERT_EQ(darclos(fid), 0);
  }
  // No file holds a key or an index page in the clear.
  const std::vector<uint8_t> acc(access, access + sizeof access - 1), sk(strongkey, strongkey + 64);
  std::string text;
  for (int k = 0; k < 4; ++k) text += "the same page";
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::vector<uint8_t> b = datest::file_bytes(e.path().string());
    EXPECT_EQ(std::search(b.begin(), b.end(), acc.begin(), acc.end()), b.end()) << e.path();
    EXPECT_EQ(std::search(b.begin(), b.end(), sk.begin(), sk.end()), b.end()) << e.path();
    EXPECT_EQ(std::search(b.begin(), b.end(), text.begin(), text.end()), b.end()) << e.path();
  }
}

}  // namespace
