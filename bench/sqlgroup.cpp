// Asynchronous statement groups: eight INSERT ... SELECT statements, each copying the benchmark table B
// (1M rows by default) of the real data server's domain DOM1 into a table of its own, submitted in one group
// and run by its workers, once with CONCURRENCY 1 and once with CONCURRENCY 8; the figure is the ratio of
// the two wall times (target: at least 4 on 8 processors). Every run checks each target's row count and id
// sum through table storage, so a group that did not copy every row gives no figure.
//   VORN_TEST_BIN=build/bin QVPATH=build/lib MSGPATH=build/msg build/bin/bench_sqlgroup
//   (VORN_BENCH_ROWS rows, default 1000000; VORN_BENCH_RUNS runs of each, default 3; VORN_BENCH_CONNTEXT
//    replaces the connection text the workers assign their library with)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchsrv.h"
#include "sqlops.h"
#include "sqlphase.h"
#include "sqlsvc.h"
#include "xpline.h"

namespace {

using benchsrv::Timed;

constexpr int kStatements = 8;

class SqlGroupBench : public benchsrv::Fixture {
 protected:
  // Collects what the SQL layers print, so that a failing group shows its report.
  static void collect(void *user, int, const char *text, int32_t len) {
    static_cast<std::string *>(user)->append(text, static_cast<size_t>(len)).append("\n");
  }

  // One group of the eight statements on `concurrency` workers: its wall time, or a negative one when the
  // group failed (its report in `said`).
  double group(int32_t concurrency, const std::string &conntext, std::string *said) {
    hp_sqlops_t ops{};
    if (sqlenvinit(&ops) != 0) return -1;
    hp_sqlsess_t sess{};
    sess.encnum = -1;
    sess.concurrency = concurrency;
    sess.engine = "VORNENG ";
    sess.conntext = conntext.c_str();
    sess.connlen = static_cast<int32_t>(conntext.size());
    if (ops.sessbeg(&sess) != 0) return -1;
    xp_sink_t oldsink = nullptr;
    void *olduser = nullptr;
    xpsinkget(&oldsink, &olduser);
    (void)xpsinkset(collect, said);
    auto exec = [&](const std::string &t) { return ops.exectxt2(&sess, t.data(), static_cast<int64_t>(t.size())); };
    const double a = now();
    hs_rc_t rc = exec("BEGIN ASYNC OPERATION;");
    for (int i = 1; i <= kStatements && rc == 0; ++i)
      rc = exec("INSERT INTO " + std::string(SQL_CONNLIB) + ".T" + std::to_string(i) + " SELECT * FROM " +
                SQL_CONNLIB + ".B;");
    const hs_rc_t end = exec("END ASYNC OPERATION;");
    const double secs = now() - a;
    (void)xpsinkset(oldsink, olduser);
    (void)ops.sessend(&sess);
    return rc == 0 && end == 0 ? secs : -1;
  }

  // Empty targets T1 to T8 in DOM1, made anew for every run.
  void targets(hpde_lib_t *lib, const std::string &dir) {
    for (int i = 1; i <= kStatements; ++i) {
      const std::string name = "T" + std::to_string(i);
      benchsrv::droptable(dir, name);
      hpde_mem_t *m = create(lib, name);
      ASSERT_NE(m, nullptr) << pendingtext();
      ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();
    }
  }
};

TEST_F(SqlGroupBench, EightInsertSelectsOnOneAndOnEightWorkers) {
  const int64_t rows = envnum("VORN_BENCH_ROWS", 1000000);
  const int runs = static_cast<int>(envnum("VORN_BENCH_RUNS", 3));
  const std::string dir = *dir_ + "/d1";
  benchsrv::maketable(dir, rows);
  header(rows, runs);
  hpde_lib_t *lib = library("BLIB    ", "DOM1", "FASTOPT=YES");
  ASSERT_NE(lib, nullptr) << pendingtext();
  const char *ct = std::getenv("VORN_BENCH_CONNTEXT");
  const std::string conntext = ct != nullptr ? ct
                                             : "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) +
                                                   "' USER='alice' PASSWORD='Alice123' DBQ='DOM1' FASTOPT=YES";
  sqlphaseinit();
  std::vector<double> one, eight;
  for (int r = 0; r < runs; ++r) {
    for (int32_t c : {1, 8}) {
      targets(lib, dir);
      std::string said;
      const double secs = group(c, conntext, &said);
      ASSERT_GE(secs, 0) << "the group failed on " << c << " workers:\n" << said;
      for (int i = 1; i <= kStatements; ++i) {
        const Timed t = benchsrv::scan(dir, ("T" + std::to_string(i)).c_str());
        ASSERT_EQ(t.rows, rows) << "T" << i;
        ASSERT_EQ(t.sum, benchsrv::idsum(rows)) << "T" << i;
      }
      std::printf("run %d, CONCURRENCY %d: %.3f s\n", r + 1, c, secs);
      std::fflush(stdout);
      (c == 1 ? one : eight).push_back(secs);
    }
  }
  const double m1 = median(one), m8 = median(eight);
  std::printf("CONCURRENCY 1: %.3f s   CONCURRENCY 8: %.3f s   ratio %.2f (target 4 on 8 processors)\n", m1, m8,
              m8 > 0 ? m1 / m8 : 0.0);
  std::printf("load average after: %s\n", loadavg().c_str());
}

}  // namespace
