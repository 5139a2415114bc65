// Appends through the data server's append request on the benchmark table (id, k with 1,000 values, g with
// 100,000 values, v double, s 20 characters; 52-byte rows): a loopback TCP client streams raw transfer
// blocks of 256 KiB on the table's data path while the server's append thread writes them. In the same run:
// the rows into a table without indexes, beside table storage's own in-process append of the same rows (one
// thread making rows and writing them through a row cursor); then into a table with three hybrid indexes
// (k, g, v) through the body that adds every batch's keys on index workers and through the parallel loader.
// The client makes its rows as the reference does. Every figure is the median of the runs; the load average
// is printed before and after.
//   bench_append [directory] [rows] [runs]      (defaults: ., 20000000, 1)
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "benchdlv.h"
#include "benchappend.h"
#include "benchkit.h"
#include "../hp/tests/hpdomtest.h"
#include "../hp/tests/hpoetest.h"
#include "../hp/tests/hpswtest.h"
#include "hpaddexit.h"
#include "hpfryoe.h"
#include "hphdl.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hpoepla.h"
#include "ixfile.h"

namespace {

constexpr int32_t kRowLen = hpsw::kRowLen;
constexpr int32_t kBlock = 262144;                        // transfer block bytes asked for
constexpr int32_t kBlockRows = kBlock / kRowLen;

// An empty table `name` with hybrid indexes on the named columns (1-based numbers).
int mktable(da_lib_t *lib, const char *name, const std::vector<std::pair<const char *, int32_t>> &ixs) {
  da_namestr_t v[5];
  dataset::columns(v);
  da_openreq_t r = hpsw::request(name, 1);
  r.dmrows = 8192;
  da_fid_t *fid = nullptr;
  if (daropen(lib, &r, nullptr, &fid) != 0 || dadefvars(fid, 5, v) != 0) return 1;
  for (const auto &[ixname, col] : ixs) {
    da_idxname_t n;
    n.len = static_cast<uint16_t>(std::strlen(ixname));
    std::memcpy(n.name, ixname, n.len);
    ix_upd_t *h = nullptr;
    if (ixcreat(fid, &n, IX_CR_HYBRID | IX_CR_MAIN, 1, &col, nullptr, nullptr, 64, &h) != 0) return 1;
    ix_stat_t st;
    if (h->IXFINISH(h, 0, &st) != 0) return 1;
  }
  return darclos(fid) != 0 ? 1 : 0;
}

struct Server : benchdlv::Server {
  Server() { bufsize = kBlock; }
  // Opens a table for update and connects its data path; the client's end in *cli.
  int32_t open(const char *name, uint32_t flags, int *cli) {
    const int32_t id = benchdlv::Server::open(name, flags);
    if (id <= 0) return 0;
    hp_yoehdl_t *t = hpyoeget(c.c.gcb, id, "bench", 0);
    *cli = hptest::connect_to(t->dataport);
    t->datasock = ::accept(t->listensock, nullptr, nullptr);
    return *cli >= 0 && t->datasock >= 0 ? id : 0;
  }
  int32_t call(int meth, int32_t id, hpdom::Reply *r) {
    hpdom::Body b;
    b.i32(static_cast<uint32_t>(id));
    if (c.call(meth, b.b) != HP_REQ_DONE) return -1;
    *r = c.reply();
    return 0;
  }
};

struct Run {
  double secs = -1;
  int64_t rows = 0;
  void *(*body)(void *) = nullptr;
};

// One append: open, the append request, the client's stream of raw blocks, the status request (which waits
// for the append thread); timed from the append request to the status reply.
Run append(Server &s, const char *name, uint32_t flags, int64_t rows, int32_t ixthreads) {
  Run out;
  int cli = -1;
  const int32_t id = s.open(name, flags, &cli);
  if (id <= 0) return out;
  hp_yoehdl_t *t = hpyoeget(s.c.c.gcb, id, "bench", 0);
  t->wh_threads_open = ixthreads;
  const double a = now();
  hpdom::Reply r;
  if (s.call(YOEAST, id, &r) != 0 || r.kind() != 35) return out;
  out.body = t->dlv_entry;
  std::thread client([&] {
    std::vector<uint8_t> buf(8 + static_cast<size_t>(kBlockRows) * kRowLen);
    for (int64_t at = 1; at <= rows; at += kBlockRows) {
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(kBlockRows, rows - at + 1));
      const int32_t head[2] = {-n * kRowLen, 0};
      std::memcpy(buf.data(), head, 8);
      for (int32_t i = 0; i < n; ++i) hpsw::make_row(buf.data() + 8 + static_cast<size_t>(i) * kRowLen, at + i);
      hptest::writeall(cli, buf.data(), 8 + static_cast<size_t>(n) * kRowLen);
    }
    const int32_t end[2] = {0, 0};
    hptest::writeall(cli, end, 8);
  });
  const int32_t rc = s.call(YOESTS, id, &r);
  out.secs = now() - a;
  client.join();
  ::close(cli);
  if (rc != 0 || r.status() != 0) {
    std::fprintf(stderr, "%s: append status %#x\n", name, static_cast<unsigned>(r.status()));
    out.secs = -1;
  }
  const size_t at = 24 + hptest::be32(r.raw, 20);
  out.rows = (static_cast<int64_t>(hptest::be32(r.raw, at)) << 32) | hptest::be32(r.raw, at + 4);
  s.close(id);
  return out;
}

const char *bodyname(void *(*b)(void *)) {
  return b == AddExit ? "AddExit" : b == AddExitSort ? "AddExitSort" : b == SetupPllib ? "SetupPllib" : "?";
}

}  // namespace

int main(int argc, char **argv) {
  const std::string base = std::filesystem::absolute(argc > 1 ? argv[1] : ".").string() + "/appendbench";
  const int64_t rows = argc > 2 ? std::atoll(argv[2]) : 20000000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 1;
  std::filesystem::remove_all(base);
  const std::string dir = base + "/lib";
  std::filesystem::create_directories(dir);
  Server s;
  datest::init();
  std::printf("%lld rows of %d bytes, transfer blocks of %d rows, %d runs (medians), %u processors\n",
              static_cast<long long>(rows), kRowLen, kBlockRows, runs,
              std::max(1u, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN))));
  std::printf("load average before: %s\n", loadavg().c_str());
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  if (daoplib(&lp, &lib) < 0) return 1;
  hpdom::Assign as;
  as.path = dir;
  s.dom = s.c.assign(as);
  if (s.dom <= 0) return 1;
  const std::vector<std::pair<const char *, int32_t>> three = {{"K", 2}, {"G", 3}, {"V", 4}};
  struct Line {
    const char *what;
    int kind;  // 0 reference, 1 append request
    bool indexes;
    uint32_t flags;
    int32_t ixthreads;
    std::vector<double> secs;
    Run last;
  } lines[] = {
      {"table storage, in-process, no indexes", 0, false, 0, 0, {}, {}},
      {"append request, no indexes", 1, false, 0x4, 1, {}, {}},
      {"append request, 3 indexes, index workers", 1, true, 0x4 | 0x400, 3, {}, {}},
      {"append request, 3 indexes, parallel loader", 1, true, 0x4, 3, {}, {}},
  };
  int bad = 0, no = 0;
  for (int i = 0; i < runs; ++i) {
    for (Line &l : lines) {
      const std::string name = "A" + std::to_string(no++);
      if (mktable(lib, name.c_str(), l.indexes ? three : std::vector<std::pair<const char *, int32_t>>{}) != 0) return 1;
      if (l.kind == 0) {
        l.last.secs = benchappend::reference(lib, name.c_str(), rows);
        l.last.rows = rows;
      } else {
        l.last = append(s, name.c_str(), l.flags, rows, l.ixthreads);
      }
      if (l.last.secs < 0 || l.last.rows != rows) {
        std::fprintf(stderr, "%s: failed (%lld rows)\n", l.what, static_cast<long long>(l.last.rows));
        ++bad;
      }
      l.secs.push_back(l.last.secs);
    }
  }
  std::printf("%-46s %-12s %10s %10s %12s\n", "append", "body", "rows", "time (s)", "rows/s");
  for (const Line &l : lines) {
    const double m = median(l.secs);
    std::printf("%-46s %-12s %10lld %10.3f %12.0f\n", l.what, l.kind == 0 ? "-" : bodyname(l.last.body),
                static_cast<long long>(l.last.rows), m, m > 0 ? static_cast<double>(rows) / m : 0);
  }
  const double ref = median(lines[0].secs), ast = median(lines[1].secs);
  std::printf("\nappend request / table storage (no indexes): %6.2fx  (target: at most 1.5x)\n", ref > 0 ? ast / ref : 0);
  std::printf("load average after: %s\n", loadavg().c_str());
  (void)dafrlib(lib);
  std::filesystem::remove_all(base);
  return bad != 0 ? 1 : 0;
}
