// Log lines and error traces: the exact line formats and the status code that a trace hands back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "hslog.h"

TEST(HsLog, TraceLineFormatAndReturnedCode) {
  testing::internal::CaptureStdout();
  hssetpgm("TESTPGM");
  hs_rc_t rc = hstrace("x", 7, hs_rc(0x80000407));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, hs_rc(0x80000407));
  // "<date> <time>:(<pid>) TESTPGM- HS_TRACE: file=x line=7 errno=<n> errc=0x80000407 text=<reason>"
  std::string head = ":(" + std::to_string(getpid()) + ") TESTPGM- HS_TRACE: file=x line=7 errno=";
  size_t at = out.find(head);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GT(at, 0u) << out;
  size_t errc = out.find(" errc=0x80000407 text=", at + head.size());
  ASSERT_NE(errc, std::string::npos) << out;
  std::string errnum = out.substr(at + head.size(), errc - at - head.size());
  EXPECT_FALSE(errnum.empty());
  EXPECT_EQ(errnum.find_first_not_of("-0123456789"), std::string::npos) << out;
  EXPECT_EQ(out.back(), '\n');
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

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "hsglobal.h"
#include "hsthread.h"
#include "stdoutcap.h"

namespace {

struct logger {
  int id;
};

TEST(HsLog, LinesOfManyThreadsNeverInterleave) {
  StdoutToFile out;
  ASSERT_TRUE(out.ok());
  constexpr int kThreads = 8, kLines = 400;
  std::vector<hs_thread_t *> ts(kThreads);
  std::vector<logger> ids(kThreads);
  for (int i = 0; i < kThreads; i++) {
    ids[i].id = i;
    ASSERT_EQ(hsthrcreate(nullptr, nullptr, [](void *a) -> void * {
      int id = static_cast<logger *>(a)->id;
      std::string body(1500 + id * 100, static_cast<char>('a' + id));  // long lines, beyond any stdio buffer
      for (int n = 0; n < kLines; n++) hslog("T%d %04d %s|\n", id, n, body.c_str());
      return nullptr;
    }, &ids[i], 0, &ts[i]), 0);
  }
  for (auto &t : ts) hsthrjoin(t, &t, nullptr);
  int count = 0;
  // Each line: "<date> <time>:(<pid>) <program>- T<id> <nnnn> <body>|" with the body of its own thread.
  for (const std::string &line : out.lines()) {
    size_t head = line.find(")");
    size_t t = line.find("- T", head);
    ASSERT_TRUE(head != std::string::npos && line.find(":(") < head && t != std::string::npos) << line.substr(0, 200);
    int id = line[t + 3] - '0';
    ASSERT_TRUE(id >= 0 && id < kThreads) << line.substr(0, 200);
    std::string rest = line.substr(t + 5);  // "<nnnn> <body>|"
    ASSERT_EQ(rest.size(), 4 + 1 + 1500 + id * 100 + 1u) << line.substr(0, 200);
    EXPECT_EQ(rest.substr(5), std::string(1500 + id * 100, static_cast<char>('a' + id)) + "|");
    count++;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(HsLog, BuildStampIsEasternTimeAllYearLabelledEst) {
  char out[64];
  hsbldstamp(1783000800, out, sizeof out);  // 2026-07-02 14:00:00 UTC: daylight time, 4 hours behind
  EXPECT_STREQ(out, "Jul  2 10:00:00 2026");
  hsbldstamp(1767362400, out, sizeof out);  // 2026-01-02 14:00:00 UTC: 5 hours behind
  EXPECT_STREQ(out, "Jan  2 09:00:00 2026");
  hsbldstamp(1772953200, out, sizeof out);  // 2026-03-08 07:00 UTC: the second Sunday of March, EDT
  EXPECT_STREQ(out, "Mar  8 03:00:00 2026");
  hsbldstamp(1772866800, out, sizeof out);  // 2026-03-07 07:00 UTC: the day before, EST
  EXPECT_STREQ(out, "Mar  7 02:00:00 2026");
  hsbldstamp(1793880000, out, sizeof out);  // 2026-11-05 12:00 UTC: after the first Sunday of November
  EXPECT_STREQ(out, "Nov  5 07:00:00 2026");
}

TEST(HsLog, TracebackFramesSeparatorsAndDepth) {
  char buf[4096];
  size_t len = 7;
  // No active kernel: no frames. Seen in a fresh process, as this one may have started the kernel already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hstbtext(nullptr, 2, buf, sizeof buf, &len, "##", 2);
        std::exit(len == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ASSERT_EQ(hsgblinit(), 0);
  hstbtext(nullptr, 2, buf, sizeof buf, &len, "##", 2);
  std::string text(buf, len);
  // At most three frames: two separators.
  size_t seps = 0;
  for (size_t p = text.find("##"); p != std::string::npos; p = text.find("##", p + 2)) seps++;
  EXPECT_GE(seps, 1u);
  EXPECT_LE(seps, 2u);
  EXPECT_NE(text.find("hs_tests("), std::string::npos) << text;

  // A buffer too small for the first frame holds the frame's cut start and nothing more.
  char small[10];
  hstbtext(nullptr, 0, small, sizeof small, &len, "##", 2);
  EXPECT_EQ(len, sizeof small);
  EXPECT_EQ(std::string(small, len).find("##"), std::string::npos);

  setenv("VORNTBKDEPTH", "2", 1);
  testing::internal::CaptureStdout();
  hstraceback(nullptr, 11);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("<<VORNTB START: SIG=11 Thread="), std::string::npos) << out;
  EXPECT_NE(out.find(">>--VORNTBKDEPTH constrained to 2 levels\n"), std::string::npos) << out;
  size_t frames = 0;
  for (size_t p = out.find(">>--"); p != std::string::npos; p = out.find(">>--", p + 4)) frames++;
  EXPECT_LE(frames, 1u + 3u);  // the constraint line and three frames
  EXPECT_NE(out.find("<<VORNTB END: SIG=11 Thread="), std::string::npos) << out;

  unsetenv("VORNTBKDEPTH");
  testing::internal::CaptureStdout();
  hstraceback(nullptr, 6);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("constrained"), std::string::npos) << out;
  frames = 0;
  for (size_t p = out.find(">>--"); p != std::string::npos; p = out.find(">>--", p + 4)) frames++;
  EXPECT_GT(frames, 3u) << out;
}

}  // namespace

#include <sys/wait.h>

namespace {

// A writer of long log lines in a process of its own: this test program again, running only
// HsLogChild.LongLines with its number in the environment.
TEST(HsLogChild, LongLines) {
  const char *id = std::getenv("HS_LOG_CHILD");
  if (id == nullptr) GTEST_SKIP() << "runs only as a child of HsLog.LongLinesOfManyProcessesNeverInterleave";
  int k = std::atoi(id);
  std::string body(6000 + k * 37, static_cast<char>('a' + k));  // longer than the stream's buffer
  for (int n = 0; n < 1000; n++) hslog("P%d %04d %s|\n", k, n, body.c_str());
}

TEST(HsLog, LongLinesOfManyProcessesNeverInterleave) {
  // The processes share one open file, as the programs a supervisor starts share its log.
  char path[] = "/tmp/hslogpXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  constexpr int kProcs = 3;
  std::fflush(stdout);
  std::vector<pid_t> kids;
  for (int k = 0; k < kProcs; k++) {
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fd, 1);
      setenv("HS_LOG_CHILD", std::to_string(k).c_str(), 1);
      execl("/proc/self/exe", "hs_tests", "--gtest_filter=HsLogChild.LongLines", "--gtest_brief=1", nullptr);
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  close(fd);
  std::ifstream in(path);
  std::string line;
  int count[kProcs] = {}, mixed = 0;
  // Each log line: "<date> <time>:(<pid>) VORN- P<k> <nnnn> <body of its own letter>|".
  while (std::getline(in, line)) {
    size_t at = line.find(") VORN- P");
    if (at == std::string::npos) continue;  // the test program's own lines
    int k = line[at + 9] - '0';
    std::string want = std::string(6000 + k * 37, static_cast<char>('a' + k)) + "|";
    if (k < 0 || k >= kProcs || line.size() != at + 16 + want.size() || line.compare(at + 16, want.size(), want) != 0) {
      mixed++;
      continue;
    }
    count[k]++;
  }
  unlink(path);
  EXPECT_EQ(mixed, 0);
  for (int k = 0; k < kProcs; k++) EXPECT_EQ(count[k], 1000) << k;
}

}  // namespace

#include <chrono>

namespace {

// The "<date> <time>:" stamp that a line written at `t` carries.
std::string stampof(time_t t) {
  struct tm tmv;
  localtime_r(&t, &tmv);
  char b[64];
  strftime(b, sizeof b, "%x %X:", &tmv);
  return b;
}

// A line's stamp is the second it was written in, also when the line before it on the same thread was
// written in an earlier second; a forked child's lines carry the child's process id, not its parent's.
TEST(HsLog, StampAndProcessIdFollowTheClockAndFork) {
  StdoutToFile out;
  ASSERT_TRUE(out.ok());
  hssetpgm("STAMP");
  const time_t first = time(nullptr);
  hslog("one\n");
  // Wait (bounded) for the next second.
  time_t next = time(nullptr);
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (next == first && std::chrono::steady_clock::now() < bound) next = time(nullptr);
  hslog("two\n");
  const time_t after = time(nullptr);
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    hslog("child\n");
    _exit(0);
  }
  int st = 0;
  const pid_t waited = child > 0 ? waitpid(child, &st, 0) : -1;
  const std::vector<std::string> lines = out.lines();
  std::string all;
  for (const std::string &l : lines) all += l + "\n";
  ASSERT_NE(next, first);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waited, child);
  ASSERT_EQ(lines.size(), 3u) << all;
  const std::string me = "(" + std::to_string(getpid()) + ") STAMP- ";
  EXPECT_EQ(lines[0].find(me + "one"), stampof(first).size()) << lines[0];
  EXPECT_EQ(lines[1].find(me + "two"), stampof(next).size()) << lines[1];
  EXPECT_TRUE(lines[1].rfind(stampof(next), 0) == 0 || lines[1].rfind(stampof(after), 0) == 0) << lines[1];
  EXPECT_NE(lines[2].find("(" + std::to_string(child) + ") STAMP- child"), std::string::npos) << lines[2];
  hssetpgm("VORN");
}

}  // namespace
