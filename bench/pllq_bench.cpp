// Worker queues under load: 8 producers copy rows into queue buffers and 8 consumers copy them out again,
// 4 GB through 64 buffers of 256 KB, beside 8 threads copying the same bytes with memcpy twice (the same
// memory traffic without the queue). PLLQ_BENCH_MB sets the volume, PLLQ_BENCH_RUNS the runs (median).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
double queue_run(int64_t total) {
  pllq_t *q = nullptr;
  if (pllqnew(BUFBYTES, 1, BUFS, &q) != 0) return -1;
  const int64_t nbufs = total / BUFBYTES;
  std::atomic<int64_t> next{0};
  std::atomic<uint64_t> check{0};
  std::vector<std::thread> prod, cons;
  const double t0 = now();
  for (int p = 0; p < THREADS; ++p) {
    prod.emplace_back([&, p] {
      std::vector<uint8_t> src(BUFBYTES, static_cast<uint8_t>(p + 1));
      while (next.fetch_add(1) < nbufs) {
        pllq_buf_t *b = nullptr;
        if (pllqfreeget(q, &b) != 0) return;
        std::memcpy(b->data, src.data(), BUFBYTES);
        b->rows = 1;
        pllqput(q, b);
      }
    });
  }
  for (int c = 0; c < THREADS; ++c) {
    cons.emplace_back([&] {
      std::vector<uint8_t> dst(BUFBYTES);
      uint64_t sum = 0;
      pllq_buf_t *b = nullptr;
      while (pllqget(q, &b) == 0) {
        std::memcpy(dst.data(), b->data, BUFBYTES);
        sum += dst[BUFBYTES - 1];
        pllqfreeput(q, b);
      }
      check += sum;
    });
  }
  for (auto &t : prod) t.join();
  pllqclose(q, PLLQ_EOD);
  for (auto &t : cons) t.join();
  const double t = now() - t0;
  pllqfree(q);
  return check.load() > 0 ? t : -1;
}

double memcpy_run(int64_t total) {
  const int64_t nbufs = total / BUFBYTES;
  std::atomic<int64_t> next{0};
  std::atomic<uint64_t> check{0};
  std::vector<std::thread> th;
  std::vector<uint8_t> shared(static_cast<size_t>(BUFBYTES) * BUFS);
  const double t0 = now();
  for (int p = 0; p < THREADS; ++p) {
    th.emplace_back([&, p] {
      std::vector<uint8_t> src(BUFBYTES, static_cast<uint8_t>(p + 1)), dst(BUFBYTES);
      uint64_t sum = 0;
      for (int64_t k; (k = next.fetch_add(1)) < nbufs;) {
        uint8_t *mid = shared.data() + static_cast<size_t>(k % BUFS) * BUFBYTES;
        std::memcpy(mid, src.data(), BUFBYTES);
        std::memcpy(dst.data(), mid, BUFBYTES);
        sum += dst[BUFBYTES - 1];
      }
      check += sum;
    });
  }
  for (auto &t : th) t.join();
  const double t = now() - t0;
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
  std::printf("memcpy %d threads, same bytes twice:  %.3f s (%.2f GB/s)\n", THREADS, m, gb / m);
  std::printf("ratio queue/memcpy: %.2f (target at most 2)\n", q / m);
  return 0;
}
