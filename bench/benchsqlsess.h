// What the SQL benchmarks against the real supervisor and data server share: tables of 8-byte numbers (and
// other fixed columns) written through table storage in batches, and a fixture holding an SQL session with the
// semantic suites' statement context and message lines, which runs statements and fetches the numeric rows of
// a query.
#pragma once

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../hp/tests/sqlsemparts.h"
#include "benchsrv.h"
#include "sqlctx.h"
#include "sqlexec.h"
#include "sqlsvc.h"
#include "sqxstep.h"

namespace {
namespace benchsqlsess {

// Writes table `name` of `rows` rows of `rowlen` bytes with the columns given into the library directory `dir`
// through table storage (owned by alice, unit 4096 rows), row i (from 1) made by `fill`, 8192 rows a write.
inline void writetable(const std::string &dir, const char *name, std::vector<da_namestr_t> cols, int32_t rowlen,
                       int64_t rows, const std::function<void(uint8_t *, int64_t)> &fill) {
  datest::init();
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r = hpsw::request(name, 1, "alice   ");
  r.dmrows = 4096;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  ASSERT_EQ(dadefvars(fid, static_cast<int32_t>(cols.size()), cols.data()), 0);
  constexpr int32_t kBatch = 8192;
  std::vector<uint8_t> buf(static_cast<size_t>(kBatch) * static_cast<size_t>(rowlen));
  da_iocb_t *cb = nullptr;
  da_iovec_t el;
  el.buf = buf.data();
  ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
  ASSERT_EQ(DASETBUF(cb, &el, kBatch * rowlen), 0);
  for (int64_t at = 1; at <= rows; at += kBatch) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(kBatch, rows - at + 1));
    for (int32_t i = 0; i < n; ++i) fill(buf.data() + static_cast<size_t>(i) * static_cast<size_t>(rowlen), at + i);
    el.count = n;
    el.pos = -1;
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
  }
  DAFREEIOCB(cb);
  ASSERT_EQ(darclos(fid), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

class Fixture : public benchsrv::Fixture {
 protected:
  void SetUp() override {
    benchsrv::Fixture::SetUp();
    if (HasFatalFailure()) return;
    sem_.start();
    sess_.encnum = -1;
    ASSERT_EQ(sqlsessbeg(&sess_), 0);
    sess_.mem->opts = sem_.ctx->opts;
    sess_.mem->opts.optflags2 |= SQL_OPT2_NOCODEGEN;
    sess_.mem->optsaved = 1;
  }
  void TearDown() override {
    if (sess_.mem != nullptr) (void)sqlsessend(&sess_);
    sem_.stop();
    benchsrv::Fixture::TearDown();
  }
  std::string said() const {
    std::string s;
    for (const std::string &l : sem_.lines) s += l + "\n";
    return s;
  }
  hs_rc_t exec(const std::string &text) {
    sem_.lines.clear();
    return sqlexectxt2(&sess_, text.data(), static_cast<int64_t>(text.size()));
  }
  // Prepares the query of `ncols` numeric columns and fetches its rows to the end, each handed to `each`; the
  // methods of the plan's steps into *methods. The seconds taken, or a negative number on failure (printed).
  double fetch(const std::string &text, int32_t ncols, const std::function<void(const double *)> &each,
               std::string *methods = nullptr) {
    sem_.lines.clear();
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    const double t0 = now();
    const hs_rc_t rc = sqlprepsel(&sess_, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    if (rc != 0 || c == nullptr || c->selstep == nullptr || n != ncols) {
      std::printf("prepare of %s: 0x%08x %s\n", text.c_str(), static_cast<unsigned>(rc), said().c_str());
      if (c != nullptr) (void)sqlstmtclose(c);
      return -1;
    }
    std::vector<double> v(static_cast<size_t>(n));
    std::vector<sql_rescol_t> cols(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      cols[i].type = 1;
      cols[i].length = 8;
      cols[i].value = &v[i];
    }
    c->coldescs = cols.data();
    hs_rc_t f = 0;
    while ((f = sqlfetch(c, nullptr)) == 0) each(v.data());
    c->coldescs = nullptr;
    if (methods != nullptr) {
      methods->clear();
      for (const sqx_step_t *s = c->steps; s != nullptr; s = s->nextstep)
        *methods += std::string(s->methname, strnlen(s->methname, sizeof s->methname)) + " ";
    }
    (void)sqlstmtclose(c);
    const double secs = now() - t0;
    if (f != SQL_RC_EOD) {
      std::printf("fetch of %s: 0x%08x %s\n", text.c_str(), static_cast<unsigned>(f), said().c_str());
      return -1;
    }
    return secs;
  }

  SemParts sem_;
  hp_sqlsess_t sess_{};
};

}  // namespace benchsqlsess
}  // namespace
