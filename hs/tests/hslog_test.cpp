// Log lines and error traces: the exact line formats and the status code that a trace hands back.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "hslog.h"

TEST(HsLog, TraceLineFormatAndReturnedCode) {
  testing::internal::CaptureStdout();
  hssetpgm("TESTPGM");
  hs_rc_t rc = hstrace("x", 7, hs_rc(0x80000407));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, hs_rc(0x80000407));
  std::regex line(R"(^.+:\(\d+\) TESTPGM- HS_TRACE: file=x line=7 errno=-?\d+ errc=0x80000407 text=.*\n)");
  EXPECT_TRUE(std::regex_search(out, line)) << out;
}

TEST(HsLog, ProgramNameKeepsSixtyFourCharacters) {
  std::string name(70, 'n');
  testing::internal::CaptureStdout();
  hssetpgm(name.c_str());
  hslog("x\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(std::string(64, 'n') + "- x\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(std::string(65, 'n')), std::string::npos) << out;
}
