// Host utility routines: truncated and missing numerics, the inverse numeric key, padded and case-blind
// compares, the temporary directory, dynamic loading, exit callbacks and the date-time clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "hsenc64.h"
#include "hsutil.h"
#include "qvnls.h"

namespace {

// Copies the pattern byte for byte, so NaN payloads that no double literal can spell reach the
// routines intact.
double bits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

// Three of eight bytes keep the sign, the 11 exponent bits and the top 12 fraction bits. On a
// little-endian host those are the last three bytes in memory: -123.456 is 0xC05EDD2F1A9FBE77, so
// t holds DD 5E C0 and expands to 0xC05EDD0000000000, which is -123.453125.
TEST(HsUtil, TruncatedNumericsKeepTheHighOrderBytes) {
  const double v = -123.456;
  unsigned char t[3];
  ASSERT_EQ(hsnumtrunc(v, t, 3), 0);
  unsigned char raw[8];
  std::memcpy(raw, &v, 8);
  EXPECT_EQ(0, std::memcmp(t, raw + 5, 3));
  double w = 0;
  ASSERT_EQ(hsnumexp(t, 3, &w), 0);
  unsigned char back[8];
  std::memcpy(back, &w, 8);
  EXPECT_EQ(0, std::memcmp(back + 5, raw + 5, 3));
  // The dropped low bytes must come back as zeros and not as leftovers, which makes the expanded
  // value depend on t alone.
  EXPECT_EQ(back[0] | back[1] | back[2] | back[3] | back[4], 0);
  unsigned char again[3];
  // Truncating the expanded value again loses nothing more, so a stored short numeric survives
  // repeated reading and writing.
  ASSERT_EQ(hsnumtrunc(w, again, 3), 0);
  EXPECT_EQ(0, std::memcmp(again, t, 3));
  // Lengths outside 1..8 are refused.
  EXPECT_EQ(hsnumexp(t, 0, &w), HS_RC_INVALID);
  EXPECT_EQ(hsnumexp(t, 9, &w), HS_RC_INVALID);
  // t has room for three bytes only, so the length must be refused before anything is stored.
  EXPECT_EQ(hsnumtrunc(v, t, 9), HS_RC_INVALID);
}

// The classes run from 1 for the underscore and 2 for the period to the letters, where the class
// is 3 plus the distance from 'A': 'Z' gives 3 + 25 = 28.
TEST(HsUtil, MissingClassesAndTheRuleForInfinitiesAndNaNs) {
  EXPECT_EQ(hsmisstyp(1.5), 0);
  EXPECT_EQ(hsmisstyp(bits(0xFFFFD10000000000ull)), 2);  // the ordinary missing value
  EXPECT_EQ(hsmisstyp(bits(0xFFFFD20000000000ull)), 1);  // the underscore value
  EXPECT_EQ(hsmisstyp(hsmissval('A')), 3);
  EXPECT_EQ(hsmisstyp(hsmissval('Z')), 28);
  EXPECT_EQ(hsmisstyp(hsmissval('.')), 2);
  EXPECT_EQ(hsmisstyp(hsmissval('_')), 1);
  uint64_t b;
  double m = hsmissval('.');
  // A missing value is a NaN and compares unequal even to itself, so the test looks at its bits.
  std::memcpy(&b, &m, 8);
  EXPECT_EQ(b, 0xFFFFD10000000000ull);
  // Infinities and NaNs that are not missing marks stay numbers of class 0.
  EXPECT_EQ(hsmisstyp(std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(hsmisstyp(-std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(hsmisstyp(std::numeric_limits<double>::quiet_NaN()), 0);
  // This pattern shares its sign and exponent bits with the missing values, so a test for
  // "negative NaN" alone would wrongly call it missing.
  EXPECT_EQ(hsmisstyp(bits(0xFFF8000000000000ull)), 0);  // the NaN of an invalid operation
  EXPECT_EQ(hsmisstyp(std::nan("")), 0);
  EXPECT_FALSE(hsismiss(-std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(hsismiss(hsmissval('Q')));
}

TEST(HsUtil, NumericKeyRoundTripsAndOrders) {
  const double values[] = {-1.0e300, -2.0, -1.0, -0.5, -0.0, 0.0, 1.0e-300, 0.5, 1.5, 2.0, 1.0e300};
  std::vector<std::vector<unsigned char>> keys;
  for (double v : values) {
    unsigned char k[8];
    std::memcpy(k, &v, 8);
    hsdkey(k, 8);
    keys.emplace_back(k, k + 8);
    ASSERT_EQ(hsdkeyinv(k, 8), 0);
    double back;
    std::memcpy(&back, k, 8);
    EXPECT_EQ(back, v);
    // The comparison above holds for -0 against +0 as well, so only the sign bit shows which zero
    // came back.
    EXPECT_FALSE(std::signbit(back) && v == 0.0) << "-0 comes back as +0";
  }
  // Equality is allowed because the list holds both zeros, which share a key.
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_LE(keys[i - 1], keys[i]) << values[i];
  EXPECT_EQ(keys[4], keys[5]);  // -0 and +0 give one key
  unsigned char zero[8] = {0x80, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(keys[5].data(), zero, 8));
  // Missing values sort below every number, -infinity included, and among themselves by class.
  auto key = [](double v) {
    unsigned char k[8];
    std::memcpy(k, &v, 8);
    hsdkey(k, 8);
    return std::vector<unsigned char>(k, k + 8);
  };
  // Complementing gives 00 00 2D... for the underscore, 00 00 2E... for the period and 00 0F FF...
  // for -infinity, so missing values need no special case to sort first.
  EXPECT_LT(key(hsmissval('_')), key(hsmissval('.')));
  EXPECT_LT(key(hsmissval('.')), key(hsmissval('A')));
  EXPECT_LT(key(hsmissval('Z')), key(-std::numeric_limits<double>::infinity()));
  EXPECT_LT(key(-std::numeric_limits<double>::infinity()), key(-1.0e308));
}

// The key of a whole double equals the byte-wise definition (the sign byte is the last one: set its top bit
// for a positive value or -0, else complement every byte; then reverse the bytes) for every kind of pattern.
TEST(HsUtil, NumericKeyOfAWholeDoubleFollowsTheByteRule) {
  const uint64_t patterns[] = {0,
                               0x8000000000000000ull,
                               0x8000000000000001ull,
                               0x3FF0000000000000ull,
                               0xBFF0000000000000ull,
                               0x7FF0000000000000ull,
                               0xFFF0000000000000ull,
                               0xFFF8000000000000ull,
                               0x0000000000000001ull,
                               0x7FFFFFFFFFFFFFFFull,
                               0xFFFFFFFFFFFFFFFFull,
                               0x0123456789ABCDEFull,
                               0xFEDCBA9876543210ull};
  for (uint64_t bitsv : patterns) {
    unsigned char got[8], want[8];
    std::memcpy(got, &bitsv, 8);
    std::memcpy(want, &bitsv, 8);
    // Negative zero is the sign byte 0x80 with seven zero bytes. It must be told apart before the
    // sign test, or complementing would give 7F FF... instead of the key of +0.
    bool negzero = want[7] == 0x80;
    for (int i = 0; i < 7; ++i) negzero = negzero && want[i] == 0;
    // For -0 the bit is set already, so the bytes stay as they are. The neighbouring pattern
    // 0x8000000000000001 is complemented to 7F FF ... FE, just below the key of zero.
    if ((want[7] & 0x80) == 0 || negzero) want[7] |= 0x80;
    else
      for (unsigned char &c : want) c = static_cast<unsigned char>(~c);
    std::reverse(want, want + 8);
    hsdkey(got, 8);
    EXPECT_EQ(std::memcmp(got, want, 8), 0) << std::hex << bitsv;
  }
}

TEST(HsUtil, ByteReversal) {
  // An odd length leaves the middle byte in place, while eight bytes are a whole double's width;
  // lengths 1 and 0 must change nothing.
  unsigned char a[5] = {1, 2, 3, 4, 5};
  hsbswap(a, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(a), 5), std::string("\5\4\3\2\1", 5));
  unsigned char w[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  hsbswap(w, 8);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(w), 8), std::string("\10\7\6\5\4\3\2\1", 8));
  unsigned char b[1] = {7};
  hsbswap(b, 1);
  hsbswap(b, 0);
  EXPECT_EQ(b[0], 7);
}

// A comparator object of plain byte order without padding, as a string-manipulation object supplies one.
int plaincmp(const qv_nlssm_t *, const void *a, int alen, const void *b, int blen, int) {
  // The result is the 1-based position of the first difference, negative when a is lower. Only the
  // common length is looked at: "abc" against "ab" gives 0 here, so the 3 expected of hscmppad
  // comes from comparing the tail with blanks.
  int n = alen < blen ? alen : blen;
  for (int i = 0; i < n; ++i) {
    auto x = static_cast<const unsigned char *>(a)[i];
    auto y = static_cast<const unsigned char *>(b)[i];
    if (x != y) return x < y ? -(i + 1) : i + 1;
  }
  return 0;
}
// Only the compare slot is filled; a routine that reached for another operation of this object
// would call through null.
const qv_nlssm_ops kPlainOps = {plaincmp, nullptr, nullptr, nullptr, nullptr, nullptr};
const qv_nlssm_t kPlain = {&kPlainOps, 29};

// The shorter operand counts as if filled with blanks, and a blank is not the lowest byte: "ab"
// against "ab \x01" gives 4, since 0x20 is above 0x01 at position 4.
TEST(HsUtil, PaddedCompare) {
  struct {
    const char *a;
    const char *b;
    int expect;
  } cases[] = {
      {"ab", "ab  ", 0}, {"ab", "ab x", -4}, {"abc", "ab", 3}, {"ab ", "ab", 0},  {"ab", "ab \x01", 4},
      {"ab\x01", "ab", -3}, {"ab", "ac", -2}, {"", "   ", 0},  {"b", "a   ", 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(hscmppad(&kPlain, c.a, static_cast<int>(std::strlen(c.a)), c.b, static_cast<int>(std::strlen(c.b))),
              c.expect)
        << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

TEST(HsUtil, CaseBlindCompare) {
  EXPECT_EQ(hsmemicmp("aBc", "AbC", 3), 0);
  EXPECT_EQ(hsmemicmp("abc", "abd", 3), 'C' - 'D');
  EXPECT_EQ(hsmemicmp("abz", "ABa", 3), 'Z' - 'A');
  // These bytes differ by 0x20 just as ASCII letter cases do, so folding by that bit without a
  // range check would make them equal.
  EXPECT_EQ(hsmemicmp("\xE9", "\xC9", 1), 0xE9 - 0xC9);  // only ASCII letters fold
}

TEST(HsUtil, TemporaryDirectory) {
  const char *old = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer getenv returned; afterwards old
  // only tells whether there was a value to restore.
  std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", "/var/tmp", 1);
  char buf[64];
  // The eight characters of the variable plus the added slash make 9, which does not count the
  // NUL, so ten bytes are needed.
  EXPECT_EQ(hstmppath(sizeof buf, buf), 9);
  EXPECT_STREQ(buf, "/var/tmp/");
  EXPECT_EQ(hstmppath(9, buf), 0);  // no room for the NUL
  unsetenv("TMPDIR");
  EXPECT_EQ(hstmppath(sizeof buf, buf), 5);
  EXPECT_STREQ(buf, "/tmp/");
  if (old != nullptr) setenv("TMPDIR", saved.c_str(), 1);
}

TEST(HsUtil, DynamicLoading) {
  void *m = hsdlopen("libm.so.6");
  ASSERT_NE(m, nullptr);
  // The function pointer is valid only while the library is loaded, so it is called before
  // hsdlclose.
  auto *cosine = reinterpret_cast<double (*)(double)>(hsdlsym(m, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(hsdlsym(m, "no_such_symbol_here"), nullptr);
  EXPECT_EQ(hsdlclose(m), 0);
  EXPECT_EQ(hsdlopen("/no/such/library.so"), nullptr);
  EXPECT_EQ(hsdlopen(nullptr), nullptr);
}

// The callback receives nothing but its argument, so it finds the test's vector through this
// pointer, which is set before the thread starts.
std::vector<int> *g_calls;
void record(void *arg) { g_calls->push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg))); }

TEST(HsUtil, ExitCallbacksRunInOrderWhenTheThreadEnds) {
  std::vector<int> calls;
  g_calls = &calls;
  hs_rc_t eleventh = 0;
  std::thread t([&] {
    for (int i = 0; i < HS_EXIT_MAX; ++i) ASSERT_EQ(hsexitpush(record, reinterpret_cast<void *>(intptr_t{i})), 0);
    // The table is full now, so this push is refused and 99 must not appear among the calls.
    eleventh = hsexitpush(record, reinterpret_cast<void *>(intptr_t{99}));
    // Removal goes by the function and argument together, wherever the entry stands; the entries
    // after it keep their order.
    hsexitpop(record, reinterpret_cast<void *>(intptr_t{3}));
    hsexitpop(record, reinterpret_cast<void *>(intptr_t{42}));  // never pushed: nothing changes
    // A null function matches no entry, so 4 still runs.
    hsexitpop(nullptr, reinterpret_cast<void *>(intptr_t{4}));
  });
  // The callbacks run as the thread ends, so calls may be read only after the join.
  t.join();
  EXPECT_EQ(eleventh, HS_RC_NOOBJECT);
  EXPECT_EQ(calls, (std::vector<int>{0, 1, 2, 4, 5, 6, 7, 8, 9}));
}

TEST(HsUtil, DateTimeCountsFrom1960) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // The offset is 3653 days (ten years with three leap days) of 86400 seconds. Adding the zone
  // offset makes it local wall-clock time.
  double expect = static_cast<double>(now) + static_cast<double>(local.tm_gmtoff) + 315619200.0;
  double got = hsdatetime();
  EXPECT_NEAR(got, expect, 5.0);
}

TEST(HsUtil, EmptyOperationTakesAnything) {
  hsnop();
  hsnop(1, "two", 3.0);
  SUCCEED();
}

}  // namespace
