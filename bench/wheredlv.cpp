// WHERE delivery through the data server's request methods on the benchmark table (id, k with 1,000 values,
// g with 100,000 values, v double, s 20 characters; 20 million rows over three data directories, hybrid
// indexes on k and g), every row read by a loopback TCP client that expands run-length blocks. In the same
// run, warm cache: "k = 7" without the index with 8 workers beside 1 worker and beside an 8-thread memcpy of
// the table's row bytes; "g = 4242" through the index beside the same request without it. A 1-thread memcpy
// of the same bytes shows how far 8 threads can outrun one on this machine's memory at all (the ceiling of
// the 1-worker / 8-worker ratio for a delivery that copies every row). Every figure is the median of the
// runs; the load average is printed before and after.
//   bench_wheredlv [directory] [rows] [runs]      (defaults: ., 20000000, 3)
//   (VORN_BENCH_KEEP=1 keeps the table for the next run and reuses one that is there; VORN_BENCH_GONLY=N runs
//    only g = 4242 through the index, N times, and prints its median and best delivery times)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "benchdlv.h"
#include "benchkit.h"
#include "../hp/tests/hpdomtest.h"
#include "../hp/tests/hpoetest.h"
#include "../hp/tests/hpswtest.h"
#include "hpgetstart.h"
#include "hpgetterm.h"
#include "hpmain.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hpwhplan.h"

namespace {

constexpr int64_t kUnit = 8192;
constexpr int64_t kPartRows = 1 << 18;  // rows of one data partition: a whole number of units

using benchdlv::loopback;
using benchdlv::request;
using benchdlv::Run;
using benchdlv::Server;

// A copy of n bytes by `threads` threads.
double memcpyn(const char *src, char *dst, size_t n, int threads) {
  const double a = now();
  std::vector<std::thread> ts;
  const size_t part = (n + threads - 1) / threads;
  for (int i = 0; i < threads; ++i) {
    const size_t from = std::min(n, part * static_cast<size_t>(i)), to = std::min(n, from + part);
    ts.emplace_back([=] { std::memcpy(dst + from, src + from, to - from); });
  }
  for (auto &t : ts) t.join();
  return now() - a;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string base = std::filesystem::absolute(argc > 1 ? argv[1] : ".").string() + "/wheredlv";
  const int64_t rows = argc > 2 ? std::atoll(argv[2]) : 20000000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  // VORN_BENCH_KEEP=1 keeps the table between runs (made only when missing) for repeated measurements.
  const bool keep = envnum("VORN_BENCH_KEEP", 0) != 0;
  const bool made = keep && std::filesystem::exists(base + "/lib");
  if (!made) std::filesystem::remove_all(base);
  const std::string dir = base + "/lib", d1 = base + "/d1", d2 = base + "/d2", d3 = base + "/d3";
  for (const std::string &d : {dir, d1, d2, d3}) std::filesystem::create_directories(d);
  const std::string datapath = "('" + d1 + "' '" + d2 + "' '" + d3 + "')";
  Server s;
  datest::init();
  std::printf("%lld rows of %d bytes over three data directories, unit %lld rows, %d runs (medians), %u processors\n",
              static_cast<long long>(rows), hpsw::kRowLen, static_cast<long long>(kUnit), runs,
              std::max(1u, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN))));
  std::printf("load average before: %s\n", loadavg().c_str());
  if (!made) {
    const double a = now();
    da_libparm_t lp;
    lp.path = dir;
    lp.datapath = datapath;
    da_lib_t *lib = nullptr;
    if (daoplib(&lp, &lib) < 0) return 1;
    // The benchmark table's indexes are hybrid on k and g (the B-tree form is the tests').
    da_namestr_t v[5];
    dataset::columns(v);
    da_openreq_t r = hpsw::request("B", 1);
    r.dmrows = kUnit;
    r.partsize = kPartRows * hpsw::kRowLen;
    da_fid_t *fid = nullptr;
    if (daropen(lib, &r, nullptr, &fid) != 0 || dadefvars(fid, 5, v) != 0) return 1;
    constexpr int32_t kBatch = 8192;
    std::vector<uint8_t> buf(static_cast<size_t>(kBatch) * hpsw::kRowLen);
    da_iocb_t *cb = nullptr;
    da_iovec_t el;
    el.buf = buf.data();
    if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) != 0 || DASETBUF(cb, &el, kBatch * hpsw::kRowLen) != 0) return 1;
    const int64_t chunk = 1000000;
    for (int64_t first = 1; first <= rows; first += chunk) {
      const int64_t last = std::min(rows, first + chunk - 1);
      for (int64_t at = first; at <= last; at += kBatch) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(kBatch, last - at + 1));
        for (int32_t i = 0; i < n; ++i) hpsw::make_row(buf.data() + static_cast<size_t>(i) * hpsw::kRowLen, at + i);
        el.count = n;
        el.pos = -1;
        if (DAWRITEV(cb, 1) != 0) return 1;
      }
      if (hpsw::index_rows(fid, "K", 2, IX_CR_HYBRID, first, last) != 0 ||
          hpsw::index_rows(fid, "G", 3, IX_CR_HYBRID, first, last) != 0) {
        std::fprintf(stderr, "rows %lld to %lld not indexed\n", static_cast<long long>(first), static_cast<long long>(last));
        return 1;
      }
    }
    DAFREEIOCB(cb);
    if (darclos(fid) != 0 || dafrlib(lib) != 0) return 1;
    std::printf("table written and indexed in %.1f s\n\n", now() - a);
  }
  // The connection reads the server's settings with their defaults, as a server's connection does (the read
  // buffer of a delivery worker is sized by SEQIOBUFMIN), then takes 8 WHERE threads at most.
  hpsettings(s.c.c.gcb, nullptr);
  s.c.c.gcb->maxwhthreads = 8;
  hpdom::Assign as;
  as.path = dir;
  as.datapath = datapath;
  s.dom = s.c.assign(as);
  if (s.dom <= 0) return 1;
  const hpsw::Stored k7(WH_CEQ, "K", 2, 8, 7), g4242(WH_CEQ, "G", 3, 16, 4242);
  // VORN_BENCH_GONLY=N: only g = 4242 through the index, N times (for tracing and profiling one kind of request).
  if (const int64_t gonly = envnum("VORN_BENCH_GONLY", 0); gonly > 0) {
    std::vector<double> t;
    int64_t got = 0;
    for (int64_t i = 0; i < gonly; ++i) {
      const Run r = request(s, g4242, true, 8);
      if (!r.ok) return 1;
      got = r.rows;
      t.push_back(r.secs);
    }
    std::printf("g = 4242, index, 8 workers: %lld rows, median %.1f us, best %.1f us over %lld requests\n",
                static_cast<long long>(got), median(t) * 1e6, *std::min_element(t.begin(), t.end()) * 1e6,
                static_cast<long long>(gonly));
    std::printf("load average after: %s\n", loadavg().c_str());
    if (!keep) std::filesystem::remove_all(base);
    return 0;
  }
  // The row bytes of the table for the memcpy reference.
  const size_t bytes = static_cast<size_t>(rows) * hpsw::kRowLen;
  std::vector<char> src(bytes), dst(bytes);
  for (size_t i = 0; i < bytes; i += 4096) src[i] = static_cast<char>(i >> 12);
  (void)memcpyn(src.data(), dst.data(), bytes, 8);  // the pages exist before the first timed copy
  struct Line {
    const char *what;
    const hpsw::Stored *where;
    bool index;
    int32_t threads;
    std::vector<double> secs;
    Run last;
  } lines[] = {
      {"k = 7, no index, 8 workers", &k7, false, 8, {}, {}},
      {"k = 7, no index, 1 worker", &k7, false, 1, {}, {}},
      {"g = 4242, index, 8 workers", &g4242, true, 8, {}, {}},
      {"g = 4242, no index, 8 workers", &g4242, false, 8, {}, {}},
  };
  (void)request(s, k7, false, 8);  // warms the table's pages
  std::vector<double> mc, mc1;
  int bad = 0;
  for (int i = 0; i < runs; ++i) {
    mc.push_back(memcpyn(src.data(), dst.data(), bytes, 8));
    mc1.push_back(memcpyn(src.data(), dst.data(), bytes, 1));
    for (Line &l : lines) {
      l.last = request(s, *l.where, l.index, l.threads);
      if (!l.last.ok) {
        std::fprintf(stderr, "%s: the delivery failed\n", l.what);
        ++bad;
      }
      l.secs.push_back(l.last.secs);
    }
  }
  std::printf("%-32s %10s %10s %8s %10s\n", "request", "rows", "state", "threads", "time (s)");
  for (const Line &l : lines) {
    std::printf("%-32s %10lld %#10x %8d %10.4f\n", l.what, static_cast<long long>(l.last.rows), l.last.state,
                l.last.threads, median(l.secs));
  }
  const double m = median(mc), k8 = median(lines[0].secs), k1 = median(lines[1].secs), gi = median(lines[2].secs),
               gn = median(lines[3].secs);
  const double m1 = median(mc1);
  std::printf("%-32s %10s %10s %10.4f\n", "memcpy of the row bytes (8 threads)", "", "", m);
  std::printf("%-32s %10s %10s %10.4f\n\n", "memcpy of the row bytes (1 thread)", "", "", m1);
  std::printf("k = 7, 8 workers / memcpy:      %6.2fx  (target: at most 1.5x)\n", m > 0 ? k8 / m : 0);
  std::printf("k = 7, 1 worker / 8 workers:    %6.2fx  (target: at least 6x)\n", k8 > 0 ? k1 / k8 : 0);
  std::printf("memcpy, 1 thread / 8 threads:   %6.2fx  (what 8 threads gain on this memory)\n", m > 0 ? m1 / m : 0);
  std::printf("g = 4242, no index / index:     %6.1fx  (target: at least 100x; index %.1f us)\n", gi > 0 ? gn / gi : 0,
              gi * 1e6);
  std::printf("load average after: %s\n", loadavg().c_str());
  if (!keep) std::filesystem::remove_all(base);
  return bad != 0 ? 1 : 0;
}
