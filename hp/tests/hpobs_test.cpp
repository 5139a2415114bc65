// Deleted-row walks against a brute-force model of the delete map: a table of 100,337 rows in blocks of
// 1000 with random deletions, one block wholly deleted, blocks without a bitmap (one of them the last,
// partial block); the row-block geometry; the record reader.
#include <gtest/gtest.h>

#include <random>

#include "hpdstest.h"
#include "hpobs.h"

namespace {

// Builds one table with a known pattern of deleted rows, then compares the walk functions with
// plain loops over a vector of flags. Set-up appends the rows, deletes some, closes the table and
// reopens it as a handle, so the walks work on what was stored. The rows fill 101 blocks, numbered
// from 0, and the last holds 337 rows. A second fixture uses a small table of 100-byte rows to
// check block sizes computed from a requested buffer size, and then reads rows back by position.
constexpr int64_t kRows = 100337, kBlock = 1000;

class Walks : public hpds::Lib {
 protected:
  void SetUp() override {
    hpds::Lib::SetUp();
    if (HasFatalFailure()) return;
    create("walks", {{"ID", DA_VT_NUM, 8}}, 20, kBlock);
    da_fid_t *f = open("walks", 2);
    ASSERT_NE(f, nullptr);
    append(f, kRows, [](int64_t r, uint8_t *row) {
      double d = static_cast<double>(r);
      std::memcpy(row, &d, 8);
    });
    // Indexed by row number from 1; slot 0 is unused.
    del.assign(kRows + 2, false);
    // The fixed seed gives the same deletions in every run, so a failing row number can be
    // reproduced.
    std::mt19937_64 rng(43);
    for (int64_t r = 1; r <= kRows; ++r) {
      // Rows count from 1 and blocks from 0: rows 7001 to 8000 are block 7, and row 8001 starts
      // block 8.
      const int64_t blk = (r - 1) / kBlock;
      bool gone;
      if (blk == 7) gone = true;                                   // a wholly deleted block
      else if (blk == 8 || blk == 40 || blk == 100) gone = false;  // blocks without a bitmap
      else if (blk == 9) gone = r != 9 * kBlock + 500;             // one live row in its middle
      else gone = rng() % 5 == 0;
      // Deletes the first row and row 99937 whatever the draw was. The latter lies in block 99, so
      // block 100 stays without a bitmap.
      if (r == 1 || r == kRows - 400) gone = true;
      if (gone) {
        ASSERT_EQ(DADELOBS(f, r), 0) << r;
        del[r] = true;
      }
    }
    ASSERT_EQ(DACLOSE(f), 0);
    t = handle("walks", 0);
    ASSERT_NE(t, nullptr);
    // The block numbers above match the stored bitmaps only if the table really uses kBlock rows a
    // block.
    ASSERT_EQ(static_cast<da_fid_t *>(t->table)->hdr->dmrows, kBlock);
    // The blocks the walks must step over without a bitmap have none.
    da_delbm_t *rd = nullptr;
    ASSERT_EQ(DAGETDELBM(static_cast<da_fid_t *>(t->table), &rd), 0);
    const uint32_t *bm = nullptr;
    int32_t bytes = 0;
    for (int64_t blk : {8, 40, 100}) EXPECT_EQ(rd->get(rd, blk * kBlock + 1, &bm, &bytes), 522) << blk;
    // The wholly deleted block does have a bitmap, which shows that the reader tells the two kinds
    // of block apart.
    ASSERT_EQ(rd->get(rd, 7 * kBlock + 1, &bm, &bytes), 0);
    rd->free(rd);
  }
  void TearDown() override {
    // Still null when set-up failed before the handle was opened.
    if (t != nullptr) {
      EXPECT_EQ(hpobsclose(t), 0);
    }
    hpds::Lib::TearDown();
  }
  // First live row in s..high, or -1 when there is none; an empty range also gives -1.
  int64_t model_next(int64_t high, int64_t s) const {
    for (; s <= high; ++s)
      if (!del[s]) return s;
    return -1;
  }
  int64_t model_prev(int64_t low, int64_t h) const {
    for (; h >= low; --h)
      if (!del[h]) return h;
    return -1;
  }
  std::vector<bool> del;
  hp_yoehdl_t *t = nullptr;
};

TEST_F(Walks, IsDeletedMatchesEveryRow) {
  for (int64_t r = 1; r <= kRows; ++r) {
    // Neither valid answer, so hpisdel has to store the flag itself.
    int32_t flag = -1;
    ASSERT_EQ(hpisdel(t, r, &flag), 0) << r;
    ASSERT_EQ(flag, del[r] ? 1 : 0) << r;
  }
}

TEST_F(Walks, NextAndPrevFromEveryRow) {
  // Runs to one past the last row, an empty range that must answer HP_RC_NOROW and leave the
  // position beyond the end.
  for (int64_t s = 1; s <= kRows + 1; ++s) {
    int64_t out = 0;
    const int64_t want = model_next(kRows, s);
    hs_rc_t rc = hpobsnext(t, kRows, s, &out);
    if (want < 0) {
      ASSERT_EQ(rc, HP_RC_NOROW) << s;
      ASSERT_GT(out, kRows) << s;
    } else {
      ASSERT_EQ(rc, 0) << s;
      ASSERT_EQ(out, want) << s;
    }
  }
  // Starts at 0, below the lowest row. Row 1 is deleted, so a walk down from it finds nothing
  // either.
  for (int64_t h = 0; h <= kRows; ++h) {
    int64_t out = -1;
    const int64_t want = model_prev(1, h);
    hs_rc_t rc = hpobsprev(t, 1, h, &out);
    if (want < 0) {
      ASSERT_EQ(rc, HP_RC_NOROW) << h;
      ASSERT_LT(out, 1) << h;
    } else {
      ASSERT_EQ(rc, 0) << h;
      ASSERT_EQ(out, want) << h;
    }
  }
}

// Ranges inside blocks and across them: a walk never answers a row outside its range.
TEST_F(Walks, BoundedRanges) {
  std::mt19937_64 rng(7);
  struct Range { int64_t low, high; };
  // The only live row of block 9 is 9500: 9001..9499 and 9501..9999 must find nothing, and
  // 9400..9600 must find it from both directions.
  std::vector<Range> cases = {{7001, 7999}, {6990, 8005}, {9001, 9499}, {9501, 9999}, {9400, 9600},
                              {8001, 8001}, {kRows - 400, kRows - 400}, {1, 1}, {2, 2}};
  for (int i = 0; i < 3000; ++i) {
    // Up to 3000 rows long, so a range can touch four blocks, for example 1000..3999.
    int64_t a = 1 + static_cast<int64_t>(rng() % kRows), b = a + static_cast<int64_t>(rng() % 3000);
    cases.push_back({a, std::min(b, kRows)});
  }
  for (const Range &c : cases) {
    int64_t out = 0;
    int64_t want = model_next(c.high, c.low);
    hs_rc_t rc = hpobsnext(t, c.high, c.low, &out);
    EXPECT_EQ(rc, want < 0 ? HP_RC_NOROW : 0) << c.low << ".." << c.high;
    if (want >= 0) EXPECT_EQ(out, want) << c.low << ".." << c.high;
    else EXPECT_GT(out, c.high);
    want = model_prev(c.low, c.high);
    rc = hpobsprev(t, c.low, c.high, &out);
    EXPECT_EQ(rc, want < 0 ? HP_RC_NOROW : 0) << c.low << ".." << c.high;
    if (want >= 0) EXPECT_EQ(out, want) << c.low << ".." << c.high;
    else EXPECT_LT(out, c.low);
  }
}

// Skips of n live rows, across the wholly deleted block, blocks without a bitmap and the table's end.
TEST_F(Walks, SkipCountsLiveRows) {
  std::mt19937_64 rng(11);
  struct Skip { int64_t start, n; };
  // From 7001, one live row is 8001 in the next block, so the answer is 8002. From 8001, 1000 rows
  // use up block 8 and end at 9001, while the 1001st is row 9500 and ends at 9501.
  std::vector<Skip> cases = {{6500, 1000}, {7001, 1}, {7500, 3}, {8001, 1000}, {8001, 1001}, {8500, 600},
                             {9001, 1}, {9001, 2}, {99900, 300}, {kRows - 300, 300}, {kRows - 300, 299},
                             {kRows, 1}, {kRows, 2}, {1, 1}, {1, kRows}};
  for (int i = 0; i < 3000; ++i)
    cases.push_back({1 + static_cast<int64_t>(rng() % kRows), 1 + static_cast<int64_t>(rng() % 4000)});
  for (const Skip &c : cases) {
    // The model: the position behind the n-th live row from start.
    int64_t s = c.start, n = c.n;
    for (; n > 0 && s <= kRows; ++s)
      if (!del[s]) --n;
    int64_t out = 0;
    hs_rc_t rc = hpobsskip(t, kRows, c.start, c.n, &out);
    // Rows left to count mean the table ran out. The position alone cannot tell: skipping one row
    // from the last succeeds with kRows + 1, and skipping two fails, also past the end.
    if (n > 0) {
      EXPECT_EQ(rc, HP_RC_NOROW) << c.start << "+" << c.n;
      EXPECT_GT(out, kRows) << c.start << "+" << c.n;
    } else {
      EXPECT_EQ(rc, 0) << c.start << "+" << c.n;
      EXPECT_EQ(out, s) << c.start << "+" << c.n;
    }
  }
}

class Blocks : public hpds::Lib {};

TEST_F(Blocks, GeometryAndReader) {
  create("geo", {{"ID", DA_VT_NUM, 8}, {"NAME", DA_VT_CHAR, 92}});
  da_fid_t *f = open("geo", 2);
  ASSERT_NE(f, nullptr);
  append(f, 3000, [](int64_t r, uint8_t *row) {
    double d = static_cast<double>(r);
    std::memcpy(row, &d, 8);
    std::memset(row + 8, 'a' + static_cast<int>(r % 26), 92);
  });
  ASSERT_EQ(DACLOSE(f), 0);
  hp_yoehdl_t *t = handle("geo", 0);
  ASSERT_NE(t, nullptr);
  const int32_t dabuf = static_cast<da_fid_t *>(t->table)->bufbytes;
  ASSERT_GE(dabuf, 100);
  struct Case { int32_t req, xferrows; };
  // A transfer block holds whole rows of 100 bytes and at least one: 99 still gives 1 row, 1050
  // gives 10 and 65536 gives 655.
  for (const Case &c : std::vector<Case>{{0, 1}, {99, 1}, {100, 1}, {1050, 10}, {65536, 655}}) {
    t->bufreq = c.req;
    hpsetblk(t);
    EXPECT_EQ(t->dlvlen, 100);
    EXPECT_EQ(t->xferrows, c.xferrows) << c.req;
    EXPECT_EQ(t->xferbytes, c.xferrows * 100) << c.req;
    // The I/O block follows the table's own buffer and stays the same whatever size is requested.
    EXPECT_EQ(t->iorows, dabuf / 100);
    EXPECT_EQ(t->iobytes, dabuf / 100 * 100);
    // Whole DA buffers of at least the I/O block.
    const int32_t want = static_cast<int32_t>(
        static_cast<int64_t>(std::max<int64_t>(1, std::max(t->iobytes, c.req) / dabuf)) * dabuf / 100);
    // With a 4096-byte buffer, for example, iobytes is 4000, so request 0 divides to 0 and is
    // raised to one buffer, 40 rows; request 65536 takes 16 buffers, 655 rows.
    EXPECT_EQ(hpbufrows(t, c.req), want) << c.req;
  }
  // A kept-column row of 8 bytes.
  t->nkeep = 1;
  // The delivered length must survive hpsetblk here: 800 / 8 gives 100 rows, whereas the full row
  // length would give 8.
  t->dlvlen = 8;
  t->bufreq = 800;
  hpsetblk(t);
  EXPECT_EQ(t->xferrows, 100);
  t->nkeep = 0;

  hp_reader_t rd{};
  ASSERT_EQ(hprdopen(t, 0, 64, &rd), 0);
  // The count goes in as the rows wanted and is checked again after the read as the rows obtained.
  rd.vec->count = 64;
  rd.vec->pos = 101;
  ASSERT_EQ(DASETLOC(rd.iocb, 101), 0);
  ASSERT_EQ(DAREADV(rd.iocb, 1), 0);
  ASSERT_EQ(rd.vec->count, 64);
  for (int i = 0; i < 64; ++i) {
    double d;
    // Rows lie 100 bytes apart in the buffer, and each ID equals its row number, so element i must
    // hold 101 + i.
    std::memcpy(&d, static_cast<uint8_t *>(rd.buf) + i * 100, 8);
    EXPECT_EQ(d, 101 + i);
  }
  EXPECT_EQ(hprdclose(&rd), 0);
}

}  // namespace
