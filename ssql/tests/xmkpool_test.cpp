// The server's memory pools on the kernel pools: the empty-block marker, zero-filled resizes, pool ids -1
// and -2, clearing and reuse, destroying with blocks still held, and blocks freed on other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "hsglobal.h"
#include "hskpool.h"
#include "hsthread.h"
#include "vvgcb.h"
#include "xmkpool.h"

namespace {

bool all_zero(const void *p, size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i] != 0) return false;
  return true;
}

// The pool a block records in its header.
hs_kpool_t *owner_of(void *block) {
  hs_kpool_t *p;
  std::memcpy(&p, static_cast<char *>(block) - 8, 8);
  return p;
}

class XmkPool : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hsgblinit(), 0);
    ps_ = xmkinit();
    ASSERT_NE(ps_, nullptr);
  }
  xmk_poolset_t *ps_ = nullptr;
};

TEST_F(XmkPool, TheSetIsMadeOnceWithBothProcessPools) {
  EXPECT_EQ(xmkinit(), ps_);
  EXPECT_EQ(ps_->initialised, 1);
  EXPECT_EQ(ps_->sizeclass, 1024);
  EXPECT_GT(ps_->pagesize, 0);
  EXPECT_NE(ps_->defpool, nullptr);
  EXPECT_NE(ps_->supvpool, nullptr);
  EXPECT_NE(ps_->defpool, ps_->supvpool);
  EXPECT_EQ(hsglobal()->xmkpools, ps_);
}

TEST_F(XmkPool, ZeroBytesGiveTheMarkerThatFreeAndResizeAccept) {
  void *pool = xmkpoolcr(0, 0, 0);
  ASSERT_NE(pool, nullptr);
  for (uint32_t f : {0u, 4u, 0xffu}) EXPECT_EQ(xmkalloc(pool, 0, f), XMK_EMPTY);
  xmkfree(pool, XMK_EMPTY, 5);     // nothing happens
  xmkfree(nullptr, XMK_EMPTY, -1);
  xmkfree(nullptr, nullptr, -1);
  // From the marker with flag 4: 16 zeroed bytes of the pool asked.
  auto *b = static_cast<unsigned char *>(xmkrealloc(XMK_POOL_THREAD, XMK_EMPTY, 0, 16, XMK_ZERO));
  ASSERT_NE(b, nullptr);
  ASSERT_NE(static_cast<void *>(b), XMK_EMPTY);
  EXPECT_TRUE(all_zero(b, 16));
  EXPECT_EQ(owner_of(b), ps_->defpool);
  // Resizing to 0 frees the block and answers the marker, never null.
  EXPECT_EQ(xmkrealloc(pool, b, 16, 0, 0), XMK_EMPTY);
  EXPECT_EQ(xmkalloc(nullptr, 8, 0), nullptr);
  xmkpooldel(pool);
}

TEST_F(XmkPool, ResizeKeepsTheBytesAndZeroFillsTheGrowth) {
  // A default-pool block is not zero-filled unless asked; its growth is zeroed with flag 4.
  auto *b = static_cast<unsigned char *>(xmkalloc(XMK_POOL_THREAD, 64, 0));
  ASSERT_NE(b, nullptr);
  std::memset(b, 0xAB, 64);
  auto *g = static_cast<unsigned char *>(xmkrealloc(nullptr, b, 64, 4096, XMK_ZERO));
  ASSERT_NE(g, nullptr);
  for (int i = 0; i < 64; i++) ASSERT_EQ(g[i], 0xAB) << i;
  EXPECT_TRUE(all_zero(g + 64, 4096 - 64));
  EXPECT_EQ(owner_of(g), ps_->defpool);  // resized in its own pool, whatever pool is named
  xmkfree(nullptr, g, 4096);
}

TEST_F(XmkPool, PoolIdsResolveToTheThreadPoolElseTheDefaultPool) {
  void *b = xmkalloc(XMK_POOL_THREAD, 10, 0);
  EXPECT_EQ(owner_of(b), ps_->defpool);
  xmkfree(nullptr, b, 10);
  void *s = xmkalloc(XMK_POOL_SUPV, 10, 0);
  EXPECT_EQ(owner_of(s), ps_->supvpool);
  EXPECT_TRUE(all_zero(s, 10));  // "supvpool" hands out zero-filled blocks
  xmkfree(nullptr, s, 10);

  void *own = xmkpoolcr(2000, 4000, 0);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(xmksetcurpool(own), nullptr);
  void *t = xmkalloc(XMK_POOL_THREAD, 10, 0);
  EXPECT_EQ(owner_of(t), own);
  // Another thread has no pool of its own: -1 is "defpool" there.
  hs_kpool_t *there = nullptr;
  std::thread([&] {
    void *x = xmkalloc(XMK_POOL_THREAD, 10, 0);
    there = owner_of(x);
    xmkfree(nullptr, x, -1);
  }).join();
  EXPECT_EQ(there, ps_->defpool);
  EXPECT_EQ(xmksetcurpool(nullptr), own);
  xmkpooldel(own);  // t goes with it
}

struct OwnRun {
  hs_kpool_t *pool = nullptr, *owner = nullptr;
};
void *own_pool_thread(void *arg) {
  auto *r = static_cast<OwnRun *>(arg);
  r->pool = static_cast<hs_kpool_t *>(xmkthrpool(2000, 4000));
  for (int i = 0; i < 20; i++) {
    void *b = xmkalloc(XMK_POOL_THREAD, 256, 0);  // left for the thread's end to free with the pool
    r->owner = owner_of(b);
  }
  return nullptr;
}

TEST_F(XmkPool, AThreadsOwnPoolGoesWhenTheThreadEnds) {
  ASSERT_EQ(vvinit(), 0);
  for (unsigned flags : {0u, static_cast<unsigned>(VV_OWNPRINT)}) {
    OwnRun r;
    hs_thread_t *th = nullptr;
    ASSERT_EQ(vvcrthrd(nullptr, nullptr, own_pool_thread, &r, 0, &th, flags), 0);
    ASSERT_EQ(hsthrjoin(th, &th, nullptr), 0);
    ASSERT_NE(r.pool, nullptr);
    EXPECT_EQ(r.owner, r.pool);  // ASan reports the pool's blocks if the thread's end left them
  }
  // This thread never had one: -1 is still "defpool" here.
  void *b = xmkalloc(XMK_POOL_THREAD, 8, 0);
  EXPECT_EQ(owner_of(b), ps_->defpool);
  xmkfree(nullptr, b, 8);
}

TEST_F(XmkPool, ClearReleasesEveryBlockAndThePoolIsUsedAgain) {
  void *pool = xmkpoolcr(2000, 4000, 0);
  ASSERT_NE(pool, nullptr);
  for (int round = 0; round < 3; round++) {
    std::vector<unsigned char *> blocks;
    for (int i = 0; i < 100; i++) {
      auto *b = static_cast<unsigned char *>(xmkalloc(pool, 100 + i, 0));
      ASSERT_NE(b, nullptr);
      ASSERT_TRUE(all_zero(b, 100 + i));  // pools of xmkpoolcr zero-fill every block
      std::memset(b, 0x5A, 100 + i);
      blocks.push_back(b);
    }
    EXPECT_EQ(xmkpoolclr(pool), 0);  // ASan reports a block the clear left behind at exit
  }
  EXPECT_EQ(xmkpoolclr(nullptr), hs_rc(0x80040002));
  xmkpooldel(nullptr);  // ignored
  // Clearing the supervisor pool empties it and leaves the ids usable.
  void *s = xmkalloc(XMK_POOL_SUPV, 32, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(xmkpoolclr(XMK_POOL_SUPV), 0);
  EXPECT_EQ(xmkinit(), ps_);
  void *s2 = xmkalloc(XMK_POOL_SUPV, 32, 0);
  EXPECT_NE(s2, nullptr);
  xmkfree(nullptr, s2, 32);
  // Destroying a pool with blocks still held frees them all (the ASan build finds any left).
  for (int i = 0; i < 50; i++) ASSERT_NE(xmkalloc(pool, 1000, 0), nullptr);
  xmkpooldel(pool);
}

TEST_F(XmkPool, EightThreadsAllocateAndFreeDefaultPoolBlocksAcrossThreads) {
  constexpr int kThreads = 8, kBlocks = 2000;
  // Each thread allocates its blocks; the next thread frees them, so every block is freed by a thread
  // other than the one that made it.
  std::vector<std::vector<uint64_t *>> made(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; i++) {
        size_t n = 8 * static_cast<size_t>(1 + (i * 7 + t) % 64);
        auto *b = static_cast<uint64_t *>(xmkalloc(XMK_POOL_THREAD, n, 0));
        ASSERT_NE(b, nullptr);
        b[0] = static_cast<uint64_t>(t) << 32 | static_cast<uint64_t>(i);
        made[t].push_back(b);
      }
    });
  }
  for (auto &th : ts) th.join();
  ts.clear();
  std::atomic<int> bad{0};
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      int from = (t + 1) % kThreads;
      for (int i = 0; i < kBlocks; i++) {
        uint64_t *b = made[from][i];
        if (b[0] != (static_cast<uint64_t>(from) << 32 | static_cast<uint64_t>(i))) bad++;
        xmkfree(XMK_POOL_SUPV, b, -1);  // the pool named does not matter: the block knows its own
      }
    });
  }
  for (auto &th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
