// Pass-through fetches of the host engine module from the real supervisor and data server: the data set's
// table (id, k, g, v doubles, s 20 characters) fetched whole through the module's pass-through vector
// (prepare, describe, fetch until no more rows, free) as `select *` (coded blocks: the server codes rows
// with a character column) and as the four numbers (plain blocks), beside the engine client's own fetch
// (hpcsqfet) of the same queries in the same run. Figures: rows/s and the fetching thread's processor time
// per row; every figure is the median of the runs, the load average is printed with each run.
//   VORN_TEST_BIN=build/bin QVPATH=build/lib MSGPATH=build/msg build/bin/bench_hpxptfetch
//   (VORN_BENCH_ROWS rows, default 1000000; VORN_BENCH_RUNS runs, default 3)
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "../hostengine/tests/assignside.h"
#include "benchsrv.h"
#include "hpdesql.h"
#include "hpxlib.h"
#include "hpxptvec.h"

namespace {

using benchsrv::Timed;

class HpxPtFetchBench : public benchsrv::Fixture {
 protected:
  void TearDown() override {
    if (obj_.libs != nullptr) (void)hpxptclose(&obj_);
    if (side_ != nullptr) side_->host.setanchor(15, nullptr);
    delete side_;
    benchsrv::Fixture::TearDown();
  }
  std::string conntext() const {
    return "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='alice' PASSWORD='Alice123' DBQ='dom1'";
  }
  // The pass-through object connected through the driver's vector.
  bool connect() {
    side_ = new assigntest::AssignSide;
    std::memcpy(side_->desc.name, "ZORVORN ", 8);
    side_->host.setanchor(15, &side_->desc);
    if (hpxptvec(&v_) != 0) return false;
    obj_.libctx = &side_->ctx;
    text_ = conntext();
    obj_.text = text_.data();
    obj_.textlen = static_cast<int32_t>(text_.size());
    return reinterpret_cast<hs_rc_t (*)(hpx_ptobj_t *)>(v_.slot[0])(&obj_) == 0;
  }
  static void place(std::vector<hpde_sqlcol_t> &cols, unsigned char *row) {
    int32_t at = 0;
    for (auto &c : cols) {
      c.dest = row + at;
      at += c.length;
    }
  }
  Timed passthru(const std::string &q) {
    Timed r;
    hpxptres_t *s = nullptr;
    int32_t n = 0;
    if (reinterpret_cast<hs_rc_t (*)(hpx_ptobj_t *, const char *, int32_t, hpxptres_t **, int32_t *)>(v_.slot[16])(
            &obj_, q.data(), static_cast<int32_t>(q.size()), &s, &n) != 0)
      return r;
    std::vector<hpde_sqlcol_t> cols(static_cast<size_t>(n));
    unsigned char row[64] = {};
    if (reinterpret_cast<hs_rc_t (*)(hpxptres_t *, void *)>(v_.slot[17])(s, cols.data()) == 0) {
      place(cols, row);
      auto fetch = reinterpret_cast<hs_rc_t (*)(hpxptres_t *)>(v_.slot[18]);
      const double a = now(), c = cputime(), sc = servercpu();
      while (fetch(s) == 0) benchsrv::fold(r, row);
      r.secs = now() - a;
      r.cpu = cputime() - c;
      r.servercpu = servercpu() - sc;
    }
    EXPECT_EQ(reinterpret_cast<hs_rc_t (*)(hpxptres_t *)>(v_.slot[19])(s), 0) << side_->logtext();
    return r;
  }
  Timed engine(const std::string &q) {
    Timed r;
    const std::string cs = conntext();
    sqp_conn_t conn{};
    conn.conntext = cs.data();
    conn.connlen = static_cast<int32_t>(cs.size());
    if (hpcsqcon(&conn) != 0) return r;
    hpde_sqlstmt_t *s = nullptr;
    int32_t n = 0;
    if (hpcsqpre(&conn, q.data(), static_cast<int32_t>(q.size()), &s, &n) == 0) {
      std::vector<hpde_sqlcol_t> cols(static_cast<size_t>(n));
      unsigned char row[64] = {};
      if (hpcsqdes(s, cols.data()) == 0) {
        place(cols, row);
        const double a = now(), c = cputime(), sc = servercpu();
        while (hpcsqfet(s) == 0) benchsrv::fold(r, row);
        r.secs = now() - a;
        r.cpu = cputime() - c;
        r.servercpu = servercpu() - sc;
      }
      EXPECT_EQ(hpcsqdst(s), 0);
    }
    EXPECT_EQ(hpcsqdis(&conn), 0);
    return r;
  }
  assigntest::AssignSide *side_ = nullptr;
  hpx_ptvec_t v_{};
  hpx_ptobj_t obj_{};
  std::string text_;
};

TEST_F(HpxPtFetchBench, FetchThroughThePassThroughVector) {
  const int64_t rows = envnum("VORN_BENCH_ROWS", 1000000);
  const int runs = static_cast<int>(envnum("VORN_BENCH_RUNS", 3));
  header(rows, runs);
  ASSERT_NO_FATAL_FAILURE(benchsrv::maketable(*dir_ + "/d1", rows));
  ASSERT_TRUE(connect()) << side_->logtext();
  const uint64_t want = benchsrv::idsum(rows);
  const std::string coded = "select * from b", plain = "select id, k, g, v from b";
  std::vector<double> pc, pcc, pcs, pp, ppc, pps, ec, ecc, ecs, ep, epc, eps;
  for (int i = 0; i < runs; ++i) {
    const Timed a = passthru(coded), b = passthru(plain), c = engine(coded), d = engine(plain);
    for (const Timed *t : {&a, &b, &c, &d}) {
      ASSERT_EQ(t->rows, rows) << side_->logtext() << all() << pendingtext();
      ASSERT_EQ(t->sum, want);
    }
    pc.push_back(a.secs), pcc.push_back(a.cpu), pcs.push_back(a.servercpu);
    pp.push_back(b.secs), ppc.push_back(b.cpu), pps.push_back(b.servercpu);
    ec.push_back(c.secs), ecc.push_back(c.cpu), ecs.push_back(c.servercpu);
    ep.push_back(d.secs), epc.push_back(d.cpu), eps.push_back(d.servercpu);
    std::printf("run %d: pass-through coded %.3f s, plain %.3f s, engine client coded %.3f s, plain %.3f s "
                "(load %s)\n",
                i + 1, a.secs, b.secs, c.secs, d.secs, loadavg().c_str());
  }
  std::printf("\n");
  line("pass-through fetch, coded blocks", rows, pc, pcc, pcs);
  line("pass-through fetch, plain blocks", rows, pp, ppc, pps);
  line("engine client hpcsqfet, coded blocks", rows, ec, ecc, ecs);
  line("engine client hpcsqfet, plain blocks", rows, ep, epc, eps);
  std::printf("pass-through / engine client: coded %.2fx, plain %.2fx (target 1.2x or less)\n",
              median(pc) / median(ec), median(pp) / median(ep));
  std::printf("load average after: %s\n", loadavg().c_str());
}

}  // namespace
