// Worker queues under load: 8 producers copy rows into queue buffers and 8 consumers copy them out again,
// 4 GB through 64 buffers of 256 KB, beside 8 threads copying the same bytes with memcpy twice (the same
// memory traffic without the queue). PLLQ_BENCH_MB sets the volume, PLLQ_BENCH_RUNS the runs (median). Beside
// the times it reports the queue's waits, the time spent inside the copies and the processor time the threads
// had, which tell the queue's own work apart from cross-processor copies and from a machine too busy to run
// every thread.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "benchkit.h"
#include "hsglobal.h"
#include "pllq.h"

namespace {

constexpr int THREADS = 8;
constexpr int32_t BUFBYTES = 256 * 1024;
constexpr int32_t BUFS = 64;

// Each thread has its own source and target areas of one buffer, so the copies stay in cache the same way
// in both measurements.
// The waits of the last queue run (pllqstat): producers that found no free buffer, consumers no full one.
int32_t g_freewaits = 0, g_fullwaits = 0;
// Seconds all threads of the last run of each kind spent inside their copies: what is left of the threads'
// time is the queue's (or the loop's) own work and waiting.
double g_qcopy = 0, g_mcopy = 0, g_pcopy = 0;
std::atomic<int64_t> g_copyns{0}, g_prodns{0}, g_cpuns{0};
double g_qcpu = 0, g_mcpu = 0;

// The calling thread's processor time in nanoseconds.
int64_t cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A timed copy: its nanoseconds are added to the thread's count.
inline void copy(void *to, const void *from, size_t n, int64_t *ns) {
  const double t = now();
  std::memcpy(to, from, n);
  *ns += static_cast<int64_t>((now() - t) * 1e9);
}

double queue_run(int64_t total) {
  pllq_t *q = nullptr;
  if (pllqnew(BUFBYTES, 1, BUFS, &q) != 0) return -1;
  const int64_t nbufs = total / BUFBYTES;
  std::atomic<int64_t> next{0};
  std::atomic<uint64_t> check{0};
  std::vector<std::thread> prod, cons;
  g_copyns = 0;
  g_prodns = 0;
  g_cpuns = 0;
  const double t0 = now();
  for (int p = 0; p < THREADS; ++p) {
    prod.emplace_back([&, p] {
      const int64_t c0 = cpu_ns();
      std::vector<uint8_t> src(BUFBYTES, static_cast<uint8_t>(p + 1));
      int64_t ns = 0;
      while (next.fetch_add(1) < nbufs) {
        pllq_buf_t *b = nullptr;
        if (pllqfreeget(q, &b) != 0) break;
        copy(b->data, src.data(), BUFBYTES, &ns);
        b->rows = 1;
        pllqput(q, b);
      }
      g_copyns += ns;
      g_prodns += ns;
      g_cpuns += cpu_ns() - c0;
    });
  }
  for (int c = 0; c < THREADS; ++c) {
    cons.emplace_back([&] {
      const int64_t c0 = cpu_ns();
      std::vector<uint8_t> dst(BUFBYTES);
      uint64_t sum = 0;
      int64_t ns = 0;
      pllq_buf_t *b = nullptr;
      while (pllqget(q, &b) == 0) {
        copy(dst.data(), b->data, BUFBYTES, &ns);
        sum += dst[BUFBYTES - 1];
        pllqfreeput(q, b);
      }
      check += sum;
      g_copyns += ns;
      g_cpuns += cpu_ns() - c0;
    });
  }
  for (auto &t : prod) t.join();
  pllqclose(q, PLLQ_EOD);
  for (auto &t : cons) t.join();
  const double t = now() - t0;
  pllq_stat_t st;
  pllqstat(q, &st);
  g_freewaits = st.freewaits;
  g_fullwaits = st.fullwaits;
  g_qcopy = static_cast<double>(g_copyns.load()) / 1e9;
  g_pcopy = static_cast<double>(g_prodns.load()) / 1e9;
  g_qcpu = static_cast<double>(g_cpuns.load()) / 1e9;
  pllqfree(q);
  return check.load() > 0 ? t : -1;
}

double memcpy_run(int64_t total) {
  const int64_t nbufs = total / BUFBYTES;
  std::atomic<int64_t> next{0};
  std::atomic<uint64_t> check{0};
  std::vector<std::thread> th;
  std::vector<uint8_t> shared(static_cast<size_t>(BUFBYTES) * BUFS);
  g_copyns = 0;
  g_cpuns = 0;
  const double t0 = now();
  for (int p = 0; p < THREADS; ++p) {
    th.emplace_back([&, p] {
      const int64_t c0 = cpu_ns();
      std::vector<uint8_t> src(BUFBYTES, static_cast<uint8_t>(p + 1)), dst(BUFBYTES);
      uint64_t sum = 0;
      int64_t ns = 0;
      for (int64_t k; (k = next.fetch_add(1)) < nbufs;) {
        uint8_t *mid = shared.data() + static_cast<size_t>(k % BUFS) * BUFBYTES;
        copy(mid, src.data(), BUFBYTES, &ns);
        copy(dst.data(), mid, BUFBYTES, &ns);
        sum += dst[BUFBYTES - 1];
      }
      check += sum;
      g_copyns += ns;
      g_cpuns += cpu_ns() - c0;
    });
  }
  for (auto &t : th) t.join();
  const double t = now() - t0;
  g_mcopy = static_cast<double>(g_copyns.load()) / 1e9;
  g_mcpu = static_cast<double>(g_cpuns.load()) / 1e9;
  return check.load() > 0 ? t : -1;
}

}  // namespace

int main() {
  if (hsgblinit() != 0) {
    std::fprintf(stderr, "pllq_bench: the host layer did not start\n");
    return 1;
  }
  const int64_t total = envnum("PLLQ_BENCH_MB", 4096) * 1024 * 1024;
  const int runs = static_cast<int>(envnum("PLLQ_BENCH_RUNS", 3));
  std::vector<double> tq, tm;
  for (int r = 0; r < runs; ++r) {
    tq.push_back(queue_run(total));
    tm.push_back(memcpy_run(total));
  }
  const double q = median(tq), m = median(tm);
  const double gb = static_cast<double>(total) / (1024.0 * 1024 * 1024);
  std::printf("load %s\n", loadavg().c_str());
  std::printf("queue  %d+%d threads, %d x %d KB: %.3f s (%.2f GB/s)\n", THREADS, THREADS, BUFS, BUFBYTES / 1024, q,
              gb / q);
  std::printf("       waits of the last run: %d for a free buffer, %d for a full one\n", g_freewaits, g_fullwaits);
  std::printf("memcpy %d threads, same bytes twice:  %.3f s (%.2f GB/s)\n", THREADS, m, gb / m);
  std::printf("ratio queue/memcpy: %.2f (target at most 2)\n", q / m);
  // The copies' own time, summed over the threads of the last run of each kind: when the queue run's copies
  // alone take about as long as the ratio says, the queue's own work is not what the ratio measures.
  std::printf("copy time of the last runs: queue %.3f thread-s of %.3f, memcpy %.3f thread-s of %.3f; "
              "copy ratio %.2f\n",
              g_qcopy, tq.back() * 2 * THREADS, g_mcopy, tm.back() * THREADS, g_qcopy / g_mcopy);
  std::printf("  of the queue's: producers %.3f, consumers %.3f thread-s\n", g_pcopy, g_qcopy - g_pcopy);
  // Processor time the threads had: what the wall time holds beyond it the threads spent waiting for a
  // buffer or for a processor.
  std::printf("processor time of the last runs: queue %.3f s, memcpy %.3f s\n", g_qcpu, g_mcpu);
  return 0;
}
