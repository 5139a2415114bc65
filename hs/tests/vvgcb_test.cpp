// The portable layer's control blocks: vvinit's slots, threads with their own VVLCB, with and without their
// own memory pool, and the index checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <vector>

#include "vvgcb.h"

namespace {

class Vv : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vvinit(), 0); }
};

TEST_F(Vv, InitFillsTheSlotsItOwns) {
  vv_gcb_t *g = vvgcb();
  EXPECT_EQ(std::memcmp(g->tag, "VGCB", 4), 0);
  for (int i : {1, 2, 3, 8, 9}) EXPECT_NE(vvgvgcb(i), nullptr) << i;
  for (int i : {0, 4, 5, 6, 7, 10, 11, 12, 13}) EXPECT_EQ(vvgvgcb(i), nullptr) << i;
  EXPECT_NE(g->key, nullptr);
  EXPECT_EQ(vvlcb(), nullptr);
  EXPECT_EQ(vvglcbdt(), nullptr);
  EXPECT_EQ(vvinit(), 0);  // a second start changes nothing
  EXPECT_EQ(vvgvgcb(1), g->slots[1]);
}

TEST_F(Vv, IndexChecks) {
  EXPECT_EQ(vvgvlcb(14), nullptr);
  EXPECT_EQ(vvgvlcb(-1), nullptr);
  EXPECT_EXIT(vvgvgcb(14), ::testing::ExitedWithCode(255), "");
  EXPECT_EXIT(vvsvgcb(14, nullptr), ::testing::ExitedWithCode(255), "");
}

struct seen {
  vv_lcb_t *lcb = nullptr;
  void *slot1 = nullptr, *slot2 = nullptr, *slot8 = nullptr, *slot5 = nullptr;
  xm_pool_t *pool = nullptr;
  void *block = nullptr;
  int64_t inherited = 0;
  pid_t tid = 0;
};

void *look(void *arg) {
  auto *s = static_cast<seen *>(arg);
  s->lcb = vvlcb();
  s->slot1 = vvgvlcb(1);
  s->slot2 = vvgvlcb(2);
  s->slot8 = vvgvlcb(8);
  vvsvgcb(5, s);  // lands in the thread's own block, not in VGCB
  s->slot5 = vvgvlcb(5);
  s->pool = s->lcb != nullptr ? s->lcb->pool : nullptr;
  s->block = s->lcb != nullptr ? xmalloc(s->lcb->pool, 64, 0) : nullptr;
  s->inherited = vvglcbdt() != nullptr ? vvglcbdt()[0] : -1;
  s->tid = gettid();
  return s;
}

TEST_F(Vv, ThreadWithItsOwnPoolAndOwnPrintBlock) {
  seen s;
  hs_thread_t *t = nullptr;
  ASSERT_EQ(vvcrthrd(nullptr, nullptr, look, &s, 0, &t, VV_OWNPRINT), 0);
  void *result = nullptr;
  ASSERT_EQ(hsthrjoin(t, &t, &result), 0);
  EXPECT_EQ(result, &s);
  ASSERT_NE(s.lcb, nullptr);
  EXPECT_NE(s.slot1, vvgvgcb(1));  // its own print control block
  EXPECT_EQ(s.slot2, vvgvgcb(2));  // the rest are VGCB's
  EXPECT_EQ(s.slot8, vvgvgcb(8));
  EXPECT_EQ(s.slot5, &s);
  EXPECT_EQ(vvgvgcb(5), nullptr);  // VGCB unchanged
  EXPECT_NE(s.pool, nullptr);
  EXPECT_NE(s.pool, XM_POOL_PROCESS);  // its block went with its pool
}

TEST_F(Vv, ThreadSharingItsCreatorsPool) {
  // The creator is itself a thread with a VVLCB and its own pool; its child shares that pool, which
  // survives the child.
  struct outer {
    seen child;
    xm_pool_t *mine = nullptr;
    void *afterwards = nullptr;
    hs_rc_t rc = -1;
  } o;
  hs_thread_t *t = nullptr;
  ASSERT_EQ(vvcrthrd(nullptr, nullptr, [](void *a) -> void * {
    auto *o = static_cast<outer *>(a);
    o->mine = vvlcb()->pool;
    vvlcb()->inherit.words[0] = 1234;
    hs_thread_t *c = nullptr;
    o->rc = vvcrthrd(nullptr, nullptr, look, &o->child, 0, &c, VV_SHAREPOOL);
    if (o->rc == 0) hsthrjoin(c, &c, nullptr);
    o->afterwards = xmalloc(o->mine, 32, 0);  // the shared pool is still there
    xmfree(o->mine, o->afterwards, 32);
    xmfree(o->mine, o->child.block, 64);
    return nullptr;
  }, &o, 0, &t, 0), 0);
  ASSERT_EQ(hsthrjoin(t, &t, nullptr), 0);
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.child.pool, o.mine);
  EXPECT_NE(o.afterwards, nullptr);
  EXPECT_EQ(o.child.inherited, 1234);  // inherited settings come from the parent's block
}

TEST_F(Vv, ManyThreadsStartAndEnd) {
  constexpr int n = 16;
  seen s[n];
  hs_thread_t *t[n];
  for (int i = 0; i < n; i++) ASSERT_EQ(vvcrthrd(nullptr, nullptr, look, &s[i], 0, &t[i], i % 2 ? VV_SHAREPOOL : 0), 0);
  for (int i = 0; i < n; i++) {
    ASSERT_EQ(hsthrjoin(t[i], &t[i], nullptr), 0);
    EXPECT_NE(s[i].lcb, nullptr);
    // A thread sharing the main thread's pool (the process pool) leaves its block there.
    if (i % 2) xmfree(XM_POOL_PROCESS, s[i].block, 64);
  }
}

TEST_F(Vv, KeptStartsThatDoNotWaitGetAFreshBlockEveryRun) {
  // Rounds of starts on kept threads that do not wait, until a run of an odd round is on a thread an earlier
  // round used: every run has a block and a print block of its own, and what a run of an even round set in
  // its block is gone for the next run on that thread.
  std::vector<pid_t> earlier;
  bool reused = false;
  for (int round = 0; round < 50 && !reused; ++round) {
    constexpr int n = 4;
    seen s[n];
    hs_thread_t *t[n];
    for (int i = 0; i < n; i++) {
      ASSERT_EQ(vvcrthrd(nullptr, nullptr, round % 2 == 0 ? look : [](void *a) -> void * {
        auto *s = static_cast<seen *>(a);
        s->slot5 = vvgvlcb(5);  // nothing a run before set
        s->lcb = vvlcb();
        s->slot1 = vvgvlcb(1);
        s->tid = gettid();
        return a;
      }, &s[i], HS_THR_KEPT, &t[i], VV_OWNPRINT | VV_SHAREPOOL | VV_NOWAIT), 0);
      ASSERT_NE(t[i], nullptr);
    }
    for (int i = 0; i < n; i++) {
      void *result = nullptr;
      ASSERT_EQ(hsthrjoin(t[i], &t[i], &result), 0);
      EXPECT_EQ(result, &s[i]);
      ASSERT_NE(s[i].lcb, nullptr);
      EXPECT_NE(s[i].slot1, vvgvgcb(1));  // its own print control block
      if (round % 2 == 0) {
        EXPECT_EQ(s[i].slot5, &s[i]);
        EXPECT_EQ(s[i].pool, XM_POOL_PROCESS);
        xmfree(XM_POOL_PROCESS, s[i].block, 64);
      } else {
        EXPECT_EQ(s[i].slot5, nullptr);
      }
      if (round % 2 == 1)
        for (pid_t e : earlier) reused = reused || e == s[i].tid;
    }
    for (auto &e : s) earlier.push_back(e.tid);
  }
  EXPECT_TRUE(reused);
}

}  // namespace
