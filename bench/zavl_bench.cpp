// Threaded AVL trees against std::set on the same 10 million random 8-byte keys in the same run: inserting
// (records from one preallocated array, and records allocated one by one as std::set allocates its nodes),
// walking in order with zavlfirst/zavlnext, and turning the tree into a list with zavlwalk and walking that.
// The key count can be changed with ZAVL_BENCH_KEYS.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "zavl.h"

namespace {

// The node is the first member, so a record and its node share one address; the walks rely on this
// kind of layout when they cast the returned pointers to Rec.
struct Rec {
  zavl_node_t node;
  uint64_t key;
};

// Compares instead of subtracting, because a 64-bit difference does not fit the int result: keys
// 2^32 apart would truncate to 0 and look equal.
int cmp_keys(const void *a, const void *b, void *) {
  uint64_t x = *static_cast<const uint64_t *>(a), y = *static_cast<const uint64_t *>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

constexpr int32_t KEYOFF = offsetof(Rec, key);

// Generated once from a fixed seed, so every benchmark sees the same keys in the same order. The
// default count applies only when the variable is unset; text that does not start with a number
// parses as 0 and gives no keys.
const std::vector<uint64_t> &keys() {
  static const std::vector<uint64_t> k = [] {
    const char *env = std::getenv("ZAVL_BENCH_KEYS");
    size_t n = env != nullptr ? std::strtoull(env, nullptr, 10) : 10000000;
    std::vector<uint64_t> v(n);
    std::mt19937_64 rng(2026);
    for (auto &x : v) x = rng();
    return v;
  }();
  return k;
}

void BM_AvlInsert(benchmark::State &state) {
  const auto &k = keys();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Rec> recs(k.size());  // touched here, outside the timing
    for (size_t i = 0; i < k.size(); i++) recs[i].key = k[i];
    state.ResumeTiming();
    void *root = nullptr;
    // The tree links the records in place, so the vector is sized beforehand and must not grow
    // while the root is in use.
    for (auto &r : recs) zavlins(&root, &r, KEYOFF, cmp_keys, nullptr);
    benchmark::DoNotOptimize(root);
    state.PauseTiming();
    recs = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k.size()));
}

void BM_AvlInsertAllocating(benchmark::State &state) {
  const auto &k = keys();
  for (auto _ : state) {
    // The pointers are kept so that the records can be freed one by one with the timer paused; the
    // tree itself is not needed for that. Reserving up front avoids regrowth during the timed
    // inserts.
    std::vector<Rec *> recs;
    recs.reserve(k.size());
    void *root = nullptr;
    for (uint64_t key : k) {
      Rec *r = new Rec;
      r->key = key;
      recs.push_back(r);
      zavlins(&root, r, KEYOFF, cmp_keys, nullptr);
    }
    benchmark::DoNotOptimize(root);
    state.PauseTiming();
    for (Rec *r : recs) delete r;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k.size()));
}

void BM_SetInsert(benchmark::State &state) {
  const auto &k = keys();
  for (auto _ : state) {
    // Held by pointer so that reset can destroy the nodes while timing is paused; a plain local
    // would be destroyed at the end of the loop body, inside the measurement.
    auto s = std::make_unique<std::set<uint64_t>>();
    for (uint64_t key : k) s->insert(key);
    benchmark::DoNotOptimize(s->size());
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k.size()));
}

void BM_AvlWalk(benchmark::State &state) {
  const auto &k = keys();
  std::vector<Rec> recs(k.size());
  void *root = nullptr;
  // The tree is built before the timed loop, so only the walk is measured.
  for (size_t i = 0; i < k.size(); i++) {
    recs[i].key = k[i];
    zavlins(&root, &recs[i], KEYOFF, cmp_keys, nullptr);
  }
  for (auto _ : state) {
    uint64_t sum = 0;
    // Summing the keys makes the walk read every record it visits, as the std::set loop does, and
    // the sum is kept alive so the loop cannot be dropped.
    for (void *p = zavlfirst(root); p != nullptr; p = zavlnext(p)) sum += static_cast<Rec *>(p)->key;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k.size()));
}

void BM_AvlListWalk(benchmark::State &state) {
  const auto &k = keys();
  std::vector<Rec> recs(k.size());
  void *root = nullptr;
  for (size_t i = 0; i < k.size(); i++) {
    recs[i].key = k[i];
    zavlins(&root, &recs[i], KEYOFF, cmp_keys, nullptr);
  }
  // Lives outside the loop so the list survives between iterations. The conversion is timed within
  // the first one, so with three iterations a third of its cost shows in the reported average.
  void *first = nullptr;
  for (auto _ : state) {
    // Converted once; later iterations walk the list only.
    if (first == nullptr) first = zavlwalk(root);
    uint64_t sum = 0;
    for (void *p = first; p != nullptr; p = zavlnext(p)) sum += static_cast<Rec *>(p)->key;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k.size()));
}

void BM_SetIterate(benchmark::State &state) {
  const auto &k = keys();
  // Constructed outside the timing, from unsorted keys. Duplicate keys would be stored once, while
  // the item count below still uses the full key count.
  std::set<uint64_t> s(k.begin(), k.end());
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t key : s) sum += key;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k.size()));
}

}  // namespace

// One iteration means one complete build from an empty tree; the repetitions run the whole
// function again and supply the spread.
BENCHMARK(BM_AvlInsert)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_AvlInsertAllocating)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_SetInsert)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_AvlWalk)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
// Each repetition calls the function afresh, so the tree is rebuilt and converted again, once per
// three walks.
BENCHMARK(BM_AvlListWalk)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_SetIterate)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK_MAIN();
