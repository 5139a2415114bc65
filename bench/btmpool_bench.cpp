// The B-tree page pool: a page found in the pool (hash chain, LRU move, pin and unpin) and a page read from
// the file through an evicted buffer, over an index component kept in memory (so the figures are the
// pool's own work, not the disk's). Neither allocates per get once the pool is full.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "btmpool.h"
#include "btree.h"
#include "daidx.h"

namespace {

constexpr uint32_t kPage = 8192;

// A component whose bytes live in memory.
struct MemFile {
  std::vector<uint8_t> bytes;
  int64_t size = 0;
  da_ixh_t h;
  static MemFile *of(da_ixh_t *h) { return reinterpret_cast<MemFile *>(h->chgarg); }
  explicit MemFile(uint32_t pages) : bytes(static_cast<size_t>(pages) * kPage, 0), size(static_cast<int64_t>(bytes.size())) {
    for (uint32_t n = 1; n < pages; ++n) btpginit(bytes.data() + static_cast<size_t>(n) * kPage, n, kPage, BT_PK_LEAF);
    h.chgarg = this;
    h.psize = &size;
    h.ops.read = [](da_ixh_t *x, void *buf, int32_t len, int64_t off, int32_t *count) -> hs_rc_t {
      MemFile *m = of(x);
      const int64_t n = std::min<int64_t>(len, m->size - off);
      std::memcpy(buf, m->bytes.data() + off, static_cast<size_t>(n));
      *count = static_cast<int32_t>(n);
      return 0;
    };
    h.ops.write = [](da_ixh_t *x, const void *buf, int32_t len, int64_t off, int32_t *count) -> hs_rc_t {
      MemFile *m = of(x);
      if (off + len > m->size) return -1;
      std::memcpy(m->bytes.data() + off, buf, static_cast<size_t>(len));
      *count = len;
      return 0;
    };
  }
};

// Gets of pages that stay in the pool, in a random order.
void BM_PoolHit(benchmark::State &state) {
  const auto pages = static_cast<uint32_t>(state.range(0));
  MemFile f(pages + 1);
  bt_pool_t *p = btmpopen(&f.h, kPage, pages, 0, 0, nullptr);
  btmpsetlast(p, pages);
  std::vector<uint32_t> order(4096);
  std::mt19937 rng(1);
  for (uint32_t &n : order) n = 1 + rng() % pages;
  for (uint32_t n = 1; n <= pages; ++n) btmpput(p, btmpget(p, n, 0), 0);
  size_t i = 0;
  for (auto _ : state) {
    uint8_t *pg = btmpget(p, order[i++ & 4095], 0);
    benchmark::DoNotOptimize(pg);
    btmpput(p, pg, 0);
  }
  state.SetItemsProcessed(state.iterations());
  btmpclose(p);
}
BENCHMARK(BM_PoolHit)->Arg(64)->Arg(4096);

// Gets that miss: the pool holds a quarter of the pages, so most gets evict a clean buffer and read a page.
void BM_PoolMiss(benchmark::State &state) {
  const uint32_t pages = 4096;
  MemFile f(pages + 1);
  bt_pool_t *p = btmpopen(&f.h, kPage, pages / 4, 0, 0, nullptr);
  btmpsetlast(p, pages);
  std::vector<uint32_t> order(4096);
  std::mt19937 rng(2);
  for (uint32_t &n : order) n = 1 + rng() % pages;
  size_t i = 0;
  for (auto _ : state) {
    uint8_t *pg = btmpget(p, order[i++ & 4095], 0);
    benchmark::DoNotOptimize(pg);
    btmpput(p, pg, 0);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kPage);
  btmpclose(p);
}
BENCHMARK(BM_PoolMiss);

}  // namespace

BENCHMARK_MAIN();
