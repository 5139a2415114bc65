// Appends of the engine client to the real supervisor and data server over the wire: rows of the data set
// (id, k, g, v doubles, s 20 characters; 52-byte rows) placed in the member's block through the append slot
// and sent block by block on the append data connection, with coded blocks and with plain blocks, beside an
// in-process append of the same rows through table storage (a row cursor writing batches of the same block
// size) in the same run; the time runs from the first row to the close's reply, so the server has every row.
// Then synchronous adds: one row a request and its reply, beside a bare loopback ping-pong of the same
// request and reply sizes. Each append is checked by a count and an id sum of the table read in process.
// Every figure is the median of the runs; the load average is printed with each run.
//   VORN_TEST_BIN=build/bin QVPATH=build/lib MSGPATH=build/msg build/bin/bench_engappend
//   (VORN_BENCH_ROWS rows, default 10000000; VORN_BENCH_SYNCROWS synchronous adds, default 100000;
//    VORN_BENCH_RUNS runs, default 3; VORN_BENCH_PACK transfer block bytes asked for, default the client's;
//    VORN_BENCH_WAYS the ways in order, default cpis: coded, plain,
//    in process, synchronous adds)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../hp/tests/hptest.h"
#include "benchsrv.h"
#include "hpcoewrt.h"
#include "hpcve.h"
#include "hpdememb.h"

namespace {

using benchsrv::kRowLen;
using benchsrv::Timed;

// Table storage's own append of rows 1 to `rows` into a new table `name`: one thread makes the rows and
// writes them through a row cursor in batches of `batch` rows; the time includes the flush and close.
Timed inprocess(const std::string &dir, const char *name, int64_t rows, int32_t batch) {
  Timed r;
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  if (daoplib(&lp, &lib) < 0) return r;
  da_namestr_t v[5];
  dataset::columns(v);
  da_openreq_t rq = hpsw::request(name, 1, "alice   ");
  da_fid_t *fid = nullptr;
  if (daropen(lib, &rq, nullptr, &fid) == 0 && dadefvars(fid, 5, v) == 0) {
    std::vector<uint8_t> buf(static_cast<size_t>(batch) * kRowLen);
    da_iocb_t *cb = nullptr;
    da_iovec_t el;
    el.buf = buf.data();
    const double a = now(), c = cputime();
    bool ok = DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) == 0 && DASETBUF(cb, &el, static_cast<int32_t>(buf.size())) == 0;
    for (int64_t at = 1; ok && at <= rows; at += batch) {
      const auto n = static_cast<int32_t>(std::min<int64_t>(batch, rows - at + 1));
      for (int32_t i = 0; i < n; ++i) dataset::make_row(buf.data() + static_cast<size_t>(i) * kRowLen, at + i);
      el.count = n;
      el.pos = -1;
      ok = DAWRITEV(cb, 1) == 0;
      r.rows += ok ? n : 0;
    }
    if (cb != nullptr) ok = DAFREEIOCB(cb) == 0 && ok;
    ok = darclos(fid) == 0 && ok;
    r.secs = now() - a;
    r.cpu = cputime() - c;
    if (!ok) r.rows = -1;
  }
  dafrlib(lib);
  return r;
}

class AppendBench : public benchsrv::Fixture {
 protected:
  // `rows` synchronous adds to a new member `name`: each row one request and its reply. The seconds per row,
  // the request's and the reply's sizes into *req and *rep.
  double syncadds(hpde_lib_t *lib, const std::string &name, int64_t rows, size_t *req, size_t *rep) {
    hpde_mem_t *m = create(lib, name);
    if (m == nullptr) return -1;
    m->syncadd = 1;
    std::vector<uint8_t> row(kRowLen);
    const double a = now();
    for (int64_t i = 1; i <= rows; ++i) {
      dataset::make_row(row.data(), i);
      if (hpdewrite(m, row.data()) != 0) {
        ADD_FAILURE() << "row " << i << ": " << all() << pendingtext();
        return -1;
      }
    }
    const double secs = now() - a;
    EXPECT_EQ(m->wr.conn, nullptr) << "synchronous adds use no data connection";
    *req = static_cast<size_t>(12 + 20 + kRowLen);
    *rep = static_cast<size_t>(20 + m->conn->delivered);
    EXPECT_EQ(hpcoecls(m, 0), 0) << pendingtext();
    return secs / static_cast<double>(rows);
  }
  void check(const std::string &dir, const char *name, int64_t rows) {
    const Timed s = benchsrv::scan(dir, name);
    EXPECT_EQ(s.rows, rows) << name;
    EXPECT_EQ(s.sum, benchsrv::idsum(rows)) << name;
  }
};

TEST_F(AppendBench, AppendsAndSynchronousAdds) {
  const int64_t rows = envnum("VORN_BENCH_ROWS", 10000000);
  const int64_t syncrows = envnum("VORN_BENCH_SYNCROWS", 100000);
  const int runs = static_cast<int>(envnum("VORN_BENCH_RUNS", 3));
  const std::string dir = *dir_ + "/d1";
  header(rows, runs);
  datest::init();
  hpde_lib_t *coded = library("CODED", "DOM1", "FASTOPT=YES");
  hpde_lib_t *plain = library("PLAIN", "DOM1", "FASTOPT=YES NETCOMP=NO");
  ASSERT_NE(coded, nullptr) << all() << pendingtext();
  ASSERT_NE(plain, nullptr) << all() << pendingtext();
  // The ways measured, in order: c coded blocks, p plain blocks, i in process, s synchronous adds beside the
  // ping-pong (a subset serves a profile of one way).
  const char *ways = std::getenv("VORN_BENCH_WAYS") != nullptr ? std::getenv("VORN_BENCH_WAYS") : "cpis";
  std::vector<double> ip, ipc, co, coc, cos, pl, plc, pls, sy, pp;
  int32_t factor = 0;
  size_t req = 0, rep = 0;
  for (int i = 0; i < runs; ++i) {
    std::string figures;
    char text[128];
    for (const char *w = ways; *w != '\0'; ++w) {
      if (*w == 'c' || *w == 'p') {
        const char *name = *w == 'c' ? "WC" : "WP";
        const Timed t = append(*w == 'c' ? coded : plain, name, rows, &factor);
        ASSERT_EQ(t.rows, rows);
        check(dir, name, rows);
        benchsrv::droptable(dir, name);
        (*w == 'c' ? co : pl).push_back(t.secs);
        (*w == 'c' ? coc : plc).push_back(t.cpu);
        (*w == 'c' ? cos : pls).push_back(t.servercpu);
        std::snprintf(text, sizeof text, "%s %.3f s; ", *w == 'c' ? "coded" : "plain", t.secs);
      } else if (*w == 'i') {
        const Timed t = inprocess(dir, "IP", rows, factor > 0 ? factor : 629);
        ASSERT_EQ(t.rows, rows);
        check(dir, "IP", rows);
        benchsrv::droptable(dir, "IP");
        ip.push_back(t.secs);
        ipc.push_back(t.cpu);
        std::snprintf(text, sizeof text, "in-process %.3f s; ", t.secs);
      } else if (*w == 's') {
        const std::string name = "SY" + std::to_string(i);
        const double sync = syncadds(plain, name, syncrows, &req, &rep);
        ASSERT_GT(sync, 0);
        check(dir, name.c_str(), syncrows);
        benchsrv::droptable(dir, name);
        const double ping = benchsrv::pingpong(syncrows, req, rep);
        ASSERT_GT(ping, 0);
        sy.push_back(sync);
        pp.push_back(ping);
        std::snprintf(text, sizeof text, "synchronous add %.1f us, ping-pong %.1f us; ", sync * 1e6, ping * 1e6);
      } else {
        continue;
      }
      figures += text;
    }
    std::printf("run %d: %s(load %s)\n", i + 1, figures.c_str(), loadavg().c_str());
  }
  std::printf("\n");
  if (!ip.empty()) line("in-process append through table storage", rows, ip, ipc);
  if (!co.empty()) line("append over the wire, coded blocks", rows, co, coc, cos);
  if (!pl.empty()) line("append over the wire, plain blocks", rows, pl, plc, pls);
  std::printf("\nblocks of %d rows\n", factor);
  if (!ip.empty() && !co.empty())
    std::printf("coded append / in-process: %.2fx (target 2x or less)\n", median(co) / median(ip));
  if (!ip.empty() && !pl.empty())
    std::printf("plain append / in-process: %.2fx (target 2x or less)\n", median(pl) / median(ip));
  if (!sy.empty())
    std::printf("\n%lld synchronous adds (%zu-byte request, %zu-byte reply): %.1f us a row; bare loopback ping-pong "
                "of the same sizes: %.1f us; %.2fx (target 2x or less)\n",
                static_cast<long long>(syncrows), req, rep, median(sy) * 1e6, median(pp) * 1e6,
                median(sy) / median(pp));
  std::printf("load average after: %s\n", loadavg().c_str());
}

}  // namespace
