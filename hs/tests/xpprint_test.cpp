// The print layer: conversions of the formatting language, wrapping under the hang column, the paged
// listing (compared with a checked-in byte image), destinations, and status messages with recorded pieces.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "stdoutcap.h"
#include "vvgcb.h"
#include "wznum.h"
#include "xkcat.h"
#include "xpprint.h"

namespace fs = std::filesystem;

namespace {

struct Line {
  int code;
  std::string text;  // carriage control first
};

void collect(void *user, int code, const char *text, int32_t len) {
  static_cast<std::vector<Line> *>(user)->push_back({code, std::string(text, len)});
}

// Every test prints through a sink into `lines`, with a catalog of test messages.
class Print : public testing::Test {
 protected:
  void SetUp() override {
    const char *old = std::getenv("MSGPATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    dir_ = fs::temp_directory_path() / ("xpprint_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    std::ofstream(dir_ / "vornmsg.m") << "#439 %1zOut of memory while %s was read from %s.\n"
                                         "#440 %3zA note.\n";
    std::ofstream(dir_ / "wglobal.m") << "#1 Line %d of the listing.\n"
                                         "#2 %3kTriple-spaced line %d.\n"
                                         "#3 %4kA new page by request.\n"
                                         "#4 %2kDouble-spaced line %d.\n"
                                         "#5 Skipping after this line.%3n\n"
                                         "#6 %1z%s\n"
                                         "#7 %Hcode h\n"
                                         "#8 [%s][%d][%y][%@d][%4o][%20s][%c]\n"
                                         "#9 [%20s][%8b][%-8b][%.6s][%*s]\n"
                                         "#10 [%y][%@d][%ld][%f][%s]\n";
    std::ofstream(dir_ / "supmsg.m") << "#144 The function %8b needs at least %@d arguments.\n";
    std::ofstream(dir_ / "wxmsg.m") << "#4 The fileref is not assigned.\n";
    std::ofstream(dir_ / "sqlmsg.m") << "#5 Message five.\n#205 Message two hundred five.\n";
    setenv("MSGPATH", dir_.string().c_str(), 1);
    xkreset();
    xpsetsink(xpcurpcb(), collect, &lines_);
  }
  void TearDown() override {
    xpsetsink(xpcurpcb(), nullptr, nullptr);
    while (xpdest(100) != 1) xpdest(1);
    xkreset();
    if (had_)
      setenv("MSGPATH", old_.c_str(), 1);
    else
      unsetenv("MSGPATH");
    fs::remove_all(dir_);
  }

  std::vector<Line> lines_;
  fs::path dir_;
  bool had_ = false;
  std::string old_;
};

struct FormatCase {
  const char *name;
  std::function<void()> print;
  const char *expected;  // the text after the carriage control
};

TEST_F(Print, ConversionsThroughTheSink) {
  int32_t i32 = -77;
  int64_t i64 = 1234567890123;
  char name[80];
  std::memset(name, ' ', sizeof name);
  std::memcpy(name, "WORK", 4);
  int16_t n2 = 6;
  std::memcpy(name + 32, &n2, 2);
  std::memcpy(name + 34, "SALES1", 6);
  std::memcpy(name + 66, "DATA", 4);
  const unsigned char bytes[] = {0x01, 0xAB, 0x00, 0xFF};
  std::vector<FormatCase> cases = {
      {"D width 5", [] { xpprintf("%5d", 42); }, "   42"},
      {"D default drops blanks", [] { xpprintf("%d", 42); }, "42"},
      {"D left drops blanks", [] { xpprintf("%-5d|", 42); }, "42|"},
      {"D too wide for its field", [] { xpprintf("%3d", 12345); }, "1E4"},
      {"D above 32 prints nothing", [] { xpprintf("[%33d]", 1); }, "[]"},
      {"I negative", [] { xpprintf("%i", -9); }, "-9"},
      {"D 64-bit", [] { xpprintf("%ld", int64_t{1} << 33); }, "8589934592"},
      {"D 64-bit beyond the default width", [] { xpprintf("%ld", int64_t{1} << 40); }, "1.0995116E12"},
      {"D through a pointer", [&] { xpprintf("%@d", &i32); }, "-77"},
      {"L 64-bit", [&] { xpprintf("%L]", i64); }, "1234567890123]"},
      {"L that does not fit", [] { xpprintf("%3L]", int64_t{12345}); }, "***]"},
      {"B up to first blank", [] { xpprintf("%8b|", "ABC     "); }, "ABC|"},
      {"B left form up to last non-blank", [] { xpprintf("%-8b|", "AB CD   "); }, "AB CD|"},
      {"C", [] { xpprintf("%c%c", 'o', 'k'); }, "ok"},
      {"S", [] { xpprintf("<%s>", "hello"); }, "<hello>"},
      {"S width counts characters", [] { xpprintf("%3s", "hello"); }, "hel"},
      {"S precision pads", [] { xpprintf("[%.6s]", "abc"); }, "[abc   ]"},
      {"S negative precision right-aligns", [] { xpprintf("[%.-6s]", "ab  "); }, "[    ab]"},
      {"X default 8 digits", [] { xpprintf("%x", 255); }, "000000FF"},
      {"X sign-extends and keeps low digits", [] { xpprintf("%4x", -1); }, "FFFF"},
      {"X 64-bit", [] { xpprintf("%lx", int64_t{0x123456789A}); }, "000000123456789A"},
      {"P", [] { xpprintf("%p", reinterpret_cast<void *>(uintptr_t{0x1234})); }, "0000000000001234"},
      {"O memory order", [&] { xpprintf("%4o", bytes); }, "01AB00FF"},
      {"F default decimals", [] { xpprintf("%f", 3.14159); }, "3.14"},
      {"F precision", [] { xpprintf("%.3f", 2.0); }, "2.000"},
      {"F field", [] { xpprintf("%8.1f", -1.75); }, "    -1.8"},
      {"F above 32 columns", [] { xpprintf("%40f", 1.0); }, "*****"},
      {"F ordinary missing", [] { xpprintf("%f", wzmissval('.')); }, "."},
      {"F special missing", [] { xpprintf("%f|%f", wzmissval('A'), wzmissval('-')); }, ".A|._"},
      {"G best fit", [] { xpprintf("%g", 0.5); }, "0.5"},
      {"E exponent form", [] { xpprintf("%e", 123456.0); }, "1.23E+05"},
      {"Q without information", [] { xpprintf("%q", int64_t{0}); }, "<no line/column information available>"},
      {"Q line and column", [] { xpprintf("%q|", int64_t{10 * 256 + 3}); }, "10    :3  |"},
      {"Q with words", [] { xpprintf("%2q|", int64_t{10 * 256 + 3}); }, "line 10     column 3  |"},
      {"Y dotted name", [&] { xpprintf("%y", name); }, "WORK.SALES1.DATA"},
      {"Y second part only", [&] { xpprintf("%2y", name); }, "SALES1"},
      {"percent and comment", [] { xpprintf("100%% %/not printed/d", 7); }, "100% 7"},
      {"letters without meaning", [] { xpprintf("%J%v"); }, "Jv"},
      {"tab to the next multiple of 4 at length 3", [] { xpprintf("abc%tX"); }, "abc     X"},
      {"tab at length 2", [] { xpprintf("ab%tX"); }, "ab  X"},
      {"tab to a column", [] { xpprintf("%10tX"); }, "         X"},
      {"relative tab", [] { xpprintf("ab%+3tX"); }, "ab   X"},
      {"backward tab keeps the text", [] { xpprintf("abcdef%-3tX"); }, "abcXef"},
      {"relative tab left past the first column stops there", [] { xpprintf("ab%-+5tX"); }, "Xb"},
      {"relative tab by a negative argument", [] { xpprintf("abc%+*tX", -40); }, "Xbc"},
      {"argument widths at the ends of the range", [] { xpprintf("[%*d|%-*d|%*f|%*L]", INT32_MIN, 1, INT32_MIN, 2, INT32_MIN, 1.0, INT32_MAX, int64_t{3}); }, "[||*****|]"},
      {"error prefix", [] { xpprintf("%1zSomething failed."); }, "VORN_ERROR: Something failed."},
      {"warning prefix", [] { xpprintf("%2zCareful."); }, "VORN_WARNING: Careful."},
      {"note prefix", [] { xpprintf("%3zFor your information."); }, "VORN_NOTE: For your information."},
      {"fatal prefix", [] { xpprintf("%4zThe end."); }, "VORN_FATAL: The end."},
      {"reserved prefix", [] { xpprintf("%-1zX"); }, "            X"},
      {"catalog message with arguments", [] { xpmsg(1, 1, 12); }, "Line 12 of the listing."},
      {"missing message prints the fallback", [] { xpmsg(1, 99); }, "***BAD MESSAGE NUMBER***"},
  };
  for (const auto &c : cases) {
    lines_.clear();
    c.print();
    ASSERT_EQ(lines_.size(), 1u) << c.name;
    EXPECT_EQ(lines_[0].code, 1) << c.name;
    EXPECT_EQ(lines_[0].text, std::string(" ") + c.expected) << c.name;
  }
}

// A message file's text decides which conversions read arguments; the caller's arguments are typed, so a text
// whose conversions do not match them reads nothing it was not given: a number is never read through as a
// text or a record, a conversion past the last argument takes nothing, a written width wider than the
// caller's text stops at its end, and a record conversion given a text prints the text.
TEST_F(Print, CatalogConversionsTakeOnlyTheCallersTypedArguments) {
  int32_t i32 = -77;
  struct {
    char b[80];
  } rec;  // a member descriptor, passed as a record
  std::memset(rec.b, ' ', sizeof rec.b);
  std::memcpy(rec.b, "WORK", 4);
  int16_t n2 = 6;
  std::memcpy(rec.b + 32, &n2, 2);
  std::memcpy(rec.b + 34, "SALES1", 6);
  std::memcpy(rec.b + 66, "DATA", 4);
  const unsigned char bytes[] = {0x01, 0xAB, 0x00, 0xFF};
  std::vector<FormatCase> cases = {
      {"numbers where texts, records and pointers are read",
       [] { xpmsg(1, 8, 12, 13, 14, 15, 16, 17, 'x'); }, "[][13][][][][][x]"},
      {"no arguments at all", [] { xpmsg(1, 8); }, "[][0][][][][][]"},
      {"texts where numbers and records are read", [] { xpmsg(1, 8, "a", "b", "c", "d"); }, "[a][0][c][][][][]"},
      {"widths wider than the texts", [] { xpmsg(1, 9, "abc", "de", "fg h", "ij", 2, "klm"); },
       "[abc][de][fg h][ij    ][kl]"},
      {"the arguments the text was written for", [&] { xpmsg(1, 10, &rec, &i32, int64_t{1} << 40, 2.5, "ok"); },
       "[WORK.SALES1.DATA][-77][1.0995116E12][2.50][ok]"},
      {"pointers where numbers and texts are read", [&] { xpmsg(1, 10, "LIB.MEM", &i32, &i32, &rec, bytes); },
       "[LIB.MEM][-77][0][0.00][]"},
      {"hex of typed bytes", [&] { xpmsg(1, 8, "", 0, "", &i32, bytes, "", 'y'); }, "[][0][][-77][01AB00FF][][y]"},
  };
  for (const auto &c : cases) {
    lines_.clear();
    c.print();
    ASSERT_EQ(lines_.size(), 1u) << c.name;
    EXPECT_EQ(lines_[0].text, std::string(" ") + c.expected) << c.name;
  }
  // The scratch form formats the same text with the same arguments.
  char buf[64];
  int32_t n = xpgmsg(buf, sizeof buf, 1, 8, 12);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "[][0][][][][][]");
}

// A tab past the line's end, however far, writes the line first and goes on at the start of the next.
TEST_F(Print, TabByTheLargestArgumentEndsTheLine) {
  xpprintf("ab%+*tX", INT32_MAX);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].text, " ab");
  EXPECT_EQ(lines_[1].text, " X");
}

TEST_F(Print, ClassesAndCarriageControl) {
  xpprintf("%1zbad");
  xpprintf("%2kdouble");
  xpprintf("%kover");
  xpprintf("plain");
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_EQ(lines_[1].text, "0double");
  EXPECT_EQ(lines_[2].text, "+over");
  EXPECT_EQ(lines_[3].text, " plain");
}

TEST_F(Print, LineEndsInsideATextAndStandardOutput) {
  xpprintf("first%0Nsecond");
  xpprintf("%1zabc%-2Ndef");
  xpprintf("one%2Ntwo");
  ASSERT_EQ(lines_.size(), 7u);
  EXPECT_EQ(lines_[0].text, " first");
  EXPECT_EQ(lines_[1].text, "+second");  // the line after "%0N" overprints
  EXPECT_EQ(lines_[2].text, " VORN_ERROR: abc");
  EXPECT_EQ(lines_[3].text, " " + std::string(12, ' ') + "def");  // "%-2N" continues at the hang column
  EXPECT_EQ(lines_[4].text, " one");
  EXPECT_EQ(lines_[5].text, " ");
  EXPECT_EQ(lines_[6].text, " two");

  // Without a sink every line goes to standard output, carriage control first.
  xpsetsink(xpcurpcb(), nullptr, nullptr);
  testing::internal::CaptureStdout();
  xpprintf("abc");
  xpprintf("%2kdef");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, " abc\n0def\n");
}

TEST_F(Print, LongErrorWrapsUnderTheTextAfterThePrefix) {
  std::string words;
  for (int i = 0; i < 120; i++) words += "word" + std::to_string(i) + " ";
  words += "end";
  xpprintf("%1z%s", words.c_str());
  ASSERT_GE(lines_.size(), 3u);
  EXPECT_EQ(lines_[0].text.rfind(" VORN_ERROR: word0 word1 ", 0), 0u) << lines_[0].text;
  std::string joined;
  for (size_t i = 0; i < lines_.size(); i++) {
    const std::string &t = lines_[i].text;
    EXPECT_LE(t.size(), 257u);
    EXPECT_EQ(lines_[i].code, 1);
    if (i > 0) {
      // Continuation lines start under the first character after "VORN_ERROR: ".
      ASSERT_GT(t.size(), 13u);
      EXPECT_EQ(t.substr(0, 13), std::string(13, ' ')) << t;
      EXPECT_NE(t[13], ' ') << t;
    }
    std::string body = t.substr(i == 0 ? 13 : 13);
    while (!body.empty() && body.back() == ' ') body.pop_back();
    joined += (i ? " " : "") + body;
  }
  EXPECT_EQ(joined, words);
  // The class and hang column are back to normal for the next message.
  lines_.clear();
  xpprintf("after");
  EXPECT_EQ(lines_[0].text, " after");
}

TEST_F(Print, WordLongerThanTheLineIsCutWithoutLosingText) {
  std::string word(300, 'w');
  xpprintf("%s", word.c_str());
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].text.size() - 1 + lines_[1].text.size() - 1, 300u);
}

// A fixed-width field keeps every digit even when the hang column leaves less room than it needs: the field
// then starts its line at the left margin.
TEST_F(Print, FixedFieldWiderThanTheRoomAfterTheHangColumnKeepsItsDigits) {
  const std::string bytes(100, 'a');
  std::string hex;
  for (int i = 0; i < 100; i++) hex += "61";
  struct {
    std::function<void()> print;
    std::string field;
  } cases[] = {
      {[] { xpprintf("%250T%M%P", reinterpret_cast<void *>(uintptr_t{0x1234})); }, "0000000000001234"},
      {[&] { xpprintf("%60T%M%100O", bytes.c_str()); }, hex},
      {[] { xpprintf("%240T%M%32X", 0x5A); }, std::string(30, '0') + "5A"},
      {[] { xpprintf("%200T%M%64L", int64_t{-7}); }, std::string(62, ' ') + "-7"},
  };
  for (auto &c : cases) {
    lines_.clear();
    c.print();
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[1].text, " " + c.field);
  }
}

// True when the bytes are whole UTF-8 characters.
bool whole_utf8(const std::string &t) {
  for (size_t i = 0; i < t.size();) {
    auto b = static_cast<unsigned char>(t[i]);
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > t.size()) return false;
    for (size_t k = 1; k < n; k++)
      if ((static_cast<unsigned char>(t[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// A word of multibyte characters longer than the line is broken between two characters, never inside one,
// whichever byte the line's end falls on, and nothing is lost.
TEST_F(Print, WordOfMultibyteCharactersIsBrokenBetweenCharacters) {
  const char *chars[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};  // 2, 3 and 4 bytes
  for (const char *ch : chars) {
    for (int lead = 0; lead < 4; lead++) {
      std::string word(static_cast<size_t>(lead), 'x');
      for (int i = 0; i < 150; i++) word += ch;
      for (const char *fmt : {"%s", "%1z%s"}) {
        lines_.clear();
        xpprintf(fmt, word.c_str());
        ASSERT_GE(lines_.size(), 2u) << fmt;
        std::string joined;
        for (const Line &l : lines_) {
          EXPECT_LE(l.text.size(), 257u);
          EXPECT_TRUE(whole_utf8(l.text)) << "bytes per character " << std::strlen(ch) << ", lead " << lead;
          std::string body = l.text.substr(1);
          size_t first = body.find_first_not_of(' ');
          joined += first == std::string::npos ? "" : body.substr(first);
        }
        if (fmt[1] == '1') joined.erase(0, std::strlen("VORN_ERROR: "));
        EXPECT_EQ(joined, word) << fmt;
      }
    }
  }
}

std::string image(const std::vector<Line> &lines) {
  std::string out;
  for (const auto &l : lines) {
    out += std::to_string(l.code) + "|" + l.text + "\n";
  }
  return out;
}

TEST_F(Print, ListingPagesMatchTheImage) {
  xpdest(2);
  for (int i = 1; i <= 58; i++) xpmsg(1, 1, i);
  xpmsg(1, 2, 59);  // 2 lines left: triple spacing starts a new page
  for (int i = 60; i <= 62; i++) xpmsg(1, 1, i);
  xpmsg(1, 4, 63);
  xpmsg(1, 5);
  xpmsg(1, 6, "An error in the listing.");
  xpmsg(1, 7);
  xpmsg(1, 3);
  xpmsg(1, 1, 64);
  xpskip(2);
  xpmsg(1, 1, 65);
  xpflush();
  xpmsg(1, 1, 66);
  xpdest(1);
  std::string got = image(lines_);
  const char *src = std::getenv("VORN_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  fs::path want_path = fs::path(src) / "hs/tests/data/listing.img";
  if (std::getenv("VORN_WRITE_IMAGES") != nullptr) std::ofstream(want_path, std::ios::binary) << got;
  std::ifstream in(want_path, std::ios::binary);
  ASSERT_TRUE(in) << want_path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
}

TEST_F(Print, DestinationStack) {
  EXPECT_EQ(xpdest(100), 1);
  xpdest(-2);
  EXPECT_EQ(xpdest(100), 2);
  xpdest(-3);
  EXPECT_EQ(xpdest(100), 3);
  xpdest(0);
  EXPECT_EQ(xpdest(100), 2);
  xpdest(0);
  EXPECT_EQ(xpdest(100), 1);
  EXPECT_EQ(xpdest(77), 0);
  // A message on the scratch destination is dropped.
  xpdest(3);
  xpmsg(1, 1, 5);
  xpdest(1);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(Print, ScratchFormatting) {
  char buf[16];
  EXPECT_EQ(xpfmt(buf, sizeof buf, "%5d|%s", 42, "abc"), 9);
  EXPECT_EQ(std::string(buf, 9), "   42|abc");
  EXPECT_EQ(xpfmt(buf, 4, "%s", "truncated"), 4);
  EXPECT_EQ(std::string(buf, 4), "trun");
  EXPECT_EQ(xpgmsg(buf, sizeof buf, 1, 1, 3), 16);
  EXPECT_EQ(std::string(buf, 16), "Line 3 of the li");
  EXPECT_EQ(xpgmsg(buf, sizeof buf, 1, 98), 0);
  // A precision argument at the end of the 64-bit range is a field of the widest line, the text placed right.
  EXPECT_EQ(xpfmt(buf, 4, "%.$s", INT64_MIN, "ab"), 4);
  EXPECT_EQ(std::string(buf, 4), "    ");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(Print, StatusMessagesTakeTheRecordedPieces) {
  ASSERT_EQ(xpwrite(2, "x", 1, "file.dat", 8), 0);
  xprcmsg(hs_rc(0x80000227));
  int32_t two = 2;
  ASSERT_EQ(xpwrite(2, "SUBSTR  ", 8, reinterpret_cast<const char *>(&two), 4), 0);
  xprcmsg(hs_rc(0x80040090));
  ASSERT_EQ(xpwrite(1, "free text", 9), 0);
  xprcmsg(hs_rc(0xC0000000));
  xprcmsg(hs_rc(0x00090004));  // a positive code of a group with a class prefix: a warning
  xprcmsg(hs_rc(0x80030105));  // every group numbers its messages HH*200+LL
  xprcmsg(hs_rc(0x20030005));  // a note
  ASSERT_EQ(lines_.size(), 6u);
  EXPECT_EQ(lines_[4].text, " VORN_ERROR: Message two hundred five.");
  EXPECT_EQ(lines_[5].text, " VORN_NOTE: Message five.");
  EXPECT_EQ(lines_[0].text, " VORN_ERROR: Out of memory while x was read from file.dat.");
  EXPECT_EQ(lines_[1].text, " VORN_ERROR: The function SUBSTR needs at least 2 arguments.");
  EXPECT_EQ(lines_[2].text, " free text");
  EXPECT_EQ(lines_[3].text, " VORN_WARNING: The fileref is not assigned.");

  char buf[40];
  ASSERT_EQ(xpwrite(2, "y", 1, "z", 1), 0);
  int32_t n = xprctext(buf, hs_rc(0x80000227), sizeof buf);
  EXPECT_EQ(n, 40);
  EXPECT_EQ(std::string(buf, 40), "VORN_ERROR: Out of memory while y was re");
  n = xprctext(buf, hs_rc(0x80000228), sizeof buf);
  EXPECT_EQ(std::string(buf, n), "VORN_NOTE: A note.");
  EXPECT_EQ(std::string(buf + n, 40 - n), std::string(40 - n, ' '));
}

// xpnewln writes a status's message on the current destination with its class from the code's bits;
// xpfmtf formats it into a buffer without padding.
TEST_F(Print, StatusLinesOnTheCurrentDestinationAndInBuffers) {
  xpnewln(hs_rc(0x80090004));  // error
  xpnewln(hs_rc(0x00090004));  // warning
  xpnewln(hs_rc(0x20030005));  // note
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0].code, 1);
  EXPECT_EQ(lines_[0].text, " VORN_ERROR: The fileref is not assigned.");
  EXPECT_EQ(lines_[1].text, " VORN_WARNING: The fileref is not assigned.");
  EXPECT_EQ(lines_[2].text, " VORN_NOTE: Message five.");
  // On the listing it is a listing line: one after a page break starts the page.
  xpdest(-2);
  xpskip(-1);
  xpnewln(hs_rc(0x80090004));
  xpdest(0);
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_EQ(lines_[3].text, "1VORN_ERROR: The fileref is not assigned.");
  char buf[64];
  std::memset(buf, '#', sizeof buf);
  int32_t n = xpfmtf(buf, hs_rc(0x80090004), sizeof buf);
  EXPECT_EQ(std::string(buf, n), "VORN_ERROR: The fileref is not assigned.");
  EXPECT_EQ(buf[n], '#');  // no padding
  EXPECT_EQ(xpfmtf(buf, hs_rc(0x80090004), 10), 10);
  EXPECT_EQ(lines_.size(), 4u);
}

// xpputs builds on the current line without ending it; xpconv interprets one conversion and tells how much
// of its text it used; xpwline ends a destination's line whatever the current one is.
TEST_F(Print, PutsConvAndWline) {
  xpputs("rows=%d", 42);
  EXPECT_TRUE(lines_.empty());
  xpputs(" name=%8b", "ABC     ");
  auto conv = [](const char *text, ...) {
    va_list ap;
    va_start(ap, text);
    int32_t used = xpconv(text, &ap);
    va_end(ap);
    return used;
  };
  EXPECT_EQ(conv("5d and the rest", 7), 2);  // "5d" only
  EXPECT_EQ(conv("s", "!"), 1);
  xpwline(1);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].code, 1);
  EXPECT_EQ(lines_[0].text, " rows=42 name=ABC    7!");
  xpdest(-2);
  xpskip(-1);
  xpputs("on the listing");
  xpwline(1);  // the log line is empty, the listing line stays
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1].text, " ");
  xpwline(2);
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[2].text, "1on the listing");
  xpdest(0);
  xpwline(7);  // no such destination
  EXPECT_EQ(lines_.size(), 3u);
}

TEST_F(Print, RecordedPiecesAreReadBackInOrder) {
  ASSERT_EQ(xpwrite(3, "one", 3, "", 0, "three", 5), 0);
  const char *p;
  int32_t len;
  std::vector<std::string> got;
  while (xpargnext(&p, &len) == 0) got.emplace_back(p, len);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "", "three"}));
  EXPECT_EQ(xpargnext(&p, &len), HS_RC_EOD);
}

TEST_F(Print, ThreadsSharingTheProcessBlockKeepTheirOwnLinesAndPieces) {
  // Each thread records its own pieces and prints its status message while others do the same through
  // the shared process block: every line arrives whole, with its own thread's pieces.
  constexpr int kThreads = 6, kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      std::string who = "T" + std::to_string(t);
      for (int r = 0; r < kRounds; r++) {
        std::string what = std::to_string(r);
        xpwrite(2, what.c_str(), static_cast<int32_t>(what.size()), who.c_str(), static_cast<int32_t>(who.size()));
        xprcmsg(hs_rc(0x80000227));
      }
    });
  }
  for (auto &th : threads) th.join();
  ASSERT_EQ(lines_.size(), static_cast<size_t>(kThreads * kRounds));
  std::vector<int> next(kThreads, 0);
  for (const auto &l : lines_) {
    int r, t;
    ASSERT_EQ(std::sscanf(l.text.c_str(), " VORN_ERROR: Out of memory while %d was read from T%d.", &r, &t), 2)
        << l.text;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(r, next[t]++);
  }
}

// After the portable layer starts, the process prints through VGCB slot 1 and reads the catalog of slot 3;
// a thread with its own print block prints through that block, with its own sink.
TEST(PrintLayer, BlocksOfThePortableLayer) {
  ASSERT_EQ(vvinit(), 0);
  EXPECT_EQ(xpcurpcb(), vvgvgcb(1));
  void *catalog = xkinit();  // first: a catalog dropped by an earlier reset loads again here
  EXPECT_EQ(catalog, vvgvgcb(3));
  std::vector<Line> mine, theirs;
  xpsetsink(xpcurpcb(), collect, &mine);
  struct seen {
    std::vector<Line> *lines;
    xp_pcb_t *pcb = nullptr;
  } s{&theirs};
  auto routine = [](void *arg) -> void * {
    auto *s = static_cast<seen *>(arg);
    s->pcb = xpcurpcb();
    xpsetsink(s->pcb, collect, s->lines);
    xpprintf("%1zfrom the thread");
    return nullptr;
  };
  hs_thread_t *t = nullptr;
  ASSERT_EQ(vvcrthrd(nullptr, nullptr, routine, &s, 0, &t, VV_OWNPRINT), 0);
  ASSERT_EQ(hsthrjoin(t, &t, nullptr), 0);
  xpprintf("from the process");
  xpsetsink(xpcurpcb(), nullptr, nullptr);
  EXPECT_NE(s.pcb, vvgvgcb(1));
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].text, " VORN_ERROR: from the thread");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].text, " from the process");
}

// Threads with print blocks of their own write to standard output at the same time: each line reaches it
// whole, with its line end, never mixed with another thread's line.
TEST(PrintLayer, LinesOfThreadsWithTheirOwnBlocksReachStandardOutputWhole) {
  ASSERT_EQ(vvinit(), 0);
  StdoutToFile out;
  ASSERT_TRUE(out.ok());
  constexpr int kThreads = 6, kLines = 1000;
  struct arg_t {
    int id;
  } args[kThreads];
  std::vector<hs_thread_t *> ts(kThreads, nullptr);
  for (int i = 0; i < kThreads; i++) {
    args[i].id = i;
    ASSERT_EQ(vvcrthrd(nullptr, nullptr, [](void *a) -> void * {
      int id = static_cast<arg_t *>(a)->id;
      std::string body(200, static_cast<char>('a' + id));
      for (int n = 0; n < kLines; n++) xpprintf("T%d %03d %s|", id, n, body.c_str());
      return nullptr;
    }, &args[i], 0, &ts[i], VV_OWNPRINT), 0);
  }
  for (auto &t : ts) hsthrjoin(t, &t, nullptr);
  int count[kThreads] = {}, mixed = 0;
  for (const std::string &line : out.lines()) {
    int id = line.size() > 2 ? line[2] - '0' : -1;
    if (id < 0 || id >= kThreads || line != " T" + std::to_string(id) + " " + line.substr(4, 3) + " " +
                                                std::string(200, static_cast<char>('a' + id)) + "|") {
      mixed++;
      continue;
    }
    count[id]++;
  }
  EXPECT_EQ(mixed, 0);
  for (int i = 0; i < kThreads; i++) EXPECT_EQ(count[i], kLines) << i;
}

}  // namespace
