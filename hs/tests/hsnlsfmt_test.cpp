// Numbers and conversions through the kernel's "en_US" locale object, the encoding check, and the Hadoop
// journal with its extension whose slots do nothing yet.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hshdjnl.h"
#include "hsnls.h"
#include "hsnlsfmt.h"
#include "qvnls.h"

namespace {

// The language services run in every program; a test before these may have ended them.
void on() { ASSERT_EQ(hsnlsinit(), 0); }

// Keeps the low byte of each UTF-16 unit, which is enough for the ASCII digits, signs and points
// compared here.
std::string narrow(const char16_t *s, size_t n) {
  std::string r;
  for (size_t i = 0; i < n; ++i) r += static_cast<char>(s[i]);
  return r;
}

TEST(HsNlsFmt, Integers) {
  on();
  struct {
    int64_t value;
    // The magnitude of INT64_MIN does not fit in an int64_t, so a conversion that simply negates
    // the value first would overflow.
    const char *text;
  } cases[] = {{0, "0"}, {1234567, "1234567"}, {-42, "-42"}, {INT64_MIN, "-9223372036854775808"},
               {INT64_MAX, "9223372036854775807"}};
  for (auto &c : cases) {
    char16_t out[32];
    size_t n = 0;
    ASSERT_EQ(hsfmtint(c.value, out, 32, &n), 0) << c.value;
    EXPECT_EQ(narrow(out, n), c.text);
  }
  char16_t tiny[2] = {u'#', u'#'};
  size_t n = 0;
  // Five digits do not fit in two units: the call fails, still reports the needed length, and
  // leaves the buffer's first unit alone.
  EXPECT_EQ(hsfmtint(12345, tiny, 2, &n), QV_E_NLSFULL);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(tiny[0], u'#');
}

TEST(HsNlsFmt, DoublesReadBackWith17Digits) {
  on();
  // Seventeen significant digits identify every double, so the value read back is compared for
  // exact equality.
  for (double v : {0.1, -1e-20, 123456789.125, 1.0 / 3.0, 5e300}) {
    char16_t out[64];
    size_t n = 0;
    ASSERT_EQ(hsfmtdbl(v, 17, out, 64, &n), 0);
    EXPECT_EQ(std::strtod(narrow(out, n).c_str(), nullptr), v);
  }
  char16_t out[64];
  size_t n = 0;
  ASSERT_EQ(hsfmtdbl(2.5, 3, out, 64, &n), 0);
  EXPECT_EQ(narrow(out, n), "2.5");
}

TEST(HsNlsFmt, LocaleConversions) {
  on();
  int64_t v = 0;
  size_t used = 0;
  const char16_t pid[] = u"  4711x";
  ASSERT_EQ(qvlocconv(pid, 7, QVLOC_TONUMBER, &v, &used), 0);
  EXPECT_EQ(v, 4711);
  // Two blanks and four digits are consumed; the scan stops at the "x".
  EXPECT_EQ(used, 6u);
  EXPECT_EQ(qvlocconv(u"99999999999999999999", 20, QVLOC_TONUMBER, &v, &used), QV_E_INVALID);
  EXPECT_EQ(qvlocconv(u"-", 1, QVLOC_TONUMBER, &v, &used), QV_E_INVALID);
  // Five UTF-16 units, since the last character is a surrogate pair; they become 1 + 2 + 3 + 4 =
  // 10 bytes of UTF-8.
  const char16_t text[] = u"a\u00e9\u20ac\U0001F600";
  char *out = nullptr;
  size_t len = 0;
  ASSERT_EQ(qvlocconv(text, 5, QVLOC_TOCODEPAGE, &out, &len), 0);
  EXPECT_EQ(std::string(out, len), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  // The converted text is allocated for the caller, who frees it.
  std::free(out);
  // A high surrogate must be followed by a low one; "b" is not, so there is no character to
  // convert.
  const char16_t broken[] = {u'a', static_cast<char16_t>(0xD800), u'b'};
  EXPECT_EQ(qvlocconv(broken, 3, QVLOC_TOCODEPAGE, &out, &len), QV_E_UNMAPPABLE);
  EXPECT_EQ(qvlocconv(pid, 7, 7, &v, &used), QV_E_INVALID);
}

TEST(HsNlsFmt, EncodingCheck) {
  on();
  EXPECT_EQ(hsnlschk(20), 0);
  EXPECT_EQ(hsnlschk(987654), hs_rc(0x80000410));
}

TEST(HsHdJnl, JournalAndExtension) {
  EXPECT_EQ(hshdjnlnew(), 0);
  EXPECT_EQ(hshdjnlget("hadoop.cfg"), 0);
  EXPECT_EQ(hshdjnlget("hadoop.cfg"), 0);  // loaded once; later calls only drain
}

}  // namespace
