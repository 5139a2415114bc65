// Print lines and message sinks of the SQL layers: per-thread sinks of threads with their own control
// blocks, the listing's page eject and pending carriage control, the field formatters, numbered messages
// that the catalog lacks, and the hold on recorded message pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hsglobal.h"
#include "hsthread.h"
#include "vvgcb.h"
#include "xpline.h"

namespace {

struct Line {
  int code;
  std::string text;  // carriage control first
  bool operator==(const Line &o) const { return code == o.code && text == o.text; }
};

void collect(void *user, int code, const char *text, int32_t len) {
  static_cast<std::vector<Line> *>(user)->push_back({code, std::string(text, static_cast<size_t>(len))});
}

class XpLine : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(vvinit(), 0);
    xpsinkget(&oldsink_, &olduser_);
    (void)xpsinkset(collect, &lines_);
  }
  void TearDown() override {
    (void)xpsinkset(oldsink_, olduser_);
    while (xpdest(100) != 1) xpdest(1);
  }
  std::vector<Line> lines_;
  xp_sink_t oldsink_ = nullptr;
  void *olduser_ = nullptr;
};

TEST_F(XpLine, SinkSetAndGetNameTheCallingThreadsWriter) {
  xp_sink_t fn = nullptr;
  void *user = nullptr;
  xpsinkget(&fn, &user);
  EXPECT_EQ(fn, collect);
  EXPECT_EQ(user, &lines_);
  EXPECT_EQ(xpsinkset(collect, &lines_), xpcurpcb());
}

struct ThreadRun {
  const char *word;
  int lines;
  std::vector<Line> got;
};

void *print_own(void *arg) {
  auto *r = static_cast<ThreadRun *>(arg);
  (void)xpsinkset(collect, &r->got);
  for (int i = 0; i < r->lines; i++) {
    xpnote("%s %d", r->word, i);
  }
  (void)xpsinkset(nullptr, nullptr);
  return nullptr;
}

TEST_F(XpLine, ASinkInstalledByAThreadGetsThatThreadsLinesOnly) {
  ThreadRun a{"alpha", 200, {}}, b{"beta", 200, {}};
  hs_thread_t *ta = nullptr, *tb = nullptr;
  ASSERT_EQ(vvcrthrd(nullptr, nullptr, print_own, &a, 0, &ta, VV_OWNPRINT), 0);
  ASSERT_EQ(vvcrthrd(nullptr, nullptr, print_own, &b, 0, &tb, VV_OWNPRINT), 0);
  xpnote("main line");
  ASSERT_EQ(hsthrjoin(ta, &ta, nullptr), 0);
  ASSERT_EQ(hsthrjoin(tb, &tb, nullptr), 0);
  ASSERT_EQ(a.got.size(), 200u);
  ASSERT_EQ(b.got.size(), 200u);
  for (int i = 0; i < 200; i++) {
    EXPECT_EQ(a.got[i].text, " alpha " + std::to_string(i));
    EXPECT_EQ(b.got[i].text, " beta " + std::to_string(i));
  }
  // The main thread's sink saw its own line and none of theirs.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], (Line{1, " main line"}));
}

TEST_F(XpLine, PutLineEndsTheLineOfTheCurrentDestination) {
  xpputs("on the log");
  EXPECT_TRUE(lines_.empty());
  xpputline();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], (Line{1, " on the log"}));
  // The scratch line is blanked, never written.
  xpdest(-3);
  xpputs("scratch text");
  xpputline();
  char buf[40];
  EXPECT_EQ(xpfmt(buf, sizeof buf, "x"), 1);  // nothing of the cleared text is left before the new one
  xpdest(0);
  EXPECT_EQ(lines_.size(), 1u);
  xplogline();  // an empty log line is still a line
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1].text, " ");
}

TEST_F(XpLine, ListingLinesEjectThePageAndCarryPendingControl) {
  xpdest(-2);
  // The first listing line starts a page: its control character becomes '1'.
  xpnote("first");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].text, "1first");
  xpnote("second");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1].text, " second");
  // A new page pending and the line asking for '-' (a triple space): the eject line "1 " (code 100) goes
  // first and the line carries '0'.
  xpskip(-1);
  xpputs("%3k");
  xpputs("after eject");
  xplistline();
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_EQ(lines_[2], (Line{100, "1 "}));
  EXPECT_EQ(lines_[3].text, "0after eject");
  // With '0' pending the line after the eject carries a blank.
  xpskip(-1);
  xpputs("%2kdouble");
  xpputline();
  ASSERT_EQ(lines_.size(), 6u);
  EXPECT_EQ(lines_[4], (Line{100, "1 "}));
  EXPECT_EQ(lines_[5].text, " double");
  xpdest(0);
}

TEST_F(XpLine, MissingMessagePrintsNothingAndKeepsTheLine) {
  xpputs("kept ");
  xpmsgn(3, 999, "x", 1);   // group 3 has no such message
  xpmsgn(40, 1, "x");       // no such group
  EXPECT_TRUE(lines_.empty());
  xpputline();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].text, " kept ");
  // A message that exists is formatted with its arguments and ends the line (group 0 texts carry their
  // class, so the line opens with the warning prefix).
  xpmsgn(0, 709, 1024);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[1].text.find("1024"), std::string::npos) << lines_[1].text;
}

TEST_F(XpLine, NumberAndHexFields) {
  struct Case {
    bool hex;
    int32_t value, width;
    std::string before, after;
  };
  const Case cases[] = {
      {false, 7, -4, "########", "7   ####"},
      {false, 7, 4, "########", "   7####"},
      {false, 7, 16, "########", "########"},     // above 15: untouched
      {false, 12345, 3, "########", "***#####"},  // does not fit
      {false, -42, 5, "########", "  -42###"},
      {false, -42, -5, "########", "-42  ###"},
      {false, 0, 1, "########", "0#######"},
      {true, 26, 2, "########", "1A######"},
      {true, 26, -2, "########", "1A######"},
      {true, 26, 5, "########", "0001A###"},
      {true, -1, 4, "########", "FFFF####"},       // widened with its sign to 64 bits
      {true, 0x12345678, 15, "################", "000000012345678#"},
      {true, 1, 16, "################", "################"},
  };
  for (const Case &c : cases) {
    std::string f = c.before;
    if (c.hex)
      xphexfld(c.value, c.width, f.data());
    else
      xpnumfld(c.value, c.width, f.data());
    EXPECT_EQ(f, c.after) << (c.hex ? "hex " : "num ") << c.value << " width " << c.width;
  }
}

TEST_F(XpLine, WriteHoldDropsRecordedPieces) {
  const char *piece = nullptr;
  int32_t len = 0;
  EXPECT_EQ(xpwrite(1, "first", 5), 0);
  ASSERT_EQ(xpargnext(&piece, &len), 0);
  EXPECT_EQ(std::string(piece, len), "first");
  EXPECT_EQ(xpwritehold(1), 0);
  EXPECT_EQ(xpwrite(1, "held", 4), 0);  // dropped: the previous pieces stay as they were
  EXPECT_NE(xpargnext(&piece, &len), 0);
  EXPECT_EQ(xpwritehold(2), 0);  // ignored: still held
  EXPECT_EQ(xpwrite(1, "held too", 8), 0);
  EXPECT_NE(xpargnext(&piece, &len), 0);
  EXPECT_EQ(xpwritehold(0), 0);
  EXPECT_EQ(xpwrite(1, "again", 5), 0);
  ASSERT_EQ(xpargnext(&piece, &len), 0);
  EXPECT_EQ(std::string(piece, len), "again");
}

}  // namespace
