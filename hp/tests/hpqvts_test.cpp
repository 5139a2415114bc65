// Tests of the table-services method vector and the once-per-process start of the kernel's table services:
// the slot order against the operations, every start step failing in turn with its log line and a clear
// state, and concurrent first calls that start the services once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hptsmeth.h"
#include "hsglobal.h"
#include "hstsops.h"

namespace {

struct QvtsStart : testing::Test {
  void SetUp() override {
    ASSERT_EQ(hsgblinit(), 0);
    hpqvtsfailhook(nullptr);
    hpqvtsreset();
  }
  void TearDown() override { hpqvtsfailhook(nullptr); }
};

// Every field of the state is clear, and the object extension holds no vector.
void expectclear() {
  const hp_qvts_t *s = hpqvtsstate();
  EXPECT_EQ(s->edcm, nullptr);
  EXPECT_EQ(s->string, nullptr);
  EXPECT_EQ(s->tokernel, nullptr);
  EXPECT_EQ(s->fromkernel, nullptr);
  EXPECT_EQ(s->pool, nullptr);
  EXPECT_EQ(s->eobjs, nullptr);
  EXPECT_EQ(s->meth, nullptr);
  hs_kext_t *objs = hskextload("qveobjs");
  ASSERT_NE(objs, nullptr);
  int32_t n = -1;
  EXPECT_EQ(hstsobjsvec(objs, &n), nullptr);
  EXPECT_EQ(n, 0);
  hskextrelease(objs);
}

// A started state: everything made, and the object extension holds the state's vector.
void expectstarted() {
  const hp_qvts_t *s = hpqvtsstate();
  EXPECT_NE(s->edcm, nullptr);
  EXPECT_NE(s->string, nullptr);
  EXPECT_NE(s->tokernel, nullptr);
  EXPECT_NE(s->fromkernel, nullptr);
  EXPECT_NE(s->pool, nullptr);
  EXPECT_NE(s->eobjs, nullptr);
  ASSERT_NE(s->meth, nullptr);
  int32_t n = 0;
  EXPECT_EQ(hstsobjsvec(s->eobjs, &n), reinterpret_cast<void *const *>(s->meth));
  EXPECT_EQ(n, 45);
  EXPECT_EQ(s->meth->xoclose, &xoclose);
  EXPECT_EQ(s->meth->xikstat, &xikstat);
}

TEST(QvtsVector, SlotsHoldTheOperationsInOrder) {
  // The order the table services index the vector by, written out independently of the struct.
  const void *const order[45] = {
      reinterpret_cast<void *>(&xoclose),   reinterpret_cast<void *>(&xoforce),   reinterpret_cast<void *>(&xoinfo),
      reinterpret_cast<void *>(&xoeng37),   reinterpret_cast<void *>(&xoopen),    reinterpret_cast<void *>(&xoseteof),
      reinterpret_cast<void *>(&xoreopen),  reinterpret_cast<void *>(&xoeng120),  reinterpret_cast<void *>(&xoorder),
      reinterpret_cast<void *>(&xoeng116),  reinterpret_cast<void *>(&xoeng117),  reinterpret_cast<void *>(&xhleng23),
      reinterpret_cast<void *>(&xhlopt),    reinterpret_cast<void *>(&xowhere),   reinterpret_cast<void *>(&xopoint),
      reinterpret_cast<void *>(&xoseek),    reinterpret_cast<void *>(&xodelete),  reinterpret_cast<void *>(&xoupdate),
      reinterpret_cast<void *>(&xorecbuf),  reinterpret_cast<void *>(&xvfind),    reinterpret_cast<void *>(&xvname),
      reinterpret_cast<void *>(&xvclear),   reinterpret_cast<void *>(&xvupdate),  reinterpret_cast<void *>(&xvputi),
      reinterpret_cast<void *>(&xvputd),    reinterpret_cast<void *>(&xvpute),    reinterpret_cast<void *>(&xvfindn),
      reinterpret_cast<void *>(&xhldef),    reinterpret_cast<void *>(&xhlbuf),    reinterpret_cast<void *>(&xhlbufset),
      reinterpret_cast<void *>(&xhlassign), reinterpret_cast<void *>(&xhlswap),   reinterpret_cast<void *>(&xhldasgn),
      reinterpret_cast<void *>(&xhlnext),   reinterpret_cast<void *>(&xhlinfo),   reinterpret_cast<void *>(&xhlconninfo),
      reinterpret_cast<void *>(&xdxst),     reinterpret_cast<void *>(&xddel),     reinterpret_cast<void *>(&xddopen),
      reinterpret_cast<void *>(&xddread),   reinterpret_cast<void *>(&xddclose),  reinterpret_cast<void *>(&xicreate),
      reinterpret_cast<void *>(&xidrop),    reinterpret_cast<void *>(&xikobtn),   reinterpret_cast<void *>(&xikstat)};
  hp_tsmeth_t v;
  std::memset(&v, 0, sizeof v);
  hptsmethinit(&v);
  void *slots[45];
  std::memcpy(slots, &v, sizeof slots);
  for (int i = 0; i < 45; ++i) {
    EXPECT_EQ(slots[i], order[i]) << "slot " << i;
    for (int j = 0; j < i; ++j) EXPECT_NE(slots[i], slots[j]) << "slots " << j << " and " << i;
  }
}

TEST_F(QvtsStart, StartsOnceAndHandsTheVectorOver) {
  ASSERT_EQ(hpqvtsinit(), 0);
  expectstarted();
  const hp_tsmeth_t *first = hpqvtsstate()->meth;
  EXPECT_EQ(hpqvtsinit(), 0);
  EXPECT_EQ(hpqvtsstate()->meth, first);  // the vector is never changed after the hand-over
  // The string builder of the state works on 16-bit text.
  hs_kext_t *sx = hpqvtsstate()->string;
  qv_strb_t *sb = nullptr;
  ASSERT_EQ(hstsstrnew(sx, hpqvtsstate()->pool, u"ab", 2, &sb), QV_OK);
  ASSERT_EQ(hstsstrcat(sx, sb, u"cd", 2), QV_OK);
  ASSERT_EQ(hstsstrcatsb(sx, sb, sb), QV_OK);
  size_t n = 0;
  EXPECT_EQ(std::u16string(hstsstrtext(sx, sb, &n)), u"abcdabcd");
  EXPECT_EQ(n, 8u);
  hstsstrfree(sx, sb);
}

std::atomic<int> failstep{0};
std::atomic<int> loads{0};

TEST_F(QvtsStart, EachFailedStepLogsItsLineAndLeavesTheStateClear) {
  struct Case {
    int step;
    const char *line;  // the log line, or null for the steps that log none
  };
  const Case cases[] = {
      {1, "hpqvtsinit: QVTS initialization failed: Reason=Could not load QVEDCM extension handle\n"},
      {2, "hpqvtsinit: QVTS initialization failed: Reason=Could not load QVSTRING extension handle\n"},
      {3, nullptr},
      {4, nullptr},
      {5, "hpqvtsinit: QVTS initialization failed: Reason=Could not load QVEOBJS extension handle\n"},
      {6, "hpqvtsinit: QVTS initialization failed: Reason=Could not allocate memory for method table \n"},
      {7, "hpqvtsinit: QVTS initialization failed: Reason=Could not initialize QVEOBJS extension\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.step);
    failstep = c.step;
    hpqvtsfailhook([](int step) { return step == failstep.load() ? 1 : 0; });
    testing::internal::CaptureStdout();
    hs_rc_t rc = hpqvtsinit();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, hs_rc(0x803FC009));
    if (c.line != nullptr) {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("hpqvtsinit"), std::string::npos) << out;
    }
    expectclear();
    // The next statement tries again and succeeds.
    hpqvtsfailhook(nullptr);
    ASSERT_EQ(hpqvtsinit(), 0);
    expectstarted();
    hpqvtsreset();
  }
}

TEST_F(QvtsStart, ConcurrentFirstCallsStartTheServicesOnce) {
  loads = 0;
  hpqvtsfailhook([](int step) {
    if (step == 1) loads.fetch_add(1);
    return 0;
  });
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (hpqvtsinit() != 0) bad.fetch_add(1);
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(loads.load(), 1);
  expectstarted();
}

}  // namespace
