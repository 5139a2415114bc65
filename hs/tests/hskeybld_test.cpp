// Key builder: record layouts, order of built keys against a reference comparator over random rows, missing
// tests, bounds and the fixed builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "hskeybld.h"
#include "hsutil.h"

namespace {

// One case of the layout test: the flags and columns that go in, and the lengths and row id offset
// expected after finish. The columns of a case share one type and length and lie side by side in
// the row. A rowidoff of -1 stands for a key without a row id.
struct Layout {
  uint32_t flags;
  int type;
  int length;
  int cols;
  int cmplen, reclen, rowidoff;
};

TEST(HsKeyBld, RecordLayouts) {
  const Layout cases[] = {
      {5, HS_KB_NUM, 8, 2, 24, 24, 16},           // two doubles and a big-endian row id
      {5 | 0x80, HS_KB_CHR, 3, 1, 12, 12, 3},     // 3 + 8 rounded up; the pad follows the row id
      {0x4 | 0x8 | 0x80 | 1, HS_KB_CHR, 6, 1, 8, 16, 8},  // host-order row id outside the compared key
      {1, HS_KB_NUM, 4, 1, 4, 4, -1},
      {1 | 0x80, HS_KB_NUM, 5, 1, 8, 8, -1},
  };
  // The order of calls matters: hsiocbinit fixes the flags and the column limit, addcol fills the
  // columns, and only finish settles the lengths read below. For the second case, 3 key bytes and
  // 8 row id bytes make 11, which the 0x80 flag rounds up to 12. In the third, the 6 key bytes are
  // rounded to 8 before the row id, so cmplen stops at 8 while reclen is 16.
  for (const Layout &c : cases) {
    hs_keybld_t kb;
    ASSERT_EQ(hsiocbinit(&kb, nullptr, nullptr, nullptr, c.flags, 0, c.cols), 0);
    for (int i = 0; i < c.cols; ++i) ASSERT_EQ(kb.addcol(&kb, i * c.length, c.length, c.type, 0), 0);
    ASSERT_EQ(kb.finish(&kb, 0), 0);
    EXPECT_EQ(kb.cmplen, c.cmplen) << c.flags;
    EXPECT_EQ(kb.reclen, c.reclen) << c.flags;
    EXPECT_EQ(kb.rowidoff, c.rowidoff) << c.flags;
    kb.destroy(&kb);
  }
}

// Two 8-byte columns fill bytes 0 to 15, the row id bytes 16 to 23, and the 4 appended row bytes
// start at 24, which gives a record of 28.
TEST(HsKeyBld, RowIdAndAppendedRowBytes) {
  hs_keybld_t kb;
  ASSERT_EQ(hsiocbinit(&kb, nullptr, nullptr, nullptr, 5 | 0x2, 4, 2), 0);
  ASSERT_EQ(kb.addcol(&kb, 0, 8, HS_KB_NUM, 0), 0);
  ASSERT_EQ(kb.addcol(&kb, 8, 8, HS_KB_NUM, 0), 0);
  ASSERT_EQ(kb.finish(&kb, 0), 0);
  EXPECT_EQ(kb.rowoff, 24);
  EXPECT_EQ(kb.reclen, 28);
  double row[2] = {1.0, 2.0};
  std::vector<uint8_t> keys(static_cast<size_t>(kb.reclen) * 2, 0xEE);
  // The index counts records, not bytes. Starting at 1 puts the key at byte 28 of the area, and
  // build moves the index on to 2 for the next call.
  int64_t index = 1;
  int all = -1;
  ASSERT_EQ(kb.build(&kb, row, 0x0102030405060708LL, keys.data(), &index, &all), 0);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(all, 0);
  const uint8_t *rec = keys.data() + kb.reclen;
  // The most significant byte comes first, so comparing row ids byte by byte gives their numeric
  // order.
  const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, std::memcmp(rec + 16, id, 8));
  EXPECT_EQ(0, std::memcmp(rec + 24, row, 4));
  EXPECT_EQ(keys[0], 0xEE) << "only the record at the index is written";
  kb.destroy(&kb);
}

TEST(HsKeyBld, RefusesBadColumns) {
  hs_keybld_t kb;
  ASSERT_EQ(hsiocbinit(&kb, nullptr, nullptr, nullptr, 5, 0, 2), 0);
  // Each refusal has its own cause: an unknown type, a numeric longer than a double, and an empty
  // column. None of them uses up a column, so the two good ones that follow still fit the limit of
  // 2.
  EXPECT_EQ(kb.addcol(&kb, 0, 8, 3, 0), HS_RC_INVALID);
  EXPECT_EQ(kb.addcol(&kb, 0, 9, HS_KB_NUM, 0), HS_RC_INVALID);
  EXPECT_EQ(kb.addcol(&kb, 0, 0, HS_KB_CHR, 0), HS_RC_INVALID);
  EXPECT_EQ(kb.addcol(&kb, 0, 8, HS_KB_NUM, 0), 0);
  EXPECT_EQ(kb.addcol(&kb, 8, 8, HS_KB_NUM, 0), 0);
  EXPECT_EQ(kb.addcol(&kb, 16, 8, HS_KB_NUM, 0), HS_RC_INVALID) << "more columns than allowed";
  kb.destroy(&kb);
  // The column array is gone after destroy and its pointer is cleared, and the same builder can
  // then be initialised again.
  EXPECT_EQ(kb.cols, nullptr);
  EXPECT_EQ(hsiocbinit(&kb, nullptr, nullptr, nullptr, 5, 0, 0), HS_RC_INVALID);
  // Columns whose key lengths add up past the 32-bit range make no key: the column that would take the sum
  // there is refused, and so is a layout whose row id, pads and row bytes would take the record there.
  ASSERT_EQ(hsiocbinit(&kb, nullptr, nullptr, nullptr, 5, 0, 3), 0);
  // INT32_MAX - 4 is still a valid sum, but 5 more would pass the range by one. The limit of 3
  // columns is not reached, so the refusal comes from the length alone, and keysum keeps its
  // earlier value.
  EXPECT_EQ(kb.addcol(&kb, 0, INT32_MAX - 4, HS_KB_CHR, 0), 0);
  EXPECT_EQ(kb.addcol(&kb, 0, 5, HS_KB_CHR, 0), HS_RC_INVALID);
  EXPECT_EQ(kb.keysum, INT32_MAX - 4);
  // The columns fit by themselves, but the 8 bytes of the row id would take the record past
  // INT32_MAX, so the check has to be made again in finish.
  EXPECT_EQ(kb.finish(&kb, 0), HS_RC_INVALID) << "the row id behind the columns";
  kb.destroy(&kb);
  ASSERT_EQ(hsiocbinit(&kb, nullptr, nullptr, nullptr, 1 | 0x2, INT32_MAX, 1), 0);
  EXPECT_EQ(kb.addcol(&kb, 0, 8, HS_KB_NUM, 0), 0);
  EXPECT_EQ(kb.finish(&kb, 0), HS_RC_INVALID) << "the row bytes behind the key";
  kb.destroy(&kb);
  // Without the build flag the builder only describes keys.
  ASSERT_EQ(hsiocbinit(&kb, nullptr, nullptr, nullptr, 4, 0, 1), 0);
  ASSERT_EQ(kb.addcol(&kb, 0, 8, HS_KB_NUM, 0), 0);
  ASSERT_EQ(kb.finish(&kb, 0), 0);
  double v = 1;
  uint8_t key[16];
  int64_t index = 0;
  // Adding the column and finishing the layout both succeed here. Only build answers that it has
  // nothing to work with, so a caller must check its code even after a good finish.
  EXPECT_EQ(kb.build(&kb, &v, 0, key, &index, nullptr), HS_RC_NOOBJECT);
  kb.destroy(&kb);
}

// Random rows: a double (some missing, some infinite), a 3-byte truncated numeric, a 6-byte blank-padded
// Latin-1 text and a descending double.
struct Row {
  double d;
  uint8_t t[3];
  uint8_t text[6];
  double desc;
};
// The packed length is 25 bytes. sizeof(Row) cannot stand in for it, because the compiler pads the
// struct to align the last double.
constexpr int kRowLen = 8 + 3 + 6 + 8;

// Packs the fields at offsets 0, 8, 11 and 17, the same offsets that KeysSortLikeTheirRows gives
// to addcol. The last double is unaligned there, hence memcpy.
void putrow(const Row &r, uint8_t *p) {
  std::memcpy(p, &r.d, 8);
  std::memcpy(p + 8, r.t, 3);
  std::memcpy(p + 11, r.text, 6);
  std::memcpy(p + 17, &r.desc, 8);
}

// The system's order of numbers: missing values first, by class; then numbers (-0 equal to +0).
int numcmp(double a, double b) {
  // hsmisstyp answers 0 for an ordinary number and a class for a missing value. Missing values are
  // NaNs, for which < and > are both false, so they must be settled before the plain comparison
  // below.
  int ma = hsmisstyp(a), mb = hsmisstyp(b);
  if (ma != 0 || mb != 0) {
    if (ma == 0) return 1;
    if (mb == 0) return -1;
    return ma < mb ? -1 : ma > mb ? 1 : 0;
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

// Truncation drops low-order bytes, so two different doubles can become equal in 3 bytes. The
// reference must compare the expanded short value, since that is all the key builder sees.
double widen(const uint8_t *t, int n) {
  double v;
  hsnumexp(t, n, &v);
  return v;
}

// About one value in ten is missing, one infinite, one a signed zero and one a small integer from
// -3 to 3. The rest are 32-bit integers scaled by 2 to the power -20 to 19, which spreads signs
// and exponents widely.
double randomnumber(std::mt19937 &rng) {
  static const char kinds[] = "._ABZ";
  switch (rng() % 10) {
    case 0:
      return hsmissval(kinds[rng() % 5]);
    case 1:
      return (rng() & 1) ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    case 2:
      return (rng() & 1) ? 0.0 : -0.0;
    case 3:
      return static_cast<double>(static_cast<int>(rng() % 7) - 3);  // many ties
    default:
      return std::ldexp(static_cast<double>(static_cast<int32_t>(rng())), static_cast<int>(rng() % 40) - 20);
  }
}

TEST(HsKeyBld, KeysSortLikeTheirRows) {
  std::mt19937 rng(12345);
  const int kRows = 3000;
  std::vector<Row> rows(kRows);
  for (Row &r : rows) {
    r.d = randomnumber(rng);
    double t = randomnumber(rng);
    hsnumtrunc(t, r.t, 3);
    // A length from 0 to 6: the bytes from there on become blanks, and 0 gives a text that is all
    // blank.
    int len = static_cast<int>(rng() % 7);
    for (int i = 0; i < 6; ++i) {
      // Latin-1 bytes, blanks and a few control characters, with trailing blanks.
      uint8_t c = static_cast<uint8_t>(rng() % 4 == 0 ? 0x01 + rng() % 0x1F : 0x20 + rng() % 0xE0);
      // Drawing a third of the characters from a set of six makes shared beginnings and ties
      // likely, so that later bytes and columns get to decide.
      if (rng() % 3 == 0) c = static_cast<uint8_t>("aAb\xE9\xC9 "[rng() % 6]);
      r.text[i] = i < len ? c : ' ';
    }
    r.desc = randomnumber(rng);
  }
  hs_keybld_t kb;
  ASSERT_EQ(hsiocbinit(&kb, nullptr, nullptr, nullptr, 5 | 0x10 | 0x80, 0, 4), 0);
  ASSERT_EQ(kb.addcol(&kb, 0, 8, HS_KB_NUM, 0), 0);
  ASSERT_EQ(kb.addcol(&kb, 8, 3, HS_KB_NUM, 0), 0);
  ASSERT_EQ(kb.addcol(&kb, 11, 6, HS_KB_CHR, 0), 0);
  ASSERT_EQ(kb.addcol(&kb, 17, 8, HS_KB_NUM, 1), 0);
  ASSERT_EQ(kb.finish(&kb, 0), 0);
  std::vector<uint8_t> keys(static_cast<size_t>(kb.reclen) * kRows);
  int64_t index = 0;
  uint8_t buf[kRowLen];
  for (int i = 0; i < kRows; ++i) {
    putrow(rows[i], buf);
    int all = 0;
    // The row number serves as the row id. Build appends at the index, so the key of row i stays
    // at record i and both sorts below can work on row numbers.
    ASSERT_EQ(kb.build(&kb, buf, i, keys.data(), &index, &all), 0);
  }
  ASSERT_EQ(index, kRows);

  std::vector<int> bykey(kRows), byref(kRows);
  std::iota(bykey.begin(), bykey.end(), 0);
  std::iota(byref.begin(), byref.end(), 0);
  // std::sort is not stable, but the row id makes each key unique, so only one order is correct
  // and the two permutations can be compared directly.
  std::sort(bykey.begin(), bykey.end(), [&](int a, int b) {
    return kb.compare(&kb, &keys[static_cast<size_t>(a) * kb.reclen], &keys[static_cast<size_t>(b) * kb.reclen]) < 0;
  });
  std::sort(byref.begin(), byref.end(), [&](int a, int b) {
    const Row &x = rows[a], &y = rows[b];
    // A nonzero result settles the order and a tie falls through to the next column. The
    // descending column further down turns the sign test round.
    if (int c = numcmp(x.d, y.d)) return c < 0;
    if (int c = numcmp(widen(x.t, 3), widen(y.t, 3))) return c < 0;
    if (int c = std::memcmp(x.text, y.text, 6)) return c < 0;
    if (int c = numcmp(x.desc, y.desc)) return c > 0;
    return a < b;  // the row id decides
  });
  EXPECT_EQ(bykey, byref);
  kb.destroy(&kb);
}

TEST(HsKeyBld, AllMissingRowsAndBounds) {
  hs_keybld_t kb;
  ASSERT_EQ(hsiocbinit(&kb, nullptr, nullptr, nullptr, 5 | 0x10, 0, 3), 0);
  ASSERT_EQ(kb.addcol(&kb, 0, 8, HS_KB_NUM, 0), 0);
  // Blanks are the missing value of a character column. The two descending columns check that a
  // missing value is still recognised when its key bytes are stored for reverse order.
  ASSERT_EQ(kb.addcol(&kb, 8, 4, HS_KB_CHR, 1), 0);
  ASSERT_EQ(kb.addcol(&kb, 12, 3, HS_KB_NUM, 1), 0);
  ASSERT_EQ(kb.finish(&kb, 0), 0);
  uint8_t row[15];
  double m = hsmissval('.');
  std::memcpy(row, &m, 8);
  std::memcpy(row + 8, "    ", 4);
  double mz = hsmissval('Z');
  hsnumtrunc(mz, row + 12, 3);
  std::vector<uint8_t> keys(static_cast<size_t>(kb.reclen) * 3);
  int64_t index = 0;
  int all = 0;
  ASSERT_EQ(kb.build(&kb, row, 1, keys.data(), &index, &all), 0);
  EXPECT_EQ(all, 1);
  EXPECT_EQ(kb.allmiss(&kb, keys.data()), 1);
  // Row byte 9 is the second character of the text column. One nonblank there is enough to make
  // the row no longer all missing, both in build's answer and in allmiss, which reads the finished
  // key.
  row[9] = 'x';
  ASSERT_EQ(kb.build(&kb, row, 2, keys.data(), &index, &all), 0);
  EXPECT_EQ(all, 0);
  EXPECT_EQ(kb.allmiss(&kb, keys.data() + kb.reclen), 0);

  std::vector<uint8_t> lo(static_cast<size_t>(kb.reclen)), hi(static_cast<size_t>(kb.reclen));
  // Bound 1 makes a key that sorts no later than a built one, and bound 2 a key that sorts no
  // earlier. Equality is allowed.
  kb.bound(&kb, 1, lo.data(), kb.reclen);
  kb.bound(&kb, 2, hi.data(), kb.reclen);
  for (int i = 0; i < 2; ++i) {
    EXPECT_LE(kb.compare(&kb, lo.data(), keys.data() + i * kb.reclen), 0);
    EXPECT_GE(kb.compare(&kb, hi.data(), keys.data() + i * kb.reclen), 0);
  }
  kb.destroy(&kb);
}

TEST(HsKeyBld, NumericOrderOfSignsAndDescendingColumns) {
  for (int desc : {0, 1}) {
    hs_keybld_t kb;
    ASSERT_EQ(hsiocbinit(&kb, nullptr, nullptr, nullptr, 1, 0, 1), 0);
    ASSERT_EQ(kb.addcol(&kb, 0, 8, HS_KB_NUM, desc), 0);
    ASSERT_EQ(kb.finish(&kb, 0), 0);
    // The big-endian bytes of these doubles begin C0 00, BF F0 and 3F F0, so comparing them
    // unchanged would put -2 last. The key must reorder negatives for -2 < -1 < 1 to hold, and a
    // descending column must reverse that result.
    const double v[] = {-2.0, -1.0, 1.0};
    uint8_t keys[24];
    int64_t index = 0;
    for (double d : v) ASSERT_EQ(kb.build(&kb, &d, 0, keys, &index, nullptr), 0);
    int expect = desc ? 1 : -1;
    EXPECT_EQ(kb.compare(&kb, keys, keys + 8), expect);
    EXPECT_EQ(kb.compare(&kb, keys + 8, keys + 16), expect);
    kb.destroy(&kb);
  }
}

TEST(HsKeyBld, FixedBuilder) {
  hs_keybld_t kb;
  // This builder needs no columns: it compares the first 6 bytes as they are, so the differing
  // tails ZZ and AA do not count. The column calls still exist but refuse, while allmiss is null
  // and must be tested before use.
  hsiterinit(&kb, 6, 10);
  EXPECT_EQ(kb.rowoff, 6);
  EXPECT_EQ(kb.allmiss, nullptr);
  EXPECT_EQ(kb.addcol(&kb, 0, 1, 1, 0), HS_RC_NOOBJECT);
  EXPECT_EQ(kb.finish(&kb, 0), HS_RC_NOOBJECT);
  EXPECT_EQ(kb.unsupported(&kb), HS_RC_NOOBJECT);
  EXPECT_EQ(kb.compare(&kb, "abcdefZZ", "abcdefAA"), 0);
  EXPECT_EQ(kb.compare(&kb, "abcdeg", "abcdef"), 1);
  uint8_t b[6];
  kb.bound(&kb, 2, b, 6);
  EXPECT_EQ(b[5], 0xFF);
  EXPECT_EQ(kb.destroy(&kb), 0);
}

// Keys of many rows at once are byte for byte the keys of one build call per row: whole ascending doubles
// (the one-loop form) with each row id form, pad and appended row bytes, and the shapes that go row by row
// (a descending column, a short numeric, a character column, five columns); rows with signs, zeros and
// missing values; keys placed behind keys already in the area.
TEST(HsKeyBld, BuildRowsMatchesOneBuildPerRow) {
  struct Shape {
    const char *what;
    uint32_t flags;
    int32_t rowbytes;
    // Columns are listed in key order, which need not be row order: the first shape takes offsets
    // 16, 0 and 8.
    std::vector<std::array<int, 4>> cols;  // offset, length, type, descending
  } shapes[] = {
      {"three doubles, big-endian row id", 0x1 | 0x4, 0, {{16, 8, HS_KB_NUM, 0}, {0, 8, HS_KB_NUM, 0}, {8, 8, HS_KB_NUM, 0}}},
      {"one double, host row id, aligned", 0x1 | 0x4 | 0x8 | 0x80, 0, {{8, 8, HS_KB_NUM, 0}}},
      {"one double, no row id, row bytes, aligned", 0x1 | 0x2 | 0x80, 6, {{0, 8, HS_KB_NUM, 0}}},
      {"four doubles, missing counted", 0x1 | 0x4 | 0x10, 0,
       {{0, 8, HS_KB_NUM, 0}, {8, 8, HS_KB_NUM, 0}, {16, 8, HS_KB_NUM, 0}, {24, 8, HS_KB_NUM, 0}}},
      {"a descending double", 0x1 | 0x4, 0, {{8, 8, HS_KB_NUM, 1}}},
      {"a short numeric", 0x1 | 0x4 | 0x80, 0, {{0, 5, HS_KB_NUM, 0}}},
      {"a character column", 0x1 | 0x4, 0, {{32, 7, HS_KB_CHR, 0}}},
      {"five doubles", 0x1 | 0x4, 0,
       {{0, 8, HS_KB_NUM, 0}, {8, 8, HS_KB_NUM, 0}, {16, 8, HS_KB_NUM, 0}, {24, 8, HS_KB_NUM, 0}, {0, 8, HS_KB_NUM, 0}}},
  };
  constexpr size_t kRowLen = 44;
  // Both builds start at record 7, so a routine that ignored the index would overwrite the filler
  // in front.
  constexpr int64_t kRows = 300, kBefore = 7;
  std::mt19937 rng(5);
  std::vector<uint8_t> rows(kRowLen * kRows);
  for (int64_t r = 0; r < kRows; ++r) {
    uint8_t *p = rows.data() + r * kRowLen;
    for (int c = 0; c < 4; ++c) {
      double v = randomnumber(rng);
      // Rows 3, 20, 37 and so on hold only zeros of alternating sign. Row 258 meets this test and
      // the next one, and the NaN wins.
      if (r % 17 == 3) v = c % 2 ? -0.0 : 0.0;
      if (r % 23 == 5) v = std::numeric_limits<double>::quiet_NaN();
      std::memcpy(p + 8 * c, &v, 8);
    }
    for (size_t b = 32; b < kRowLen; ++b) p[b] = static_cast<uint8_t>('a' + rng() % 26);
  }
  for (const Shape &sh : shapes) {
    SCOPED_TRACE(sh.what);
    hs_keybld_t kb;
    ASSERT_EQ(hsiocbinit(&kb, nullptr, nullptr, nullptr, sh.flags, sh.rowbytes, static_cast<int32_t>(sh.cols.size())), 0);
    for (const auto &c : sh.cols) ASSERT_EQ(kb.addcol(&kb, c[0], c[1], c[2], c[3]), 0);
    ASSERT_EQ(kb.finish(&kb, 0), 0);
    const size_t L = static_cast<size_t>(kb.reclen);
    // Both areas start with the same filler and are compared whole, so a difference in a pad byte
    // or a write into the first 7 records also shows.
    std::vector<uint8_t> one((kRows + kBefore) * L, 0xA5), many((kRows + kBefore) * L, 0xA5);
    int64_t at1 = kBefore, at2 = kBefore;
    for (int64_t r = 0; r < kRows; ++r) {
      int miss = 0;
      ASSERT_EQ(kb.build(&kb, rows.data() + r * kRowLen, 1000 + r, one.data(), &at1, &miss), 0);
    }
    // Takes the id of the first row and counts up from it, matching the 1000 + r of the single
    // builds. Both indexes must end at 307.
    ASSERT_EQ(hskbbuildrows(&kb, rows.data(), kRowLen, kRows, 1000, many.data(), &at2), 0);
    EXPECT_EQ(at2, at1);
    EXPECT_EQ(many, one);
    EXPECT_EQ(kb.destroy(&kb), 0);
  }
}

}  // namespace
