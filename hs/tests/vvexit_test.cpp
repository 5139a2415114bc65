// Threads of the data server: settings and labels in the VVLCB, exit callbacks (order, the limit of ten,
// running before the thread's block goes), vvthrexit, the error exit of hsraise, and the process-pool
// allocators.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hsmempool.h"
#include "hsthread.h"
#include "vvexit.h"
#include "vvgcb.h"

namespace {

class VvExit : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vvinit(), 0); }
};

struct trail {
  std::vector<int> order;
  hs_rc_t eleventh = 0;
  bool lcb_seen_in_callback = true;
  std::string label;
  int64_t first = 0, second = 0;
  char record[28] = {};
};

struct mark {
  trail *t;
  int n;
};
mark g_marks[11];

void record_exit(void *arg) {
  auto *m = static_cast<mark *>(arg);
  m->t->order.push_back(m->n);
  if (vvlcb() == nullptr) m->t->lcb_seen_in_callback = false;
}

void *eleven_then_exit(void *arg) {
  auto *t = static_cast<trail *>(arg);
  for (int i = 0; i < 10; ++i) {
    g_marks[i] = {t, i};
    EXPECT_EQ(vvexitpush(record_exit, &g_marks[i]), 0);
  }
  g_marks[10] = {t, 10};
  t->eleventh = vvexitpush(record_exit, &g_marks[10]);
  int64_t a = 11, b = 22;
  char rec[28];
  for (int i = 0; i < 28; ++i) rec[i] = static_cast<char>('a' + i % 26);
  vvslcbdt(&a, &b, rec);
  t->first = vvglcbdt()[0];
  t->second = vvglcbdt()[1];
  std::memcpy(t->record, vvglcbloc(), 28);
  std::string longlabel(150, 'x');
  hsthrsetid(longlabel.c_str(), static_cast<int>(longlabel.size()));
  t->label = hsthrgetid();
  vvthrexit(reinterpret_cast<void *>(intptr_t{7}));
  t->order.push_back(-1);  // never reached
  return nullptr;
}

TEST_F(VvExit, TenCallbacksRunInOrderTheEleventhIsRefused) {
  trail t;
  hs_thread_t *th = nullptr;
  ASSERT_EQ(vvcrthrd(nullptr, nullptr, eleven_then_exit, &t, 0, &th, 0), 0);
  void *result = nullptr;
  ASSERT_EQ(hsthrjoin(th, &th, &result), 0);
  EXPECT_EQ(result, reinterpret_cast<void *>(intptr_t{7}));
  EXPECT_EQ(t.eleventh, hs_rc(0x80010003));
  EXPECT_EQ(t.order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(t.lcb_seen_in_callback);
  EXPECT_EQ(t.label, std::string(99, 'x'));
  EXPECT_EQ(t.first, 11);
  EXPECT_EQ(t.second, 22);
  EXPECT_EQ(t.record[0], 'a');
  EXPECT_EQ(t.record[27], 'b');
}

TEST_F(VvExit, WithoutVvlcbNothingIsRegisteredOrStored) {
  // The test's main thread has no VVLCB.
  ASSERT_EQ(vvlcb(), nullptr);
  trail t;
  mark m{&t, 1};
  EXPECT_EQ(vvexitpush(record_exit, &m), 0);
  hsthrsetid("abc", 3);
  EXPECT_STREQ(hsthrgetid(), "");
  int64_t a = 1;
  vvslcbdt(&a, &a, nullptr);
  EXPECT_EQ(vvglcbdt(), nullptr);
  EXPECT_TRUE(t.order.empty());
}

void *plain_end(void *arg) {
  auto *t = static_cast<trail *>(arg);
  g_marks[0] = {t, 5};
  EXPECT_EQ(hsaexit(record_exit, &g_marks[0]), 0);
  return nullptr;
}

TEST_F(VvExit, HsaexitUsesTheSameListOnANormalReturn) {
  trail t;
  hs_thread_t *th = nullptr;
  ASSERT_EQ(vvcrthrd(nullptr, nullptr, plain_end, &t, 0, &th, 0), 0);
  ASSERT_EQ(hsthrjoin(th, &th, nullptr), 0);
  EXPECT_EQ(t.order, std::vector<int>{5});
}

// A thread of the host layer without a VVLCB: hsaexit keeps its callbacks under the Exit key, and they
// run in order when the thread returns and when it leaves through thr_exit.
struct plainrun {
  trail *t;
  bool viaexit;
};

void *plain_thread(void *arg) {
  auto *r = static_cast<plainrun *>(arg);
  g_marks[1] = {r->t, 7};
  g_marks[2] = {r->t, 8};
  EXPECT_EQ(hsaexit(record_exit, &g_marks[1]), 0);
  EXPECT_EQ(hsaexit(record_exit, &g_marks[2]), 0);
  if (r->viaexit) thr_exit(nullptr);
  r->t->order.push_back(0);  // the end of a normal return, before the callbacks
  return nullptr;
}

TEST_F(VvExit, HsaexitCallbacksRunAtThreadEndAndThroughThrExit) {
  struct Case {
    bool viaexit;
    std::vector<int> order;
  } cases[] = {{false, {0, 7, 8}}, {true, {7, 8}}};
  for (const Case &c : cases) {
    trail t;
    plainrun r{&t, c.viaexit};
    hs_thread_t *th = nullptr;
    ASSERT_EQ(hsthrcreate(nullptr, nullptr, plain_thread, &r, 0, &th), 0);
    ASSERT_EQ(hsthrjoin(th, &th, nullptr), 0);
    EXPECT_EQ(t.order, c.order) << (c.viaexit ? "thr_exit" : "return");
  }
}

void raises(void *arg) {
  *static_cast<int *>(arg) = 1;
  hsraise(hs_rc(0x80010003));
}

void nested(void *arg) {
  // An inner error exit catches its own raise; the outer one still works after it.
  hs_rc_t inner = hsthrctxrun(raises, arg);
  *static_cast<int *>(arg) = inner == hs_rc(0x80010003) ? 2 : -1;
  hsraise(hs_rc(0x8001000b));
}

TEST_F(VvExit, RaiseUnwindsToTheInstalledErrorExit) {
  int state = 0;
  EXPECT_EQ(hsthrctxrun(raises, &state), hs_rc(0x80010003));
  EXPECT_EQ(state, 1);
  EXPECT_EQ(hsthrctxrun(nested, &state), hs_rc(0x8001000b));
  EXPECT_EQ(state, 2);
  hs_errexit_t *current = reinterpret_cast<hs_errexit_t *>(1);
  EXPECT_EQ(hsthrctxset(nullptr, &current), 0);
  EXPECT_EQ(current, nullptr);  // every run restored the previous (none)
}

void *raise_without_exit(void *arg) {
  *static_cast<int *>(arg) = 1;
  hsraise(hs_rc(0x80010003));
}

TEST_F(VvExit, RaiseWithoutErrorExitEndsTheThread) {
  int state = 0;
  hs_thread_t *th = nullptr;
  ASSERT_EQ(hsthrcreate(nullptr, nullptr, raise_without_exit, &state, 0, &th), 0);
  void *result = reinterpret_cast<void *>(1);
  ASSERT_EQ(hsthrjoin(th, &th, &result), 0);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(result, nullptr);
}

TEST(HsMemPool, ProcessPoolAllocators) {
  EXPECT_EQ(hsmemget(0), nullptr);
  EXPECT_EQ(hsmemcal(10, 0), nullptr);
  auto *z = static_cast<unsigned char *>(hsmemcal(100, 3));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(z[i], 0) << i;
  std::memset(z, 0x5a, 300);
  auto *g = static_cast<unsigned char *>(hsmemrea(z, 100000));  // grows, keeps the contents
  ASSERT_NE(g, nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(g[i], 0x5a) << i;
  hsmemfre(g);
  hsmemfre(nullptr);
  EXPECT_NE(hsmempool(), nullptr);
}

}  // namespace
