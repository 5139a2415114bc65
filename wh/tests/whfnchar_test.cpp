// Character WHERE functions through whfncall: the edge cases of each function, capacities below the natural
// result length, the case functions through a Latin-1 encoding handle with a locale case file, and a
// randomized run of every character function over argument lengths and capacities, with every buffer
// allocated to its exact size so that AddressSanitizer sees any write or read past it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "hsnls.h"
#include "whcall.h"

using namespace whtest;

namespace {

const A NONE = A::none();

TEST(WhFnChar, NumericResults) {
  const NumCase cases[] = {
      {"LENGTH", {"   "}, 1, 0},
      {"LENGTH", {"ab  "}, 2, 0},
      {"LENGTH", {""}, 1, 0},
      {"RANK", {"A"}, 65, 0},
      {"RANK", {"\xff"}, 255, 0},
      {"RANK", {""}, 0, 0},  // an empty value has no first byte
      {"INDEX", {"abcabc", "ca"}, 3, 0},
      {"INDEX", {"abc", "c "}, 0, 0},
      {"INDEX", {"abc", "abcd"}, 0, 0},
      {"INDEX", {"", "a"}, 0, 0},
      {"INDEX", {"abc", ""}, 0, 0},
      {"INDEX", {"aab", "ab"}, 2, 0},
  };
  for (const NumCase &c : cases) check(c);
  // The mode letter x gives the stored length.
  Node n("LENGTH", 1);
  n.rec().mode = 'x';
  EXPECT_EQ(n.call({"ab  "}).num, 4);
}

TEST(WhFnChar, TextResults) {
  const CharCase cases[] = {
      {"BYTE", {65}, "A"},
      {"BYTE", {65.9}, "A"},
      {"BYTE", {256}, "", 256},
      {"BYTE", {-1}, "", 256},
      {"BYTE", {M}, "", 1},
      {"COLLATE", {65, 67}, "ABC"},
      {"COLLATE", {250, NONE, 10}, "\xfa\xfb\xfc\xfd\xfe\xff"},
      {"COLLATE", {250, 400}, "\xfa\xfb\xfc\xfd\xfe\xff"},
      {"COLLATE", {65, NONE, 3}, "ABC"},
      {"COLLATE", {65, NONE, 0}, ""},
      {"COLLATE", {65, NONE, -4}, ""},
      {"COLLATE", {65, 64}, "", 256, 1},
      {"COLLATE", {65, M}, "", 256, 1},
      {"COLLATE", {65, NONE, M}, "", 256, 2},
      {"COLLATE", {256}, "", 256, 0},
      {"COLLATE", {M}, "", 256, 0},
      {"COLLATE", {65, 90}, "ABCD", 0, -1, 4},
      {"COLLATE", {NONE, 2}, std::string("\0\1\2", 3)},
      {"COMPBL", {"  a  b"}, " a b"},
      {"COMPBL", {"a   "}, "a "},
      {"COMPRESS", {"a-b c", "-"}, "ab c"},
      {"COMPRESS", {"a-b c", ""}, "a-b c"},
      {"COMPRESS", {" a b c "}, "abc"},
      {"COMPRESS", {"a b c d e", " "}, "abc", 0, -1, 3},
      {"DEQUOTE", {"'it''s' x"}, "it's"},
      {"DEQUOTE", {"\"ab"}, "ab"},
      {"DEQUOTE", {"abc"}, "abc   ", 0, -1, 6},
      {"DEQUOTE", {""}, "   ", 0, -1, 3},
      {"LEFT", {"  ab"}, "ab  "},
      {"LEFT", {"   "}, "   "},
      {"LEFT", {"  abcd"}, "ab", 0, -1, 2},
      {"RIGHT", {"ab  "}, "  ab"},
      {"RIGHT", {"ab  "}, "  a", 0, -1, 3},
      {"RIGHT", {"ab    "}, "  ", 0, -1, 2},
      {"TRIM", {""}, " "},
      {"TRIM", {"ab  "}, "ab"},
      {"TRIM", {"   "}, " "},
      {"STRIP", {"   "}, ""},
      {"STRIP", {"  ab c  "}, "ab c"},
      {"LOWCASE", {"AbC"}, "abc"},
      {"UPCASE", {"AbC"}, "AB", 0, -1, 2},
      {"QUOTE", {"a\"b"}, "\"a\"\"b\""},
      {"QUOTE", {"a\"b", "ignored"}, "\"a\"\"b\""},
      {"QUOTE", {"abc"}, "", 256, -1, 4},
      {"QUOTE", {"abc"}, "", 256, -1, 0},
      {"REPEAT", {"ab", 2}, "ababab"},
      {"REPEAT", {"ab", 0.0}, "ab"},
      {"REPEAT", {"ab", -1}, "", 256, 1},
      {"REPEAT", {"ab", 32767}, "", 256, 1},
      {"REPEAT", {"ab", M}, "", 256, 1},
      {"REPEAT", {"", 3}, ""},
      {"REPEAT", {"abc", 5}, "abcab", 0, -1, 5},
      {"REVERSE", {"abc "}, " cba", 0, -1, 4},
      {"REVERSE", {"abc "}, " c", 0, -1, 2},
      {"SUBSTR", {"abcdef", 0.0, 2}, "ab", 256, 1},
      {"SUBSTR", {"abcdef", 3}, "cdef"},
      {"SUBSTR", {"abcdef", 5, 9}, "ef", 256, 2},
      {"SUBSTR", {"abcdef", 2, 3}, "bcd"},
      {"SUBSTR", {"abcdef", 2.9, 3.9}, "bcd"},
      {"SUBSTR", {"abcdef", 7}, "abcdef", 256, 1},
      {"SUBSTR", {"abcdef", M, 2}, "ab", 256, 1},
      {"SUBSTR", {"abcdef", 2, 0.0}, "bcdef", 256, 2},
      {"SUBSTR", {"abcdef", 2, M}, "bcdef", 256, 2},
      {"SUBSTR", {"abcdef", 2}, "bc", 0, -1, 2},
      {"SUBSTRN", {"abcdef", -1, 4}, "ab"},
      {"SUBSTRN", {"abcdef", 7, 2}, ""},
      {"SUBSTRN", {"abcdef", M, 2}, "", 256, 1},
      {"SUBSTRN", {"abcdef", 2, M}, "", 256, 2},
      {"SUBSTRN", {"abcdef", 2, 0.0}, ""},
      {"SUBSTRN", {"abcdef", -5, 3}, ""},
      {"SUBSTRN", {"abcdef", -1e300, 1e300}, "", 256, 2},
      {"SUBSTRN", {"abcdef", -1}, "abcdef"},
      {"SUBSTRN", {"abcdef", 5}, "ef"},
      {"SUBSTRN", {"abcdef", 2, 100}, "bcdef"},
      {"TRANWRD", {"a b a", "a", "xy"}, "xy b xy"},
      {"TRANWRD", {"a b a", "a", ""}, "  b  "},
      {"TRANWRD", {"", "a", "x"}, ""},
      {"TRANWRD", {"abc", "", "x"}, "xxxx", 0, -1, 4},
      {"TRANWRD", {"aaa", "a", "bb"}, "bbbbb", 0, -1, 5},
      {"TRANWRD", {"a b", "a ", "z"}, "zb"},
  };
  for (const CharCase &c : cases) check(c);
}

// Arguments at the edges the tables above do not reach: a result without room (capacity 0), and NaNs that are
// not missing values (a native double literal of a stored tree can hold one), which pass no range test.
TEST(WhFnChar, ExtremeArguments) {
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  const CharCase cases[] = {
      {"COLLATE", {0.0}, "", 0, -1, 0},
      {"COLLATE", {NONE}, "", 0, -1, 0},
      {"COLLATE", {0.0, 255}, "", 0, -1, 0},
      {"COLLATE", {0.0, NONE, 10}, "", 0, -1, 0},
      {"COLLATE", {65}, "", 0, -1, 0},
      {"COLLATE", {0.0}, std::string(1, '\0'), 0, -1, 1},
      {"SUBSTRN", {"abcdef", NaN, 2}, "", 256, 1},
      {"SUBSTRN", {"abcdef", NaN}, "", 256, 1},
      {"SUBSTRN", {"abcdef", -NaN, 32766}, "", 256, 1},
      {"SUBSTRN", {"abcdef", 0.0, NaN}, "", 256, 2},
      {"SUBSTRN", {"abcdef", 2, NaN}, "", 256, 2},
  };
  for (const CharCase &c : cases) check(c);
}

// LOWCASE and UPCASE through a Latin-1 handle whose locale case file maps é and É; the "C" rules without.
TEST(WhFnChar, CaseThroughTheCharacterSetObject) {
  char tmpl[] = "whcaseXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = std::filesystem::current_path() / tmpl;
  std::filesystem::create_directories(dir / "CEI_29");
  {
    std::ofstream f(dir / "CEI_29" / "fr_FR.case");
    for (const char *kw : {"TO_UPPER:", "TO_LOWER:"}) {
      bool up = kw[3] == 'U';
      f << kw << " 256\n";
      for (int i = 0; i < 256; i++) {
        int v = i;
        if (up && i >= 'a' && i <= 'z') v = i - 32;
        if (!up && i >= 'A' && i <= 'Z') v = i + 32;
        if (up && i == 0xE9) v = 0xC9;
        if (!up && i == 0xC9) v = 0xE9;
        f << v << (i % 16 == 15 ? "\n" : ", ");
      }
    }
  }
  setenv("VORN_NLSPATH", dir.c_str(), 1);
  ASSERT_EQ(hsnlsinit(), 0);
  hs_nlsenc_t *latin1 = nullptr;
  ASSERT_EQ(hsnlsgetenc(29, "fr_FR", 5, nullptr, &latin1), 0);
  {
    Node up("UPCASE", 1), lo("LOWCASE", 1);
    up.context(latin1);
    lo.context(latin1);
    EXPECT_EQ(up.call({"caf\xe9"}).text, "CAF\xc9");
    EXPECT_EQ(lo.call({"CAF\xc9"}).text, "caf\xe9");
    EXPECT_EQ(up.call({"caf\xe9"}, 2).text, "CA");
    // Without an object: the "C" rules leave é alone.
    EXPECT_EQ(call("UPCASE", {"caf\xe9"}).text, "CAF\xe9");
  }
  latin1->release(latin1);
  hsnlsterm();
  unsetenv("VORN_NLSPATH");
  std::filesystem::remove_all(dir);
}

// Every character function over random argument lengths (0 to 40, including blanks and quotes), random
// numeric arguments (missing and out of range included) and random capacities (0 to 40): the result stays
// within its capacity, its length within 0 to capacity, and no buffer is read or written past its end.
TEST(WhFnChar, RandomLengthsAndCapacities) {
  struct Fn {
    const char *name;
    const char *args;  // c text, n number
  } fns[] = {{"BYTE", "n"},      {"COLLATE", "nnn"}, {"COLLATE", "nn"},    {"COMPBL", "c"},   {"COMPRESS", "c"},
             {"COMPRESS", "cc"}, {"DEQUOTE", "c"},   {"LEFT", "c"},        {"RIGHT", "c"},    {"TRIM", "c"},
             {"STRIP", "c"},     {"LOWCASE", "c"},   {"UPCASE", "c"},      {"QUOTE", "c"},    {"REPEAT", "cn"},
             {"REVERSE", "c"},   {"SUBSTR", "cn"},   {"SUBSTR", "cnn"},    {"SUBSTRN", "cn"}, {"SUBSTRN", "cnn"},
             {"TRANWRD", "ccc"}, {"INDEX", "cc"},    {"LENGTH", "c"},      {"RANK", "c"},     {"FIPNAME", "n"},
             {"STNAME", "c"},    {"ZIPNAME", "c"},   {"ZIPSTATE", "c"},    {"FIPSTATE", "n"}};
  std::mt19937 rng(2026);
  const char alphabet[] = "ab  '\"-xY";
  const double numbers[] = {M, -1e300, -3, -1, 0, 0.5, 1, 2, 3, 7.9, 20, 39, 41, 255, 256, 1e300, 32767};
  for (int round = 0; round < 3000; round++) {
    const Fn &f = fns[rng() % (sizeof fns / sizeof fns[0])];
    std::vector<A> args;
    for (const char *p = f.args; *p; p++) {
      if (*p == 'c') {
        std::string s(rng() % 41, ' ');
        for (char &ch : s) ch = alphabet[rng() % (sizeof alphabet - 1)];
        args.emplace_back(s);
      } else {
        args.emplace_back(numbers[rng() % (sizeof numbers / sizeof numbers[0])]);
      }
    }
    int cap = static_cast<int>(rng() % 41);
    SCOPED_TRACE(std::string(f.name) + " round " + std::to_string(round));
    R r = call(f.name, args, cap);  // the helper checks 0 <= length <= cap
    EXPECT_LE(static_cast<int>(r.text.size()), cap);
  }
}

}  // namespace
