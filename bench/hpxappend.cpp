// Appends of the host engine module to the real supervisor and data server: rows of the data set (id, k, g,
// v doubles, s 20 characters; 52-byte rows) written by the host straight into the member's block buffer
// (slot 50), copied from the host's row into it (slot 49), and, in the same run, the engine client's block
// append of the same rows (its append slot) as the reference. Each way appends to a new member created with
// the data set's columns; the time runs from the first row to the close's reply, so the server has every
// row, and each append is checked by a count and an id sum of the table read in process. The ways take
// turns in their order from run to run. Coded blocks by
// default; plain blocks (NETCOMP=NO on both sides) as well with VORN_BENCH_WAYS=cp.
//   VORN_TEST_BIN=build-bench/bin QVPATH=build-bench/lib MSGPATH=build-bench/msg build-bench/bin/bench_hpxappend
//   (VORN_BENCH_ROWS rows, default 10000000; VORN_BENCH_RUNS runs, default 3; VORN_BENCH_WAYS c coded, p plain)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../hostengine/tests/assignside.h"
#include "benchsrv.h"
#include "hpxdsopts.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hpxoecls.h"
#include "hpxoeopn.h"
#include "hpxwrite.h"

namespace {

using benchsrv::kRowLen;
using benchsrv::Timed;

class HpxAppendBench : public benchsrv::Fixture {
 protected:
  void SetUp() override {
    benchsrv::Fixture::SetUp();
    side_ = new assigntest::AssignSide;
  }
  void TearDown() override {
    delete side_;
    benchsrv::Fixture::TearDown();
  }
  // Assigns DOM1 to the host engine as `libref` (with NETCOMP=NO for plain blocks).
  hpxlibrec_t *hostlib(const char *libref, bool plain) {
    std::string text = "SERVER=localhost." + std::to_string(nsport()) + " USER='alice' PASSWORD='Alice123'";
    if (plain) text += " NETCOMP=NO";
    hpxconopt_t *o = side_->options(text);
    if (o == nullptr) return nullptr;
    hpxlibrec_t *lr = side_->libref(libref);
    if (side_->assign(lr, "dom1", o).rc != 0) return nullptr;
    return lr;
  }
  // Rows 1 to `rows` appended by the host engine to a new member `name` (created through the engine client
  // `eng` with the data set's columns): through slot 50 when `inplace`, else slot 49. *coded: whether the
  // member's blocks went coded.
  Timed hostappend(hpxlibrec_t *lr, hpde_lib_t *eng, const char *libref, const std::string &name, int64_t rows,
                   bool inplace, bool *coded, int64_t *blkrows) {
    Timed r;
    hpde_mem_t *made = create(eng, name);
    if (made == nullptr) return r;
    EXPECT_EQ(hpcoecls(made, 0), 0) << pendingtext();
    hpxmemreq_t req{};
    std::memset(req.libref, ' ', 8);
    std::memcpy(req.libref, libref, std::strlen(libref));
    req.lib = lr->lib;
    req.namelen = static_cast<int16_t>(name.size());
    std::memset(req.name, ' ', 32);
    std::memcpy(req.name, name.data(), name.size());
    std::memcpy(req.type, "DATA    ", 8);
    std::memcpy(req.compress, "NO      ", 8);
    std::memset(req.encrypt, ' ', 8);
    req.flags = 0x10000008;
    void *hostrd[4] = {};
    req.hostrd = hostrd;
    hpxmrec_t rec{};
    if (hpxoeopn(nullptr, &rec, &req) != 0) {
      ADD_FAILURE() << side_->logtext();
      return r;
    }
    hpxmem_t *m = rec.mem;
    EXPECT_EQ(m->rowlen, kRowLen);
    *coded = m->compress != 0;
    hpxwreq_t w{};
    w.rec = &rec;
    std::vector<uint8_t> row(kRowLen);
    const double a = now(), c = cputime(), sc = servercpu();
    hs_rc_t rc = hpxoeloa(&rec);
    *blkrows = m->blkrows;
    if (!inplace) hpxsetcell(&rec, row.data());
    for (int64_t i = 1; rc == 0 && i <= rows; ++i) {
      if (inplace) {
        dataset::make_row(reinterpret_cast<uint8_t *>(hpxrowcell(&rec)), i);
        rc = hpxoeast(&w);
      } else {
        dataset::make_row(row.data(), i);
        rc = hpxwrite(&w);
      }
      r.rows += rc == 0 ? 1 : 0;
    }
    EXPECT_EQ(rc, 0) << side_->logtext();
    EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
    r.secs = now() - a;
    r.cpu = cputime() - c;
    r.servercpu = servercpu() - sc;
    return r;
  }
  void check(const std::string &dir, const std::string &name, int64_t rows) {
    const Timed s = benchsrv::scan(dir, name.c_str());
    EXPECT_EQ(s.rows, rows) << name;
    EXPECT_EQ(s.sum, benchsrv::idsum(rows)) << name;
    benchsrv::droptable(dir, name);
  }
  assigntest::AssignSide *side_ = nullptr;
};

TEST_F(HpxAppendBench, Slot50Slot49AndTheEngineClient) {
  const int64_t rows = envnum("VORN_BENCH_ROWS", 10000000);
  const int runs = static_cast<int>(envnum("VORN_BENCH_RUNS", 3));
  const char *ways = std::getenv("VORN_BENCH_WAYS") != nullptr ? std::getenv("VORN_BENCH_WAYS") : "c";
  const std::string dir = *dir_ + "/d1";
  header(rows, runs);
  datest::init();
  for (const char *w = ways; *w != '\0'; ++w) {
    if (*w != 'c' && *w != 'p') continue;
    const bool plain = *w == 'p';
    hpde_lib_t *eng = library(plain ? "EPLAIN" : "ECODED", "DOM1", plain ? "FASTOPT=YES NETCOMP=NO" : "FASTOPT=YES");
    ASSERT_NE(eng, nullptr) << all() << pendingtext();
    const char *libref = plain ? "HPLAIN" : "HCODED";
    hpxlibrec_t *lr = hostlib(libref, plain);
    ASSERT_NE(lr, nullptr) << side_->logtext();
    std::vector<double> es, ec, esv, s50, c50, v50, s49, c49, v49;
    int32_t factor = 0;
    int64_t hostrows = 0;
    bool coded50 = false, coded49 = false;
    for (int i = 0; i < runs; ++i) {
      // The three ways in a turning order, so that none always follows another's table removal.
      Timed e, a, b;
      for (int k = 0; k < 3; ++k) {
        const int way = (i + k) % 3;
        if (way == 0) {
          e = append(eng, "EA", rows, &factor);
          ASSERT_EQ(e.rows, rows);
          check(dir, "EA", rows);
        } else if (way == 1) {
          a = hostappend(lr, eng, libref, "HA", rows, true, &coded50, &hostrows);
          ASSERT_EQ(a.rows, rows);
          check(dir, "HA", rows);
        } else {
          b = hostappend(lr, eng, libref, "HB", rows, false, &coded49, &hostrows);
          ASSERT_EQ(b.rows, rows);
          check(dir, "HB", rows);
        }
      }
      es.push_back(e.secs), ec.push_back(e.cpu), esv.push_back(e.servercpu);
      s50.push_back(a.secs), c50.push_back(a.cpu), v50.push_back(a.servercpu);
      s49.push_back(b.secs), c49.push_back(b.cpu), v49.push_back(b.servercpu);
      std::printf("%s run %d: engine client %.3f s, slot 50 %.3f s, slot 49 %.3f s (load %s)\n",
                  plain ? "plain" : "coded", i + 1, e.secs, a.secs, b.secs, loadavg().c_str());
    }
    std::printf("\n%s blocks (engine client %d rows a block; host engine %lld rows a block, %s)\n",
                plain ? "plain" : "coded", factor, static_cast<long long>(hostrows),
                coded50 && coded49 ? "coded when shorter" : "plain");
    line("engine client block append", rows, es, ec, esv);
    line("host engine slot 50 (in place)", rows, s50, c50, v50);
    line("host engine slot 49 (by copy)", rows, s49, c49, v49);
    std::printf("slot 50 / engine client: %.2fx (target 1.25x or less)\n", median(s50) / median(es));
    std::printf("slot 49 / slot 50: %.2fx (target 1.5x or less)\n\n", median(s49) / median(s50));
  }
  std::printf("load average after: %s\n", loadavg().c_str());
}

}  // namespace
