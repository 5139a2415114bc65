// Memory pools against the C heap: allocate/free pairs per second with 64 blocks of mixed sizes (16 to 512
// bytes) live per thread, for 1 and 4 threads. Each thread uses its own pool (pool -1), or all threads share
// the process pool (pool -2). The rates are in real time; the CPU column is the processor time one pair takes in
// one thread, which compares a thread's own speed at 1 and 4 threads also on a machine busy with other work
// (where the real time of the 4-thread runs counts the time their threads wait for a processor).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "hsmem.h"

namespace {

constexpr int kLive = 64;
constexpr int kSizes = 256;

const std::array<size_t, kSizes> &sizes() {
  static const std::array<size_t, kSizes> s = [] {
    std::array<size_t, kSizes> out{};
    uint32_t x = 12345;
    for (auto &v : out) {
      x = x * 1103515245u + 12345u;
      v = 16 + (x >> 8) % 497;
    }
    return out;
  }();
  return s;
}

thread_local xm_pool_t *t_pool = nullptr;
xm_pool_t *own_pool() { return t_pool; }

// Allocates into a ring of kLive slots, freeing the block that held the slot before.
template <class Alloc, class Free>
void churn(benchmark::State &state, Alloc alloc, Free release) {
  const auto &sz = sizes();
  std::array<void *, kLive> live{};
  std::array<size_t, kLive> len{};
  unsigned i = 0;
  for (auto _ : state) {
    unsigned slot = i % kLive;
    if (live[slot] != nullptr) release(live[slot], len[slot]);
    size_t n = sz[i % kSizes];
    void *p = alloc(n);
    static_cast<char *>(p)[0] = 1;
    benchmark::DoNotOptimize(p);
    live[slot] = p;
    len[slot] = n;
    ++i;
  }
  for (int k = 0; k < kLive; ++k)
    if (live[k] != nullptr) release(live[k], len[k]);
  state.SetItemsProcessed(state.iterations());
}

void BM_Malloc(benchmark::State &state) {
  churn(state, [](size_t n) { return std::malloc(n); }, [](void *p, size_t) { std::free(p); });
}

void BM_ThreadPool(benchmark::State &state) {
  xminit();
  xmsetcurpoolhook(own_pool);
  t_pool = xmpoolcr(65536, 65536, 0);
  churn(state, [](size_t n) { return xmalloc(XM_POOL_THREAD, n, 0); },
        [](void *p, size_t n) { xmfree(XM_POOL_THREAD, p, static_cast<int64_t>(n)); });
  xmpooldel(t_pool);
  t_pool = nullptr;
}

void BM_ProcessPool(benchmark::State &state) {
  xminit();
  churn(state, [](size_t n) { return xmalloc(XM_POOL_PROCESS, n, 0); },
        [](void *p, size_t) { xmfree(XM_POOL_PROCESS, p, -1); });
}

BENCHMARK(BM_Malloc)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ThreadPool)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ProcessPool)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
