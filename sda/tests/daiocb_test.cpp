// Cursors on real tables: the contract's frame and flags, plain-row and block-layout tables read, appended
// and updated in transfer vectors, deleted rows skipped, reused and kept from being rewritten, the delete
// map loaded on reopen, column statistics widened by every writer, several cursors appending at once, and a
// partitioned table over three data directories whose writer is killed during an append.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "dafidops.h"
#include "dariom.h"
#include "datest.h"

namespace {

constexpr uint32_t kRowLen = 100;

// A row: a value in the first 8 bytes, then bytes derived from it (row n of the tests mostly holds n).
void fill_row(uint8_t *p, int64_t, int64_t value) {
  dale_put64(p, static_cast<uint64_t>(value));
  for (uint32_t i = 8; i < kRowLen; ++i) p[i] = static_cast<uint8_t>((value * 31 + i * 7) & 0xff);
}
bool row_ok(const uint8_t *p, int64_t, int64_t value) {
  if (static_cast<int64_t>(dale_get64(p)) != value) return false;
  for (uint32_t i = 8; i < kRowLen; ++i)
    if (p[i] != static_cast<uint8_t>((value * 31 + i * 7) & 0xff)) return false;
  return true;
}

struct Layout {
  bool blocks = false;
  uint32_t blocklen = 8192, rpb = 81;
  int64_t segsize = 1000;
  int64_t partsize = 0, rowsperpart = 0;
  uint32_t flags = 0;
};

class DaIocb : public ::testing::Test {
 protected:
  void SetUp() override {
    datest::init();
    open_lib("");
  }
  void TearDown() override {
    if (lib != nullptr) {
      EXPECT_EQ(dafrlib(lib), 0);
    }
  }
  void open_lib(const std::string &datapath) {
    dir = tmp.sub("lib");
    da_libparm_t lp;
    lp.path = dir;
    lp.datapath = datapath;
    ASSERT_EQ(daoplib(&lp, &lib), 0);
  }
  static da_openreq_t request(const char *name, int mode) {
    da_openreq_t r;
    r.namelen = static_cast<uint16_t>(std::strlen(name));
    std::memcpy(r.name, name, r.namelen);
    r.mode = mode;
    r.encnum = 20;
    std::memset(r.encname, ' ', 32);
    return r;
  }
  // Creates a table with 100-byte rows and the given layout and keeps it open in create mode.
  da_fid_t *create(const char *name, const Layout &l) {
    da_openreq_t r = request(name, 1);
    r.partsize = l.partsize;
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    if (fid == nullptr) return nullptr;
    da_dshdr_t &h = fid->fcb->hdr;
    h.rowlen = h.rowlen2 = h.storedrowlen = kRowLen;
    h.rowsperblock = l.blocks ? l.rpb : 81;
    h.blocklen = l.blocks ? l.blocklen : kRowLen * 81;
    h.dmrows = l.segsize;
    h.rowsperpart = l.rowsperpart;
    h.flags |= l.flags | (l.blocks ? DA_HF_BLKLAYOUT : 0);
    fid->fcb->dirty |= DA_DIRTY_DSHDR;
    dasetiocbops(fid);  // the layout chose the variant
    return fid;
  }
  da_fid_t *open(const char *name, int mode) {
    da_openreq_t r = request(name, mode);
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    return fid;
  }
  datest::TmpDir tmp;
  std::string dir;
  da_lib_t *lib = nullptr;
};

// A cursor with one transfer vector of `n` elements of `rows` rows each.
struct Cursor {
  da_iocb_t *cb = nullptr;
  std::vector<da_iovec_t> vec;
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<std::vector<int64_t>> nums;
  Cursor(da_fid_t *fid, uint32_t flags, int n, int32_t rows) {
    EXPECT_EQ(DAGETIOCB(fid, flags, &cb), 0);
    vec.resize(static_cast<size_t>(n));
    bufs.resize(static_cast<size_t>(n));
    nums.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      bufs[size_t(i)].assign(static_cast<size_t>(rows) * kRowLen, 0);
      nums[size_t(i)].assign(static_cast<size_t>(rows), 0);
      vec[size_t(i)].buf = bufs[size_t(i)].data();
      vec[size_t(i)].rownums = nums[size_t(i)].data();
    }
    if (cb != nullptr) {
      EXPECT_EQ(DASETBUF(cb, vec.data(), rows * static_cast<int32_t>(kRowLen)), 0);
    }
  }
  ~Cursor() {
    if (cb != nullptr) {
      EXPECT_EQ(DAFREEIOCB(cb), 0);
    }
  }
};

// Appends rows first..first+count-1 (value = row number + offset) in elements of the given sizes.
void append_rows(da_fid_t *fid, int64_t first, int64_t count, const std::vector<int32_t> &sizes, int64_t offset = 0) {
  int32_t most = *std::max_element(sizes.begin(), sizes.end());
  Cursor c(fid, DA_IOF_ROWPOS, 4, most);
  int64_t row = first, k = 0;
  while (row < first + count) {
    int32_t n = 0;
    for (; n < 4 && row < first + count; ++n, ++k) {
      int32_t want = static_cast<int32_t>(std::min<int64_t>(sizes[size_t(k) % sizes.size()], first + count - row));
      for (int32_t i = 0; i < want; ++i) fill_row(c.bufs[size_t(n)].data() + size_t(i) * kRowLen, row + i, row + i + offset);
      c.vec[size_t(n)].count = want;
      row += want;
    }
    ASSERT_EQ(DAWRITEV(c.cb, n), 0);
    ASSERT_EQ(c.cb->lastdone, n - 1);
  }
}

// Reads the whole table sequentially: row number -> first 8 bytes, checking each row's other bytes.
std::vector<std::pair<int64_t, int64_t>> read_all(da_fid_t *fid, uint32_t flags = 0, int32_t rows = 1296) {
  Cursor c(fid, flags | DA_IOF_ROWPOS, 3, rows);
  std::vector<std::pair<int64_t, int64_t>> out;
  for (;;) {
    hs_rc_t rc = DAREADV(c.cb, 3);
    if (rc == DA_RC_ENDTAB) break;
    EXPECT_EQ(rc, 0);
    if (rc != 0) break;
    for (int e = 0; e <= c.cb->lastdone; ++e)
      for (int32_t i = 0; i < c.vec[size_t(e)].count; ++i) {
        const uint8_t *p = c.bufs[size_t(e)].data() + size_t(i) * kRowLen;
        int64_t n = c.nums[size_t(e)][size_t(i)];
        EXPECT_TRUE(row_ok(p, n, static_cast<int64_t>(dale_get64(p)))) << "row " << n;
        out.emplace_back(n, static_cast<int64_t>(dale_get64(p)));
      }
    if (c.cb->laststat == DA_RC_ENDTAB) break;
  }
  return out;
}

// ---- the contract --------------------------------------------------------------------------------------

TEST_F(DaIocb, ContractFrameFlagsAndPositions) {
  for (bool blocks : {false, true}) {
    SCOPED_TRACE(blocks ? "block cursor" : "record cursor");
    const char *name = blocks ? "b" : "r";
    Layout l;
    l.blocks = blocks;
    da_fid_t *w = create(name, l);
    append_rows(w, 1, 3, {3});
    EXPECT_EQ(w->fcb->hdr.rows, 3);
    EXPECT_EQ(darclos(w), 0);

    da_fid_t *fid = open(name, 0);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, 0, &cb), 0);
    EXPECT_EQ(cb->flags, DA_IOF_BUFFERED | DA_IOF_SEQ | DA_IOF_BLKPOS);
    EXPECT_EQ(fid->niocb, 1);
    EXPECT_EQ(cb->freeiocb == darfioc, !blocks);  // the variant follows the layout
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    EXPECT_EQ(fid->niocb, 0);
    EXPECT_EQ(DAGETIOCB(fid, DA_IOF_LOCKED, &cb), DA_RC_BADARG);  // only in update mode
    if (blocks) {
      EXPECT_NE(DAGETIOCB(fid, DA_IOF_MAPPED, &cb), 0);  // mapped cursors: plain rows only
    } else {
      ASSERT_EQ(DAGETIOCB(fid, DA_IOF_MAPPED, &cb), 0);
      EXPECT_EQ(cb->flags, DA_IOF_MAPPED | DA_IOF_SEQ | DA_IOF_ROWPOS);
      EXPECT_EQ(DAFREEIOCB(cb), 0);
    }
    EXPECT_EQ(fid->niocb, 0);

    // Three elements of two rows on three rows: 2, 1, then the end.
    {
      Cursor c(fid, DA_IOF_ROWPOS, 3, 2);
      EXPECT_EQ(DAREADV(c.cb, 3), 0);
      EXPECT_EQ(c.vec[0].count, 2);
      EXPECT_EQ(c.vec[1].count, 1);
      EXPECT_EQ(c.vec[2].count, -1);
      EXPECT_EQ(c.cb->lastdone, 1);
      EXPECT_EQ(c.cb->laststat, DA_RC_ENDTAB);
      EXPECT_EQ(DAREADV(c.cb, 1), DA_RC_ENDTAB);  // nothing completed: the status itself
      EXPECT_EQ(c.vec[0].count, -1);
      // Random access: a position beyond the last row, then one continuing with -1.
      da_iocb_t *r = nullptr;
      ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, &r), 0);
      ASSERT_EQ(DASETBUF(r, c.vec.data(), 100), 0);
      c.vec[0].pos = 4;
      EXPECT_EQ(DAREADV(r, 1), DA_RC_BADPOS);
      c.vec[0].pos = 2;
      c.vec[1].pos = -1;
      EXPECT_EQ(DAREADV(r, 2), 0);
      EXPECT_EQ(c.nums[0][0], 2);
      EXPECT_EQ(c.nums[1][0], 3);
      EXPECT_EQ(DAWRITEV(r, 1), DA_RC_UNSUPP);  // input open
      EXPECT_EQ(DAFREEIOCB(r), 0);
    }
    EXPECT_EQ(darclos(fid), 0);

    // Append mode starts after the last row; an update write at row count + 1 grows the table.
    fid = open(name, 3);
    {
      Cursor c(fid, DA_IOF_ROWPOS, 1, 1);
      EXPECT_EQ(c.cb->currow, 4);
      EXPECT_EQ(DAREADV(c.cb, 1), DA_RC_ENDTAB);
    }
    EXPECT_EQ(darclos(fid), 0);
    fid = open(name, 2);
    {
      Cursor c(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, 1, 1);
      fill_row(c.bufs[0].data(), 4, 4);
      c.vec[0].count = 1;
      c.vec[0].pos = 4;
      EXPECT_EQ(DAWRITEV(c.cb, 1), 0);
      EXPECT_EQ(fid->fcb->hdr.rows, 4);
      c.vec[0].pos = 6;
      EXPECT_EQ(DAWRITEV(c.cb, 1), DA_RC_BADPOS);
    }
    EXPECT_EQ(darclos(fid), 0);
    fid = open(name, 0);
    EXPECT_EQ(fid->fcb->hdr.rows, 4);
    auto all = read_all(fid);
    ASSERT_EQ(all.size(), 4u);
    for (int64_t i = 0; i < 4; ++i) EXPECT_EQ(all[size_t(i)], std::make_pair(i + 1, i + 1));
    EXPECT_EQ(DADELOBS(fid, 1), DA_RC_UNSUPP);  // deletes need an update open
    EXPECT_EQ(darclos(fid), 0);
  }
}

TEST_F(DaIocb, RecordBufferSizeMustFitTheLayout) {
  da_fid_t *fid = create("t", Layout{});
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(fid, 0, &cb), 0);
  da_iovec_t v[1];
  EXPECT_EQ(DASETBUF(cb, v, 8100), 0);
  EXPECT_EQ(DASETBUF(cb, v, 8200), DA_RC_BADARG);  // transfer blocks: whole blocks of the table
  EXPECT_EQ(cb->bufbytes, 8100);
  EXPECT_EQ(cb->rowsperbuf, 81);
  EXPECT_EQ(DAFREEIOCB(cb), 0);
  ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
  EXPECT_EQ(DASETBUF(cb, v, 250), DA_RC_BADARG);
  EXPECT_EQ(DASETBUF(cb, v, 300), 0);
  EXPECT_EQ(DAFREEIOCB(cb), 0);
  EXPECT_EQ(darclos(fid), 0);
}

// An element may hold at most the rows of the buffer given to DASETBUF: a larger count (which would store
// whatever memory follows the caller's rows) is refused before anything is written, for appends and updates
// of plain-row and block-layout tables, partitioned or not.
TEST_F(DaIocb, WriteCountsBeyondTheBufferAreRefused) {
  struct Case {
    const char *name;
    Layout layout;
    int mode;
  };
  const Case cases[] = {
      {"plain", Layout{}, 3},
      {"plainupd", Layout{}, 2},
      {"plainpart", Layout{.partsize = 64 * kRowLen * 2, .rowsperpart = 128}, 3},
      {"blocks", Layout{.blocks = true}, 3},
      {"blocksupd", Layout{.blocks = true}, 2},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    da_fid_t *fid = create(k.name, k.layout);
    ASSERT_NE(fid, nullptr);
    append_rows(fid, 1, 10, {10});
    ASSERT_EQ(darclos(fid), 0);
    fid = open(k.name, k.mode);
    ASSERT_NE(fid, nullptr);
    {
      Cursor c(fid, DA_IOF_ROWPOS, 1, 64);
      for (int32_t count : {65, 1000, INT32_MAX, -1}) {
        c.vec[0].count = count;
        c.vec[0].pos = 11;
        EXPECT_EQ(DAWRITEV(c.cb, 1), DA_RC_BADARG) << count;
        EXPECT_EQ(c.cb->lastdone, -1);
      }
      // The whole buffer is a valid element.
      for (int32_t i = 0; i < 64; ++i) fill_row(c.bufs[0].data() + size_t(i) * kRowLen, 11 + i, 11 + i);
      c.vec[0].count = 64;
      c.vec[0].pos = 11;
      EXPECT_EQ(DAWRITEV(c.cb, 1), 0);
    }
    EXPECT_EQ(fid->fcb->hdr.rows, 74);
    ASSERT_EQ(darclos(fid), 0);
    fid = open(k.name, 0);
    ASSERT_NE(fid, nullptr);
    auto rows = read_all(fid, 0, 81);
    ASSERT_EQ(rows.size(), 74u);
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].second, static_cast<int64_t>(i) + 1);
    ASSERT_EQ(darclos(fid), 0);
  }
}

// ---- block layout: a million rows, every 7th deleted ---------------------------------------------------

TEST_F(DaIocb, BlockTableMillionRowsEverySeventhDeleted) {
  constexpr int64_t N = 1000000;
  Layout l;
  l.blocks = true;
  l.segsize = 4096;
  da_fid_t *fid = create("big", l);
  append_rows(fid, 1, N, {1, 7, 81, 200, 3, 1000, 37, 162, 5000});
  EXPECT_EQ(fid->fcb->hdr.rows, N);
  EXPECT_EQ(darclos(fid), 0);

  // The file holds whole padded blocks: row 82 starts the second block at byte 8192.
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string p = e.path().string();
    if (p.find("big.dpf") == std::string::npos) continue;
    EXPECT_EQ(std::filesystem::file_size(p), uint64_t((N + 80) / 81) * 8192);
    FILE *f = fopen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t b[8];
    ASSERT_EQ(fseek(f, 8192, SEEK_SET), 0);
    ASSERT_EQ(fread(b, 1, 8, f), 8u);
    EXPECT_EQ(dale_get64(b), 82u);
    fclose(f);
  }

  fid = open("big", 2);
  for (int64_t r = 7; r <= N; r += 7) ASSERT_EQ(DADELOBS(fid, r), 0) << r;
  EXPECT_EQ(DADELOBS(fid, 7), 0);  // again: nothing changes
  EXPECT_EQ(fid->fcb->hdr.deleted, N / 7);
  EXPECT_EQ(DADELOBS(fid, N + 1), DA_RC_BADARG);
  EXPECT_EQ(darclos(fid), 0);

  fid = open("big", 0);  // the delete map comes back with the table
  ASSERT_NE(fid->fcb->dmap, nullptr);
  EXPECT_EQ(fid->fcb->hdr.deleted, N / 7);
  auto all = read_all(fid);
  ASSERT_EQ(all.size(), size_t(N - N / 7));
  int64_t want = 1;
  size_t bad = 0;
  for (const auto &[n, v] : all) {
    if (want % 7 == 0) ++want;
    if (n != want || v != want) ++bad;
    ++want;
  }
  EXPECT_EQ(bad, 0u);
  // Every row, deleted ones too, with flag 0x80.
  EXPECT_EQ(read_all(fid, DA_IOF_ALLROWS, 2000).size(), size_t(N));
  EXPECT_EQ(darclos(fid), 0);
}

// Reads from `start` to the end in elements of `rows` rows: the values in order, each row's bytes checked.
std::vector<int64_t> read_from(da_fid_t *fid, int64_t start, int32_t rows) {
  Cursor c(fid, DA_IOF_ROWPOS, 2, rows);
  std::vector<int64_t> out;
  EXPECT_EQ(DASETLOC(c.cb, start), 0);
  for (;;) {
    hs_rc_t rc = DAREADV(c.cb, 2);
    if (rc == DA_RC_ENDTAB) break;
    EXPECT_EQ(rc, 0);
    if (rc != 0) break;
    for (int e = 0; e <= c.cb->lastdone; ++e)
      for (int32_t i = 0; i < c.vec[size_t(e)].count; ++i) {
        const uint8_t *p = c.bufs[size_t(e)].data() + size_t(i) * kRowLen;
        const int64_t v = static_cast<int64_t>(dale_get64(p));
        EXPECT_TRUE(row_ok(p, 0, v)) << "row " << v;
        EXPECT_EQ(c.nums[size_t(e)][size_t(i)], v);
        out.push_back(v);
      }
    if (c.cb->laststat == DA_RC_ENDTAB) break;
  }
  return out;
}

// Block tables read in runs of whole blocks at once: every start row and element size gives each row once,
// in order, with or without partitions, with or without a transfer ratio, and through a replaced file
// read; a data file cut short (inside a block, or at a block's end) gives the rows it holds.
TEST_F(DaIocb, BlockRunsReadEveryRowOnce) {
  struct Case { const char *name; int64_t partsize, rpp; } cases[] = {{"runs", 0, 0}, {"pruns", 8192 * 30, 2430}};
  static std::atomic<int64_t> reads{0};
  constexpr int64_t N = 12000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    l.blocks = true;
    l.partsize = c.partsize;
    l.rowsperpart = c.rpp;
    da_fid_t *fid = create(c.name, l);
    append_rows(fid, 1, N, {5000, 81, 17});
    EXPECT_EQ(darclos(fid), 0);
    fid = open(c.name, 0);
    for (int32_t ratio : {0, 90}) {
      da_gcb->transferratio = ratio;
      for (bool replaced : {false, true}) {
        const hs_localops_t saved = hslocalops;
        if (replaced) {
          hslocalops.pread = [](int fd, void *b, uint32_t n, int64_t off) { ++reads; return WINpread(fd, b, n, off); };
        }
        for (int64_t start : {int64_t(1), int64_t(5), int64_t(82), int64_t(2430), int64_t(11999)})
          for (int32_t rows : {40, 81, 162, 1296, 5000}) {
            SCOPED_TRACE(std::to_string(ratio) + " " + std::to_string(replaced) + " " + std::to_string(start) + " " +
                         std::to_string(rows));
            std::vector<int64_t> got = read_from(fid, start, rows);
            ASSERT_EQ(got.size(), size_t(N - start + 1));
            for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], start + int64_t(i));
          }
        hslocalops = saved;
        if (replaced) {
          EXPECT_GT(reads.load(), 0);
        }
      }
    }
    da_gcb->transferratio = 0;
    EXPECT_EQ(darclos(fid), 0);
  }
  // Cut short: 100 whole blocks and 30 rows of the next; then exactly 100 blocks.
  for (int64_t size : {int64_t(100 * 8192 + 3000), int64_t(100 * 8192)}) {
    SCOPED_TRACE(size);
    for (const auto &e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().rfind("runs.dpf", 0) == 0) std::filesystem::resize_file(e.path(), uint64_t(size));
    da_fid_t *fid = open("runs", 0);
    const int64_t held = size / 8192 * 81 + size % 8192 / kRowLen;
    for (int32_t rows : {81, 1296, 5000}) {
      std::vector<int64_t> got = read_from(fid, 1, rows);
      ASSERT_EQ(got.size(), size_t(held)) << rows;
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], 1 + int64_t(i));
    }
    EXPECT_EQ(darclos(fid), 0);
  }
}

// Skipping reads of plain tables take runs of live rows close behind each other in one transfer: every
// start row and element size gives exactly the live rows with their numbers, with deleted rows alone, in
// pairs, in runs longer than what is read over, across partitions, and from a data file cut short.
TEST_F(DaIocb, SkippingReadsGiveExactlyTheLiveRows) {
  struct Case { const char *name; int64_t partsize, rpp; } cases[] = {{"gaps", 0, 0}, {"pgaps", 100 * 7000, 7000}};
  constexpr int64_t N = 30000;
  auto deleted = [](int64_t r) {
    return (r <= 10000 && r % 7 == 0) || (r > 12000 && r <= 13000) || (r > 20000 && r <= 21000 && r % 2 == 0) ||
           r == N || r == 1;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    l.partsize = c.partsize;
    l.rowsperpart = c.rpp;
    l.segsize = 4096;
    da_fid_t *fid = create(c.name, l);
    append_rows(fid, 1, N, {5000, 81, 17});
    EXPECT_EQ(darclos(fid), 0);
    fid = open(c.name, 2);
    for (int64_t r = 1; r <= N; ++r) {
      if (!deleted(r)) continue;
      ASSERT_EQ(DADELOBS(fid, r), 0) << r;
    }
    EXPECT_EQ(darclos(fid), 0);
    fid = open(c.name, 0);
    for (int64_t start : {int64_t(1), int64_t(2), int64_t(12000), int64_t(20999)})
      for (int32_t rows : {1, 50, 1296, 5000}) {
        SCOPED_TRACE(std::to_string(start) + " " + std::to_string(rows));
        std::vector<int64_t> want;
        for (int64_t r = start; r <= N; ++r)
          if (!deleted(r)) want.push_back(r);
        ASSERT_EQ(read_from(fid, start, rows), want);
      }
    EXPECT_EQ(darclos(fid), 0);
  }
  // Cut inside row 25001: the live rows before it.
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("gaps.dpf", 0) == 0) std::filesystem::resize_file(e.path(), 25000 * kRowLen + 40);
  da_fid_t *fid = open("gaps", 0);
  std::vector<int64_t> want;
  for (int64_t r = 2; r <= 25000; ++r)
    if (!deleted(r)) want.push_back(r);
  for (int32_t rows : {50, 5000}) EXPECT_EQ(read_from(fid, 2, rows), want) << rows;
  EXPECT_EQ(darclos(fid), 0);
}

// ---- deletes: whole segments, reuse of deleted slots, rewrite refusals, the bitmap reader -----------------

TEST_F(DaIocb, WholeSegmentDeletedAndBitmapReader) {
  for (bool blocks : {false, true}) {
    SCOPED_TRACE(blocks ? "block cursor" : "record cursor");
    const char *name = blocks ? "b" : "r";
    Layout l;
    l.blocks = blocks;
    l.segsize = 100;
    da_fid_t *fid = create(name, l);
    append_rows(fid, 1, 1000, {250});
    EXPECT_EQ(darclos(fid), 0);
    fid = open(name, 2);
    da_delbm_t *rd = nullptr;
    ASSERT_EQ(DAGETDELBM(fid, &rd), 0);
    const uint32_t *bm = nullptr;
    int32_t bytes = 0;
    EXPECT_EQ(rd->get(rd, 201, &bm, &bytes), DM_RC_NOMAP);
    {
    // A reader cursor that has read (and copied the bitmap of) the segment before the deletes.
    Cursor early(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, 1, 50);
    EXPECT_EQ(DADELOBS(fid, 199), 0);
    early.vec[0].pos = 151;
    EXPECT_EQ(DAREADV(early.cb, 1), 0);
    for (int64_t r = 201; r <= 300; ++r) ASSERT_EQ(DADELOBS(fid, r), 0);
    EXPECT_EQ(DADELOBS(fid, 1000), 0);
    ASSERT_EQ(rd->get(rd, 201, &bm, &bytes), 0);
    EXPECT_EQ(bytes, 16);
    EXPECT_EQ(bm[0], 0xFFFFFFFFu);
    EXPECT_EQ(bm[3], 0xF0000000u);
    EXPECT_EQ(rd->free(rd), 0);
    EXPECT_EQ(fid->ndelbm, 0);

    // The skipping read returns the live rows with their numbers: 198, 200, then 301 on.
    early.vec[0].pos = 198;
    ASSERT_EQ(DAREADV(early.cb, 1), 0);
    ASSERT_EQ(early.vec[0].count, 50);
    EXPECT_EQ(early.nums[0][0], 198);
    EXPECT_EQ(early.nums[0][1], 200);
    EXPECT_EQ(early.nums[0][2], 301);
    EXPECT_TRUE(row_ok(early.bufs[0].data() + 2 * kRowLen, 301, 301));
    EXPECT_EQ(early.nums[0][49], 348);

    // Rewriting a deleted row is refused unless the cursor does not check.
    {
      Cursor u(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, 1, 3);
      for (int i = 0; i < 3; ++i) fill_row(u.bufs[0].data() + i * kRowLen, 198 + i, 198 + i);
      u.vec[0].count = 3;
      u.vec[0].pos = 198;
      EXPECT_EQ(DAWRITEV(u.cb, 1), DA_RC_DELREWRITE);
      fill_row(u.bufs[0].data(), 200, 200);
      u.vec[0].count = 1;
      u.vec[0].pos = 200;
      EXPECT_EQ(DAWRITEV(u.cb, 1), 0);
    }
    }
    EXPECT_EQ(darclos(fid), 0);

    fid = open(name, 0);
    auto all = read_all(fid);
    ASSERT_EQ(all.size(), 1000u - 102u);
    int64_t seen = 0;
    for (const auto &[n, v] : all) {
      EXPECT_TRUE(n != 199 && (n < 201 || n > 300) && n != 1000) << n;
      EXPECT_EQ(n, v);
      seen += n;
    }
    EXPECT_EQ(seen, 1000 * 1001 / 2 - 199 - (201 + 300) * 50 - 1000);
    EXPECT_EQ(darclos(fid), 0);
  }
}

TEST_F(DaIocb, WritesAtTheEndReuseDeletedRows) {
  Layout l;
  l.segsize = 100;
  l.flags = DA_HF_REUSEDEL;
  da_fid_t *fid = create("t", l);
  append_rows(fid, 1, 300, {300});
  EXPECT_EQ(darclos(fid), 0);
  fid = open("t", 2);
  for (int64_t r : {10, 11, 12, 13, 14, 150}) ASSERT_EQ(DADELOBS(fid, r), 0);
  {
  // A reader holding its own copy of the first segment's bitmap.
  Cursor reader(fid, DA_IOF_ROWPOS, 1, 300);
  ASSERT_EQ(DAREADV(reader.cb, 1), 0);
  EXPECT_EQ(reader.vec[0].count, 294);
  {
    Cursor w(fid, DA_IOF_ROWPOS, 1, 7);
    EXPECT_TRUE(w.cb->flags & DA_IOF_REUSE);
    ASSERT_EQ(DASETLOC(w.cb, 301), 0);
    EXPECT_EQ(w.cb->currow, 10);
    for (int i = 0; i < 7; ++i) fill_row(w.bufs[0].data() + i * kRowLen, 0, 5000 + i);
    w.vec[0].count = 7;
    ASSERT_EQ(DAWRITEV(w.cb, 1), 0);
  }
  EXPECT_EQ(fid->fcb->hdr.rows, 301);
  EXPECT_EQ(fid->fcb->hdr.deleted, 0);
  EXPECT_EQ(fid->fcb->hdr.reuse, 6u);
  {
    // The count of reused rows starts again with the next cursor.
    Cursor next(fid, DA_IOF_ROWPOS, 1, 1);
    EXPECT_EQ(fid->fcb->hdr.reuse, 0u);
  }
  // The reader's bitmap copy went stale with the clears: it sees the reused rows.
  ASSERT_EQ(DASETLOC(reader.cb, 1), 0);
  ASSERT_EQ(DAREADV(reader.cb, 1), 0);
  EXPECT_EQ(reader.vec[0].count, 300);
  EXPECT_EQ(reader.nums[0][9], 10);
  EXPECT_EQ(dale_get64(reader.bufs[0].data() + 9 * kRowLen), 5000u);
  EXPECT_EQ(dale_get64(reader.bufs[0].data() + 149 * kRowLen), 5005u);
  }
  EXPECT_EQ(darclos(fid), 0);
  fid = open("t", 0);
  auto all = read_all(fid, DA_IOF_ROWPOS);
  ASSERT_EQ(all.size(), 301u);
  EXPECT_EQ(all[300].second, 5006);
  EXPECT_EQ(darclos(fid), 0);
}

// ---- updates across block boundaries against a model ---------------------------------------------------

TEST_F(DaIocb, UpdatesAcrossBlockBoundariesMatchAModel) {
  for (bool blocks : {false, true}) {
    SCOPED_TRACE(blocks ? "block cursor" : "record cursor");
    const char *name = blocks ? "b" : "r";
    Layout l;
    l.blocks = blocks;
    da_fid_t *fid = create(name, l);
    append_rows(fid, 1, 2000, {500});
    EXPECT_EQ(darclos(fid), 0);
    std::vector<int64_t> model(2001);
    for (int64_t i = 1; i <= 2000; ++i) model[size_t(i)] = i;

    fid = open(name, 2);
    std::mt19937 rng(7);
    {
      Cursor u(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, 3, 200);
      Cursor rd(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, 1, 200);
      for (int round = 0; round < 300; ++round) {
        const int64_t rows = static_cast<int64_t>(model.size()) - 1;
        int n = 1 + int(rng() % 3);
        for (int e = 0; e < n; ++e) {
          // Around a block boundary (multiples of 81), sometimes at the end of the table.
          int64_t start = (rng() % 4 == 0) ? rows + 1 : std::max<int64_t>(1, int64_t(81 * (1 + rng() % 24)) - int64_t(rng() % 90));
          if (start > static_cast<int64_t>(model.size())) start = static_cast<int64_t>(model.size());
          int32_t cnt = 1 + int32_t(rng() % 200);
          int64_t value = 100000 * (round + 1) + e;
          for (int32_t i = 0; i < cnt; ++i) {
            fill_row(u.bufs[size_t(e)].data() + size_t(i) * kRowLen, start + i, value + i);
            if (start + i >= static_cast<int64_t>(model.size())) model.resize(size_t(start + i + 1));
            model[size_t(start + i)] = value + i;
          }
          u.vec[size_t(e)].count = cnt;
          u.vec[size_t(e)].pos = start;
        }
        ASSERT_EQ(DAWRITEV(u.cb, n), 0);
        ASSERT_EQ(u.cb->lastdone, n - 1) << u.cb->laststat;
        ASSERT_EQ(fid->fcb->hdr.rows, static_cast<int64_t>(model.size()) - 1);
        // A positioned read in the same update open sees the rows just written.
        int64_t at = 1 + int64_t(rng() % size_t(fid->fcb->hdr.rows));
        rd.vec[0].pos = at;
        ASSERT_EQ(DAREADV(rd.cb, 1), 0);
        for (int32_t i = 0; i < rd.vec[0].count; ++i)
          ASSERT_TRUE(row_ok(rd.bufs[0].data() + size_t(i) * kRowLen, at + i, model[size_t(at + i)])) << at + i;
      }
    }
    EXPECT_EQ(darclos(fid), 0);
    fid = open(name, 0);
    auto all = read_all(fid, 0, 500);
    ASSERT_EQ(all.size(), model.size() - 1);
    size_t bad = 0;
    for (const auto &[n, v] : all)
      if (v != model[size_t(n)]) ++bad;
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(darclos(fid), 0);
  }
}

// ---- several cursors appending; column statistics of every row written --------------------------------

// The column statistics routine of the tests: the smallest and largest first 8 bytes of rows written.
struct Stats {
  std::mutex m;
  std::map<const da_fcb_t *, std::pair<int64_t, int64_t>> range;
  std::map<const da_fcb_t *, int64_t> rows;
};
Stats g_stats;
hs_rc_t test_minmax(da_fcb_t *fcb, const da_iovec_t *el) {
  std::lock_guard<std::mutex> g(g_stats.m);
  auto it = g_stats.range.try_emplace(fcb, INT64_MAX, INT64_MIN).first;
  for (int32_t i = 0; i < el->count; ++i) {
    int64_t v = static_cast<int64_t>(dale_get64(static_cast<const uint8_t *>(el->buf) + size_t(i) * kRowLen));
    it->second.first = std::min(it->second.first, v);
    it->second.second = std::max(it->second.second, v);
  }
  g_stats.rows[fcb] += el->count;
  return 0;
}

TEST_F(DaIocb, SeveralCursorsAppendCountsAndMinMax) {
  struct Case { const char *name; bool blocks; int64_t partsize, rpp; } cases[] = {
      {"plain", false, 0, 0}, {"parted", false, 100 * 1000, 1000}, {"blocks", true, 0, 0}, {"bparted", true, 8192 * 10, 810}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    l.blocks = c.blocks;
    l.partsize = c.partsize;
    l.rowsperpart = c.rpp;
    l.flags = DA_HF_MINMAX | DA_HF_MINMAXRD;
    da_fid_t *fid = create(c.name, l);
    fid->fcb->minmax = test_minmax;
    constexpr int kThreads = 4, kPer = 5000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        std::mt19937 rng{uint32_t(t)};
        Cursor cur(fid, DA_IOF_ROWPOS, 2, 300);
        int64_t done = 0;
        while (done < kPer) {
          int n = 0;
          for (; n < 2 && done < kPer; ++n) {
            int32_t cnt = int32_t(std::min<int64_t>(1 + rng() % 300, kPer - done));
            for (int32_t i = 0; i < cnt; ++i) {
              // Values of thread t: t * 1e6 + k, plus one low and one high outlier in a late element.
              int64_t v = t * 1000000 + done + i;
              if (t == 2 && done + i == kPer - 3) v = -777;
              if (t == 3 && done + i == kPer - 1) v = 99999999;
              fill_row(cur.bufs[size_t(n)].data() + size_t(i) * kRowLen, 0, v);
            }
            cur.vec[size_t(n)].count = cnt;
            done += cnt;
          }
          ASSERT_EQ(DAWRITEV(cur.cb, n), 0);
        }
      });
    for (auto &t : ts) t.join();
    EXPECT_EQ(fid->fcb->hdr.rows, kThreads * kPer);
    {
      std::lock_guard<std::mutex> g(g_stats.m);
      EXPECT_EQ(g_stats.range[fid->fcb], std::make_pair(int64_t(-777), int64_t(99999999)));
      EXPECT_EQ(g_stats.rows[fid->fcb], kThreads * kPer);
    }
    EXPECT_EQ(darclos(fid), 0);

    // Every value is there exactly once; a read-only open leaves the statistics alone.
    fid = open(c.name, 0);
    fid->fcb->minmax = test_minmax;
    {
      std::lock_guard<std::mutex> g(g_stats.m);
      g_stats.rows.erase(fid->fcb);
      g_stats.range.erase(fid->fcb);
    }
    auto all = read_all(fid);
    ASSERT_EQ(all.size(), size_t(kThreads * kPer));
    std::vector<int64_t> vals;
    for (auto &[n, v] : all) vals.push_back(v);
    std::sort(vals.begin(), vals.end());
    EXPECT_EQ(std::adjacent_find(vals.begin(), vals.end()), vals.end());
    {
      std::lock_guard<std::mutex> g(g_stats.m);
      EXPECT_EQ(g_stats.rows.count(fid->fcb), 0u);
    }
    EXPECT_EQ(darclos(fid), 0);
    // An update open widens them from sequential reads too.
    fid = open(c.name, 2);
    fid->fcb->minmax = test_minmax;
    {
      std::lock_guard<std::mutex> g(g_stats.m);
      g_stats.rows.erase(fid->fcb);
      g_stats.range.erase(fid->fcb);
    }
    read_all(fid);
    {
      std::lock_guard<std::mutex> g(g_stats.m);
      EXPECT_EQ(g_stats.rows[fid->fcb], kThreads * kPer);
      g_stats.rows.erase(fid->fcb);
      g_stats.range.erase(fid->fcb);
    }
    EXPECT_EQ(darclos(fid), 0);
  }
}

// ---- cursors opened, positioned and reading while other threads grow the table and delete rows ----------

// Readers open cursors, position them and read in update mode while one thread writes rows past the end and
// another deletes rows; append-mode cursors of a second handle start at the end. The row and deleted-row
// counts these steps read are shared with the writers (a data race here fails the ThreadSanitizer build).
TEST_F(DaIocb, CursorsOpenAndPositionBesideGrowingTable) {
  for (bool blocks : {false, true}) {
    SCOPED_TRACE(blocks ? "blocks" : "plain");
    const char *name = blocks ? "gb" : "gp";
    Layout l;
    l.blocks = blocks;
    l.segsize = 100;
    da_fid_t *fid = create(name, l);
    append_rows(fid, 1, 400, {400});
    EXPECT_EQ(darclos(fid), 0);
    fid = open(name, 2);
    ASSERT_NE(fid, nullptr);
    constexpr int kGrow = 60, kRows = 5;
    std::atomic<bool> done{false};
    {
    std::vector<std::thread> ts;
    Cursor w(fid, DA_IOF_ROWPOS, 1, kRows);  // opened before rows are deleted: it writes rows as they come
    ts.emplace_back([&] {  // writes rows past the end, kRows at a time
      for (int k = 0; k < kGrow; ++k) {
        const int64_t first = 401 + int64_t(k) * kRows;
        for (int i = 0; i < kRows; ++i) fill_row(w.bufs[0].data() + i * kRowLen, 0, first + i);
        w.vec[0].pos = first;
        w.vec[0].count = kRows;
        ASSERT_EQ(DAWRITEV(w.cb, 1), 0);
      }
      done = true;
    });
    ts.emplace_back([&] {  // deletes rows of the first part
      for (int64_t r = 2; r < 400; r += 7) ASSERT_EQ(DADELOBS(fid, r), 0);
    });
    for (int t = 0; t < 2; ++t)
      ts.emplace_back([&, t] {
        int rounds = 0;
        while (!done || rounds < 3) {
          ++rounds;
          Cursor c(fid, DA_IOF_ROWPOS | (t == 0 ? DA_IOF_SEQ : DA_IOF_RANDOM), 1, 50);
          ASSERT_NE(c.cb, nullptr);
          ASSERT_EQ(DASETLOC(c.cb, 351), 0);
          c.vec[0].pos = -1;
          hs_rc_t rc = DAREADV(c.cb, 1);
          EXPECT_TRUE(rc == 0 || rc == DA_RC_ENDTAB) << rc;
        }
      });
    for (auto &t : ts) t.join();
    }
    EXPECT_EQ(fid->fcb->hdr.rows, 400 + kGrow * kRows);
    {
      // A second handle in append mode: its cursors start behind the last row while the first handle grows it.
      da_fid_t *app = open(name, 3);
      ASSERT_NE(app, nullptr);
      std::thread grow([&] {
        Cursor w(fid, DA_IOF_ROWPOS, 1, 1);
        for (int k = 0; k < 20; ++k) {
          const int64_t row = 401 + kGrow * kRows + k;
          fill_row(w.bufs[0].data(), 0, row);
          w.vec[0].pos = row;
          w.vec[0].count = 1;
          ASSERT_EQ(DAWRITEV(w.cb, 1), 0);
        }
      });
      for (int k = 0; k < 20; ++k) {
        Cursor a(app, DA_IOF_ROWPOS, 1, 1);
        ASSERT_NE(a.cb, nullptr);
        EXPECT_GE(a.cb->currow, 401 + kGrow * kRows);
      }
      grow.join();
      EXPECT_EQ(darclos(app), 0);
    }
    EXPECT_EQ(darclos(fid), 0);
    fid = open(name, 0);
    auto all = read_all(fid, DA_IOF_ROWPOS);
    EXPECT_EQ(all.size(), size_t(400 + kGrow * kRows + 20 - 57));
    EXPECT_EQ(darclos(fid), 0);
  }
}

// ---- a partitioned table over three data directories, its writer killed during an append ---------------

// Two writers of one table without a share mode, each through a library of its own (as the client library
// deleting rows in process beside the data server that appends): one deletes rows, the other appends, and
// whichever writes its header back last takes up what the other stored. The table then opens with both. The
// deleter runs in this process or, closing first as the client does, in a child process.
TEST_F(DaIocb, TwoWritersTakeUpEachOthersCounts) {
  int n = 0;
  for (bool blocks : {false, true})
    for (int deleter : {0, 1, 2})  // 0: closes first, 1: closes last, 2: in a child process, closes first
      for (bool deletes_before_appends : {true, false}) {
        const std::string name = "two" + std::to_string(++n);
        SCOPED_TRACE(name + (blocks ? " blocks" : " rows") +
                     (deleter == 0 ? ", deleter closes first" : deleter == 1 ? ", appender closes first" : ", deleter in a child") +
                     (deletes_before_appends ? ", deletes first" : ", appends first"));
        Layout l;
        l.blocks = blocks;
        l.segsize = 100;
        da_fid_t *fid = create(name.c_str(), l);
        ASSERT_NE(fid, nullptr);
        append_rows(fid, 1, 1000, {1000});
        ASSERT_EQ(darclos(fid), 0);
        const std::vector<int64_t> gone{1, 150, 777, 1000};
        // Opens the table through a library of its own, deletes the rows and (unless told otherwise) closes.
        da_lib_t *lib2 = nullptr;
        da_fid_t *del = nullptr;
        auto deletes = [&](bool close) -> int {
          da_libparm_t lp;
          lp.path = dir;
          if (daoplib(&lp, &lib2) != 0) return 1;
          da_openreq_t r = request(name.c_str(), 2);
          if (daropen(lib2, &r, nullptr, &del) != 0) return 2;
          for (int64_t row : gone)
            if (DADELOBS(del, row) != 0) return 3;
          if (close && (darclos(del) != 0 || dafrlib(lib2) != 0)) return 4;
          return 0;
        };
        auto in_child = [&]() -> int {
          const pid_t pid = fork();
          if (pid == 0) _exit(deletes(true));
          int st = 0;
          return waitpid(pid, &st, 0) == pid && WIFEXITED(st) ? WEXITSTATUS(st) : 100;
        };
        da_fid_t *app = open(name.c_str(), 2);
        ASSERT_NE(app, nullptr);
        auto appends = [&] {
          // Rows 1001 to 1250 at the table's end.
          Cursor w(app, DA_IOF_ROWPOS, 1, 250);
          ASSERT_EQ(DASETLOC(w.cb, 1001), 0);
          for (int i = 0; i < 250; ++i) fill_row(w.bufs[0].data() + i * kRowLen, 0, 1001 + i);
          w.vec[0].count = 250;
          ASSERT_EQ(DAWRITEV(w.cb, 1), 0);
        };
        if (deletes_before_appends) {
          ASSERT_EQ(deleter == 2 ? in_child() : deletes(deleter == 0), 0);
          appends();
        } else {
          appends();
          ASSERT_EQ(deleter == 2 ? in_child() : deletes(deleter == 0), 0);
        }
        EXPECT_EQ(darclos(app), 0);
        if (deleter == 1) {
          EXPECT_EQ(darclos(del), 0);
          EXPECT_EQ(dafrlib(lib2), 0);
        }
        fid = open(name.c_str(), 0);
        ASSERT_NE(fid, nullptr) << "the table no longer opens";
        EXPECT_EQ(fid->fcb->hdr.rows, 1250);
        EXPECT_EQ(fid->fcb->hdr.deleted, 4);
        auto all = read_all(fid);
        std::vector<int64_t> want;
        for (int64_t row = 1; row <= 1250; ++row)
          if (std::find(gone.begin(), gone.end(), row) == gone.end()) want.push_back(row);
        std::vector<int64_t> got;
        for (const auto &[row, value] : all) {
          got.push_back(row);
          EXPECT_EQ(value, row);
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(darclos(fid), 0);
      }
}

TEST_F(DaIocb, KilledWriterLeavesACountOfTheRowsThere) {
  EXPECT_EQ(dafrlib(lib), 0);
  lib = nullptr;
  std::string d1 = tmp.sub("d1"), d2 = tmp.sub("d2"), d3 = tmp.sub("d3");
  open_lib("(\"" + d1 + "\" \"" + d2 + "\" \"" + d3 + "\")");
  Layout l;
  l.partsize = 100 * 500;
  l.rowsperpart = 500;
  da_fid_t *fid = create("t", l);
  EXPECT_EQ(darclos(fid), 0);

  auto data_bytes = [&] {
    uint64_t n = 0;
    for (const std::string &d : {dir, d1, d2, d3})
      for (const auto &e : std::filesystem::directory_iterator(d))
        if (e.path().filename().string().rfind("t.dpf", 0) == 0) n += e.file_size();
    return n;
  };
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The writer: appends rows in small vectors until it is killed.
    da_openreq_t r = request("t", 3);
    da_fid_t *w = nullptr;
    if (daropen(lib, &r, nullptr, &w) != 0) _exit(2);
    da_iocb_t *cb = nullptr;
    if (DAGETIOCB(w, DA_IOF_ROWPOS, &cb) != 0) _exit(3);
    std::vector<uint8_t> buf(37 * kRowLen);
    da_iovec_t v;
    v.buf = buf.data();
    if (DASETBUF(cb, &v, 37 * kRowLen) != 0) _exit(4);
    for (int64_t row = 1;; row += 37) {
      for (int i = 0; i < 37; ++i) fill_row(buf.data() + i * kRowLen, row + i, row + i);
      v.count = 37;
      if (DAWRITEV(cb, 1) != 0) _exit(5);
    }
  }
  while (data_bytes() < 100 * 20000) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) FAIL() << "writer ended early: " << st;
    usleep(2000);
  }
  kill(pid, SIGKILL);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(st));

  // The partitions went round the three data directories.
  for (const std::string &d : {d1, d2, d3}) {
    int parts = 0;
    for (const auto &e : std::filesystem::directory_iterator(d)) parts += e.path().filename().string().rfind("t.dpf", 0) == 0;
    EXPECT_GE(parts, 1) << d;
  }
  const int64_t there = static_cast<int64_t>(data_bytes() / kRowLen);
  fid = open("t", 2);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(fid->fcb->hdr.rows, there);
  auto all = read_all(fid, 0, 810);
  ASSERT_EQ(static_cast<int64_t>(all.size()), there);
  for (int64_t i = 0; i < there; ++i) ASSERT_EQ(all[size_t(i)], std::make_pair(i + 1, i + 1));
  EXPECT_EQ(darclos(fid), 0);
  // Appending goes on after the last whole row, also over a partial row the writer left.
  fid = open("t", 3);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(fid->fcb->hdr.rows, there);
  append_rows(fid, there + 1, 1200, {300});
  EXPECT_EQ(darclos(fid), 0);
  fid = open("t", 0);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(fid->fcb->hdr.rows, there + 1200);
  all = read_all(fid, 0, 810);
  ASSERT_EQ(static_cast<int64_t>(all.size()), there + 1200);
  for (int64_t i = 0; i < there + 1200; ++i) ASSERT_EQ(all[size_t(i)], std::make_pair(i + 1, i + 1));
  EXPECT_EQ(darclos(fid), 0);
}

}  // namespace

// ---- mapped cursors ------------------------------------------------------------------------------------

namespace {
// Mappings of files under `dir` in this process.
int mappings_under(const std::string &dir) {
  FILE *f = std::fopen("/proc/self/maps", "r");
  if (f == nullptr) return -1;
  char line[4096];
  int n = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strstr(line, dir.c_str()) != nullptr) ++n;
  std::fclose(f);
  return n;
}
}  // namespace

// A mapped cursor on a plain and on a partitioned table (1000 rows per partition file): each positioning maps
// from the row up to the table's end or the buffer size, one entry per partition file, and the rows seen
// through the entries are exactly the rows written; positions outside the table, vector reads and writes and
// a buffer size that is not whole rows are refused; releasing the cursor unmaps everything.
TEST_F(DaIocb, MappedCursorEntriesAndRows) {
  struct Entry { int64_t first; int32_t count; };
  struct Pos { int64_t row; std::vector<Entry> plain, parted; };
  const std::vector<Pos> positions = {
      {1, {{1, 1200}}, {{1, 1000}, {1001, 200}}},
      {1801, {{1801, 700}}, {{1801, 200}, {2001, 500}}},
      {999, {{999, 1200}}, {{999, 2}, {1001, 1000}, {2001, 198}}},
      {2500, {{2500, 1}}, {{2500, 1}}},
      {37, {{37, 1200}}, {{37, 964}, {1001, 236}}},
  };
  for (bool parted : {false, true}) {
    SCOPED_TRACE(parted ? "partitioned" : "plain");
    const char *name = parted ? "mp" : "mq";
    Layout l;
    if (parted) {
      l.partsize = 100 * 1000;
      l.rowsperpart = 1000;
    }
    da_fid_t *w = create(name, l);
    append_rows(w, 1, 2500, {333, 1000, 7}, 5);
    EXPECT_EQ(darclos(w), 0);
    if (parted) {
      da_fid_t *fid = open(name, 0);
      da_fdinfo_t info{};
      ASSERT_EQ(fid->fcb->dpf->ops.info(fid->fcb->dpf, &info), 0);
      EXPECT_EQ(info.nparts, 3);
      EXPECT_EQ(darclos(fid), 0);
    }

    const int before = mappings_under(tmp.path);
    da_fid_t *fid = open(name, 0);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_MAPPED, &cb), 0);
    EXPECT_EQ(fid->niocb, 1);
    da_iovec_t *table = cb->vec;
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(DASETBUF(cb, nullptr, 1200 * int32_t(kRowLen) + 1), DA_RC_BADARG);
    ASSERT_EQ(DASETBUF(cb, nullptr, 1200 * int32_t(kRowLen)), 0);
    EXPECT_EQ(cb->vec, table);  // the map table stays the cursor's vector
    for (const Pos &p : positions) {
      SCOPED_TRACE(p.row);
      ASSERT_EQ(DASETLOC(cb, p.row), 0);
      EXPECT_EQ(cb->currow, p.row);
      const std::vector<Entry> &want = parted ? p.parted : p.plain;
      ASSERT_EQ(cb->nvec, int32_t(want.size()));
      for (size_t e = 0; e < want.size(); ++e) {
        EXPECT_EQ(cb->vec[e].pos, want[e].first);
        ASSERT_EQ(cb->vec[e].count, want[e].count);
        const uint8_t *base = static_cast<const uint8_t *>(cb->vec[e].buf);
        ASSERT_NE(base, nullptr);
        int bad = 0;
        for (int32_t i = 0; i < want[e].count; ++i)
          if (!row_ok(base + size_t(i) * kRowLen, 0, want[e].first + i + 5)) ++bad;
        EXPECT_EQ(bad, 0) << "entry " << e;
      }
      EXPECT_GT(mappings_under(tmp.path), before);
    }
    // Outside the table: refused, the last mapping stays usable.
    for (int64_t row : {int64_t(0), int64_t(-1), int64_t(2501), int64_t(1) << 40}) {
      EXPECT_EQ(DASETLOC(cb, row), DA_RC_BADPOS) << row;
    }
    ASSERT_EQ(cb->nvec, parted ? 2 : 1);
    EXPECT_TRUE(row_ok(static_cast<const uint8_t *>(cb->vec[0].buf), 0, 37 + 5));
    EXPECT_EQ(DAREADV(cb, 1), DA_RC_UNSUPP);
    EXPECT_EQ(DAWRITEV(cb, 1), DA_RC_UNSUPP);
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    EXPECT_EQ(fid->niocb, 0);
    EXPECT_EQ(mappings_under(tmp.path), before);  // nothing left mapped
    EXPECT_EQ(darclos(fid), 0);
  }
}

// Short positioned reads of a record cursor asked to read through the kept mapping give exactly what reads
// through the descriptor give, on a plain and on a partitioned table, runs across a partition's end
// included, before and after the partitions are mapped; the mapping stays while the table is open and goes
// with it. A cut of the table drops the mappings of the partitions it reaches: no read goes past it.
TEST_F(DaIocb, MappedShortReadsEqualDescriptorReads) {
  for (bool parted : {false, true}) {
    SCOPED_TRACE(parted ? "partitioned" : "plain");
    const char *name = parted ? "rp" : "rq";
    Layout l;
    if (parted) {
      l.partsize = 100 * 1000;
      l.rowsperpart = 1000;
    }
    da_fid_t *w = create(name, l);
    append_rows(w, 1, 2500, {333, 1000, 7}, 5);
    EXPECT_EQ(darclos(w), 0);
    const int before = mappings_under(tmp.path);
    da_fid_t *fid = open(name, 2);
    ASSERT_NE(fid, nullptr);
    // Row `row`, `n` rows, through a cursor with or without the mapping: (row number, value) of each row.
    auto readrun = [&](bool mapped, int64_t row, int32_t n) {
      Cursor c(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM | (mapped ? DA_IOF_MAPREAD : 0), 1, n);
      c.vec[0].pos = row;
      c.vec[0].count = n;
      std::vector<std::pair<int64_t, int64_t>> out;
      const hs_rc_t rc = DAREADV(c.cb, 1);
      // A position past the table's end (after the cut) reads nothing: 0x8000025b.
      if (rc == hs_rc(0x8000025B)) return out;
      EXPECT_TRUE(rc == 0 || rc == DA_RC_ENDTAB) << std::hex << rc;
      for (int32_t i = 0; i < c.vec[0].count; ++i) {
        const uint8_t *p = c.bufs[0].data() + size_t(i) * kRowLen;
        const int64_t v = static_cast<int64_t>(dale_get64(p));
        EXPECT_TRUE(row_ok(p, 0, v)) << "row " << row + i;
        out.emplace_back(row + i, v);
      }
      return out;
    };
    const std::vector<std::pair<int64_t, int32_t>> runs = {{1, 1},    {2, 5},    {999, 2},  {1000, 1}, {1001, 1},
                                                           {1998, 7}, {2500, 1}, {2496, 9}, {1234, 64}};
    // A partition is mapped at its 16th short read: the runs are read often enough for every one to be.
    for (int rep = 0; rep < 20; ++rep)
      for (const auto &[row, n] : runs) {
        SCOPED_TRACE(row);
        const auto plain = readrun(false, row, n);
        EXPECT_EQ(readrun(true, row, n), plain);
        ASSERT_FALSE(plain.empty());
        EXPECT_EQ(plain.front(), std::make_pair(row, row + 5));
      }
    EXPECT_GT(mappings_under(tmp.path), before);  // kept beyond the cursors
    // The cut: the mappings of the partitions it reaches go, rows past it are gone for both ways of
    // reading, and the rows before it read the same again (through mappings made anew).
    ASSERT_EQ(DATRUNC(fid, 1500), 0);
    for (int rep = 0; rep < 20; ++rep)
      for (const auto &[row, n] : runs) {
        SCOPED_TRACE(row);
        const auto got = readrun(true, row, n);
        EXPECT_EQ(got, readrun(false, row, n));
        if (row > 1500) {
          EXPECT_TRUE(got.empty());
          continue;
        }
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front().second, row + 5);
        EXPECT_LE(got.back().first, 1500);
      }
    EXPECT_GT(mappings_under(tmp.path), before);
    EXPECT_EQ(darclos(fid), 0);
    EXPECT_EQ(mappings_under(tmp.path), before);  // the table's close releases them
  }
}

// A large table read a few rows at a time (the rows a lookup through an index finds) is read through the
// descriptor: its file is mapped only once the short reads have covered a 64th of it, or after 4096 of
// them. Before and after, the rows are those the descriptor gives.
TEST_F(DaIocb, FewShortReadsOfALargeTableLeaveItUnmapped) {
  constexpr int64_t kRows = 64000;  // 6.4 MB: mapped after 100 KB of short reads
  da_fid_t *w = create("rl", Layout{});
  append_rows(w, 1, kRows, {4000}, 5);
  EXPECT_EQ(darclos(w), 0);
  const int before = mappings_under(tmp.path);
  da_fid_t *fid = open("rl", 0);
  ASSERT_NE(fid, nullptr);
  auto readrun = [&](bool mapped, int64_t row, int32_t n) {
    Cursor c(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM | (mapped ? DA_IOF_MAPREAD : 0), 1, n);
    c.vec[0].pos = row;
    c.vec[0].count = n;
    EXPECT_EQ(DAREADV(c.cb, 1), 0);
    std::vector<int64_t> out;
    for (int32_t i = 0; i < c.vec[0].count; ++i) {
      const uint8_t *p = c.bufs[0].data() + size_t(i) * kRowLen;
      EXPECT_TRUE(row_ok(p, 0, row + i + 5)) << row + i;
      out.push_back(static_cast<int64_t>(dale_get64(p)));
    }
    return out;
  };
  // 500 scattered rows (50 KB): no mapping.
  for (int64_t i = 0; i < 500; ++i) {
    const int64_t row = 1 + (i * 7919) % kRows;
    ASSERT_EQ(readrun(true, row, 1), readrun(false, row, 1)) << row;
  }
  EXPECT_EQ(mappings_under(tmp.path), before);
  // Runs of 100 rows take the reads past a 64th of the file: mapped, the same rows.
  for (int64_t row = 1; row < 20000; row += 1000) ASSERT_EQ(readrun(true, row, 100), readrun(false, row, 100)) << row;
  EXPECT_GT(mappings_under(tmp.path), before);
  EXPECT_EQ(darclos(fid), 0);
  EXPECT_EQ(mappings_under(tmp.path), before);
}

namespace reopenrace {

// The read hook of the test below: the first read of the reader thread once armed stops inside the read,
// with the descriptor number in hand, until the test releases it (bounded).
std::mutex m;
std::condition_variable cv;
int stage = 0;  // 0 off, 1 armed, 2 the reader is inside its read, 3 released
std::thread::id reader;

int64_t pread_hook(int fd, void *b, uint32_t n, int64_t off) {
  {
    std::unique_lock<std::mutex> l(m);
    if (stage == 1 && std::this_thread::get_id() == reader) {
      stage = 2;
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(20), [] { return stage == 3; });
    }
  }
  return WINpread(fd, b, n, off);
}

}  // namespace reopenrace

// A reader in the middle of a read of the data file while another thread of the process opens the same table
// for update: the update open reopens the data partitions for writing, and the descriptor the reader holds
// stays valid through it (it was closed under the reader, whose read failed with EBADF, or whose number went
// to the next file opened). Plain rows and the block layout, and a partitioned table.
TEST_F(DaIocb, AnUpdateOpenBesideAReaderKeepsItsDescriptorsValid) {
  using namespace reopenrace;
  struct Case {
    const char *name;
    bool blocks;
    int64_t partsize, rpp;
  } cases[] = {{"plain", false, 0, 0}, {"blocks", true, 0, 0}, {"parts", true, 8192 * 10, 810}};
  constexpr int64_t N = 3000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    l.blocks = c.blocks;
    l.partsize = c.partsize;
    l.rowsperpart = c.rpp;
    da_fid_t *fid = create(c.name, l);
    ASSERT_NE(fid, nullptr);
    append_rows(fid, 1, N, {500});
    ASSERT_EQ(darclos(fid), 0);
    da_fid_t *r = open(c.name, 0);
    ASSERT_NE(r, nullptr);
    const hs_localops_t saved = hslocalops;
    {
      std::lock_guard<std::mutex> g(m);
      stage = 1;
    }
    hslocalops.pread = pread_hook;
    std::vector<int64_t> got;
    std::thread t([&] {
      {
        std::lock_guard<std::mutex> g(m);
        reader = std::this_thread::get_id();
      }
      got = read_from(r, 1, 500);
    });
    bool inside = false, opened = false;
    {
      std::unique_lock<std::mutex> g(m);
      inside = cv.wait_for(g, std::chrono::seconds(20), [] { return stage == 2; });
    }
    da_fid_t *w = nullptr;
    std::thread u([&] {
      w = open(c.name, 2);
      std::lock_guard<std::mutex> g(m);
      opened = true;
      cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> g(m);
      cv.wait_for(g, std::chrono::seconds(20), [&] { return opened; });
      stage = 3;
      cv.notify_all();
    }
    t.join();
    u.join();
    hslocalops = saved;
    {
      std::lock_guard<std::mutex> g(m);
      stage = 0;
    }
    EXPECT_TRUE(inside) << "the reader reached its read";
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->fcb, r->fcb) << "the update open shares the reader's table block";
    ASSERT_EQ(got.size(), size_t(N));
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], int64_t(i) + 1);
    // The update handle rewrites the first rows through the switched descriptors; the reader reads on
    // through them and sees the new rows.
    append_rows(w, 1, 100, {100}, 5000);
    EXPECT_EQ(darclos(w), 0);
    const auto after = read_all(r);
    ASSERT_EQ(after.size(), size_t(N));
    for (size_t i = 0; i < after.size(); ++i) {
      ASSERT_EQ(after[i].first, int64_t(i) + 1);
      ASSERT_EQ(after[i].second, int64_t(i) + 1 + (i < 100 ? 5000 : 0));
    }
    EXPECT_EQ(darclos(r), 0);
  }
}
