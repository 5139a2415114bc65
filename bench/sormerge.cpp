// Merge of sorted runs: merged records per second for 64 runs of 24-byte records (16-byte keys), inline and
// threaded, through a buffer of 4096 records; the caller either only takes the blocks or also reads every
// record (a checksum), which the threaded merge overlaps with its next block. The runs are in memory, or in
// one file each, read 64 KB at a time from a cold page cache (each pass drops the files' pages first), as a
// sort's runs come back from disk; the threaded merge reads them ahead in its reader threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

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

// A run in a file: records handed out from a 64 KB buffer refilled by positioned reads.
struct FileRun {
  int fd = -1;
  int64_t size = 0, off = 0;
  std::vector<unsigned char> buf = std::vector<unsigned char>(65536 / kRec * kRec);
  size_t have = 0, next = 0;
};

int32_t read_file_run(void *h, void **rec) {
  auto *r = static_cast<FileRun *>(h);
  if (r->next == r->have) {
    if (r->off >= r->size) return 0;
    ssize_t n = pread(r->fd, r->buf.data(), r->buf.size(), r->off);
    if (n < kRec) return -1;
    r->off += n;
    r->have = static_cast<size_t>(n) / kRec * kRec;
    r->next = 0;
  }
  *rec = r->buf.data() + r->next;
  r->next += kRec;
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
  bool files = state.range(2) != 0;
  std::vector<FileRun> fruns(files ? kRuns : 0);
  for (int i = 0; files && i < kRuns; ++i) {
    std::string path = "sormerge_run" + std::to_string(i);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || pwrite(fd, data[i].data(), data[i].size(), 0) != static_cast<ssize_t>(data[i].size())) {
      state.SkipWithError("cannot write the run files");
      return;
    }
    fsync(fd);
    unlink(path.c_str());  // the file goes when the benchmark closes it
    fruns[i].fd = fd;
    fruns[i].size = static_cast<int64_t>(data[i].size());
  }
  uint64_t sum = 0;
  std::vector<unsigned char> buffer(kCap * kRec);
  std::vector<Run> runs(kRuns);
  std::vector<sor_run_t> nodes(kRuns);
  int64_t total = 0;
  for (auto _ : state) {
    if (files) {
      state.PauseTiming();
      for (auto &f : fruns) {
        posix_fadvise(f.fd, 0, 0, POSIX_FADV_DONTNEED);
        f.off = 0;
        f.have = f.next = 0;
      }
      state.ResumeTiming();
    }
    for (int i = 0; i < kRuns; ++i) {
      runs[i] = Run{data[i].data(), kPerRun, 0};
      nodes[i] = sor_run_t{i + 1 < kRuns ? &nodes[i + 1] : nullptr, files ? static_cast<void *>(&fruns[i]) : &runs[i]};
    }
    sor_runlist_t list{kRuns, nodes.data()};
    sor_mergeparm_t parm{nullptr, kKey, kData, nullptr, type};
    sor_merge_t *m = sor_merge_open(&parm, &list, files ? read_file_run : read_run);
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
  for (auto &f : fruns) ::close(f.fd);
  state.SetLabel(std::string(type == SOR_MERGE_INLINE ? "inline" : "threaded") + (files ? ", runs in files" : "") +
                 (consume ? ", caller reads records" : ""));
}

}  // namespace

BENCHMARK(BM_Merge64Runs)
    ->ArgsProduct({{SOR_MERGE_INLINE, SOR_MERGE_THREADED}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
// The threaded merge takes its locks and producer thread from the host services.
int main(int argc, char **argv) {
  if (hsgblinit() != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
