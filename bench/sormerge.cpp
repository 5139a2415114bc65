// Merge of sorted runs: merged records per second for 64 runs of 24-byte records (16-byte keys), inline and
// threaded, through a buffer of 4096 records; the caller either only takes the blocks or also reads every
// record (a checksum), which the threaded merge overlaps with its next block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hsglobal.h"
#include "sormerge.h"

namespace {

constexpr int kRuns = 64;
constexpr int kPerRun = 16384;
constexpr int kKey = 16, kData = 8, kRec = kKey + kData;
constexpr int kCap = 4096;

struct Run {
  const unsigned char *data;
  size_t n, next;
};

int32_t read_run(void *h, void **rec) {
  auto *r = static_cast<Run *>(h);
  if (r->next == r->n) return 0;
  *rec = const_cast<unsigned char *>(r->data + r->next++ * kRec);
  return kRec;
}

const std::vector<std::vector<unsigned char>> &sorted_runs() {
  static std::vector<std::vector<unsigned char>> runs = [] {
    std::mt19937_64 rng(42);
    std::vector<std::vector<unsigned char>> out(kRuns);
    for (auto &run : out) {
      std::vector<std::array<unsigned char, kRec>> recs(kPerRun);
      for (auto &r : recs)
        for (auto &b : r) b = static_cast<unsigned char>(rng());
      std::sort(recs.begin(), recs.end(), [](const auto &a, const auto &b) { return std::memcmp(a.data(), b.data(), kKey) < 0; });
      for (auto &r : recs) run.insert(run.end(), r.begin(), r.end());
    }
    return out;
  }();
  return runs;
}

void BM_Merge64Runs(benchmark::State &state) {
  const auto &data = sorted_runs();
  uint32_t type = static_cast<uint32_t>(state.range(0));
  bool consume = state.range(1) != 0;
  uint64_t sum = 0;
  std::vector<unsigned char> buffer(kCap * kRec);
  std::vector<Run> runs(kRuns);
  std::vector<sor_run_t> nodes(kRuns);
  int64_t total = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      runs[i] = Run{data[i].data(), kPerRun, 0};
      nodes[i] = sor_run_t{i + 1 < kRuns ? &nodes[i + 1] : nullptr, &runs[i]};
    }
    sor_runlist_t list{kRuns, nodes.data()};
    sor_mergeparm_t parm{nullptr, kKey, kData, nullptr, type};
    sor_merge_t *m = sor_merge_open(&parm, &list, read_run);
    sor_readreq_t req{kRec, kCap, buffer.data(), m};
    void *p;
    int64_t n;
    while (sor_read_run_file(&p, &n, &req) == 0 && n > 0) {
      benchmark::DoNotOptimize(p);
      if (consume) {
        const auto *r = static_cast<const unsigned char *>(p);
        for (int64_t i = 0; i < n * kRec; i += 8) {
          uint64_t w;
          std::memcpy(&w, r + i, 8);
          sum = (sum ^ w) * 0x100000001B3ULL;
        }
      }
      total += n;
    }
    sor_free(m);
  }
  state.SetItemsProcessed(total);
  benchmark::DoNotOptimize(sum);
  state.SetLabel(std::string(type == SOR_MERGE_INLINE ? "inline" : "threaded") + (consume ? ", caller reads records" : ""));
}

}  // namespace

BENCHMARK(BM_Merge64Runs)
    ->ArgsProduct({{SOR_MERGE_INLINE, SOR_MERGE_THREADED}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
// The threaded merge takes its locks and producer thread from the host services.
int main(int argc, char **argv) {
  if (hsgblinit() != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
