// Read streams of the host engine module from the real supervisor and data server: a table of the data set
// (id, k, g, v doubles, s 20 characters; 52-byte rows) streamed whole through slot 53 and the routine the
// host finds in its cell, with VORNCOMP=YES and NO, beside the engine client's stream of the same table and a
// loopback TCP copy of the same bytes in the same run. Figures: rows/s, MB/s of row bytes and the reading
// thread's processor time per row; every figure is the median of the runs, the load average is printed with
// each run.
//   VORN_TEST_BIN=build/bin QVPATH=build/lib MSGPATH=build/msg build/bin/bench_hpxread
//   (VORN_BENCH_ROWS rows, default 20000000; VORN_BENCH_RUNS runs, default 3)
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "../hostengine/tests/assignside.h"
#include "../hostengine/tests/realtable.h"
#include "benchsrv.h"
#include "hpcoegtr.h"
#include "hpdememb.h"
#include "hpxdsopts.h"
#include "hpxfetch.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hpxoecls.h"
#include "hpxoeopn.h"
#include "mcmacvar.h"

namespace {

using benchsrv::kRowLen;
using benchsrv::Timed;

class HpxReadBench : public benchsrv::Fixture {
 protected:
  void TearDown() override {
    delete side_;
    benchsrv::Fixture::TearDown();
  }
  // The host engine's libref on domain DOM1.
  bool assignhost() {
    side_ = new assigntest::AssignSide;
    hpxconopt_t *o = side_->options("SERVER=localhost." + std::to_string(nsport()) + " USER='alice' PASSWORD='Alice123'");
    if (o == nullptr) return false;
    lr_ = side_->libref("HOSTLIB");
    return side_->assign(lr_, "dom1", o).rc == 0;
  }
  // Member B streamed whole through slot 53 and the host's cell; its rows per block and row bytes as
  // delivered into *per and *size.
  Timed hoststream(const char *comp, int64_t *per, int64_t *size) {
    Timed r;
    mcsetmacvar("VORNCOMP", comp, static_cast<int32_t>(std::strlen(comp)));
    void *cell[4] = {};
    hpxmemreq_t req = realtable::memreq("HOSTLIB ", lr_->lib, "B", 0x1, cell);
    hpxmrec_t rec{};
    if (hpxoeopn(nullptr, &rec, &req) != 0) return r;
    hpxmem_t *m = rec.mem;
    *per = m->blkrows;
    hpxfreq_t f{};
    f.rec = &rec;
    f.type = 9;
    const double a = now(), c = cputime(), sc = servercpu();
    for (;;) {
      if (reinterpret_cast<hs_rc_t (*)(void *)>(cell[0])(&f) != 0) break;
      benchsrv::fold(r, reinterpret_cast<const unsigned char *>(f.row));
    }
    r.secs = now() - a;
    r.cpu = cputime() - c;
    r.servercpu = servercpu() - sc;
    *size = m->rowlen + (m->noobs != 0 ? 0 : 8);
    EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
    return r;
  }
  assigntest::AssignSide *side_ = nullptr;
  hpxlibrec_t *lr_ = nullptr;
};

TEST_F(HpxReadBench, StreamThroughSlot53) {
  const int64_t rows = envnum("VORN_BENCH_ROWS", 20000000);
  const int runs = static_cast<int>(envnum("VORN_BENCH_RUNS", 3));
  const std::string dir = *dir_ + "/d1";
  header(rows, runs);
  ASSERT_NO_FATAL_FAILURE(benchsrv::maketable(dir, rows));
  hpde_lib_t *client = library("CLIENT", "DOM1", "FASTOPT=YES");
  hpde_lib_t *clientp = library("CLIENTP", "DOM1", "FASTOPT=YES NETCOMP=NO");
  ASSERT_NE(client, nullptr) << all() << pendingtext();
  ASSERT_NE(clientp, nullptr) << all() << pendingtext();
  ASSERT_TRUE(assignhost()) << side_->logtext();
  int64_t per = 0, size = 0, cper = 0, csize = 0;
  std::vector<double> hc, hcc, hcs, hp, hpc, hps, ec, ecc, ecs, ep, epc, eps, tc, tcc;
  const uint64_t want = benchsrv::idsum(rows);
  for (int i = 0; i < runs; ++i) {
    const Timed c = hoststream("YES", &per, &size), p = hoststream("NO", &per, &size);
    const Timed e = stream(client, &cper, &csize), ee = stream(clientp, &cper, &csize);
    const Timed t = benchsrv::tcpcopy(rows, per, size);
    ASSERT_EQ(c.rows, rows) << side_->logtext();
    ASSERT_EQ(p.rows, rows) << side_->logtext();
    ASSERT_EQ(e.rows, rows) << all() << pendingtext();
    ASSERT_EQ(ee.rows, rows) << all() << pendingtext();
    ASSERT_EQ(ee.sum, want);
    ASSERT_EQ(t.rows, rows);
    ASSERT_EQ(c.sum, want);
    ASSERT_EQ(p.sum, want);
    ASSERT_EQ(e.sum, want);
    ASSERT_EQ(t.sum, want);
    hc.push_back(c.secs);
    hcc.push_back(c.cpu);
    hcs.push_back(c.servercpu);
    hp.push_back(p.secs);
    hpc.push_back(p.cpu);
    hps.push_back(p.servercpu);
    ec.push_back(e.secs);
    ecc.push_back(e.cpu);
    ecs.push_back(e.servercpu);
    ep.push_back(ee.secs);
    epc.push_back(ee.cpu);
    eps.push_back(ee.servercpu);
    tc.push_back(t.secs);
    tcc.push_back(t.cpu);
    std::printf("run %d: slot 53 coded %.3f s, plain %.3f s, engine client coded %.3f s, plain %.3f s, "
                "TCP %.3f s (load %s)\n",
                i + 1, c.secs, p.secs, e.secs, ee.secs, t.secs, loadavg().c_str());
  }
  std::printf("\n");
  line("slot 53, VORNCOMP=YES", rows, hc, hcc, hcs);
  line("slot 53, VORNCOMP=NO", rows, hp, hpc, hps);
  line("engine client stream, coded blocks", rows, ec, ecc, ecs);
  line("engine client stream, plain blocks", rows, ep, epc, eps);
  line("loopback TCP copy of the same bytes", rows, tc, tcc);
  std::printf("\nblocks of %lld rows of %lld bytes\n", static_cast<long long>(per), static_cast<long long>(size));
  std::printf("slot 53 / engine client: coded %.2fx, plain %.2fx (target 1.25x or less); slot 53 plain / TCP copy: "
              "%.2fx (target 2x or less)\n",
              median(hc) / median(ec), median(hp) / median(ep), median(hp) / median(tc));
  std::printf("load average after: %s\n", loadavg().c_str());
}

}  // namespace
