// SQL queries from text to rows beside row access, through the real supervisor's data server: the benchmark
// table B (20M rows by default) in domain DOM1, assigned for SQL with FASTOPT=YES so that rows go over the
// wire. `select * ... where k = 7` and `where s like '%abc%'` are prepared and fetched to their end in
// process, interpreted (NOCODEGEN) and with generated code, beside the same clause set on the open member as
// a host makes a row-access request (the stream read to its end); `select * ... where k < 10 order by g`
// beside the row-access read of those rows and std::sort of their g keys. Every way checks its row count and
// id sum against a brute-force filter of the table read in process. Targets: the fetch within 1.3x of the
// request, the ordered fetch within 1.5x of the read and sort.
//   VORN_TEST_BIN=build/bin QVPATH=build/lib MSGPATH=build/msg build/bin/bench_sqlscan [rows]
//   (rows, or VORN_BENCH_ROWS, default 20000000; VORN_BENCH_RUNS repetitions of each way, default 3)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../wh/tests/whtree.h"
#include "benchsrv.h"
#include "hpcoewse.h"
#include "sqlops.h"
#include "sqlparse.h"
#include "sqlphase.h"
#include "sqlsvc.h"
#include "sqxstep.h"
#include "xhlib.h"

namespace {

using benchsrv::Timed;

int64_t g_rows = 0;

// Librefs are 8 characters, blank-padded: the SQL side looks the parsed name up that way.
constexpr char kLib[9] = "SCANLIB ";
constexpr char kLibName[] = "SCANLIB";

class SqlScan : public benchsrv::Fixture {
 protected:
  // Prepares and fetches the query to its end; each row handed to `each` (its ID first). Null on failure.
  bool fetch(hp_sqlsess_t *sess, const std::string &text, Timed *r, const std::function<void(const char *)> &each) {
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    const double a = now(), cpu = cputime(), sc = servercpu();
    const hs_rc_t rc = sqlprepsel(sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    if (rc != 0 || c == nullptr) {
      std::printf("prepare: 0x%08x\n", static_cast<unsigned>(rc));
      return false;
    }
    sqx_step_t *sel = c->selstep;
    if (sel == nullptr) return false;
    std::vector<sql_rescol_t> cols(static_cast<size_t>(n));
    size_t width = 0;
    for (int32_t i = 0; i < n; ++i) {
      cols[i].type = sel->outcols[i].type;
      cols[i].length = sel->outcols[i].length;
      width += static_cast<size_t>(cols[i].length);
    }
    std::string row(width, '\0');
    size_t at = 0;
    for (sql_rescol_t &k : cols) {
      k.value = row.data() + at;
      at += static_cast<size_t>(k.length);
    }
    c->coldescs = cols.data();
    hs_rc_t f;
    while ((f = sqlfetch(c, nullptr)) == 0) {
      benchsrv::fold(*r, reinterpret_cast<const unsigned char *>(row.data()));
      if (each) each(row.data());
    }
    c->coldescs = nullptr;
    (void)sqlstmtclose(c);
    r->secs = now() - a;
    r->cpu = cputime() - cpu;
    r->servercpu = servercpu() - sc;
    return f == SQL_RC_EOD;
  }
  // The clause set on the open member and the stream read to its end.
  Timed request(hpde_mem_t *m, wh_node_t *root, const std::function<void(const unsigned char *)> &each) {
    Timed r;
    whtest::Tree tree(root);
    void *row = nullptr;
    const double a = now(), cpu = cputime(), sc = servercpu();
    hs_rc_t rc = hpcoewse(m, tree.root);
    if (rc == 0) rc = hpcoegtr(m, &row);
    while (rc == 0) {
      benchsrv::fold(r, static_cast<const unsigned char *>(row));
      if (each) each(static_cast<const unsigned char *>(row));
      rc = hpcoegtr(m, &row);
    }
    r.secs = now() - a;
    r.cpu = cputime() - cpu;
    r.servercpu = servercpu() - sc;
    EXPECT_EQ(rc, HPDE_RC_EOD) << pendingtext();
    hpcoewse(m, nullptr);
    return r;
  }
};

wh_node_t *numcol(const char *name, int32_t colnum) {
  wh_node_t *x = whtest::col(name, 8 * (colnum - 1), -8);
  x->u.name.colnum = colnum;
  return x;
}

TEST_F(SqlScan, QueriesBesideRowAccess) {
  const int64_t rows = g_rows > 0 ? g_rows : envnum("VORN_BENCH_ROWS", 20000000);
  const int runs = static_cast<int>(envnum("VORN_BENCH_RUNS", 3));
  const std::string dir = *dir_ + "/d1";
  benchsrv::maketable(dir, rows);
  header(rows, runs);
  hpde_lib_t *net = library("NET", "DOM1", "FASTOPT=YES");
  ASSERT_NE(net, nullptr) << pendingtext();
  // FASTOPT=YES: the SQL side reaches the data server over the wire as the request does; without it a
  // library of this machine is opened in process through the local bridge and the server does no work.
  const std::string opts = "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) +
                           "' USER='alice' PASSWORD='Alice123' FASTOPT=YES";
  std::string dom = "DOM1";
  ASSERT_EQ(xhlassign(kLib, "VORNENG ", dom.data(), static_cast<int32_t>(dom.size()), 0, opts.c_str()), 0)
      << all() << pendingtext();

  // The brute force: the table read in process.
  Timed want[3];
  std::vector<double> gkeys;
  const Timed table = benchsrv::scan(dir, "B", [&](const unsigned char *row) {
    double v[3];
    std::memcpy(v, row, sizeof v);
    auto add = [&](Timed &t) {
      t.rows++;
      t.sum += static_cast<uint64_t>(v[0]);
    };
    if (v[1] == 7) add(want[0]);
    if (std::string(reinterpret_cast<const char *>(row) + 32, 20).find("abc") != std::string::npos) add(want[1]);
    if (v[1] < 10) add(want[2]);
  });
  ASSERT_EQ(table.rows, rows);

  hp_sqlops_t ops{};
  ASSERT_EQ(sqlenvinit(&ops), 0);
  ASSERT_EQ(sqlgrammar("vorn", nullptr), 0);
  sqlphaseinit();
  hp_sqlsess_t sess{};
  sess.encnum = -1;
  ASSERT_EQ(sqlsessbeg(&sess), 0);
  {
    sql_stmtctx_t *t = sqlsessctx(&sess);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(sqlctxinit(t), 0);
    sess.mem->opts = t->opts;
    sess.mem->optsaved = 1;
    (void)sqlstmtclose(t);
  }
  hpde_mem_t *m = open(net, "B", XO_OF_INPUT);
  ASSERT_NE(m, nullptr) << pendingtext();

  struct Query {
    const char *what;
    std::string text;
    std::function<wh_node_t *()> clause;
    int want;
    bool sorted;
  };
  const std::string from = std::string("select * from ") + kLibName + ".b ";
  const Query queries[] = {
      {"k = 7", from + "where k = 7;", [] { return whtest::op(WH_CEQ, {numcol("K", 2), whtest::num(7)}); }, 0, false},
      {"s like '%abc%'", from + "where s like '%abc%';",
       [] {
         wh_node_t *s = whtest::col("S", 32, 20);
         s->u.name.colnum = 5;
         return whtest::op(WH_LIKE, {s, whtest::str("%abc%")});
       },
       1, false},
      {"k < 10 order by g", from + "where k < 10 order by g;",
       [] { return whtest::op(WH_CLT, {numcol("K", 2), whtest::num(10)}); }, 2, true},
  };
  std::printf("load average before the queries: %s\n", loadavg().c_str());
  for (const Query &q : queries) {
    std::vector<double> interp, compiled, req, cpu[3], server[3];
    for (int r = 0; r < runs; ++r) {
      for (int way = 0; way < 3; ++way) {
        Timed t;
        if (way < 2) {
          if (way == 0) sess.mem->opts.optflags2 |= SQL_OPT2_NOCODEGEN;
          else sess.mem->opts.optflags2 &= ~SQL_OPT2_NOCODEGEN;
          double last = -1e300;
          bool ordered = true;
          ASSERT_TRUE(fetch(&sess, q.text, &t, [&](const char *row) {
            if (!q.sorted) return;
            double g;
            std::memcpy(&g, row + 16, 8);
            ordered = ordered && g >= last;
            last = g;
          })) << q.text << " " << all() << pendingtext();
          ASSERT_TRUE(ordered) << q.text;
          (way == 0 ? interp : compiled).push_back(t.secs);
        } else {
          gkeys.clear();
          const double a = now();
          t = request(m, q.clause(), [&](const unsigned char *row) {
            if (!q.sorted) return;
            double g;
            std::memcpy(&g, row + 16, 8);
            gkeys.push_back(g);
          });
          if (q.sorted) std::sort(gkeys.begin(), gkeys.end());
          t.secs = now() - a;
          req.push_back(t.secs);
        }
        ASSERT_EQ(t.rows, want[q.want].rows) << q.text << " way " << way;
        ASSERT_EQ(t.sum, want[q.want].sum) << q.text << " way " << way;
        cpu[way].push_back(t.cpu);
        server[way].push_back(t.servercpu);
      }
    }
    const double target = q.sorted ? 1.5 : 1.3;
    const double ri = median(interp) / median(req), rc = median(compiled) / median(req);
    std::printf("%-18s %8lld rows: request%s %8.2f ms (CPU client %7.2f, server %7.2f ms) | NOCODEGEN %8.2f ms "
                "(%.2fx; CPU %7.2f, %7.2f) | compiled %8.2f ms (%.2fx; CPU %7.2f, %7.2f) | target %.1fx: %s\n",
                q.what, static_cast<long long>(want[q.want].rows), q.sorted ? "+sort" : "", median(req) * 1e3,
                median(cpu[2]) * 1e3, median(server[2]) * 1e3, median(interp) * 1e3, ri, median(cpu[0]) * 1e3,
                median(server[0]) * 1e3, median(compiled) * 1e3, rc, median(cpu[1]) * 1e3, median(server[1]) * 1e3,
                target, ri <= target && rc <= target ? "met" : "NOT met");
    std::fflush(stdout);
  }
  EXPECT_EQ(hpcoecls(m, 0), 0) << pendingtext();
  (void)sqlsessend(&sess);
  EXPECT_EQ(xhldasgn(kLib), 0);
  std::printf("load average after: %s\n", loadavg().c_str());
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) g_rows = std::atoll(argv[1]);
  return RUN_ALL_TESTS();
}
