// LIKE patterns (compiled chains, modes, backtracking, trailing blanks), agreement with the kernel's LIKE and
// substring search over random single-byte texts, UTF-8 characters in the kernel's LIKE, power error
// classes, Soundex codes and the error-trap line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "hsnls.h"
#include "hsutil.h"
#include "hsnlsops.h"
#include "wheval.h"
#include "whlike.h"

namespace {

// Runs one pattern with no kept chain and returns the match flag. It starts at -1, so a call that
// never writes its result equals neither 0 nor 1 and fails the caller's comparison. The checks in
// these helpers are EXPECT because googletest's ASSERT macros need a function that returns void.
int like(const std::string &v, const std::string &p) {
  int32_t m = -1;
  EXPECT_EQ(whlike(v.data(), static_cast<int32_t>(v.size()), p.data(), static_cast<int32_t>(p.size()), WH_LIKE_ONCE,
                   nullptr, &m),
            0);
  return m;
}

// Trailing blanks count differently on each side: "ab  " matches "ab", but "ab" does not match "ab
// ". Backtracking shows in "abcabd" against "%ab_": the first "ab" with "c" for the underscore
// leaves "abd" over, so the match has to move on to the second "ab", where "d" ends the value.
TEST(WhLike, PatternTable) {
  struct {
    const char *v, *p;
    int want;
  } cases[] = {
      {"abc", "a%", 1},     {"abc", "a_", 0},      {"ab  ", "ab", 1},     {"abab", "%ab", 1},
      {"   ", "", 1},       {"", "", 1},           {"a", "", 0},          {"ABC  ", "A%", 1},
      {"A", "A%", 1},       {"ABC  ", "A_C", 1},   {"AC", "A_C", 0},      {"ABCD", "%C", 0},
      {"ABC  ", "%C", 1},   {"axxb", "%a_b", 0},   {"axb", "%a_b", 1},    {"zaxb", "%a_b", 1},
      {"abcabd", "%ab_", 1}, {"abcabdx", "%ab_", 0}, {"xaaab", "%a%b", 1}, {"ab", "%%%", 1},
      {"ab", "a%%b", 1},    {"abc", "_%_", 1},     {"a", "_%_", 0},       {"Abc", "a%", 0},
      {"a b", "a%b", 1},    {"ab ", "ab ", 1},     {"ab", "ab ", 0},      {"xyz", "%_z", 1},
      {"aXbXc", "%X%X%", 1}, {"aXbc", "%X%X%", 0}, {"mississippi", "%iss%ipp_", 1}, {"x", "%", 1},
  };
  for (auto &c : cases) EXPECT_EQ(like(c.v, c.p), c.want) << "'" << c.v << "' LIKE '" << c.p << "'";
}

TEST(WhLike, ModesKeepRenewAndFreeTheChain) {
  wh_likeel_t *chain = nullptr;
  int32_t m = 0;
  ASSERT_EQ(whlike("abc", 3, "a%", 2, WH_LIKE_KEEP, &chain, &m), 0);
  EXPECT_EQ(m, 1);
  ASSERT_NE(chain, nullptr);
  // Remembering the pointer lets the test tell reuse from a rebuild, which a match flag alone
  // could not prove.
  wh_likeel_t *kept = chain;
  // The kept chain is used as it is: the pattern argument no longer matters.
  ASSERT_EQ(whlike("xbc", 3, "x%", 2, WH_LIKE_KEEP, &chain, &m), 0);
  EXPECT_EQ(m, 0);
  EXPECT_EQ(chain, kept);
  // The arguments are those of the previous call except for the mode, so the change from 0 to 1
  // can only come from compiling "x%" anew.
  ASSERT_EQ(whlike("xbc", 3, "x%", 2, WH_LIKE_RENEW, &chain, &m), 0);
  EXPECT_EQ(m, 1);
  // Freeing needs neither value nor pattern, and it must reset the caller's pointer to null.
  ASSERT_EQ(whlike(nullptr, 0, nullptr, 0, WH_LIKE_FREE, &chain, &m), 0);
  EXPECT_EQ(chain, nullptr);
}

class WhLikeKernel : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(hsnlsinit(), 0); }
  void TearDown() override { hsnlsterm(); }
  // Returns null if the encoding or its table can't be had, so callers assert on the result before
  // they use it.
  const qv_nlssm_t *sm(int enc) {
    hs_nlsenc_t *h = nullptr;
    EXPECT_EQ(hsnlsgetenc(enc, "", 0, nullptr, &h), 0);
    qv_nlssm_t *s = nullptr;
    if (h != nullptr && h->getsm != nullptr) {
      EXPECT_EQ(h->getsm(h, &s), 0);
    }
    if (h != nullptr) h->release(h);
    return s;
  }
  static int klike(const qv_nlssm_t *s, const std::string &v, const std::string &p) {
    // 9 is no valid answer, so a flag left unwritten can't pass for a match or a mismatch.
    uint8_t r = 9;
    EXPECT_EQ(hsnlssmlike(s, v.data(), static_cast<int32_t>(v.size()), p.data(), static_cast<int32_t>(p.size()), 1,
                          nullptr, &r),
              0);
    return r;
  }
};

// Random texts and patterns over a small alphabet: the kernel's LIKE and substring search on a single-byte
// encoding give exactly the module's answers.
TEST_F(WhLikeKernel, SingleByteKernelAgreesWithTheModule) {
  const qv_nlssm_t *s = sm(29);
  ASSERT_NE(s, nullptr);
  // The fixed seed lets a failing case be reproduced by running the test again.
  std::mt19937 rng(42);
  const char vals[] = "ab ";
  const char pats[] = "ab %_";
  for (int i = 0; i < 20000; ++i) {
    std::string v, p;
    // Lengths run from 0 to 7 for values and 0 to 6 for patterns, so empty strings on either side
    // are covered too.
    int vl = static_cast<int>(rng() % 8), pl = static_cast<int>(rng() % 7);
    for (int k = 0; k < vl; ++k) v += vals[rng() % 3];
    for (int k = 0; k < pl; ++k) p += pats[rng() % 5];
    ASSERT_EQ(klike(s, v, p), like(v, p)) << "'" << v << "' LIKE '" << p << "'";
    // Even rounds search for a prefix of zero to two characters, which is always present; odd
    // rounds replace it with "a", "aa", "b" or "bb", which may be absent.
    std::string sub = v.substr(0, rng() % 3);
    if (i % 2) sub = std::string(1 + rng() % 2, vals[rng() % 2]);
    ASSERT_EQ(hsnlssmpos(s, v.data(), static_cast<int32_t>(v.size()), sub.data(), static_cast<int32_t>(sub.size())),
              whstrpos(v.data(), static_cast<int32_t>(v.size()), sub.data(), static_cast<int32_t>(sub.size())))
        << v << " / " << sub;
  }
}

TEST_F(WhLikeKernel, Utf8UnderscoreMatchesOneCharacter) {
  const qv_nlssm_t *s = sm(20);
  ASSERT_NE(s, nullptr);
  // Each character has its own string because a hex escape swallows every hex digit after it: "ab"
  // written straight after \xAC would become part of the escape.
  const std::string e = "\xC3\xA9";          // one two-byte character
  const std::string euro = "\xE2\x82\xAC";   // one three-byte character
  struct {
    std::string v, p;
    int want;
  } cases[] = {
      {"caf" + e, "caf_", 1}, {"caf" + e, "caf__", 0}, {e + euro + "x", "__x", 1}, {e + euro + "x", "%_x", 1},
      {euro, "_", 1},         {euro + e, "_", 0},      {"x" + e + "y  ", "x_y", 1}, {e, "%" + e, 1},
  };
  for (auto &c : cases) EXPECT_EQ(klike(s, c.v, c.p), c.want) << c.v << " LIKE " << c.p;
  // The module counts bytes: a two-byte character takes two '_'.
  EXPECT_EQ(like("caf" + e, "caf__"), 1);
  // Substring positions count characters.
  std::string t = e + euro + "ab";
  // Positions count from zero. The two characters before "ab" take 2 + 3 bytes, so the kernel
  // answers 2 and the module 5.
  EXPECT_EQ(hsnlssmpos(s, t.data(), static_cast<int32_t>(t.size()), "ab", 2), 2);
  EXPECT_EQ(whstrpos(t.data(), static_cast<int32_t>(t.size()), "ab", 2), 5);
  uint8_t r;
  // A negative length and a null result pointer must both be refused with a nonzero return code.
  EXPECT_NE(hsnlssmlike(s, "a", -1, "a", 1, 0, nullptr, &r), 0);
  EXPECT_NE(hsnlssmlike(s, "a", 1, "a", 1, 0, nullptr, nullptr), 0);
}

// Class 1 is overflow, 2 a negative base with a fractional exponent, 3 a zero base with a zero or
// negative exponent. Underflow is no error: 10**-400 gives 0 with class 0. The reciprocal rule
// makes 0.1**-200 an overflow, since 0.1**200 is about 1e-200, though 1e200 would fit a double;
// 0.5**500 is about 3e-151, above the limit, so that row succeeds.
TEST(WhPow, ErrorClassesAndValues) {
  struct {
    double x, y, want;
    int cls;
  } cases[] = {
      {-8, 1.0 / 3, 0, 2}, {0, -1, 0, 3}, {0, 0, 0, 3},     {10, 400, 0, 1},   {-2, 3, -8, 0},
      {2, 10, 1024, 0},    {5, 1, 5, 0},  {5, 0, 1, 0},     {-1, 7, -1, 0},    {-1, 8, 1, 0},
      {0, 2, 0, 0},        {2, -2, 0.25, 0}, {10, -400, 0, 0}, {4, 0.5, 2, 0}, {1.5, 1e200, 0, 1},
      {0.5, 1e200, 0, 0},
      // A negative integer exponent whose power before the reciprocal is at most 1.491668147e-154 overflows.
      {0.1, -200, 0, 1},   {1e-300, -1, 0, 1}, {0.5, -500, 0x1p500, 0}, {-0.5, -501, -0x1p501, 0},
  };
  for (auto &c : cases) {
    int32_t cls = -1;
    double r = whpow(c.x, c.y, &cls);
    EXPECT_EQ(cls, c.cls) << c.x << "**" << c.y;
    // The want column is read only for class 0; in the error rows its 0 is just a filler.
    if (c.cls == 0) {
      EXPECT_DOUBLE_EQ(r, c.want) << c.x << "**" << c.y;
    } else {
      EXPECT_EQ(hsmisstyp(r), 2) << "an error gives the ordinary missing value";
    }
  }
}

// Neighbouring letters with the same code count once: in "Pfister" the "f" merges with the "P",
// giving P236. An "h" does separate them, so the "s" and "c" of "Ashcraft" both yield 2 and the
// code is A226. Short codes are not padded with zeros: "Lee" gives "L".
TEST(WhSoundex, Codes) {
  struct {
    const char *text;
    int cap;
    const char *want;
  } cases[] = {
      {"Robert", 4, "R163"}, {"Rupert", 4, "R163"}, {"Tymczak", 4, "T522"}, {"Pfister", 4, "P236"},
      {"robert", 10, "R163"}, {"Ashcraft", 4, "A226"}, {"A", 4, "A"},        {"Lee", 4, "L"},
      {"Robert", 2, "R1"},   {"Robert", 0, ""},
  };
  for (auto &c : cases) {
    char code[16] = {};
    // The length goes in as the capacity and comes back as the number of characters written; the
    // string below is built from it and needs no terminator.
    int32_t n = c.cap;
    whsoundex(static_cast<int32_t>(std::strlen(c.text)), &n, c.text, code);
    EXPECT_EQ(std::string(code, n), c.want) << c.text;
  }
}

TEST(WhErrTrap, WritesOneLogLine) {
  testing::internal::CaptureStdout();
  wherrtrap("wh/src/whplan", 120, WH_RC_BADTREE);
  // Fetching the text also ends the capture, so it comes before the checks, whose own output then
  // reaches the console.
  std::string out = testing::internal::GetCapturedStdout();
  // Only the fixed parts of the line are matched; the value printed after "Error=" is left open.
  EXPECT_NE(out.find("WH-subsystem error trap in wh/src/whplan at 120: Error="), std::string::npos) << out;
  EXPECT_NE(out.find("WHERE tree is inconsistent"), std::string::npos) << out;
}

}  // namespace
