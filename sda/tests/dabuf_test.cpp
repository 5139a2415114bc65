// Buffer sets: the layouts of dabufpairs and dabufvec in one allocation, and rows found with dabufrow in a
// set filled by a real cursor.
#include <gtest/gtest.h>

#include <cstring>

#include "dabuf.h"
#include "dariom.h"
#include "datest.h"

namespace {

// Checks that a buffer set is one block with an exact layout and that a cursor can fill and search
// it. The block holds the element array first, then row number vectors when asked for, then the
// data areas. The layout test recomputes every address from the three dimensions, while the row
// test writes 25 numbered rows through a one-element set, reads them back into three elements and
// looks them up by index. In both, the caller frees the set, after the cursor that uses it is
// gone.
TEST(DaBuf, LayoutsOfThreeElements) {
  struct Case {
    bool vectors;
    int32_t a, b, c;
  } cases[] = {{false, 100, 81, 1}, {true, 100, 81, 1}, {false, 7, 3, 2}, {true, 13, 5, 1}};
  for (const Case &k : cases) {
    SCOPED_TRACE(::testing::Message() << (k.vectors ? "dabufvec " : "dabufpairs ") << k.a << "x" << k.b << "x" << k.c);
    da_iovec_t *set = nullptr;
    int32_t size = 0;
    ASSERT_EQ((k.vectors ? dabufvec : dabufpairs)(k.a, k.b, k.c, 3, &set, &size), 0);
    const int32_t area = k.a * k.b * k.c;
    EXPECT_EQ(size, area);
    unsigned char *base = reinterpret_cast<unsigned char *>(set);
    const size_t head = 3 * sizeof(da_iovec_t);
    // Traced for {true, 13, 5, 1}: an area is 65 bytes and a vector 5 x 8 = 40, so the areas start
    // 120, 185 and 250 bytes after the element array, without padding between them.
    const size_t vecs = k.vectors ? 3 * sizeof(int64_t) * static_cast<size_t>(k.b * k.c) : 0;
    for (int i = 0; i < 3; ++i) {
      // A new set has count and position -1 in its elements; a caller that writes sets the count
      // itself.
      EXPECT_EQ(set[i].count, -1);
      EXPECT_EQ(set[i].pos, -1);
      EXPECT_EQ(static_cast<unsigned char *>(set[i].buf), base + head + vecs + static_cast<size_t>(i * area));
      if (k.vectors) {
        EXPECT_EQ(reinterpret_cast<unsigned char *>(set[i].rownums), base + head + static_cast<size_t>(i * k.b * k.c) * 8);
      } else {
        EXPECT_EQ(set[i].rownums, nullptr);
      }
    }
    // Every byte of every area and vector is usable (the sanitizer build checks the bounds).
    for (int i = 0; i < 3; ++i) {
      std::memset(set[i].buf, 0xA5, static_cast<size_t>(area));
      if (k.vectors) std::memset(set[i].rownums, 0x5A, static_cast<size_t>(k.b * k.c) * 8);
    }
    // The set pointer is the start of the allocation, so this one call also releases the areas and
    // vectors.
    daxfree(set);
  }
  da_iovec_t *set = nullptr;
  int32_t size = 0;
  // 2^20 x 2^12 is 2^32, which does not fit the int32_t size, so the request is refused and the
  // set pointer stays null.
  EXPECT_EQ(dabufpairs(1 << 20, 1 << 12, 1, 2, &set, &size), hs_rc(0x80000227));  // 4 GB areas
  EXPECT_EQ(set, nullptr);
}

class DaBufRow : public datest::LibTest {};

TEST_F(DaBufRow, RowsOfACursorsBufferSet) {
  constexpr uint32_t kRowLen = 40;
  da_openreq_t r = datest::request("t", 1);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  da_dshdr_t &h = fid->fcb->hdr;
  // No columns are defined here, so the test sets the row geometry itself: 10 rows of 40 bytes
  // make blocks of 400, and 25 rows need three blocks.
  h.rowlen = h.rowlen2 = h.storedrowlen = kRowLen;
  h.rowsperblock = 10;
  h.blocklen = kRowLen * 10;
  fid->fcb->dirty |= DA_DIRTY_DSHDR;
  dasetiocbops(fid);
  // 25 rows: row n holds n in its first 8 bytes.
  {
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    da_iovec_t *set = nullptr;
    int32_t size = 0;
    ASSERT_EQ(dabufpairs(kRowLen, 25, 1, 1, &set, &size), 0);
    ASSERT_EQ(DASETBUF(cb, set, size), 0);
    for (int64_t n = 1; n <= 25; ++n) dale_put64(static_cast<uint8_t *>(set[0].buf) + (n - 1) * kRowLen, static_cast<uint64_t>(n));
    // The write takes its number of rows from count, which dabufpairs left at -1.
    set[0].count = 25;
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    daxfree(set);
  }
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
  da_iovec_t *set = nullptr;
  int32_t size = 0;
  ASSERT_EQ(dabufpairs(kRowLen, 10, 1, 3, &set, &size), 0);
  ASSERT_EQ(DASETBUF(cb, set, size), 0);
  ASSERT_EQ(DAREADV(cb, 3), 0);
  // An element has room for 10 rows, so 25 rows must spread over all three, and the lookups below
  // have to cross from one element into the next.
  EXPECT_EQ(set[0].count + set[1].count + set[2].count, 25);
  for (int64_t i = 0; i < 25; ++i) {
    const uint8_t *row = static_cast<const uint8_t *>(dabufrow(cb, i));
    ASSERT_NE(row, nullptr) << i;
    EXPECT_EQ(dale_get64(row), static_cast<uint64_t>(i + 1)) << i;
  }
  EXPECT_EQ(dabufrow(cb, -1), nullptr);
  EXPECT_EQ(dabufrow(cb, 30), nullptr);  // beyond the three elements
  EXPECT_EQ(DAFREEIOCB(cb), 0);
  daxfree(set);
  EXPECT_EQ(darclos(fid), 0);
}

}  // namespace
