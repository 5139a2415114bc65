// Keyed work tables on real temporary B-tree files in a scratch temporary directory: puts and gets,
// duplicates keeping the first entry, the single-entry table of key length 0, clearing, the statement close
// of tables not dropped, oversized lengths; and the key-column comparison against the executor's value order
// (missing values by kind first, infinities and NaN-like numbers as numbers).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dapub.h"
#include "hsutil.h"
#include "sqxworkfix.h"
#include "sqlexec.h"
#include "sqlphase.h"
#include "sqlrow.h"
#include "sqxdtab.h"
#include "xci.h"
#include "xpline.h"

namespace {

class SqxDtab : public SqxWorkFix {
 protected:
  int xcientries() const {
    int n = 0;
    for (sql_fileent_t *e = ctx->files; e != nullptr; e = e->next)
      if (e->kind == SQL_FILE_XCI) ++n;
    return n;
  }
};

// Random 16-byte keys with 8 bytes of data against a map of the same entries.
TEST_F(SqxDtab, PutsAndGetsAgreeWithAMap) {
  sqx_dtab_t *t = sqxdcre(ctx, 16, 8, 3);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(xcientries(), 1);
  std::mt19937_64 rng(130);
  std::map<std::string, uint64_t> want;
  for (int i = 0; i < 20000; ++i) {
    std::string key(16, '\0');
    for (char &c : key) c = static_cast<char>(rng() % 7);  // few byte values: many repeats
    uint64_t v = rng();
    ASSERT_EQ(sqxdput(t, key.data(), &v), 0);
    want.emplace(key, v);  // a repeated key keeps its first entry, as the table does
  }
  unsigned char *data = nullptr;
  for (const auto &[k, v] : want) {
    ASSERT_EQ(sqxdget(t, k.data(), &data), 0);
    ASSERT_EQ(data, t->data);
    uint64_t got;
    std::memcpy(&got, data, 8);
    ASSERT_EQ(got, v);
  }
  std::string absent(16, '\x09');
  data = nullptr;
  EXPECT_EQ(sqxdget(t, absent.data(), &data), -1);
  EXPECT_EQ(data, t->data);  // handed back even when absent
  EXPECT_EQ(sqxddel(t), 1);
  EXPECT_EQ(xcientries(), 0);
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
}

TEST_F(SqxDtab, DuplicateKeepsOneEntryAndTheFirstData) {
  sqx_dtab_t *t = sqxdcre(ctx, 4, 4, 0);
  ASSERT_NE(t, nullptr);
  int32_t one = 1, two = 2;
  EXPECT_EQ(sqxdput(t, "abcd", &one), 0);
  EXPECT_EQ(sqxdput(t, "abcd", &two), 0);
  unsigned char *d = nullptr;
  ASSERT_EQ(sqxdget(t, "abcd", &d), 0);
  int32_t got;
  std::memcpy(&got, d, 4);
  EXPECT_EQ(got, 1);
  // One entry: a scan of the whole index gives one.
  ASSERT_EQ(xcikey(t->index, nullptr, 0, 0, nullptr, 0, 0), 0);
  unsigned char v[4];
  EXPECT_EQ(xcigetn(t->index, nullptr, nullptr, v), 0);
  EXPECT_EQ(xcigetn(t->index, nullptr, nullptr, v), XCI_RC_MORE);
  EXPECT_EQ(sqxddel(t), 1);
}

TEST_F(SqxDtab, KeyLengthZeroIsOneEntryUnderABlank) {
  sqx_dtab_t *t = sqxdcre(ctx, 0, 8, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(sqxdget(t, nullptr, nullptr), -1);
  double x = 2.5, y = 7.0;
  EXPECT_EQ(sqxdput(t, nullptr, &x), 0);
  EXPECT_EQ(sqxdput(t, "ignored", &y), 0);
  unsigned char *d = nullptr;
  ASSERT_EQ(sqxdget(t, "whatever", &d), 0);
  double got;
  std::memcpy(&got, d, 8);
  EXPECT_EQ(got, 2.5);
  ASSERT_EQ(xcikey(t->index, nullptr, 0, 0, nullptr, 0, 0), 0);
  unsigned char key[1], v[8];
  EXPECT_EQ(xcigetn(t->index, key, nullptr, v), 0);
  EXPECT_EQ(key[0], ' ');
  EXPECT_EQ(xcigetn(t->index, nullptr, nullptr, v), XCI_RC_MORE);
  // Emptied, the entry is gone and the table is used again.
  EXPECT_EQ(sqxdclr(t), t);
  EXPECT_EQ(sqxdget(t, nullptr, nullptr), -1);
  EXPECT_EQ(sqxdput(t, nullptr, &y), 0);
  ASSERT_EQ(sqxdget(t, nullptr, &d), 0);
  std::memcpy(&got, d, 8);
  EXPECT_EQ(got, 7.0);
  EXPECT_EQ(sqxddel(t), 1);
}

TEST_F(SqxDtab, NoDataPart) {
  sqx_dtab_t *t = sqxdcre(ctx, 3, 0, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->data, nullptr);
  EXPECT_EQ(sqxdput(t, "abc", nullptr), 0);
  EXPECT_EQ(sqxdget(t, "abc", nullptr), 0);
  EXPECT_EQ(sqxdget(t, "abd", nullptr), -1);
  EXPECT_EQ(sqxddel(t), 1);
}

TEST_F(SqxDtab, NullTablesAndOversizedLengths) {
  EXPECT_EQ(sqxdget(nullptr, "k", nullptr), -2);
  EXPECT_EQ(sqxdput(nullptr, "k", nullptr), -2);
  EXPECT_EQ(sqxdclr(nullptr), nullptr);
  EXPECT_EQ(sqxddel(nullptr), 1);
  EXPECT_EQ(sqxdcre(ctx, int64_t{0x80000000}, 4, 0), nullptr);
  EXPECT_EQ(sqxdcre(ctx, 4, int64_t{0x80000000}, 0), nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"FATAL: sqxdcre() -- keylen > MACINT",
                                             "FATAL: sqxdcre() -- datalen > MACINT"}));
  EXPECT_EQ(xcientries(), 0);
}

// Tables an operator did not drop close with the statement; their work files go with them.
TEST_F(SqxDtab, StatementCloseClosesTablesNotDropped) {
  for (int i = 0; i < 3; ++i) ASSERT_NE(sqxdcre(ctx, 8, 8, i), nullptr);
  EXPECT_EQ(xcientries(), 3);
  sqlclose(ctx, 0);
  EXPECT_EQ(xcientries(), 0);
  int files = 0;
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 0);
}

double bits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

// Rows of a numeric and a character column, compared column by column.
struct krow {
  double num;
  char text[4];
};

TEST_F(SqxDtab, KeyCompareOrdersAsTheExecutorsValues) {
  const sqx_keycmp_t cols[2] = {{offsetof(krow, num), 8, SQL_KIND_NUM, 0},
                                {offsetof(krow, text), 4, SQL_KIND_CHAR, 0}};
  auto cmp = [&](double a, const char *ta, double b, const char *tb) {
    krow x{a, {}}, y{b, {}};
    std::memcpy(x.text, ta, 4);
    std::memcpy(y.text, tb, 4);
    return sqxkeycmp(&x, &y, cols, 2);
  };
  const double dot = hsmissval('.'), under = hsmissval('_'), a = hsmissval('A'), z = hsmissval('Z');
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();  // exponent all ones, not a missing mark
  ASSERT_FALSE(hsismiss(inf));
  ASSERT_FALSE(hsismiss(-inf));
  ASSERT_FALSE(hsismiss(bits(0x7FF8000000000001ull)));
  EXPECT_EQ(cmp(dot, "aaaa", -1e300, "aaaa"), -1);
  EXPECT_EQ(cmp(-1e300, "aaaa", dot, "aaaa"), 1);
  EXPECT_EQ(cmp(under, "aaaa", dot, "aaaa"), -1);
  EXPECT_EQ(cmp(a, "aaaa", z, "aaaa"), -1);
  EXPECT_EQ(cmp(dot, "aaab", dot, "aaaa"), 1);  // equal kinds: the next column decides
  EXPECT_EQ(cmp(z, "aaaa", -inf, "aaaa"), -1);  // every missing kind before every number
  EXPECT_EQ(cmp(-inf, "aaaa", -1e300, "aaaa"), -1);
  EXPECT_EQ(cmp(1e300, "aaaa", inf, "aaaa"), -1);
  EXPECT_EQ(cmp(-0.0, "aaaa", 0.0, "aaaa"), 0);
  EXPECT_EQ(cmp(1, "aaaa", 2, "aaaa"), -1);
  EXPECT_EQ(cmp(1, "zzzz", 1, "zzzz"), 0);
  EXPECT_EQ(cmp(1, "\x80zzz", 1, "\x7fzzz"), 1);  // unsigned bytes
  // The same values sort alike under sqxkeycmp and the statement's key comparison, NaN-like numbers too.
  std::vector<double> vals = {dot, under, a, z, -inf, inf, -1e300, 1e300, 0.0, -0.0, 1, -1, nan,
                              bits(0x7FF0000000000001ull), bits(0xFFF0000000000001ull), 2.5};
  for (double x : vals)
    for (double y : vals) {
      int want = sqlcmpkey(ctx, &x, &y, 8, 8, SQL_KIND_NUM);
      EXPECT_EQ(cmp(x, "aaaa", y, "aaaa"), want) << x << " " << y;
    }
  EXPECT_EQ(sqxkeycmp(nullptr, nullptr, cols, 0), 0);
}

// Numeric key columns narrower than 8 bytes hold the high-order bytes of the value.
TEST_F(SqxDtab, NarrowNumericColumns) {
  const sqx_keycmp_t col = {0, 4, SQL_KIND_NUM, 0};
  unsigned char x[4], y[4];
  ASSERT_EQ(hsnumtrunc(1.5, x, 4), 0);
  ASSERT_EQ(hsnumtrunc(-2.0, y, 4), 0);
  EXPECT_EQ(sqxkeycmp(x, y, &col, 1), 1);
  ASSERT_EQ(hsnumtrunc(hsmissval('.'), y, 4), 0);
  EXPECT_EQ(sqxkeycmp(x, y, &col, 1), 1);
  EXPECT_EQ(sqxkeycmp(y, y, &col, 1), 0);
}

}  // namespace
