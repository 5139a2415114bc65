// SQL through the real server for the benchmarks that run in the engine tests' fixture (`benchsrv.h`): a
// library on a domain assigned through the engine, an SQL session as a connection makes it, RESET texts, and a
// query prepared and fetched to its end (or to a number of rows) with the methods of its plan's steps.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "benchkit.h"
#include "sqlctx.h"
#include "sqlops.h"
#include "sqlparse.h"
#include "sqlphase.h"
#include "sqlsvc.h"
#include "sqxstep.h"
#include "xhlib.h"

namespace {
namespace benchsqlsrv {

class Session {
 public:
  // Assigns `domain` as `libref8` (8 characters, blank-padded) for alice through the name server on `nsport`
  // and begins the session: false on failure (the failure is reported).
  bool begin(const char *libref8, const char *domain, int nsport) {
    std::memcpy(lib_, libref8, 8);
    const std::string opts = "HOST='127.0.0.1' SERV='" + std::to_string(nsport) + "' USER='alice' PASSWORD='Alice123'";
    std::string dom = domain;
    if (xhlassign(lib_, "VORNENG ", dom.data(), static_cast<int32_t>(dom.size()), 0, opts.c_str()) != 0) {
      ADD_FAILURE() << "assign of " << domain;
      return false;
    }
    assigned_ = true;
    hp_sqlops_t ops{};
    if (sqlenvinit(&ops) != 0 || sqlgrammar("vorn", nullptr) != 0) return false;
    sqlphaseinit();
    sess.encnum = -1;
    if (sqlsessbeg(&sess) != 0) return false;
    began_ = true;
    sql_stmtctx_t *t = sqlsessctx(&sess);
    if (t == nullptr || sqlctxinit(t) != 0) return false;
    sess.mem->opts = t->opts;
    sess.mem->optsaved = 1;
    (void)sqlstmtclose(t);
    return true;
  }
  // Ends the session and frees the library (before the fixture stops the server); the destructor does it
  // otherwise.
  void end() {
    if (began_) (void)sqlsessend(&sess);
    if (assigned_) {
      EXPECT_EQ(xhldasgn(lib_), 0);
    }
    began_ = assigned_ = false;
  }
  ~Session() { end(); }
  void reset(const std::string &words) {
    const std::string text = "reset " + words + ";";
    EXPECT_EQ(sqlexectxt2(&sess, text.data(), static_cast<int64_t>(text.size())), 0) << text;
  }
  // Prepares the query (the prepared context handed to `prepared` first, when given) and fetches at most
  // `limit` rows (all when negative), each row's numbers (8 bytes a column) handed to `each`; the methods of
  // the plan's steps into *methods. The seconds taken, or a negative number on failure.
  double fetch(const std::string &text, const std::function<void(const double *)> &each, std::string *methods,
               int64_t limit = -1, const std::function<void(sql_stmtctx_t *)> &prepared = nullptr) {
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    const double a = now();
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    if (rc != 0 || c == nullptr || c->selstep == nullptr) {
      std::printf("prepare of %s: 0x%08x\n", text.c_str(), static_cast<unsigned>(rc));
      return -1;
    }
    methods->clear();
    for (const sqx_step_t *s = c->steps; s != nullptr; s = s->nextstep)
      *methods += std::string(s->methname, strnlen(s->methname, sizeof s->methname)) + " ";
    if (prepared) prepared(c);
    sqx_step_t *sel = c->selstep;
    std::vector<sql_rescol_t> cols(static_cast<size_t>(n));
    std::vector<double> nums(static_cast<size_t>(n) + 1);
    for (int32_t i = 0; i < n; ++i) {
      cols[i].type = sel->outcols[i].type;
      cols[i].length = 8;
      cols[i].value = &nums[static_cast<size_t>(i)];
    }
    c->coldescs = cols.data();
    hs_rc_t f = 0;
    int64_t got = 0;
    while ((limit < 0 || got < limit) && (f = sqlfetch(c, nullptr)) == 0) {
      ++got;
      each(nums.data());
    }
    c->coldescs = nullptr;
    (void)sqlstmtclose(c);
    const double secs = now() - a;
    if (f != 0 && f != SQL_RC_EOD) {
      std::printf("fetch of %s: 0x%08x\n", text.c_str(), static_cast<unsigned>(f));
      return -1;
    }
    return secs;
  }

  hp_sqlsess_t sess{};

 private:
  char lib_[9] = "        ";
  bool assigned_ = false, began_ = false;
};

}  // namespace benchsqlsrv
}  // namespace
