// Formatting helpers: blank-padded comparison and measuring, decimal fields, numbers in fixed fields,
// hexadecimal digits, the numeric informat, and the format dispatch the print layer uses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "wznum.h"
#include "xfmt.h"
#include "zbtext.h"

namespace {

// Feeds literal values to the text, number and dispatch helpers and checks both the returned code
// and the exact bytes written. Output fields are built into strings from their width, since the
// checks rely on no terminating zero. The dispatch test first obtains the control block from
// xfinit and then formats through xffmt, which writes a value in the same layout that direct calls
// to wzfmn give.
TEST(ZbText, BlankPaddedComparison) {
  EXPECT_EQ(zbcmp(nullptr, 0, "   ", 3), 0);
  // The result is the one-based position of the first difference, negative when the left side
  // sorts lower: c against d at position 3 gives -3. A length of -1 measures the text up to its
  // terminating zero.
  EXPECT_EQ(zbcmp("abc", -1, "abd", 3), -3);
  EXPECT_EQ(zbcmp("ab", 2, "ab\t", 3), 3);  // the tab sorts below the blank
  EXPECT_EQ(zbcmp("AB", 2, "AB C", 4), -4);
  EXPECT_EQ(zbcmp("AB   ", 5, "AB", 2), 0);
  EXPECT_EQ(zbcmp("x", -2, "", 0), 0);  // -2 counts as empty
  EXPECT_EQ(zbcmp("b", 1, "a", 1), 1);
}

TEST(ZbText, LengthWithoutTrailingBlanks) {
  EXPECT_EQ(zlentrim("ab  ", 4), 2);
  EXPECT_EQ(zlentrim("ab  ", -1), 2);
  EXPECT_EQ(zlentrim("    ", 4), 0);
  EXPECT_EQ(zlentrim(nullptr, 5), 0);
  EXPECT_EQ(zlentrim("en_US                           ", 32), 5);
}

TEST(ZbText, DecimalFields) {
  struct Case {
    int64_t v;
    int32_t w;
    const char *out;
    int32_t rc;
  } cases[] = {{-42, 3, "-42", 0}, {-42, 2, "**", 2}, {7, 4, "   7", 0}, {0, 1, "0", 0},
               {INT64_MAX, 19, "9223372036854775807", 0}, {123, 2, "**", 2}};
  for (const auto &c : cases) {
    char f[32];
    EXPECT_EQ(zitoa(c.v, f, c.w), c.rc) << c.v;
    EXPECT_EQ(std::string(f, c.w), c.out) << c.v;
  }
}

std::string fmn(double v, int w, int d, int *rc = nullptr) {
  char out[40];
  int r = wzfmn(&v, w, d, out);
  if (rc) *rc = r;
  // For a width of zero or less the empty string is returned before w can become a string length,
  // where a negative value would turn huge. Above 32 only the first 32 bytes are taken, the part
  // wzfmn fills with asterisks.
  return r == 1 && w <= 0 ? "" : std::string(out, w > 32 ? 32 : w);
}

TEST(WzNum, NumbersInFixedFields) {
  int rc;
  EXPECT_EQ(fmn(3.14159, 8, 2, &rc), "    3.14");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(fmn(-2.5, 6, 1), "  -2.5");
  EXPECT_EQ(fmn(2.675, 6, 2), "  2.68");  // half up, whatever the binary form of 2.675
  EXPECT_EQ(fmn(1.25, 4, 1), " 1.3");
  EXPECT_EQ(fmn(9.995, 6, 2), " 10.00");
  EXPECT_EQ(fmn(0.4, 3, 0), "  0");
  EXPECT_EQ(fmn(42, 5, 99), "   42");
  // Six digits do not fit five columns, so best fit (99) turns to E notation: 123E3 stands for
  // 123000.
  EXPECT_EQ(fmn(123456, 5, 99), "123E3");
  EXPECT_EQ(fmn(1.5e-07, 12, 99), "      1.5E-7");
  EXPECT_EQ(fmn(0.25, 6, 99), "  0.25");
  EXPECT_EQ(fmn(1234.5678, 6, 3, &rc), "1234.6");  // fewer decimals than asked
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(fmn(123456, 10, -999), " 1.235E+05");
  EXPECT_EQ(fmn(-123456, 10, -999), "-1.235E+05");
  EXPECT_EQ(fmn(1, 33, 2, &rc), std::string(32, '*'));
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(fmn(1, 0, 2, &rc), "");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(fmn(wzmissval('.'), 4, 99), "   .");
  EXPECT_EQ(fmn(wzmissval('B'), 6, 2), "   B  ");  // the units position of two decimals
  EXPECT_EQ(fmn(wzmissval('-'), 3, 99), "  _");
}

TEST(WzNum, HexadecimalDigits) {
  const unsigned char b[] = {0x12, 0xAB};
  char out[8];
  wzhexfmt(b, 2, 6, 1, out);
  EXPECT_EQ(std::string(out, 6), "12AB  ");
  wzhexfmt(b, 2, 6, 0, out);
  // With 0 as the fourth argument the bytes are shown last to first and right-aligned, and a short
  // field loses leading digits (AB12 becomes B12). With 1 they keep storage order, left-aligned,
  // and lose trailing ones.
  EXPECT_EQ(std::string(out, 6), "00AB12");
  wzhexfmt(b, 2, 3, 0, out);
  EXPECT_EQ(std::string(out, 3), "B12");
  wzhexfmt(b, 2, 3, 1, out);
  EXPECT_EQ(std::string(out, 3), "12A");
}

TEST(WzNum, NumericInformat) {
  struct Case {
    const char *text;
    // Decimals are implied only when the text has no point of its own: 125 with d = 2 reads as
    // 1.25, and 1.25 with d = 2 stays 1.25.
    int32_t d;
    int32_t rc;
    double v;      // NAN: missing value of kind `kind`
    char kind;
  } cases[] = {
      {"  12.5", 0, 0, 12.5, 0}, {"125", 2, 0, 1.25, 0},     {"1.25", 2, 0, 1.25, 0},
      {"-1.5E3", 0, 0, -1500, 0}, {"-1.5D3", 0, 0, -1500, 0}, {"1 ", 0, 0, 1, 0},
      {"1e5", 0, 0, 100000, 0},  {" .a ", 0, 0, NAN, 'A'},     {".", 0, 0, NAN, '.'},
      {"._", 0, 0, NAN, '-'},    {"12 3", 0, 1, NAN, '.'},     {"1e", 0, 1, NAN, '.'},
      {"+", 0, 1, NAN, '.'},     {"..", 0, 1, NAN, '.'},       {"    ", 0, 0, NAN, '.'},
  };
  for (const auto &c : cases) {
    double out = 0;
    EXPECT_EQ(wzifmn(c.text, static_cast<int32_t>(std::string(c.text).size()), c.d, &out), c.rc) << c.text;
    if (std::isnan(c.v)) {
      ASSERT_TRUE(wzismiss(out)) << c.text;
      double want = wzmissval(c.kind);
      if (c.rc == 0) {
        // Missing values are NaNs, which never compare equal, so the eight bytes are compared;
        // they also tell one missing kind from another.
        EXPECT_EQ(std::memcmp(&out, &want, 8), 0) << c.text;
      }
    } else {
      EXPECT_DOUBLE_EQ(out, c.v) << c.text;
    }
  }
  // The 7 must survive the call, which shows that a negative third argument leaves the output
  // untouched.
  double out = 7;
  testing::internal::CaptureStdout();
  EXPECT_EQ(wzifmn("1", 1, -1, &out), -2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "wzifmn - third arg less than zero\n");
  EXPECT_EQ(out, 7);
}

TEST(XfFmt, ControlBlockAndDispatch) {
  static xf_gcb_t *g = xfinit();  // lives for the process, as the format layer's record does
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->letters['q'], 'q');
  EXPECT_EQ(g->letters['5'], 0);
  EXPECT_EQ(g->nondigits['5'], 0);
  EXPECT_EQ(g->nondigits['x'], 1);
  EXPECT_EQ(g->alnum['7'], '7');
  EXPECT_EQ(g->tables[2], g->digits);
  EXPECT_EQ(g->cache.count, 5);
  xfrelease(999, g, nullptr);

  double v = 2.5;
  char out[8];
  EXPECT_EQ(xffmt(nullptr, &v, 8, 6, 2, out, 0, 1), 0);
  EXPECT_EQ(std::string(out, 6), "  2.50");
  testing::internal::CaptureStdout();
  // An unknown code still returns 0; the printed message is what reveals it.
  EXPECT_EQ(xffmt(nullptr, &v, 8, 6, 2, out, 0, 12345), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "xffmt(): Unrecognized format code 12345");
}

}  // namespace
