// Summaries, set operators and CREATE TABLE AS from SQL text to rows: a session of the statement interface
// runs each statement text against T(K, G, X) of a domain served by a supervisor and its data server on
// 127.0.0.1; the rows fetched are compared with results computed here from the rows that were loaded.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "../../ssql/tests/sqlsemfix.h"
#include "sqlsemparts.h"
#include "dasample.h"
#include "hsutil.h"
#include "sqlsvc.h"
#include "sqxstep.h"

namespace {

constexpr char kLib[9] = "SUMTLIB ";
constexpr int kRows = 300;
constexpr int kGroups = 7;

// The loaded rows: K = 1..300, G = "g<K mod 7>", X = K * 1.5, missing when K is a multiple of 11.
double xof(int k) { return k % 11 == 0 ? hsmissval('.') : k * 1.5; }
std::string gof(int k) { return "g" + std::to_string(k % kGroups); }

std::string num(double d) {
  if (hsismiss(d)) return ".";
  char b[64];
  std::snprintf(b, sizeof b, "%.10g", d);
  return b;
}

class SqlSumText : public RealServer {
 protected:
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(3);
    dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(cols[1], "G", DA_VT_CHAR, 8, 8, 2);
    dasample::column(cols[2], "X", DA_VT_NUM, 16, 8, 3);
    std::vector<std::string> rows;
    for (int k = 1; k <= kRows; ++k) {
      const double kv = k, x = xof(k);
      std::string g = gof(k);
      g.resize(8, ' ');
      rows.push_back(std::string(reinterpret_cast<const char *>(&kv), 8) + g +
                     std::string(reinterpret_cast<const char *>(&x), 8));
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "T", cols, rows, "alice"));
    ASSERT_EQ(assigndom2(kLib), 0) << all() << pendingtext();
    sem.start();
    sess.encnum = -1;
    ASSERT_EQ(sqlsessbeg(&sess), 0);
    sess.mem->opts = sem.ctx->opts;
    sess.mem->opts.optflags2 |= SQL_OPT2_NOCODEGEN;
    sess.mem->optsaved = 1;
  }
  void TearDown() override {
    if (sess.mem != nullptr) (void)sqlsessend(&sess);
    sem.stop();
    EXPECT_EQ(xhldasgn(kLib), 0);
    RealServer::TearDown();
  }
  std::string said() const {
    std::string s;
    for (const std::string &l : sem.lines) s += l + "\n";
    return s;
  }
  hs_rc_t exec(const std::string &text) {
    sem.lines.clear();
    return sqlexectxt2(&sess, text.data(), static_cast<int64_t>(text.size()));
  }
  // The rows of a query, each as its values joined by blanks (numbers %.10g, missing ".", texts trimmed),
  // in the order fetched; `sorted` sorts them.
  std::vector<std::string> query(const std::string &text, bool sorted = true) {
    sem.lines.clear();
    std::vector<std::string> out;
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    EXPECT_EQ(rc, 0) << text << "\n" << said();
    if (rc != 0 || c == nullptr) return out;
    std::vector<sql_rescol_t> cols(static_cast<size_t>(n));
    EXPECT_EQ(sqldescsel(c, cols.data()), 0);
    std::vector<std::vector<char>> vals(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      vals[i].assign(static_cast<size_t>(std::max(cols[i].length, 8)), 0);
      cols[i].value = vals[i].data();
    }
    while (sqlfetch(c, nullptr) == 0) {
      std::string row;
      for (int32_t i = 0; i < n; ++i) {
        if (i > 0) row += ' ';
        if (cols[i].type == 1) {
          double d = 0;
          std::memcpy(&d, vals[i].data(), 8);
          row += num(d);
        } else {
          std::string v(vals[i].data(), static_cast<size_t>(cols[i].length));
          v.erase(v.find_last_not_of(' ') + 1);
          row += v;
        }
      }
      out.push_back(row);
    }
    EXPECT_EQ(sqlstmtclose(c), 0);
    if (sorted) std::sort(out.begin(), out.end());
    return out;
  }
  SemParts sem;
  hp_sqlsess_t sess{};
};

struct grp_t {
  int64_t n = 0, nx = 0;
  long double sum = 0;
  double min = 0, max = 0;
};

std::map<std::string, grp_t> groups() {
  std::map<std::string, grp_t> m;
  for (int k = 1; k <= kRows; ++k) {
    grp_t &g = m[gof(k)];
    ++g.n;
    const double x = xof(k);
    if (hsismiss(x)) continue;
    if (g.nx == 0 || x < g.min) g.min = x;
    if (g.nx == 0 || x > g.max) g.max = x;
    ++g.nx;
    g.sum += x;
  }
  return m;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// GROUP BY with COUNT, SUM, MIN, MAX, N and MEAN; with HAVING; and the summary of the whole table.
TEST_F(SqlSumText, GroupByHavingAndWholeTable) {
  std::vector<std::string> want, wanthaving;
  grp_t all;
  // A HAVING bound between the smallest and the largest group sum.
  long double lo = 0, hi = 0;
  for (const auto &[g, v] : groups()) {
    lo = lo == 0 || v.sum < lo ? v.sum : lo;
    hi = v.sum > hi ? v.sum : hi;
  }
  const long long bound = static_cast<long long>((lo + hi) / 2);
  for (const auto &[g, v] : groups()) {
    want.push_back(g + " " + std::to_string(v.n) + " " + std::to_string(v.nx) + " " +
                   num(static_cast<double>(v.sum)) + " " + num(v.min) + " " + num(v.max));
    if (v.sum > bound) wanthaving.push_back(g + " " + num(static_cast<double>(v.sum)));
    all.n += v.n;
    all.nx += v.nx;
    all.sum += v.sum;
  }
  ASSERT_GT(wanthaving.size(), 0u);
  ASSERT_LT(wanthaving.size(), static_cast<size_t>(kGroups));
  EXPECT_EQ(query("select g, count(*), n(x), sum(x), min(x), max(x) from sumtlib.t group by g;", false), want)
      << said();
  EXPECT_EQ(query("select g, sum(x) from sumtlib.t group by g having sum(x) > " + std::to_string(bound) + ";"), wanthaving) << said();
  EXPECT_EQ(query("select count(*), sum(x), min(x), max(x) from sumtlib.t;"),
            (std::vector<std::string>{std::to_string(all.n) + " " + num(static_cast<double>(all.sum)) + " 1.5 " +
                                      num(kRows * 1.5)}))
      << said();
  // Nothing passes the WHERE: GROUP BY gives no row, the whole-table COUNT one row of 0.
  EXPECT_EQ(query("select g, count(*) from sumtlib.t where k > 1000 group by g;"), std::vector<std::string>{})
      << said();
  EXPECT_EQ(query("select count(*) from sumtlib.t where k > 1000;"), std::vector<std::string>{"0"}) << said();
}

// A select list mixing a column with a summary: every row again, with its group's sum.
TEST_F(SqlSumText, RemergeGivesEveryRowItsGroupSum) {
  const auto gs = groups();
  std::vector<std::string> want;
  for (int k = 1; k <= kRows; ++k) want.push_back(gof(k) + " " + std::to_string(k) + " " +
                                                  num(static_cast<double>(gs.at(gof(k)).sum)));
  EXPECT_EQ(query("select g, k, sum(x) from sumtlib.t group by g;"), sorted(want)) << said();
  // With a WHERE the executor sorts the rows, and the grouped rows are read again from the sort's pages.
  std::map<std::string, long double> sums;
  for (int k = 6; k <= kRows; ++k) sums[gof(k)] += hsismiss(xof(k)) ? 0 : xof(k);
  want.clear();
  for (int k = 6; k <= kRows; ++k) want.push_back(gof(k) + " " + std::to_string(k) + " " +
                                                  num(static_cast<double>(sums[gof(k)])));
  EXPECT_EQ(query("select g, k, sum(x) from sumtlib.t where k > 5 group by g;"), sorted(want)) << said();
  want.clear();
  for (const auto &[g, v] : sums) want.push_back(g + " " + num(static_cast<double>(v)));
  EXPECT_EQ(query("select g, sum(x) from sumtlib.t where k > 5 group by g;", false), want) << said();
}

// UNION, UNION ALL, INTERSECT, EXCEPT and OUTER UNION of two ranges of K.
TEST_F(SqlSumText, SetOperators) {
  const std::string a = "select k from sumtlib.t where k <= 6", b = "select k from sumtlib.t where k >= 4 and k <= 9";
  auto ks = [](std::vector<int> v) {
    std::vector<std::string> out;
    for (int k : v) out.push_back(std::to_string(k));
    return sorted(out);
  };
  EXPECT_EQ(query(a + " union " + b + ";"), ks({1, 2, 3, 4, 5, 6, 7, 8, 9})) << said();
  EXPECT_EQ(query(a + " union all " + b + ";"), ks({1, 2, 3, 4, 4, 5, 5, 6, 6, 7, 8, 9})) << said();
  EXPECT_EQ(query(a + " intersect " + b + ";"), ks({4, 5, 6})) << said();
  EXPECT_EQ(query(a + " except " + b + ";"), ks({1, 2, 3})) << said();
  EXPECT_EQ(query("select g from sumtlib.t where k <= 14 except all select g from sumtlib.t where k <= 7;"),
            sorted({"g0", "g1", "g2", "g3", "g4", "g5", "g6"}))
      << said();
  EXPECT_EQ(query("select g from sumtlib.t where k <= 14 intersect all select g from sumtlib.t where k <= 9;"),
            sorted({"g0", "g1", "g1", "g2", "g2", "g3", "g4", "g5", "g6"}))
      << said();
  // OUTER UNION of one column and two: every column of both, missing where a row's input has none.
  EXPECT_EQ(query("select k from sumtlib.t where k <= 2 outer union select k, x from sumtlib.t where k = 3;"),
            sorted({"1 . .", "2 . .", ". 3 4.5"}))
      << said();
}

// CREATE TABLE AS: the new table holds the query's rows and reads back through a new open.
TEST_F(SqlSumText, CreateTableAsReadsBack) {
  ASSERT_EQ(exec("create table sumtlib.t2 as select g, k, x from sumtlib.t where k <= 20 order by g, k;"), 0)
      << said();
  std::vector<std::string> want;
  for (int k = 1; k <= 20; ++k) want.push_back(gof(k) + " " + std::to_string(k) + " " + num(xof(k)));
  EXPECT_EQ(query("select g, k, x from sumtlib.t2;"), sorted(want)) << said();
  // A summary over the new table.
  EXPECT_EQ(query("select count(*), sum(k) from sumtlib.t2;"), std::vector<std::string>{"20 210"}) << said();
}

}  // namespace
