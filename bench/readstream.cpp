// Read streams of the engine client from the real supervisor and data server over the wire: a table of the
// data set (id, k, g, v doubles, s 20 characters; 52-byte rows) streamed whole with coded blocks and with
// plain blocks (FASTOPT=YES keeps the local bridge out), beside an in-process full scan of the same table
// through table storage and a loopback TCP copy of the same bytes (rows as the stream delivers them, with or
// without their numbers, in blocks of the member's block factor, a length word each) in the same run.
// Figures: rows/s, MB/s of row bytes and the reading thread's processor time per row; every figure is the
// median of the runs, the load average is printed with each run.
//   VORN_TEST_BIN=build/bin QVPATH=build/lib MSGPATH=build/msg build/bin/bench_readstream
//   (VORN_BENCH_ROWS rows, default 10000000; VORN_BENCH_RUNS runs, default 3; VORN_BENCH_PACK transfer
//    block bytes asked for, default the client's)
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "../hp/tests/hptest.h"
#include "benchsrv.h"
#include "hpcoegtr.h"
#include "hpdememb.h"

namespace {

using benchsrv::kRowLen;
using benchsrv::Timed;

using ReadBench = benchsrv::Fixture;

TEST_F(ReadBench, StreamOverTheWire) {
  const int64_t rows = envnum("VORN_BENCH_ROWS", 10000000);
  const int runs = static_cast<int>(envnum("VORN_BENCH_RUNS", 3));
  const std::string dir = *dir_ + "/d1";
  header(rows, runs);
  ASSERT_NO_FATAL_FAILURE(benchsrv::maketable(dir, rows));
  hpde_lib_t *coded = library("CODED", "DOM1", "FASTOPT=YES");
  hpde_lib_t *plain = library("PLAIN", "DOM1", "FASTOPT=YES NETCOMP=NO");
  ASSERT_NE(coded, nullptr) << all() << pendingtext();
  ASSERT_NE(plain, nullptr) << all() << pendingtext();
  int64_t per = 0, size = 0;
  std::vector<double> sc, scc, co, coc, cos, pl, plc, pls, tc, tcc;
  const uint64_t want = benchsrv::idsum(rows);
  (void)benchsrv::scan(dir, "B");  // the table into the page cache
  for (int i = 0; i < runs; ++i) {
    const Timed s = benchsrv::scan(dir, "B"), c = stream(coded, &per, &size), p = stream(plain, &per, &size),
                t = benchsrv::tcpcopy(rows, per, size);
    ASSERT_EQ(s.rows, rows);
    ASSERT_EQ(c.rows, rows) << all() << pendingtext();
    ASSERT_EQ(p.rows, rows) << all() << pendingtext();
    ASSERT_EQ(t.rows, rows);
    ASSERT_EQ(s.sum, want);
    ASSERT_EQ(c.sum, want);
    ASSERT_EQ(p.sum, want);
    ASSERT_EQ(t.sum, want);
    sc.push_back(s.secs);
    scc.push_back(s.cpu);
    co.push_back(c.secs);
    coc.push_back(c.cpu);
    cos.push_back(c.servercpu);
    pl.push_back(p.secs);
    plc.push_back(p.cpu);
    pls.push_back(p.servercpu);
    tc.push_back(t.secs);
    tcc.push_back(t.cpu);
    std::printf("run %d: scan %.3f s, coded %.3f s, plain %.3f s, TCP %.3f s (load %s)\n", i + 1, s.secs, c.secs,
                p.secs, t.secs, loadavg().c_str());
  }
  std::printf("\n");
  line("in-process full scan", rows, sc, scc);
  line("stream over the wire, coded blocks", rows, co, coc, cos);
  line("stream over the wire, plain blocks", rows, pl, plc, pls);
  line("loopback TCP copy of the same bytes", rows, tc, tcc);
  std::printf("\nblocks of %lld rows of %lld bytes\n", static_cast<long long>(per), static_cast<long long>(size));
  std::printf("coded stream / TCP copy: %.2fx, plain stream / TCP copy: %.2fx (target 2x or less)\n",
              median(co) / median(tc), median(pl) / median(tc));
  std::printf("load average after: %s\n", loadavg().c_str());
}

}  // namespace
