// Memory pools, high memory and executable memory: the block rules of each pool kind, coalescing, the size
// header, a randomized model of allocation, reallocation and freeing, pools under many threads, and code in
// executable memory that is called.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "hsmem.h"
#include "hsopt.h"
#include "vvgcb.h"

namespace {

uint64_t header_of(void *block) {
  uint64_t t;
  std::memcpy(&t, static_cast<char *>(block) - 8, 8);
  return t;
}

char *at(void *p, long off) { return static_cast<char *>(p) + off; }

// Lets the test read bytes of a block past its requested size.
void visible(void *p, size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p, (void)n;
#endif
}

TEST(HsMemPool, EmptyBlockIsTheValueOne) {
  ASSERT_NE(xminit(), nullptr);
  EXPECT_EQ(xmalloc(XM_POOL_THREAD, 0, 0), XM_EMPTY_BLOCK);
  EXPECT_EQ(xmfree(XM_POOL_THREAD, XM_EMPTY_BLOCK, 0), 0);
  EXPECT_EQ(xmfree(XM_POOL_THREAD, nullptr, 0), 0);
  void *b = xmrealloc(XM_POOL_THREAD, XM_EMPTY_BLOCK, 0, 10, 0);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b, XM_EMPTY_BLOCK);
  std::memset(b, 'x', 10);
  EXPECT_EQ(xmrealloc(XM_POOL_THREAD, b, 10, 0, 0), XM_EMPTY_BLOCK);
  EXPECT_EQ(xmalloc(nullptr, 16, 0), nullptr);
}

TEST(HsMemPool, NeighbouringFreesCoalesceAndFirstFitSplitsOrUnlinks) {
  xm_pool_t *p = xmpoolcr(8192, 0, 0);
  ASSERT_NE(p, nullptr);
  void *a = xmalloc(p, 64, 0);
  void *b = xmalloc(p, 64, 0);
  void *c = xmalloc(p, 64, 0);
  ASSERT_EQ(at(a, 64), b);
  ASSERT_EQ(at(b, 64), c);
  xmfree(p, a, 64);
  xmfree(p, b, 64);
  // One chunk of 128 bytes: a request of exactly that size takes it whole.
  EXPECT_EQ(xmalloc(p, 128, 0), a);
  xmfree(p, a, 128);
  // A smaller request is cut from the end of the chunk; the rest stays in place.
  EXPECT_EQ(xmalloc(p, 112, 0), at(a, 16));
  EXPECT_EQ(xmalloc(p, 16, 0), a);
  // The freed block between two used ones merges with neither.
  xmfree(p, at(a, 16), 112);
  EXPECT_EQ(xmalloc(p, 113, 0), at(c, 64));  // too big for the chunk: from the tail
  xmpooldel(p);
}

TEST(HsMemPool, PoolWithoutIncrementCannotGrow) {
  xm_pool_t *p = xmpoolcr(1024, 0, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(xmalloc(p, 1000, 0), nullptr);
  EXPECT_EQ(xmalloc(p, 32, 0), nullptr);
  EXPECT_NE(xmalloc(p, 16, 0), nullptr);
  EXPECT_EQ(xmalloc(p, 1, 0), nullptr);
  xmpooldel(p);
}

TEST(HsMemPool, PoolGrowsByItsIncrement) {
  xm_pool_t *p = xmpoolcr(0, 4096, 0);
  ASSERT_NE(p, nullptr);
  xm_stats_t before, after;
  xmstats(&before);
  void *big = xmalloc(p, 10000, 0);  // an extent of the request rounded up to the increment
  ASSERT_NE(big, nullptr);
  std::memset(big, 1, 10000);
  xmstats(&after);
  EXPECT_EQ(after.held - before.held, 12288u);
  xmpooldel(p);
  xmstats(&after);
  EXPECT_EQ(after.held, before.held);
}

TEST(HsMemPool, SizeHeaderReallocationKeepsSmallChangesInPlace) {
  xm_pool_t *p = xmpoolcr(8192, 4096, XM_SIZEHDR);
  ASSERT_NE(p, nullptr);
  auto *b = static_cast<char *>(xmalloc(p, 100, 0));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(header_of(b), 112u);
  std::memset(b, 0xAB, 104);
  // Growth by less than 64 bytes grows by 64.
  EXPECT_EQ(xmrealloc(p, b, 100, 120, 0), b);
  EXPECT_EQ(header_of(b), 176u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(static_cast<unsigned char>(b[i]), 0xAB);
  auto *next = static_cast<char *>(xmalloc(p, 8, 0));
  EXPECT_EQ(next, b - 8 + 176 + 8);
  // Shrinking by less than 64 bytes keeps the block and clears its end.
  auto *c = static_cast<char *>(xmalloc(p, 100, 0));
  std::memset(c, 0xCD, 104);
  EXPECT_EQ(xmrealloc(p, c, 100, 70, 0), c);
  EXPECT_EQ(header_of(c), 112u);
  visible(c, 104);  // the cleared end lies past the new size, where AddressSanitizer builds poison it
  for (int i = 0; i < 88; ++i) ASSERT_EQ(static_cast<unsigned char>(c[i]), 0xCD) << i;
  for (int i = 88; i < 104; ++i) ASSERT_EQ(c[i], 0) << i;
  // A larger shrink gives the end back: freeing the rest then yields one chunk.
  auto *d = static_cast<char *>(xmalloc(p, 1000, 0));
  EXPECT_EQ(xmrealloc(p, d, 1000, 100, 0), d);
  EXPECT_EQ(header_of(d), 128u);
  EXPECT_EQ(xmfree(p, d, -1), 0);
  xmpooldel(p);
}

TEST(HsMemPool, NoMoveReallocationFailsWhenTheBlockCannotGrowInPlace) {
  xm_pool_t *p = xmpoolcr(8192, 4096, 0);
  void *a = xmalloc(p, 64, 0);
  void *b = xmalloc(p, 64, 0);
  ASSERT_NE(xmalloc(p, 64, 0), nullptr);  // keeps the tail away from a and b
  std::memset(a, 7, 64);
  EXPECT_EQ(xmrealloc(p, a, 64, 256, XM_NOMOVE), nullptr);
  xmfree(p, b, 64);  // now the chunk after a has room
  EXPECT_EQ(xmrealloc(p, a, 64, 128, XM_NOMOVE | XM_ZERO), a);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(static_cast<char *>(a)[i], 7);
  for (int i = 64; i < 128; ++i) ASSERT_EQ(static_cast<char *>(a)[i], 0);
  void *moved = xmrealloc(p, a, 128, 4096, 0);
  ASSERT_NE(moved, nullptr);
  EXPECT_NE(moved, a);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(static_cast<char *>(moved)[i], 7);
  xmpooldel(p);
}

TEST(HsMemPool, SequentialPoolHandsOutInOrderAndCannotReallocate) {
  xm_pool_t *p = xmpoolcr(1024, 1024, XM_SEQUENTIAL);
  ASSERT_NE(p, nullptr);
  char *a = static_cast<char *>(xmalloc(p, 5, 0));
  char *b = static_cast<char *>(xmalloc(p, 8, 0));
  EXPECT_EQ(b, a + 8);
  EXPECT_EQ(xmrealloc(p, a, 5, 50, 0), nullptr);
  xmfree(p, a, 5);  // nothing is given back before the pool is deleted
  EXPECT_EQ(xmalloc(p, 8, 0), b + 8);
  char *big = static_cast<char *>(xmalloc(p, 4000, XM_ZERO));
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(std::all_of(big, big + 4000, [](char c) { return c == 0; }));
  // The new extent went to the front; the first one's tail is still used afterwards.
  char *small = static_cast<char *>(xmalloc(p, 8, 0));
  EXPECT_NE(small, nullptr);
  xmpooldel(p);
}

TEST(HsMemPool, ZeroFlagClearsReusedMemory) {
  xm_pool_t *p = xmpoolcr(8192, 4096, 0);
  auto *a = static_cast<unsigned char *>(xmalloc(p, 256, 0));
  std::memset(a, 0xFF, 256);
  xmfree(p, a, 256);
  auto *b = static_cast<unsigned char *>(xmalloc(p, 256, XM_ZERO));
  ASSERT_EQ(b, a);
  EXPECT_TRUE(std::all_of(b, b + 256, [](unsigned char c) { return c == 0; }));
  xmpooldel(p);
}

TEST(HsMemPool, DoubleFreeIsReportedAndLeavesTheChainIntact) {
  xm_pool_t *p = xmpoolcr(8192, 0, 0);
  void *a = xmalloc(p, 64, 0);
  void *b = xmalloc(p, 64, 0);
  xmfree(p, a, 64);
  testing::internal::CaptureStderr();
  xmfree(p, a, 64);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "xmfree() ERROR: free chain overlap detected!");
  // The chain still holds exactly one 64-byte chunk.
  EXPECT_EQ(xmalloc(p, 64, 0), a);
  EXPECT_EQ(xmalloc(p, 64, 0), at(b, 64));
  xmpooldel(p);
}

TEST(HsMemPoolDeathTest, FreeWithLengthZeroEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        xm_pool_t *p = xmpoolcr(8192, 0, 0);
        void *a = xmalloc(p, 64, 0);
        xmfree(p, a, 0);
      },
      testing::KilledBySignal(SIGABRT), "");
}

// Under AddressSanitizer, a read of a freed pool block or past a block's requested size is reported.
TEST(HsMemPoolDeathTest, StrayAccessesAreCaughtUnderAddressSanitizer) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only AddressSanitizer builds poison pool memory";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        xm_pool_t *p = xmpoolcr(8192, 0, 0);
        auto *a = static_cast<volatile char *>(xmalloc(p, 64, 0));
        xmalloc(p, 64, 0);
        xmfree(p, const_cast<char *>(a), 64);
        (void)a[20];
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        xm_pool_t *p = xmpoolcr(8192, 0, XM_SIZEHDR);
        auto *a = static_cast<volatile char *>(xmalloc(p, 40, 0));
        (void)a[40];
      },
      "use-after-poison");
#endif
}

// Randomized model: blocks of random sizes are allocated, grown, shrunk and freed in several pool kinds;
// every live block keeps its own fill byte, and live blocks never overlap.
void model_run(unsigned flags, unsigned seed, bool use_sizes) {
  xm_pool_t *p = xmpoolcr(4096, 8192, flags);
  ASSERT_NE(p, nullptr);
  std::mt19937 rng(seed);
  struct live {
    size_t size;
    unsigned char fill;
  };
  std::map<char *, live> blocks;
  auto check = [&](char *b, const live &l) {
    for (size_t i = 0; i < l.size; ++i)
      if (static_cast<unsigned char>(b[i]) != l.fill) return false;
    return true;
  };
  bool seq = (flags & XM_SEQUENTIAL) != 0;
  for (int step = 0; step < 6000; ++step) {
    unsigned op = rng() % 10;
    size_t size = 1 + (rng() % 8 == 0 ? rng() % 20000 : rng() % 300);
    if (op < 5 || blocks.empty()) {
      auto *b = static_cast<char *>(xmalloc(p, size, (rng() % 4 == 0) ? XM_ZERO : 0));
      ASSERT_NE(b, nullptr);
      ASSERT_EQ(blocks.count(b), 0u);
      auto fill = static_cast<unsigned char>(rng());
      std::memset(b, fill, size);
      blocks[b] = {size, fill};
    } else {
      auto it = blocks.begin();
      std::advance(it, rng() % blocks.size());
      char *b = it->first;
      live l = it->second;
      ASSERT_TRUE(check(b, l)) << "step " << step;
      blocks.erase(it);
      if (op < 8 && !seq) {
        auto *nb = static_cast<char *>(xmrealloc(p, b, l.size, size, 0));
        ASSERT_NE(nb, nullptr);
        size_t keep = std::min(l.size, size);
        for (size_t i = 0; i < keep; ++i) ASSERT_EQ(static_cast<unsigned char>(nb[i]), l.fill) << "step " << step;
        auto fill = static_cast<unsigned char>(rng());
        std::memset(nb, fill, size);
        ASSERT_EQ(blocks.count(nb), 0u);
        blocks[nb] = {size, fill};
      } else {
        xmfree(p, b, use_sizes ? static_cast<int64_t>(l.size) : -1);
      }
    }
    if (step % 500 == 0) {
      char *end = nullptr;
      for (auto &[b, l] : blocks) {
        ASSERT_TRUE(end == nullptr || b >= end) << "blocks overlap at step " << step;
        end = b + l.size;
        ASSERT_TRUE(check(b, l));
      }
    }
  }
  for (auto &[b, l] : blocks) {
    ASSERT_TRUE(check(b, l));
    xmfree(p, b, use_sizes ? static_cast<int64_t>(l.size) : -1);
  }
  xmpooldel(p);
}

TEST(HsMemPool, RandomizedModelGeneralPool) { model_run(0, 1, true); }
TEST(HsMemPool, RandomizedModelSizeHeaderPool) { model_run(XM_SIZEHDR, 2, false); }
TEST(HsMemPool, RandomizedModelZeroFilledPool) { model_run(XM_SIZEHDR | XM_ZERO, 3, true); }
TEST(HsMemPool, RandomizedModelSequentialPool) { model_run(XM_SEQUENTIAL, 4, true); }
TEST(HsMemPool, RandomizedModelHighMemoryPool) { model_run(XM_HIGHMEM, 5, true); }

TEST(HsMemPool, ManyPoolsComeAndGoWithoutLeavingMemory) {
  xm_stats_t before, after;
  xmstats(&before);
  std::vector<xm_pool_t *> pools;
  for (int i = 0; i < 600; ++i) {  // more headers than one "POOH" extent holds
    xm_pool_t *p = xmpoolcr(1024, 1024, 0);
    ASSERT_NE(p, nullptr);
    for (int k = 0; k < 5; ++k) ASSERT_NE(xmalloc(p, 900, 0), nullptr);  // several extents each
    pools.push_back(p);
  }
  xmstats(&after);
  EXPECT_EQ(after.pools, before.pools + 600);
  for (auto *p : pools) xmpooldel(p);
  xmstats(&after);
  EXPECT_EQ(after.pools, before.pools);
  // The internal pools keep the extents they grew; pool memory itself is all given back.
  EXPECT_LE(after.held, before.held + 16 * 16384);
}

thread_local xm_pool_t *t_own_pool = nullptr;
xm_pool_t *own_pool() { return t_own_pool; }

TEST(HsMemPool, ThreadsShareTheProcessPoolAndUseTheirOwnPools) {
  xmsetcurpoolhook(own_pool);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      t_own_pool = xmpoolcr(8192, 8192, 0);
      if (xmcurpool() != t_own_pool) ++bad;
      std::mt19937 rng(t);
      struct blk {
        xm_pool_t *pool;
        char *b;
        size_t n;
      };
      std::vector<blk> mine;
      auto release = [&](const blk &x) {
        for (size_t k = 0; k < x.n; ++k)
          if (x.b[k] != t) ++bad;
        xmfree(x.pool, x.b, static_cast<int64_t>(x.n));
      };
      for (int i = 0; i < 3000; ++i) {
        xm_pool_t *pool = (i & 1) ? XM_POOL_PROCESS : XM_POOL_THREAD;
        size_t n = 1 + rng() % 200;
        auto *b = static_cast<char *>(xmalloc(pool, n, 0));
        std::memset(b, t, n);
        mine.push_back({pool, b, n});
        if (mine.size() > 50) {
          release(mine.front());
          mine.erase(mine.begin());
        }
      }
      for (const auto &x : mine) release(x);
      xmpooldel(t_own_pool);
      t_own_pool = nullptr;
    });
  }
  for (auto &th : threads) th.join();
  xmsetcurpoolhook(nullptr);
  EXPECT_EQ(bad.load(), 0);
}

// Many threads allocate from the shared pools (the process pool and the default pool), hand blocks to each
// other and free blocks that other threads allocated; sizes reach past what a thread keeps for itself. Every
// block keeps its contents until it is freed, and the blocks alive at the end do not overlap.
TEST(HsMemPool, ManyThreadsAllocateAndFreeInTheSharedPools) {
  ASSERT_NE(xminit(), nullptr);
  xmsetcurpoolhook(nullptr);  // threads without a VVLCB: pool -1 is the default pool
  struct blk {
    xm_pool_t *pool;
    unsigned char *b;
    size_t n;
    unsigned char fill;
  };
  constexpr int kThreads = 8;
  std::mutex lock;
  std::vector<blk> exchange;  // blocks handed from one thread to another
  std::vector<blk> survivors;
  std::atomic<int> bad{0};
  auto intact = [](const blk &x) {
    for (size_t k = 0; k < x.n; ++k)
      if (x.b[k] != static_cast<unsigned char>(x.fill + k)) return false;
    return true;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      std::vector<blk> mine;
      auto release = [&](const blk &x) {
        if (!intact(x)) ++bad;
        xmfree(x.pool, x.b, (rng() & 1) ? -1 : static_cast<int64_t>(x.n));
      };
      for (int i = 0; i < 20000; ++i) {
        unsigned op = rng() % 16;
        if (op < 8 || mine.empty()) {
          xm_pool_t *pool = (rng() & 1) ? XM_POOL_PROCESS : XM_POOL_THREAD;
          size_t n = 1 + (rng() % 10 == 0 ? rng() % 3000 : rng() % 600);
          auto *b = static_cast<unsigned char *>(xmalloc(pool, n, (rng() % 8 == 0) ? XM_ZERO : 0));
          if (b == nullptr) {
            ++bad;
            continue;
          }
          auto fill = static_cast<unsigned char>(rng());
          for (size_t k = 0; k < n; ++k) b[k] = static_cast<unsigned char>(fill + k);
          mine.push_back({pool, b, n, fill});
        } else if (op < 12) {
          size_t at = rng() % mine.size();
          release(mine[at]);
          mine[at] = mine.back();
          mine.pop_back();
        } else if (op < 14) {
          std::lock_guard<std::mutex> g(lock);
          exchange.push_back(mine.back());
          mine.pop_back();
        } else {
          blk x{};
          {
            std::lock_guard<std::mutex> g(lock);
            if (exchange.empty()) continue;
            x = exchange.back();
            exchange.pop_back();
          }
          release(x);
        }
      }
      // Half of the blocks outlive their thread, which gives back what it kept for itself.
      for (size_t k = 0; k < mine.size(); ++k) {
        if (k % 2 == 0) {
          release(mine[k]);
        } else {
          std::lock_guard<std::mutex> g(lock);
          survivors.push_back(mine[k]);
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  survivors.insert(survivors.end(), exchange.begin(), exchange.end());
  std::sort(survivors.begin(), survivors.end(), [](const blk &a, const blk &b) { return a.b < b.b; });
  for (size_t k = 0; k < survivors.size(); ++k) {
    EXPECT_TRUE(intact(survivors[k]));
    if (k > 0) {
      EXPECT_LE(survivors[k - 1].b + survivors[k - 1].n, survivors[k].b) << "blocks overlap";
    }
  }
  for (const blk &x : survivors) xmfree(x.pool, x.b, -1);
  EXPECT_EQ(bad.load(), 0);
}

// The shared pools check frees as the other pools do: a second free of a block is reported and ignored (the
// block is handed out once), and a block that is not the pool's is refused.
TEST(HsMemPool, SharedPoolsRefuseASecondFreeAndForeignBlocks) {
  ASSERT_NE(xminit(), nullptr);
  for (xm_pool_t *pool : {XM_POOL_PROCESS, XM_POOL_THREAD}) {
    void *a = xmalloc(pool, 40, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(xmfree(pool, a, -1), 0);
    testing::internal::CaptureStderr();
    xmfree(pool, a, -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "xmfree() ERROR: free chain overlap detected!");
    void *x = xmalloc(pool, 40, 0);
    void *y = xmalloc(pool, 40, 0);
    EXPECT_NE(x, y);
    xmfree(pool, x, -1);
    xmfree(pool, y, -1);
    // A block of another pool, with a size header that looks right, stays where it is.
    xm_pool_t *other = xmpoolcr(8192, 0, XM_SIZEHDR);
    auto *f = static_cast<char *>(xmalloc(other, 40, 0));
    std::memset(f, 'f', 40);
    xmfree(pool, f, -1);
    EXPECT_EQ(header_of(f), 48u);
    EXPECT_EQ(f[0], 'f');
    xmfree(other, f, -1);
    xmpooldel(other);
  }
}

// A thread started with a VVLCB of its own allocates from its own pool as pool -1.
TEST(HsMemPool, PoolMinusOneIsTheThreadsVvlcbPool) {
  ASSERT_EQ(vvinit(), 0);
  EXPECT_EQ(xmcurpool(), nullptr);  // this thread has no VVLCB
  struct result {
    xm_pool_t *cur = nullptr, *own = nullptr;
    bool reused = false;
  } r;
  hs_thread_t *t = nullptr;
  ASSERT_EQ(vvcrthrd(
                nullptr, nullptr,
                [](void *arg) -> void * {
                  auto *r = static_cast<result *>(arg);
                  r->cur = xmcurpool();
                  r->own = vvlcb()->pool;
                  // A block of pool -1 goes back to the thread's own pool and comes out of it again.
                  void *b = xmalloc(XM_POOL_THREAD, 64, 0);
                  xmfree(r->own, b, 64);
                  r->reused = xmalloc(r->own, 64, 0) == b;
                  return nullptr;
                },
                &r, 0, &t, 0),
            0);
  ASSERT_EQ(hsthrjoin(t, &t, nullptr), 0);
  EXPECT_NE(r.own, nullptr);
  EXPECT_EQ(r.cur, r.own);
  EXPECT_TRUE(r.reused);
}

// mov eax, 42; ret
const unsigned char kReturn42[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};

std::string protection_of(const void *p) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  auto a = reinterpret_cast<uintptr_t>(p);
  while (std::getline(maps, line)) {
    uintptr_t lo, hi;
    char perms[8];
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3 && a >= lo && a < hi) return perms;
  }
  return "";
}

TEST(HsMemExec, CodeIsWrittenThenRunWithoutEverBeingWritableAndExecutable) {
  int zeroed = 0;
  auto *code = static_cast<unsigned char *>(hscgmalloc(4096, &zeroed));
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(zeroed, 1);
  EXPECT_EQ(protection_of(code).substr(0, 3), "rw-");
  std::memcpy(code, kReturn42, sizeof kReturn42);
  ASSERT_EQ(hscgprotect(code, 4096, 1), 0);
  EXPECT_EQ(protection_of(code).substr(0, 3), "r-x");
  auto fn = reinterpret_cast<int (*)()>(code);
  EXPECT_EQ(fn(), 42);
  hscgfree(code, 4096);
}

TEST(HsMemExec, ExecutablePoolHoldsCalledCode) {
  xm_pool_t *p = xmpoolcr(4096, 4096, XM_EXECMEM);
  ASSERT_NE(p, nullptr);
  auto *f1 = static_cast<unsigned char *>(xmalloc(p, sizeof kReturn42, 0));
  auto *f2 = static_cast<unsigned char *>(xmalloc(p, sizeof kReturn42, 0));
  std::memcpy(f1, kReturn42, sizeof kReturn42);
  std::memcpy(f2, kReturn42, sizeof kReturn42);
  f2[1] = 7;  // mov eax, 7
  ASSERT_EQ(xmpoolexec(p, 1), 0);
  EXPECT_EQ(reinterpret_cast<int (*)()>(f1)(), 42);
  EXPECT_EQ(reinterpret_cast<int (*)()>(f2)(), 7);
  EXPECT_EQ(xmalloc(p, 16, 0), nullptr);  // no new blocks while the pool runs
  ASSERT_EQ(xmpoolexec(p, 0), 0);
  EXPECT_NE(xmalloc(p, 16, 0), nullptr);
  xmpooldel(p);
  xm_pool_t *plain = xmpoolcr(1024, 1024, 0);
  EXPECT_EQ(xmpoolexec(plain, 1), -1);
  xmpooldel(plain);
}

// A table of one option, HIMEMENABLE, with the given value (or none).
std::vector<char> himem_table(int value, bool set) {
  std::vector<char> buf(8 + 40);
  auto *t = reinterpret_cast<hs_opttab_t *>(buf.data());
  t->count = 1;
  hs_optdesc_t *d = hsoptdesc(t, 0);
  std::strcpy(d->name, "HIMEMENABLE");
  d->flags = OPT_INTEGER | (set ? OPT_BYSERVER : 0);
  int32_t max = 2147483647;
  std::memcpy(d->value, &value, 4);
  std::memcpy(d->value + 4, &max, 4);
  return buf;
}

// The high-memory mode is decided once per process, so each mode runs in a process of its own: this test
// program again, running only HsMemHighChild.Mode with the mode in the environment.
std::pair<int, std::string> run_mode(const char *mode) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    setenv("HS_HIMEM_CHILD", mode, 1);
    execl("/proc/self/exe", "hs_tests", "--gtest_filter=HsMemHighChild.Mode", "--gtest_brief=1", nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status), out};
}

TEST(HsMemHighChild, Mode) {
  const char *mode = getenv("HS_HIMEM_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "runs only as the child of HsMemHigh.OptionChoosesTheSourceOfHighMemory";
  std::string m = mode;
  auto tab = himem_table(m == "none" ? 0 : std::atoi(mode), m != "none");
  hsoptset(reinterpret_cast<hs_opttab_t *>(tab.data()));
  auto *p = static_cast<char *>(hshimalloc(10000));
  ASSERT_NE(p, nullptr);
  if (m == "0") {
    EXPECT_GE(malloc_usable_size(p), 10000u);  // the C heap
  } else {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    EXPECT_TRUE(std::all_of(p, p + 10000, [](char c) { return c == 0; }));
  }
  hshifree(p, 10000);
  hsoptset(nullptr);
}

TEST(HsMemHigh, OptionChoosesTheSourceOfHighMemory) {
  for (const char *mode : {"0", "1", "2", "none"}) {
    auto [rc, out] = run_mode(mode);
    EXPECT_EQ(rc, 0) << mode << out;
    bool logs = std::string(mode) == "2";
    EXPECT_EQ(out.find("hshimalloc: maddr=0x") != std::string::npos, logs) << mode << out;
    EXPECT_EQ(out.find("hshifree: maddr=0x") != std::string::npos, logs) << mode << out;
    if (logs) {
      EXPECT_NE(out.find(" msize=10000\n"), std::string::npos) << out;
    }
  }
}

}  // namespace
