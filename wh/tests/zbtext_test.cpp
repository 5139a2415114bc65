// Blank-padded text kernels: the case tables of every kernel, and a property test of the comparisons
// against memcmp of blank-padded copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "zbtext.h"

namespace {

// The name bound into generated code answers as the blank-padded comparison: trailing blanks never count,
// the sign says which text is smaller, the size where they first differ.
TEST(ZbTextKernels, GeneratedCodeComparison) {
  struct Case { const char *a; int32_t alen; const char *b; int32_t blen; int32_t want; };
  const Case cases[] = {
      {"ABC ", 4, "ABC", 3, 0},  {"", 0, "   ", 3, 0},  {"ABD", 3, "ABC", 3, 3},
      {"AB", 2, "ABC", 3, -3},   {"B", 1, "A  ", 3, 1},  {"AB\t", 3, "AB", 2, -3},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(zstrcom(c.a, c.alen, c.b, c.blen), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(zstrcom(c.a, c.alen, c.b, c.blen), zbcmp(c.a, c.alen, c.b, c.blen));
  }
}

TEST(ZbTextKernels, CaseBlindComparison) {
  EXPECT_EQ(zbcmpi("abc", 3, "ABC", 3), 0);
  EXPECT_EQ(zbcmpi("abc  ", 5, "ABC", 3), 0);
  EXPECT_EQ(zbcmpi("abd", 3, "ABC", 3), 3);
  EXPECT_EQ(zbcmpi("ab", 2, "AB\t", 3), 3);   // the tab still sorts below the blank
  EXPECT_EQ(zbcmpi("[", 1, "a", 1), 1);       // 'a' compares as 'A' (0x41), below '[' (0x5B)
  EXPECT_EQ(zbcmpi("\xE9", 1, "\xC9", 1), 1);  // bytes above 127 keep their case in the "C" locale
  EXPECT_EQ(zbcmpi("", 0, "", 0), 0);
}

TEST(ZbTextKernels, Copy) {
  char f[8];
  std::memset(f, '#', sizeof f);
  EXPECT_EQ(zbcopy("ABCDEF", 6, f, 4), 4);
  EXPECT_EQ(std::string(f, 5), "ABCD#");
  std::memset(f, '#', sizeof f);
  EXPECT_EQ(zbcopy("ABCDEF", -1, f, -5), 4);  // capacity 4 and a NUL
  EXPECT_EQ(std::string(f, 6), std::string("ABCD\0#", 6));
  EXPECT_EQ(zbcopy("AB", 2, f, 5), 2);
  EXPECT_EQ(std::string(f, 5), "AB   ");
  EXPECT_EQ(zbcopy(nullptr, 3, f, 3), 0);
  EXPECT_EQ(std::string(f, 3), "   ");
  char o[] = "abcdef";
  EXPECT_EQ(zbcopy(o + 2, 4, o, 6), 4);  // overlapping source and field
  EXPECT_EQ(std::string(o, 6), "cdef  ");
}

TEST(ZbTextKernels, Justify) {
  struct Case {
    const char *in;
    char mode;
    const char *out;
    int32_t rc;
  } cases[] = {
      {"  ab      ", 'C', "    ab    ", 2}, {"  ab      ", 'c', "    ab    ", 2},
      {"  ab      ", 'R', "        ab", 2}, {"  ab      ", 'L', "ab        ", 2},
      {"  ab      ", 'N', "  ab      ", 2}, {"  ab      ", 'X', "  ab      ", -1},
      {"          ", 'X', "          ", 0}, {"   a b c  ", 'l', "a b c     ", 5},
      {"  abc", 'C', " abc ", 3},           {"ab   ", 'C', " ab  ", 2},  // an odd spare blank goes right
      {"abcdef", 'R', "abcdef", 6},
  };
  for (const auto &c : cases) {
    std::string f = c.in;
    EXPECT_EQ(zjustify(f.data(), static_cast<int32_t>(f.size()), c.mode), c.rc) << c.in << c.mode;
    EXPECT_EQ(f, c.out) << c.in << c.mode;
  }
  char z[] = "  ab ";
  EXPECT_EQ(zjustify(z, -1, 'R'), 2);  // NUL-terminated
  EXPECT_STREQ(z, "   ab");
  EXPECT_EQ(zjustify(nullptr, 5, 'L'), 0);
}

TEST(ZbTextKernels, CaseConversion) {
  char t[] = "Hello, World_9\xE9";
  zupcase(t, -1);
  EXPECT_STREQ(t, "HELLO, WORLD_9\xE9");
  zlowcase(t, 5);
  EXPECT_STREQ(t, "hello, WORLD_9\xE9");
  zlowcase(nullptr, 3);
  zupcase(t, 0);
  EXPECT_STREQ(t, "hello, WORLD_9\xE9");
}

TEST(ZbTextKernels, Compress) {
  char a[] = "a-b-c--d";
  EXPECT_EQ(zcompress(a, 8, "-", 1), 4);
  EXPECT_EQ(std::string(a, 8), "abcd    ");
  char b[] = "a b,c";
  EXPECT_EQ(zcompress(b, -1, " ,", -1), 3);
  EXPECT_STREQ(b, "abc");
  char c[] = "xyz";
  EXPECT_EQ(zcompress(c, 3, "", 0), 3);
  EXPECT_EQ(zcompress(c, 3, nullptr, 5), 3);
  EXPECT_EQ(std::string(c, 3), "xyz");
  EXPECT_EQ(zcompress(nullptr, 3, "x", 1), 0);
  char d[] = "\xFF\x01\xFF";
  EXPECT_EQ(zcompress(d, 3, "\xFF", 1), 1);  // bytes above 127
  EXPECT_EQ(std::string(d, 3), "\x01  ");
}

TEST(ZbTextKernels, Searches) {
  EXPECT_EQ(zindex("", 0, "", 0), 0);
  EXPECT_EQ(zindex(nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(zindex("hello", -1, "ll", -1), 2);
  EXPECT_EQ(zindex("hello", 3, "llo", 3), -1);
  EXPECT_EQ(zindex("ab", 2, "abc", 3), -1);
  EXPECT_EQ(zindex("aaab", 4, "ab", 2), 2);

  EXPECT_EQ(zfindch("abcdef", 3, 'c'), 2);
  EXPECT_EQ(zfindch("abcdef", 2, 'c'), -1);  // at position n
  EXPECT_EQ(zfindch("ab", 10, 'z'), -1);    // stops at the NUL
  EXPECT_EQ(zfindch("ab", 10, 0), 2);       // the NUL itself
  EXPECT_EQ(zfindch(nullptr, 3, 'a'), -1);
  EXPECT_EQ(zfindch("abc", -1, 'a'), -1);

  EXPECT_EQ(zfirstne("   x", 4, ' '), 3);
  EXPECT_EQ(zfirstne("    ", 4, ' '), -1);
  EXPECT_EQ(zfirstne("  y", -1, ' '), 2);
  EXPECT_EQ(zfirstne("  y", -2, ' '), -1);
  EXPECT_EQ(zfirstne(nullptr, 3, ' '), -1);

  struct V {
    const char *t;
    int32_t tl;
    const char *s;
    int32_t sl;
    int32_t rc;
  } verify[] = {
      {"1010", 4, "01", 2, -1}, {"10a0", 4, "01", 2, 2},   {"1010", 4, "", 0, 0},      {"1010", 4, nullptr, 2, 0},
      {nullptr, 4, "01", 2, -1}, {"1010", 0, "01", 2, -1}, {"1010", -1, "01", -1, -1}, {"10\0" "0x", 5, "01", 2, -1},
      {"1x", 2, "1\0x", 3, 1},  // the set ends at its NUL
      {"\xFF\xFE", 2, "\xFF", 1, 1},
  };
  for (const auto &v : verify) EXPECT_EQ(zverify(v.t, v.tl, v.s, v.sl), v.rc) << (v.t ? v.t : "(null)");

  EXPECT_EQ(zfirstof("hello world", "wo", '?'), 'o');
  EXPECT_EQ(zfirstof("hello world", "dw", '?'), 'w');
  EXPECT_EQ(zfirstof("hello", "xyz", '?'), '?');
  EXPECT_EQ(zfirstof("hello", "", '?'), '?');
  EXPECT_EQ(zfirstof(nullptr, "a", -1), -1);
  EXPECT_EQ(zfirstof("a\xE9", "\xE9", 0), 0xE9);

  unsigned char table[256] = {};
  table[static_cast<unsigned char>(',')] = 1;
  table[0xF0] = 1;
  EXPECT_EQ(zfindset("ab,c", 4, table), 2);
  EXPECT_EQ(zfindset("abc", 3, table), -1);
  EXPECT_EQ(zfindset("ab\xF0", 3, table), 2);
  EXPECT_EQ(zfindset("ab,", 0, table), -1);
}

TEST(ZbTextKernels, DecimalOutputOfEveryMagnitude) {
  struct Case {
    int64_t v;
    int32_t w;
    const char *out;
    int32_t rc;
  } cases[] = {
      {INT64_MIN, 20, "-9223372036854775808", 0},
      {INT64_MIN, 22, "  -9223372036854775808", 0},
      {INT64_MIN, 19, "*******************", 2},
      {INT64_MAX, 20, " 9223372036854775807", 0},
      {-1, 2, "-1", 0},
      {-1, 1, "*", 2},
      {10, 2, "10", 0},
  };
  for (const auto &c : cases) {
    char f[32];
    EXPECT_EQ(zitoa(c.v, f, c.w), c.rc) << c.v;
    EXPECT_EQ(std::string(f, c.w), c.out) << c.v;
  }
  char f[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(zitoa(5, f, 0), 2);
  EXPECT_EQ(std::string(f, 4), "####");  // a field of no width is not touched
}

TEST(ZbTextKernels, ParseInteger) {
  struct Case {
    const char *in;
    int signok;
    int32_t rc;
    int32_t count;
    int64_t value;  // 99 = unchanged
  } cases[] = {
      {"   12x", 1, 0, 2, 12},  {"  -", 1, 0, 1, 0},       {"    ", 1, 1, 0, 99},    {"-5", 0, 1, 0, 99},
      {"-5", 1, 0, 2, -5},     {"+5", 1, 1, 0, 99},       {"", 1, 1, 0, 99},        {"007 1", 1, 0, 3, 7},
      {" -9223372036854775808", 1, 0, 20, INT64_MIN},   {"x1", 1, 1, 0, 99},
  };
  for (const auto &c : cases) {
    int32_t count = -7;
    int64_t v = 99;
    EXPECT_EQ(zparseint(c.in, static_cast<int32_t>(std::strlen(c.in)), c.signok, &count, &v), c.rc) << c.in;
    EXPECT_EQ(count, c.count) << c.in;
    EXPECT_EQ(v, c.value) << c.in;
  }
  int32_t count;
  int64_t v;
  EXPECT_EQ(zparseint("123", 2, 1, &count, &v), 0);  // the length ends the digits
  EXPECT_EQ(v, 12);
}

int sign(int v) { return (v > 0) - (v < 0); }

// Random texts over a small alphabet that holds the blank, bytes just below and above it, letters of both
// cases and a byte above 127, with random lengths, so that equal prefixes and trailing blanks are frequent.
TEST(ZbTextKernels, ComparisonProperties) {
  std::mt19937 rng(1234);
  const char alphabet[] = {' ', ' ', ' ', '\t', '!', 'a', 'A', 'b', 'B', '\xE9'};
  auto text = [&] {
    std::string s(rng() % 7, ' ');
    for (auto &c : s) c = alphabet[rng() % sizeof alphabet];
    return s;
  };
  auto upcase = [](std::string s) {
    for (auto &c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
  };
  for (int round = 0; round < 200000; round++) {
    std::string a = text(), b = text();
    auto la = static_cast<int32_t>(a.size()), lb = static_cast<int32_t>(b.size());
    int32_t r = zbcmp(a.data(), la, b.data(), lb);
    // Antisymmetry, and trailing blanks change nothing.
    ASSERT_EQ(zbcmp(b.data(), lb, a.data(), la), -r) << '[' << a << "] [" << b << ']';
    std::string a2 = a + "   ";
    ASSERT_EQ(zbcmp(a2.data(), la + 3, b.data(), lb), r) << '[' << a << "] [" << b << ']';
    // Agreement with memcmp of copies padded to one width: sign and 1-based position of the difference.
    size_t w = std::max(a.size(), b.size());
    std::string pa = a + std::string(w - a.size(), ' '), pb = b + std::string(w - b.size(), ' ');
    int m = std::memcmp(pa.data(), pb.data(), w);
    ASSERT_EQ(sign(r), sign(m)) << '[' << a << "] [" << b << ']';
    if (m != 0) {
      size_t at = std::mismatch(pa.begin(), pa.end(), pb.begin()).first - pa.begin();
      ASSERT_EQ(std::abs(r), static_cast<int>(at) + 1);
    }
    // The case-blind form is zbcmp of the upper-cased texts.
    int32_t ri = zbcmpi(a.data(), la, b.data(), lb);
    std::string ua = upcase(a), ub = upcase(b);
    ASSERT_EQ(ri, zbcmp(ua.data(), la, ub.data(), lb)) << '[' << a << "] [" << b << ']';
    ASSERT_EQ(zbcmpi(b.data(), lb, a.data(), la), -ri);
  }
}

}  // namespace
