// The parameter-file token scanner, the "@HOSTNAME@" substitution and the supervisor's message writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "hpstext.h"

namespace {

// Runs literal texts through temporary files into the token scanner, and checks the host name
// substitution and the message writer against exact results. Scanner text goes through file_of to
// scan, which flattens the results into strings so that one comparison covers a whole table row.
// The message test compares captured standard output with the text collected in the buffer.
// Whoever calls file_of closes the file.
FILE *file_of(const std::string &text) {
  FILE *f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  return f;
}

// Every result of the scanner over `text`: words as "line:column:text", "=" for an equal sign, "BIG" for a
// word that is too big; the end of the file ends the list.
std::vector<std::string> scan(const std::string &text) {
  FILE *f = file_of(text);
  hps_parmscan_t *s = nullptr;
  EXPECT_EQ(hpsparmopen(&s, f), 0);
  std::vector<std::string> out;
  // The bound keeps a scanner that never reports the end from hanging the test, so a test text
  // must yield fewer than 100 results.
  for (int i = 0; i < 100; ++i) {
    const char *tok = nullptr;
    int rc = hpsparmtok(s, &tok);
    // -20 is the end of the file, 1 an equal sign and -21 a word too big; any other code is listed
    // as a word, with its position taken from s->latest.
    if (rc == -20) break;
    if (rc == 1) {
      out.push_back("=");
    } else if (rc == -21) {
      out.push_back("BIG");
      break;
    } else {
      out.push_back(std::to_string(s->latest->line) + ":" + std::to_string(s->latest->column) + ":" + tok);
    }
  }
  hpsparmclose(s);
  std::fclose(f);
  return out;
}

using V = std::vector<std::string>;

// Columns count from 1, a tab counts as one, and a quoted word is placed at its opening quote: in
// the third row the quote is at 3, so B lands at 13. A # starts a comment only in column 1, and of
// the backslash pairs shown only \n is translated.
TEST(HpsParmTok, Cases) {
  struct {
    const char *text;
    V tokens;
  } cases[] = {
      {"OPTION=value", {"1:1:OPTION", "=", "1:8:value"}},
      {"OPTION = value\n", {"1:1:OPTION", "=", "1:10:value"}},
      {"A=\"x y;z,w\" B", {"1:1:A", "=", "1:3:x y;z,w", "1:13:B"}},
      {"A='x\ny' B", {"1:1:A", "=", "1:3:x\ny", "2:4:B"}},
      {"A=x y", {"1:1:A", "=", "1:3:x", "1:5:y"}},
      {"a\\nb", {"1:1:a\nb"}},
      {"a\\tb", {"1:1:a\\tb"}},
      {"ab\\ c", {"1:1:ab\\", "1:5:c"}},
      {"\\n", {"1:1:\n"}},
      {"\"a\\\"", {"1:1:a\\"}},
      {"\n\n  AB,;\tCD\n", {"3:3:AB", "3:8:CD"}},
      {"/* one\n two */ X /y", {"2:9:X", "2:11:/y"}},
      {"# a comment line\nX # not a comment\n#again\nY", {"2:1:X", "2:3:#", "2:5:not", "2:9:a", "2:11:comment", "4:1:Y"}},
      {"---MED---\nNOBYINDEX", {"1:1:---MED---", "2:1:NOBYINDEX"}},
      {"==", {"=", "="}},
      {"", {}},
  };
  for (const auto &c : cases) EXPECT_EQ(scan(c.text), c.tokens) << c.text;
}

// 2047 characters is the longest word, quoted or not; one more gives -21.
TEST(HpsParmTok, LongestWordAndEndOfFileInAComment) {
  std::string w2047(2047, 'w');
  EXPECT_EQ(scan(w2047 + " x"), (V{"1:1:" + w2047, "1:2049:x"}));
  EXPECT_EQ(scan(std::string(2048, 'w')), (V{"BIG"}));
  EXPECT_EQ(scan("\"" + std::string(2048, 'q') + "\""), (V{"BIG"}));
  testing::internal::CaptureStdout();
  EXPECT_EQ(scan("A /* never closed"), (V{"1:1:A"}));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("- WARNING: End of file encountered in a comment block\n"), std::string::npos) << out;
}

TEST(HpsParmTok, PreviousTokenStaysReadable) {
  FILE *f = file_of("ONE TWO THREE");
  hps_parmscan_t *s;
  ASSERT_EQ(hpsparmopen(&s, f), 0);
  const char *t;
  ASSERT_EQ(hpsparmtok(s, &t), 0);
  ASSERT_EQ(hpsparmtok(s, &t), 0);
  EXPECT_STREQ(s->previous->text, "ONE");
  ASSERT_EQ(hpsparmtok(s, &t), 0);
  EXPECT_STREQ(t, "THREE");
  EXPECT_STREQ(s->previous->text, "TWO");
  // ONE takes columns 1 to 3 and the space column 4, so TWO starts at 5.
  EXPECT_EQ(s->previous->column, 5);
  hpsparmclose(s);
  std::fclose(f);
}

std::string short_host() {
  char h[257] = {};
  gethostname(h, 256);
  std::string s = h;
  return s.substr(0, s.find('.'));
}

TEST(HpsHostSub, ReplacesEveryExactOccurrence) {
  char *out = nullptr;
  ASSERT_EQ(hpshostsub("/data/@HOSTNAME@/lib", &out, nullptr), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out), "/data/" + short_host() + "/lib");
  free(out);
  ASSERT_EQ(hpshostsub("@HOSTNAME@-@HOSTNAME@", &out, nullptr), 0);
  EXPECT_EQ(std::string(out), short_host() + "-" + short_host());
  free(out);
  // A non-null start value proves that the call itself stores null when nothing matches; the match
  // is case-sensitive.
  out = reinterpret_cast<char *>(1);
  ASSERT_EQ(hpshostsub("/data/@hostname@", &out, nullptr), 0);
  EXPECT_EQ(out, nullptr);
}

TEST(HpsMsg, LevelsAndCollection) {
  hpsmsgbuf_t mb;
  ASSERT_EQ(hpsmsgbufinit(&mb, 1), 0);
  testing::internal::CaptureStdout();
  hpsmsg(&mb, 0, "plain %d\n", 1);
  hpsmsg(&mb, 1, "logged %s\n", "x");
  hpsmsg(&mb, 2, "collected only\n");
  hpsmsg(nullptr, 0, "no buffer\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string(mb.area, static_cast<size_t>(mb.used)), "plain 1\nlogged x\ncollected only\n");
  EXPECT_EQ(out.find("collected only"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this means "begins with":
  // level 0 text has no prefix.
  EXPECT_EQ(out.rfind("plain 1\n", 0), 0u) << out;
  EXPECT_NE(out.find(")"), std::string::npos);
  EXPECT_NE(out.find("- logged x\n"), std::string::npos) << out;
  EXPECT_NE(out.find("no buffer\n"), std::string::npos);
  // The area is never overrun: text that does not fit is left out.
  std::string line(1 << 20, 'L');
  for (int i = 0; i < 5; ++i) hpsmsg(&mb, 2, "%s", line.c_str());
  EXPECT_LE(mb.used, HPS_MSGBUF_SIZE);
  // The first three messages take 8 + 9 + 15 = 32 bytes. Three of the five long lines fit, and the
  // next is dropped whole, not cut.
  EXPECT_EQ(mb.used, 32 + 3 * (1 << 20));
  hpsmsgbuffree(&mb);
  EXPECT_EQ(mb.area, nullptr);
  hpsmsgbufinit(&mb, 0);
  EXPECT_EQ(mb.area, nullptr);
}

}  // namespace
