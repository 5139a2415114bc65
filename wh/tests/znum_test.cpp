// Numeric helpers: missing values and their order, powers with statuses, log(1 + x) and exp(x) - 1, selection
// of the k-th smallest value against std::nth_element, byte helpers, dotted names and the user name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "hsglobal.h"
#include "hsutil.h"
#include "znum.h"

namespace {

// Copying the bytes keeps the exact pattern, NaN payload included, and avoids the undefined
// behaviour of reading an integer through a double pointer.
double bits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

// All exponent bits are set and the fraction is not zero, so this is a NaN and compares unequal
// even to itself. Checks on it therefore go through zismiss or compare the eight bytes.
const double MISS = bits(0xFFFFD10000000000ull);

TEST(ZNum, MissingValues) {
  EXPECT_EQ(zismiss(MISS), 1);
  EXPECT_EQ(zismiss(bits(0xFFFF123456789ABCull)), 1);
  EXPECT_EQ(zismiss(hsmissval('Z')), 1);
  EXPECT_EQ(zismiss(std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(zismiss(-std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(zismiss(std::numeric_limits<double>::quiet_NaN()), 0);  // 0x7FF8...
  // Being a negative NaN is not enough: this pattern starts with 0xFFFE and is an ordinary NaN,
  // while the patterns above that start with 0xFFFF count as missing.
  EXPECT_EQ(zismiss(bits(0xFFFE000000000000ull)), 0);
  EXPECT_EQ(zisint(3.0), 1);
  EXPECT_EQ(zisint(-3.5), 0);
  EXPECT_EQ(zisint(MISS), 0);
}

// The third argument of zvalcmp selects the kind of value: -1 compares doubles, 0 compares 32-bit
// integers and a positive number compares that many bytes. The fourth is the byte offset of the
// field, applied to both records.
TEST(ZNum, FieldComparison) {
  struct Rec {
    char pad[3];
    double d;
  };
  auto cmp = [](double a, double b) {
    Rec ra{}, rb{};
    ra.d = a;
    rb.d = b;
    return zvalcmp(&ra, &rb, -1, offsetof(Rec, d));
  };
  EXPECT_EQ(cmp(MISS, -1e300), -1);
  EXPECT_EQ(cmp(-1e300, MISS), 1);
  EXPECT_EQ(cmp(MISS, MISS), 0);
  EXPECT_EQ(cmp(hsmissval('_'), MISS), -1);  // "._" before "." before ".A"
  EXPECT_EQ(cmp(hsmissval('A'), MISS), 1);
  EXPECT_EQ(cmp(hsmissval('B'), hsmissval('A')), 1);
  EXPECT_EQ(cmp(2, 3), -1);
  // The two zeros differ in their sign bit, so a comparison of raw bytes would fail here.
  EXPECT_EQ(cmp(-0.0, 0.0), 0);
  int32_t ia[2] = {7, -5}, ib[2] = {7, 3};
  EXPECT_EQ(zvalcmp(ia, ib, 0, 0), 0);
  // Offset 4 reaches the second integers, -5 and 3. The equal 7s at offset 0 play no part.
  EXPECT_EQ(zvalcmp(ia, ib, 0, 4), -1);
  EXPECT_EQ(zvalcmp("ab\xF0", "ab\x10", 3, 0), 1);  // unsigned bytes
  EXPECT_EQ(zvalcmp("a\0b", "a\0c", 3, 0), -1);      // no stop at a NUL
}

// In the table, status 1 goes with a result too large for a double, 2 with a negative base whose
// exponent is fractional or 2147483648 (one past the int32_t range), and 3 with a zero base and an
// exponent of zero or less. Underflow is no error: 2^-1100 gives 0 with status 0.
TEST(ZNum, Powers) {
  struct Case {
    double x, y;
    int32_t status;
    double r;  // NAN: the ordinary missing value
  } cases[] = {
      {-8, 1.0 / 3, 2, NAN},   {-2, 3, 0, -8},       {-2, 2, 0, 4},        {0, 0, 3, NAN},
      {0, -1, 3, NAN},         {0, 2, 0, 0},         {2, 1024, 1, NAN},    {2, -1100, 0, 0},
      {10, 22, 0, 1e22},       {2, 0.5, 0, M_SQRT2}, {5, 1, 0, 5},         {5, 0, 0, 1},
      {-1, 7, 0, -1},          {-1, 1e6, 0, 1},      {1, 1e300, 0, 1},     {0.5, 1e200, 0, 0},
      {2, 1e200, 1, NAN},      {2, -10, 0, 1.0 / 1024}, {-2, -3, 0, -0.125}, {-2, 2147483648.0, 2, NAN},
      {10, -22, 0, 1e-22},
  };
  for (const auto &c : cases) {
    // No case expects -1, so a call that leaves the status unset fails the check.
    int32_t st = -1;
    double r = zpow(c.x, c.y, &st);
    EXPECT_EQ(st, c.status) << c.x << "^" << c.y;
    if (std::isnan(c.r)) {
      // A NaN cannot be checked with ==. The bytes also prove that the result is the ordinary
      // missing value and not some other NaN.
      EXPECT_EQ(std::memcmp(&r, &MISS, 8), 0) << c.x << "^" << c.y;
    } else {
      EXPECT_DOUBLE_EQ(r, c.r) << c.x << "^" << c.y;
    }
  }
  int32_t st;
  EXPECT_EQ(zpow(10, 22, &st), 1e22);  // exact: formed by repeated squaring
  for (int n = -30; n <= 30; n++) EXPECT_DOUBLE_EQ(zpow(10, n, &st), std::pow(10.0, n)) << n;

  EXPECT_EQ(zpow10(0), 1);
  EXPECT_EQ(zpow10(9), 1e9);
  EXPECT_EQ(zpow10(-3), 0.001);
  EXPECT_EQ(zpow10(22), 1e22);
  // 10^22 is 2^22 times 5^22, and 5^22, about 2.4e15, still fits the 53-bit significand, so
  // equality can be demanded up to there.
  for (int n = 0; n <= 22; n++) EXPECT_EQ(zpow10(n), std::pow(10.0, n)) << n;  // exact while 10^n is
  // EXPECT_NEAR takes an absolute bound, so the tolerance is scaled by the power itself to make it
  // relative.
  for (int n = -300; n <= 300; n += 7) EXPECT_NEAR(zpow10(n), std::pow(10.0, n), 1e-14 * std::pow(10.0, n)) << n;
  EXPECT_EQ(zpow10(400), std::numeric_limits<double>::infinity());
  EXPECT_EQ(zpow10(-400), 0);
  // INT32_MIN has no positive counterpart in int32_t, so an implementation that simply negates the
  // exponent would overflow here.
  EXPECT_EQ(zpow10(INT32_MIN), 0);
}

TEST(ZNum, LogAndExpNearZero) {
  // 1 + 1e-20 rounds to 1, so computing log(1 + x) literally would give 0 instead of x. The same
  // loss hits exp(x) - 1 on the next line.
  EXPECT_EQ(zlog1p(1e-20), 1e-20);
  EXPECT_EQ(zexpm1(1e-20), 1e-20);
  for (double x : {-0.5, -0.03125, -0.01, -1e-5, 1e-9, 0.001, 0.02, 0.03125, 0.04, 1.0, 100.0}) {
    // Relative error: the series near zero are exact to a few units; log(1 + x) and exp(x) - 1 above the
    // thresholds lose what the subtraction costs.
    double tol = std::fabs(x) <= 0.01 ? 4e-16 : 1e-14;
    // The reference is negative for negative x, so fabs keeps the bound positive.
    EXPECT_NEAR(zlog1p(x), std::log1p(x), tol * std::fabs(std::log1p(x))) << x;
    EXPECT_NEAR(zexpm1(x), std::expm1(x), tol * std::fabs(std::expm1(x))) << x;
  }
  // The bound of 0.1 is absolute at every size, so this accepts a rough logarithm only.
  for (double x : {1e-300, 0.001, 0.5, 1.0, 2.0, 1000.0, 1e300}) EXPECT_NEAR(zlogmag(x), std::log(x), 0.1) << x;
  int32_t e;
  // The fraction lies in [0.5, 1) in magnitude and carries the sign: 8 is 0.5 * 2^4 and -3 is
  // -0.75 * 2^2.
  EXPECT_EQ(zfrexp(8.0, &e), 0.5);
  EXPECT_EQ(e, 4);
  EXPECT_EQ(zfrexp(-3.0, &e), -0.75);
  EXPECT_EQ(e, 2);
}

// The rank k counts from 1 but the result is a zero-based position in the array. The order here is
// missing, 1, 3, so ranks 1, 2 and 3 give positions 1, 2 and 0. A rank outside 1 to n gives -1.
TEST(ZNum, OrdinalEdgeCases) {
  double v[] = {3, MISS, 1};
  EXPECT_EQ(zordinal(v, 3, 1), 1);
  EXPECT_EQ(zordinal(v, 3, 2), 2);
  EXPECT_EQ(zordinal(v, 3, 3), 0);
  EXPECT_EQ(zordinal(v, 3, 0), -1);
  EXPECT_EQ(zordinal(v, 3, 4), -1);
  EXPECT_EQ(zordinal(v, 1, 1), 0);
}

// For random arrays with missing values of several classes and many ties, the value at the chosen position
// is the k-th smallest of std::nth_element under the same order, for every k.
TEST(ZNum, OrdinalAgainstNthElement) {
  // The fixed seed produces the same arrays on every run, so a failure can be repeated.
  std::mt19937 rng(77);
  // std::nth_element needs a strict weak order, which plain < does not give once NaNs are present.
  // Missing values go before all numbers and among themselves by their hsmisstyp code; two of the
  // same code are equivalent.
  auto less = [](double a, double b) {
    int ca = hsmisstyp(a), cb = hsmisstyp(b);
    if (ca != 0 || cb != 0) return cb == 0 ? true : ca == 0 ? false : ca < cb;
    return a < b;
  };
  // The first 290 rounds use up to 60 elements, where every rank is tried. The last ten may reach
  // 40000, and above 60 elements only four ranks are tried.
  for (int round = 0; round < 300; round++) {
    int n = 1 + static_cast<int>(rng() % (round < 290 ? 60 : 40000));
    std::vector<double> v(n);
    for (auto &x : v) {
      unsigned r = rng() % 10;
      // About three in ten elements are missing values; the rest are whole numbers from -10 to 9,
      // which forces ties. The cast comes before the subtraction because the unsigned remainder
      // would wrap below zero.
      x = r == 0 ? MISS : r == 1 ? hsmissval(static_cast<char>('A' + rng() % 3)) : r == 2 ? hsmissval('_')
                                                                             : static_cast<double>(rng() % 20) - 10;
    }
    std::vector<int> ks;
    if (n <= 60)
      for (int k = 1; k <= n; k++) ks.push_back(k);
    else
      ks = {1, n / 3, n / 2, n};
    for (int k : ks) {
      // nth_element reorders its input, so it works on a copy and the position from zordinal still
      // refers to v.
      std::vector<double> s = v;
      std::nth_element(s.begin(), s.begin() + (k - 1), s.end(), less);
      int32_t at = zordinal(v.data(), n, k);
      ASSERT_GE(at, 0);
      ASSERT_LT(at, n);
      // With ties, several positions are right, so the values are compared and not the positions.
      ASSERT_EQ(std::memcmp(&v[at], &s[k - 1], 8), 0) << "n=" << n << " k=" << k;
    }
  }
}

TEST(ZNum, CollatingSequence) {
  unsigned char b[300];
  std::memset(b, 0xAA, sizeof b);
  // The arguments after the buffer are the first code, the last code and a count, with -1 for one
  // not given. The result is the number of bytes written.
  EXPECT_EQ(zcollate(b, 65, 67, -1), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 4), "ABC\xAA");
  EXPECT_EQ(zcollate(b, 250, -1, -1), 6);
  EXPECT_EQ(b[5], 255);
  EXPECT_EQ(b[6], 0xAA);
  std::memset(b, 0xAA, sizeof b);
  // A last code below the first is refused with -4 and the buffer keeps its fill.
  EXPECT_EQ(zcollate(b, 70, 65, -1), -4);
  EXPECT_EQ(b[0], 0xAA);
  EXPECT_EQ(zcollate(b, 48, -1, 10), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 10), "0123456789");
  // The end of 400 is cut at 255, the highest byte value, so 256 bytes are written and the
  // 300-byte buffer is large enough.
  EXPECT_EQ(zcollate(b, 0, 400, 0), 256);
}

TEST(ZNum, Quote) {
  struct Case {
    const char *in;
    int32_t size;
    int32_t rc;
    const char *out;
  } cases[] = {
      {"a\"b", 10, 6, "\"a\"\"b\""}, {"abc", 5, 5, "\"abc\""}, {"abc", 4, -5, nullptr},  // closing quote only
      {"abc", 3, -5, nullptr},       {"abc", 1, -5, nullptr},  {"", 2, 2, "\"\""},
      {"\"", 3, -4, nullptr},       {"abc", 0, -4, nullptr},
  };
  for (const auto &c : cases) {
    char out[16];
    std::memset(out, '#', sizeof out);
    int32_t rc = zquote(c.in, -1, out, c.size);
    EXPECT_EQ(rc, c.rc) << c.in << " " << c.size;
    if (c.out) {
      // The result is the length with both quotes and any doubled ones, and no terminating NUL is
      // counted: abc fills a field of 5 exactly.
      EXPECT_EQ(std::string(out, rc), c.out);
    }
    // The byte just behind the field must keep its fill; for size 0 that is the first byte.
    EXPECT_EQ(out[std::max(c.size, 0)], '#') << "wrote past the field: " << c.in << " " << c.size;
  }
}

TEST(ZNum, ByteHelpers) {
  char t[] = "a-b_c-a";
  // The replacement set comes before the set searched for, so 'a' becomes 'x' and '-' becomes 'y';
  // the later pair 'a' to 'X' is not reached.
  ztranslt(t, -1, "xyX", "a-a", 3);  // the first matching position wins for 'a'
  EXPECT_STREQ(t, "xyb_cyx");
  // Only the first three bytes are searched, so the 'y' at index 5 stays.
  zrepch(t, 3, '!', 'y');
  EXPECT_STREQ(t, "x!b_cyx");
  ztranslt(nullptr, 3, "a", "b", 1);
  EXPECT_EQ(zskipch("    ", 4, ' '), -1);
  EXPECT_EQ(zskipch("  x ", 4, ' '), 2);
  EXPECT_EQ(zskipch("x", 0, ' '), -1);
  EXPECT_EQ(zskipch("x", -3, ' '), -1);
}

TEST(ZNum, NameParts) {
  struct Case {
    const char *in;
    int32_t rc;
    const char *out;
  } cases[] = {
      {"lib", 0, "LIB"},          {"  _a9  ", 0, "_A9"},     {"", 1, ""},        {"   ", 1, ""},
      {"abcdefghi", 2, nullptr},  {"9ab", 3, nullptr},       {"a-b", 4, nullptr}, {"a b", 4, nullptr},
      {"abcdefgh", 0, "ABCDEFGH"},
  };
  for (const auto &c : cases) {
    std::string f = c.in;
    // The part is changed in place, upper-cased and moved to the front, hence the writable copy.
    // Code 1 means blank, 2 longer than eight characters, 3 a bad first character and 4 a bad
    // later one.
    EXPECT_EQ(zchkpart(f.data(), static_cast<int32_t>(f.size())), c.rc) << c.in;
    if (c.out) {
      EXPECT_EQ(f.substr(0, std::strlen(c.out)), c.out) << c.in;
    }
  }
}

// The fields are blank-padded to eight bytes without a NUL, so the length must be given.
std::string field(const char *f) { return std::string(f, 8); }

TEST(ZNum, DottedNamesChecked) {
  struct Case {
    const char *in;
    int32_t rc;
    int32_t count;
  } cases[] = {
      {"LIB.MEMBER", 0, 2}, {"LIB..X", 1, 3},  {"1LIB", 3, 1},      {"A.B.C.D.E", 99, 5},
      {"LIBRARYXX.A", 2, 2}, {"", 0, 0},       {"   ", 0, 0},       {"a.b.c.d", 0, 4},
      {"lib.m-x", 4, 2},     {" lib . mem  ", 0, 2},
      {"ABCDEFGH.ABCDEFGH.ABCDEFGH.ABCDEFGH", 0, 4},
      // Longer than the longest valid name (and the 40-character work field): refused as invalid.
      {"ABCDEFGHIJ.ABCDEFGHIJ.ABCDEFGHIJ.ABCDEFGHIJ.ABCDEFGHIJ", 99, 0},
      {"A2345678901234567890123456789012345678901", 99, 0},
  };
  for (const auto &c : cases) {
    int32_t count = -1;
    // With -4 and no fields the name is only checked, against a limit of four parts. The count
    // still includes a part that is empty or over the limit, as the 3 for LIB..X and the 5 for
    // A.B.C.D.E show.
    EXPECT_EQ(zchkname(c.in, -1, &count, -4, nullptr), c.rc) << c.in;
    EXPECT_EQ(count, c.count) << c.in;
  }
  // 80 characters and more: refused whatever the text, nothing written.
  std::string longname(80, 'A');
  int32_t count;
  EXPECT_EQ(zchkname(longname.data(), 80, &count, -4, nullptr), 99);
  std::string longer(200, 'A');
  EXPECT_EQ(zchkname(longer.data(), 200, &count, -4, nullptr), 99);
  // Trailing blanks do not count toward the length.
  std::string padded = "LIB.MEM" + std::string(60, ' ');
  // The text is 67 bytes long but only the first 7 count, so the length limit does not apply.
  EXPECT_EQ(zchkname(padded.data(), static_cast<int32_t>(padded.size()), &count, -4, nullptr), 0);
  EXPECT_EQ(count, 2);
}

// Short names are not simply filled from the left. One part goes to the second field of two or
// three and to the third of four; two parts go to the last two of four, but to the first two of
// three.
TEST(ZNum, DottedNamesIntoFields) {
  struct Case {
    const char *in;
    int32_t n;
    int32_t rc;
    std::vector<std::string> fields;
  } cases[] = {
      {"lib", 1, 0, {"LIB     "}},
      {"lib", 2, 0, {"        ", "LIB     "}},
      {"lib.mem", 2, 0, {"LIB     ", "MEM     "}},
      {"a", 3, 0, {"        ", "A       ", "        "}},
      {"a.b", 3, 0, {"A       ", "B       ", "        "}},
      {"a.b.c", 3, 0, {"A       ", "B       ", "C       "}},
      {"a", 4, 0, {"        ", "        ", "A       ", "        "}},
      {"a.b", 4, 0, {"        ", "        ", "A       ", "B       "}},
      {"a.b.c", 4, 0, {"A       ", "B       ", "C       ", "        "}},
      {"a.b.c.d", 4, 0, {"A       ", "B       ", "C       ", "D       "}},
      {"a.9.c", 3, 3, {"A       ", "        ", "C       "}},      // a bad part leaves its field blank
      {"a.b.c", 2, 99, {"A       ", "B       "}},                // only the parts allowed are handled
      {"", 3, 0, {"        ", "        ", "        "}},
      {"XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", 2, 99, {"        ", "        "}},
  };
  for (const auto &c : cases) {
    char buf[4][9];
    char *fields[4];
    for (int i = 0; i < 4; i++) {
      std::memset(buf[i], '#', 9);
      fields[i] = buf[i];
    }
    int32_t count;
    EXPECT_EQ(zchkname(c.in, -1, &count, c.n, fields), c.rc) << c.in << " n=" << c.n;
    for (int i = 0; i < c.n; i++) EXPECT_EQ(field(buf[i]), c.fields[i]) << c.in << " n=" << c.n << " field " << i;
    // The ninth byte is a guard: a terminating NUL or an overlong part would overwrite it.
    for (int i = 0; i < 4; i++) EXPECT_EQ(buf[i][8], '#');
    for (int i = c.n; i < 4; i++) EXPECT_EQ(field(buf[i]), "########");
  }
}

TEST(ZNum, OperatingSystemUser) {
  ASSERT_EQ(hsgblinit(), 0);
  hs_global_t *g = hsglobal();
  // Starting from a non-null pointer proves that the call itself stores the null.
  const char *out = "x";
  hsgetosuser(&out);
  EXPECT_EQ(out, nullptr);  // nothing recorded yet
  std::strcpy(g->osuser, "alice");
  hsgetosuser(&out);
  EXPECT_STREQ(out, "alice");
  // An empty name is reported as null, just like one not recorded. This also clears the name from
  // the shared global state.
  g->osuser[0] = '\0';
  hsgetosuser(&out);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
