// Faults and unhandled exceptions in threads: reported in the system's words with a traceback, and the end
// of the process.
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>

#include "hsglobal.h"
#include "hslog.h"
#include "hsthread.h"

namespace {

// Real faults: the sanitizer build must not catch them first.
__attribute__((no_sanitize("undefined"))) void *segv(void *) {
  volatile int *p = nullptr;
  *p = 1;
  return nullptr;
}

__attribute__((no_sanitize("undefined"))) void *divide(void *arg) {
  volatile int zero = *static_cast<int *>(arg);
  volatile int r = 10 / zero;
  return reinterpret_cast<void *>(static_cast<intptr_t>(r));
}

void *thrower(void *) { throw std::runtime_error("nobody catches this"); }

void starts(hs_thrfn_t fn, void *arg) {
  hs_thread_t *t = nullptr;
  hsthrcreate(nullptr, nullptr, fn, arg, 0, &t);
  hsthrjoin(t, &t, nullptr);
  std::exit(0);  // not reached: the fault ends the process first
}

// "ERROR:" line, then the traceback: frame lines naming modules, with this test's routine among them.
const char *kTraceback = "ERROR: Access Violation\n.*\n.*hs_tests\\(.*\\) \\[0x[0-9a-f]+\\]";

TEST(HsFault, FaultingThreadEndsTheProcessWithAReportAndTraceback) {
  ASSERT_EQ(hsgblinit(), 0);
  EXPECT_EXIT(starts(segv, nullptr), ::testing::ExitedWithCode(1), "");
  // The report goes to standard output; the death test reads standard error, so send it there.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        starts(segv, nullptr);
      },
      ::testing::ExitedWithCode(1), kTraceback);
  static int zero = 0;
  EXPECT_EXIT(
      {
        dup2(2, 1);
        starts(divide, &zero);
      },
      ::testing::ExitedWithCode(1), "ERROR: Integer divide by zero\n");
}

TEST(HsFault, UnhandledExceptionIsReportedAndEndsTheProcess) {
  EXPECT_EXIT(
      {
        dup2(2, 1);
        starts(thrower, nullptr);
      },
      ::testing::ExitedWithCode(1), "ERROR: Unknown exception\n");
}

TEST(HsFault, RecoveryEndsOnlyTheFaultingThread) {
  ASSERT_EQ(hsgblinit(), 0);
  EXPECT_EXIT(
      {
        dup2(2, 1);
        hsthrsetrecover(1);
        hs_thread_t *t = nullptr;
        hsthrcreate(nullptr, nullptr, segv, nullptr, 0, &t);
        int rc = hsthrjoin(t, &t, nullptr);
        hslog("after the fault: join %d\n", rc);
        std::exit(rc == 0 ? 5 : 6);
      },
      ::testing::ExitedWithCode(5), "ERROR: Access Violation\n(.|\n)*after the fault: join 0");
}

TEST(HsFault, FaultInTheMainThreadIsReportedToo) {
  ASSERT_EQ(hsgblinit(), 0);
  EXPECT_EXIT(
      {
        dup2(2, 1);
        segv(nullptr);
      },
      ::testing::ExitedWithCode(1), "ERROR: Access Violation\n");
  // A thread with no capture point to return to ends the process even where recovery is allowed.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        hsthrsetrecover(1);
        segv(nullptr);
      },
      ::testing::ExitedWithCode(1), "ERROR: Access Violation\n");
}

}  // namespace

namespace {

// The hand-over switch: a fault or an uncaught exception in any thread runs the thread's clean-up routine
// first and then the handler the program set; neither the default report nor exit code 1 happens.
void cleanup() { (void)!write(2, "clean-up ran\n", 13); }
void handedover(int kind) {
  char line[64];
  int n = std::snprintf(line, sizeof line, "handed over kind %d\n", kind);
  (void)!write(2, line, static_cast<size_t>(n));
  _exit(3);
}
void *withcleanup(void *fn) {
  hskeyset(hs_abort_routine_key, reinterpret_cast<void *>(cleanup));
  return reinterpret_cast<hs_thrfn_t>(fn)(nullptr);
}

TEST(HsFault, HandOverSwitchRunsTheCleanUpThenTheHandler) {
  ASSERT_EQ(hsgblinit(), 0);
  struct Case {
    hs_thrfn_t fn;
    const char *expect;
  } cases[] = {
      {segv, "clean-up ran\nhanded over kind 6\n"},
      {thrower, "clean-up ran\nhanded over kind 0\n"},
  };
  for (const Case &c : cases) {
    EXPECT_EXIT(
        {
          if (hs_abort_routine_key == nullptr) hskeycreate(&hs_abort_routine_key, nullptr);
          hsexchandover(handedover);
          starts(withcleanup, reinterpret_cast<void *>(c.fn));
        },
        ::testing::ExitedWithCode(3), c.expect);
  }
}

}  // namespace
