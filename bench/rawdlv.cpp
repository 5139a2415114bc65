// Whole-table delivery in raw blocks on the benchmark table (id, k, g, v doubles, s 20 characters; 20
// million rows of 52 bytes) to a loopback TCP client, beside a loopback TCP copy of the same bytes in the same
// run (one writer sending the rows in blocks of the transfer size with a length word, one reader), and the
// same delivery with run-length compressed blocks. Warm cache; every figure is the median of the runs; the
// load average is printed before and after.
//   bench_rawdlv [directory] [rows] [runs]      (defaults: ., 20000000, 3)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
#include "hpmreq.h"
#include "hpoeopn.h"

namespace {

constexpr int32_t kXfer = 262144;  // transfer block of the open: 256 KiB

using benchdlv::loopback;
using benchdlv::Server;

struct Run {
  double secs = 0;
  int64_t rows = 0, blocks = 0, compressed = 0;
  int32_t xferbytes = 0;
  bool ok = false;
};

// One whole-table delivery in raw blocks, timed from its start to the end word at the client.
Run deliver(Server &s, int32_t codec) {
  Run r;
  const int32_t id = s.open("B");
  if (id <= 0) return r;
  hp_yoehdl_t *t = hpyoeget(s.c.c.gcb, id, "bench", 0);
  t->net_codec = codec;
  r.xferbytes = t->xferbytes;
  int srv = -1, cli = -1;
  if (!loopback(&srv, &cli)) return r;
  t->datasock = srv;
  const double a = now();
  if (hpgetstart(t, 0, 0) != 0) return r;
  const hpsw::Got g = hpsw::readblocks(cli, hpsw::kRowLen, true, -1, false);
  r.secs = now() - a;
  ::close(cli);
  r.ok = g.eod && !g.bad && hpgetterm(t) == 0;
  r.rows = g.count;
  r.blocks = g.blocks;
  r.compressed = g.compressed;
  if (t->datasock == srv) {
    ::close(srv);
    t->datasock = -1;
  }
  s.close(id);
  return r;
}

// The reference: the same bytes sent over loopback TCP in blocks of `xfer` bytes with a length word each,
// read whole by the client; timed from the first send to the last byte read.
double tcpcopy(const std::vector<char> &bytes, int32_t xfer) {
  int srv = -1, cli = -1;
  if (!loopback(&srv, &cli)) return 0;
  const double a = now();
  std::thread writer([&] {
    for (size_t at = 0; at < bytes.size(); at += static_cast<size_t>(xfer)) {
      const int32_t n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(xfer), bytes.size() - at));
      const int32_t word = -n;
      hptest::writeall(srv, &word, 4);
      hptest::writeall(srv, bytes.data() + at, static_cast<size_t>(n));
    }
    const int32_t end = 0;
    hptest::writeall(srv, &end, 4);
  });
  std::vector<char> in(static_cast<size_t>(xfer));
  for (;;) {
    int32_t L = 0;
    if (recv(cli, &L, 4, MSG_WAITALL) != 4 || L == 0) break;
    if (recv(cli, in.data(), static_cast<size_t>(-L), MSG_WAITALL) != -L) break;
  }
  const double secs = now() - a;
  writer.join();
  ::close(srv);
  ::close(cli);
  return secs;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string base = std::filesystem::absolute(argc > 1 ? argv[1] : ".").string() + "/rawdlv";
  const int64_t rows = argc > 2 ? std::atoll(argv[2]) : 20000000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  std::filesystem::remove_all(base);
  const std::string dir = base + "/lib";
  std::filesystem::create_directories(dir);
  Server s;
  datest::init();
  std::printf("%lld rows of %d bytes, transfer block %d bytes, %d runs (medians), %u processors\n",
              static_cast<long long>(rows), hpsw::kRowLen, kXfer, runs,
              std::max(1u, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN))));
  std::printf("load average before: %s\n", loadavg().c_str());
  {
    const double a = now();
    da_libparm_t lp;
    lp.path = dir;
    da_lib_t *lib = nullptr;
    if (daoplib(&lp, &lib) < 0) return 1;
    da_namestr_t v[5];
    dataset::columns(v);
    da_openreq_t r = hpsw::request("B", 1);
    da_fid_t *fid = nullptr;
    if (daropen(lib, &r, nullptr, &fid) != 0 || dadefvars(fid, 5, v) != 0) return 1;
    constexpr int32_t kBatch = 8192;
    std::vector<uint8_t> buf(static_cast<size_t>(kBatch) * hpsw::kRowLen);
    da_iocb_t *cb = nullptr;
    da_iovec_t el;
    el.buf = buf.data();
    if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) != 0 || DASETBUF(cb, &el, kBatch * hpsw::kRowLen) != 0) return 1;
    for (int64_t at = 1; at <= rows; at += kBatch) {
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(kBatch, rows - at + 1));
      for (int32_t i = 0; i < n; ++i) hpsw::make_row(buf.data() + static_cast<size_t>(i) * hpsw::kRowLen, at + i);
      el.count = n;
      el.pos = -1;
      if (DAWRITEV(cb, 1) != 0) return 1;
    }
    DAFREEIOCB(cb);
    if (darclos(fid) != 0 || dafrlib(lib) != 0) return 1;
    std::printf("table written in %.1f s\n\n", now() - a);
  }
  hpdom::Assign as;
  as.path = dir;
  s.dom = s.c.assign(as);
  if (s.dom <= 0) return 1;
  // The reference bytes: the table's rows as they lie in the table.
  const size_t bytes = static_cast<size_t>(rows) * hpsw::kRowLen;
  std::vector<char> src(bytes);
  for (int64_t r = 1; r <= rows; ++r) hpsw::make_row(reinterpret_cast<uint8_t *>(src.data()) + (r - 1) * hpsw::kRowLen, r);
  (void)deliver(s, 0);  // warm cache
  std::vector<double> raw, comp, tcp;
  Run lastraw, lastcomp;
  int32_t xfer = kXfer;
  for (int i = 0; i < runs; ++i) {
    lastraw = deliver(s, 0);
    if (!lastraw.ok || lastraw.rows != rows) {
      std::fprintf(stderr, "raw delivery failed: %lld rows\n", static_cast<long long>(lastraw.rows));
      return 1;
    }
    raw.push_back(lastraw.secs);
    xfer = lastraw.xferbytes > 0 ? lastraw.xferbytes : kXfer;
    tcp.push_back(tcpcopy(src, xfer));
    lastcomp = deliver(s, 1);
    if (!lastcomp.ok || lastcomp.rows != rows) {
      std::fprintf(stderr, "compressed delivery failed: %lld rows\n", static_cast<long long>(lastcomp.rows));
      return 1;
    }
    comp.push_back(lastcomp.secs);
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  const double r = median(raw), c = median(comp), t = median(tcp);
  std::printf("%-44s %8.3f s %8.0f MB/s  (%lld blocks)\n", "raw blocks, uncompressed", r, mb / r,
              static_cast<long long>(lastraw.blocks));
  std::printf("%-44s %8.3f s %8.0f MB/s  (%lld blocks, %lld compressed)\n", "raw blocks, run-length compressed", c,
              mb / c, static_cast<long long>(lastcomp.blocks), static_cast<long long>(lastcomp.compressed));
  std::printf("%-44s %8.3f s %8.0f MB/s  (blocks of %d bytes)\n", "loopback TCP copy of the same bytes", t, mb / t,
              xfer);
  std::printf("\nraw delivery / TCP copy: %.2fx (target 1.5x or less)\n", r / t);
  std::printf("compressed delivery / TCP copy: %.2fx\n", c / t);
  std::printf("load average after: %s\n", loadavg().c_str());
  std::filesystem::remove_all(base);
  return 0;
}
