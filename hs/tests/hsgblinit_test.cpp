// Host services start-up: once per process, a failed start-up reported again, the records it makes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hsglobal.h"
#include "qvboot.h"

namespace {

TEST(HsGblInit, SecondStartUpChangesNothing) {
  ASSERT_EQ(hsgblinit(), 0);
  hs_global_t *g = hsglobal();
  ASSERT_NE(g, nullptr);
  hs_global_t before = *g;
  hs_thrkern_t kbefore = *g->thrkern;
  EXPECT_EQ(hsgblinit(), 0);
  EXPECT_EQ(hsgblinitx(1), 0);
  EXPECT_EQ(hsglobal(), g);
  EXPECT_EQ(std::memcmp(&before, g, sizeof before), 0);
  EXPECT_EQ(std::memcmp(&kbefore, g->thrkern, sizeof kbefore), 0);

  hs_thrkern_t *k = g->thrkern;
  EXPECT_EQ(k->root, hsqvroot());
  EXPECT_EQ(k->root, qvbgetroot());
  for (void *p : {static_cast<void *>(k->defpool), static_cast<void *>(k->ioe), static_cast<void *>(k->epdl),
                  static_cast<void *>(k->thrpool), k->thrhandle_key, k->threrrno_key, static_cast<void *>(k->efnc),
                  static_cast<void *>(k->journal), k->hdfslock, g->abort_key, g->exit_key, g->buffer_key, g->tblock}) {
    EXPECT_NE(p, nullptr);
  }
  EXPECT_GT(g->max_opens, 0);
}

TEST(HsGblInit, FailedStartUpIsReportedAgainAndCanBeRetried) {
  // QVDEBUG asks for the debugging kernel module, which the build does not have. The child starts afresh
  // (the whole test binary may have started the host services in this process already).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("QVDEBUG", "1", 1);
        hs_rc_t first = hsgblinit();
        hs_rc_t second = hsgblinit();
        bool none = hsglobal() == nullptr;
        unsetenv("QVDEBUG");
        hs_rc_t third = hsgblinit();
        std::exit(first == QV_RC_FAILED && second == QV_RC_FAILED && none && third == 0 && hsglobal() != nullptr
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HsGblInit, JournalTextIsDrainedAsOneLogLine) {
  ASSERT_EQ(hsgblinit(), 0);
  qv_journal_t *j = hsglobal()->thrkern->journal;
  j->ops->write(j, u"first piece", 11);
  j->ops->write(j, u"second", 6);
  testing::internal::CaptureStdout();
  hskmsgdrain(1);
  hskmsgdrain(1);  // nothing pending: no line
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("- first piece\nsecond\n\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("first piece", out.find("first piece") + 1), std::string::npos) << out;
  EXPECT_EQ(j->ops->pending(j), 0u);
}

}  // namespace
