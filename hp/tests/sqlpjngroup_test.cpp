// Group-by over a parallel join from SQL text to rows: grouped queries and counts over a join of two tables
// of a domain served by a supervisor and its data server on 127.0.0.1 run as the parallel merge join whose
// workers group (or count) the pairs, and give the rows of the serial plans (GRPSEL off, and NOPLLJOIN):
// inner and left joins, numeric and character keys, a post-join WHERE, several statistics, HAVING, ORDER BY;
// a worker's failure ends the statement with the failure and a later statement runs normally.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "../../ssql/tests/sqlsemfix.h"
#include "sqlsemparts.h"
#include "dasample.h"
#include "hsutil.h"
#include "sqlpgbsel.h"
#include "sqlprep.h"
#include "sqlsvc.h"
#include "sqxstep.h"

namespace {

constexpr char kLib[9] = "PJNLIB  ";
constexpr int kText = 700;  // the text of P: rows of 708 bytes, 92 to a join group buffer

std::string num8(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
std::string text8(const std::string &s) {
  std::string t = s;
  t.resize(8, ' ');
  return t;
}

std::string num(double d) {
  if (hsismiss(d)) return ".";
  char b[64];
  std::snprintf(b, sizeof b, "%.9g", d);
  return b;
}

// T(K, G, X, C): K = 1..3000, G = "g<K mod 7>", X = K * 1.5 (missing when K is a multiple of 11), C = K mod 5.
// U(K, G, H, Y): 900 rows i, K = (7i mod 2500) + 1 (keys met twice, and keys T lacks), G = "g<i mod 9>",
// H = "h<i mod 4>", Y = i mod 13 (missing when i is a multiple of 17).
// P(K, T): 100 rows of the one key 5, texts numbering the rows. W(K, T): 3000 rows of the keys 1..3000.
class SqlPjnGroup : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> t(4);
    dasample::column(t[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(t[1], "G", DA_VT_CHAR, 8, 8, 2);
    dasample::column(t[2], "X", DA_VT_NUM, 16, 8, 3);
    dasample::column(t[3], "C", DA_VT_NUM, 24, 8, 4);
    std::vector<std::string> rows;
    for (int k = 1; k <= 3000; ++k)
      rows.push_back(num8(k) + text8("g" + std::to_string(k % 7)) + num8(k % 11 == 0 ? hsmissval('.') : k * 1.5) +
                     num8(k % 5));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "T", t, rows));
    std::vector<da_namestr_t> u(4);
    dasample::column(u[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(u[1], "G", DA_VT_CHAR, 8, 8, 2);
    dasample::column(u[2], "H", DA_VT_CHAR, 16, 8, 3);
    dasample::column(u[3], "Y", DA_VT_NUM, 24, 8, 4);
    rows.clear();
    for (int i = 1; i <= 900; ++i)
      rows.push_back(num8((7 * i) % 2500 + 1) + text8("g" + std::to_string(i % 9)) + text8("h" + std::to_string(i % 4)) +
                     num8(i % 17 == 0 ? hsmissval('.') : i % 13));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "U", u, rows));
    std::vector<da_namestr_t> p(2);
    dasample::column(p[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(p[1], "T", DA_VT_CHAR, 8, kText, 2);
    rows.clear();
    for (int i = 1; i <= 100; ++i) {
      std::string s = "p" + std::to_string(i);
      s.resize(kText, ' ');
      rows.push_back(num8(5) + s);
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "P", p, rows));
    rows.clear();
    for (int i = 1; i <= 3000; ++i) {
      std::string s = "w" + std::to_string(i);
      s.resize(kText, ' ');
      rows.push_back(num8(i) + s);
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "W", p, rows));
  }
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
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
  bool saw(const std::string &text) const { return said().find(text) != std::string::npos; }
  void reset(const std::string &words) {
    const std::string text = "reset " + words + ";";
    ASSERT_EQ(sqlexectxt2(&sess, text.data(), static_cast<int64_t>(text.size())), 0) << text << "\n" << said();
  }
  void grpsel(bool on) {
    if (on) sess.mem->opts.optflags2 |= PGB_OPT_GRPSEL;
    else sess.mem->opts.optflags2 &= ~PGB_OPT_GRPSEL;
  }
  // The rows of a query, sorted (values joined by blanks, numbers %.9g, missing "."); the steps' methods in
  // *methods; the fetch's last status in *fetched (SQL_RC_EOD after every row).
  std::vector<std::string> query(const std::string &text, std::string *methods = nullptr,
                                 hs_rc_t *fetched = nullptr) {
    sem.lines.clear();
    sess.mem->opts.optflags |= SQL_OPT_PLAN;
    std::vector<std::string> out;
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    sess.mem->opts.optflags &= ~SQL_OPT_PLAN;
    EXPECT_EQ(rc, 0) << text << "\n" << said();
    if (rc != 0 || c == nullptr) return out;
    if (methods != nullptr) {
      methods->clear();
      for (const sqx_step_t *s = c->steps; s != nullptr; s = s->nextstep) {
        std::string m(s->methname, sizeof s->methname);
        while (!m.empty() && (m.back() == ' ' || m.back() == '\0')) m.pop_back();
        *methods += m + " ";
      }
    }
    std::vector<sql_rescol_t> cols(static_cast<size_t>(n));
    EXPECT_EQ(sqldescsel(c, cols.data()), 0);
    std::vector<std::vector<char>> vals(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      vals[i].assign(static_cast<size_t>(std::max(cols[i].length, 8)), 0);
      cols[i].value = vals[i].data();
    }
    hs_rc_t f = 0;
    while ((f = sqlfetch(c, nullptr)) == 0) {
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
    if (fetched != nullptr) *fetched = f;
    else EXPECT_EQ(f, SQL_RC_EOD) << text << "\n" << said();
    EXPECT_EQ(sqlstmtclose(c), 0);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The query's rows under GRPSEL over the parallel join (its group-by method in the plan) equal to the
  // rows of the ordinary summary (GRPSEL off) and of the serial join (NOPLLJOIN).
  void same(const std::string &text, const char *threads = "concurrency=2") {
    SCOPED_TRACE(text);
    std::string m;
    reset(std::string("jtech_pref=merge plljoin ") + threads);
    grpsel(false);
    const std::vector<std::string> off = query(text, &m);
    EXPECT_EQ(m.find("sqxxpjn"), std::string::npos) << m;
    reset("noplljoin");
    grpsel(true);
    const std::vector<std::string> serial = query(text, &m);
    EXPECT_EQ(m.find("sqxjpll"), std::string::npos) << m;
    reset(std::string("plljoin ") + threads);
    const std::vector<std::string> on = query(text, &m);
    EXPECT_NE(m.find("sqxxpjn "), std::string::npos) << m << "\n" << said();
    EXPECT_NE(m.find("sqxjpll "), std::string::npos) << m;
    EXPECT_TRUE(saw("Parallel Merge Join with Group By Method Selected")) << said();
    EXPECT_EQ(serial, off);
    EXPECT_EQ(on, off) << said();
  }
  SemParts sem;
  hp_sqlsess_t sess{};
};

// COUNT(*) over the join alone: the workers only count pairs, one row holding the count; with nothing
// joined the count is 0.
TEST_F(SqlPjnGroup, CountOfPairsEqualsTheSerialCount) {
  for (const char *threads : {"concurrency=1", "concurrency=2", "concurrency=4"}) {
    same("select count(*) from pjnlib.t a join pjnlib.u b on a.k = b.k;", threads);
    same("select count(*) from pjnlib.t a, pjnlib.u b where a.g = b.g;", threads);
  }
  same("select count(*) from pjnlib.t a left join pjnlib.u b on a.k = b.k;");
  same("select count(*) as n from pjnlib.u b left join pjnlib.t a on b.k = a.k;");
  reset("plljoin concurrency=2");
  grpsel(true);
  EXPECT_EQ(query("select count(*) from pjnlib.t a, pjnlib.u b where a.k = b.k and b.y > 1000;"),
            std::vector<std::string>{"0"});
  std::string m;
  EXPECT_EQ(query("select count(*) from pjnlib.t a join pjnlib.u b on a.g = b.g;", &m),
            std::vector<std::string>{"300000"});
  EXPECT_NE(m.find("sqxxpjn "), std::string::npos) << m;
}

// Grouped queries over inner and left joins, on numeric and character keys, with and without a post-join
// WHERE (evaluated by each worker), every common statistic, DISTINCT, HAVING and ORDER BY.
TEST_F(SqlPjnGroup, GroupedJoinsGiveTheSerialRows) {
  const char *texts[] = {
      "select a.g, count(*), sum(b.y), min(a.x), max(b.y), avg(a.x) from pjnlib.t a, pjnlib.u b "
      "where a.k = b.k group by a.g;",
      "select a.g, count(*), sum(b.y), n(b.y), nmiss(b.y) from pjnlib.t a left join pjnlib.u b on a.k = b.k "
      "group by a.g;",
      "select b.h, count(*), max(a.k), min(b.g) from pjnlib.u b left join pjnlib.t a on b.k = a.k group by b.h;",
      "select a.c, count(*), sum(b.y), std(a.x), var(b.y) from pjnlib.t a, pjnlib.u b where a.g = b.g "
      "group by a.c;",
      "select b.h, a.c, count(*), sum(a.k) from pjnlib.t a, pjnlib.u b where a.k = b.k group by b.h, a.c "
      "order by 4 desc;",
      "select a.c, count(distinct b.h), sum(distinct b.y) from pjnlib.t a, pjnlib.u b where a.k = b.k "
      "group by a.c;",
      "select a.g, sum(b.y) from pjnlib.t a, pjnlib.u b where a.k = b.k group by a.g having count(*) > 10;",
      "select a.g, sum(b.y), count(*) from pjnlib.t a left join pjnlib.u b on a.k = b.k where b.y > 3 or a.c = 0 "
      "group by a.g;",
      "select a.c, count(*), sum(b.y) from pjnlib.t a left join pjnlib.u b on a.k = b.k "
      "where b.h = 'h1' or b.y < 2 group by a.c;",
      "select count(*), sum(a.x) from pjnlib.t a left join pjnlib.u b on a.k = b.k where b.y > 5;",
      "select b.g, min(a.x), max(a.x) from pjnlib.t a, pjnlib.u b where a.k = b.k and b.y >= 2 group by b.g;",
  };
  for (const char *t : texts) same(t);
  same(texts[0], "concurrency=4");
  same(texts[7], "concurrency=1");
  // With generated code for the statement's expressions.
  sess.mem->opts.optflags2 &= ~SQL_OPT2_NOCODEGEN;
  same(texts[0]);
  same(texts[7]);
  sess.mem->opts.optflags2 |= SQL_OPT2_NOCODEGEN;
  // The grouped join as an in-line view joined to other rows.
  same("select v.g, v.n, s.k from (select a.g, count(*) as n from pjnlib.t a, pjnlib.u b where a.k = b.k "
       "group by a.g) v, pjnlib.t s where s.k <= 3;");
  same("select s.k, v.n from pjnlib.t s left join (select a.c, count(*) as n from pjnlib.t a, pjnlib.u b "
       "where a.k = b.k group by a.c) v on s.c = v.c where s.k <= 20;");
  // An inner join keeps a condition on both tables in the join itself, which the parallel join refuses:
  // the query runs as the ordinary summary, with the same rows.
  const char *refused[] = {
      "select a.g, count(*), sum(b.y) from pjnlib.t a, pjnlib.u b where a.k = b.k and a.c < b.y group by a.g;",
      "select count(*) from pjnlib.t a, pjnlib.u b where a.g = b.g and a.x > b.y * 300;",
  };
  for (const char *t : refused) {
    SCOPED_TRACE(t);
    std::string m;
    reset("plljoin concurrency=2");
    grpsel(false);
    const std::vector<std::string> off = query(t);
    grpsel(true);
    EXPECT_EQ(query(t, &m), off);
    EXPECT_EQ(m.find("sqxxpjn"), std::string::npos) << m;
    EXPECT_TRUE(saw("PGBJOIN rejected at line 2856")) << said();
    EXPECT_FALSE(off.empty());
  }
}

// A worker that cannot write its key group's spill file fails: the statement ends with the failure (no
// hang, no rows), and the next statement runs normally. A statement closed after a few of its many group
// rows (more than its queue's buffers hold, so the merge waits for the reader) ends without a hang.
TEST_F(SqlPjnGroup, WorkerFailureAndEarlyCloseEndTheStatement) {
  const char *old = std::getenv("WORKPATH");
  const std::string saved = old != nullptr ? old : "";
  // The texts make the rows long: both key groups of 100 rows spill.
  const std::string text =
      "select a.k, count(*), min(a.t), max(b.t) from pjnlib.p a, pjnlib.p b where a.k = b.k group by a.k;";
  reset("jtech_pref=merge plljoin concurrency=2");
  grpsel(true);
  setenv("WORKPATH", (*dir_ + "/no/such/folder").c_str(), 1);
  hs_rc_t f = 0;
  std::string m;
  EXPECT_TRUE(query(text, &m, &f).empty()) << said();
  EXPECT_NE(m.find("sqxxpjn "), std::string::npos) << m;
  EXPECT_NE(f, 0);
  EXPECT_NE(f, SQL_RC_EOD);
  if (old != nullptr) setenv("WORKPATH", saved.c_str(), 1);
  else unsetenv("WORKPATH");
  EXPECT_EQ(query(text), std::vector<std::string>{"5 10000 p1 p99"}) << said();
  const std::string many = "select a.k, max(b.t) from pjnlib.w a, pjnlib.w b where a.k = b.k group by a.k;";
  for (int64_t limit : {5, 0}) {
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    ASSERT_EQ(sqlprepsel(&sess, many.data(), static_cast<int64_t>(many.size()), &c, &n), 0) << said();
    std::vector<sql_rescol_t> cols(static_cast<size_t>(n));
    ASSERT_EQ(sqldescsel(c, cols.data()), 0);
    std::vector<std::vector<char>> vals(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      vals[i].assign(static_cast<size_t>(std::max(cols[i].length, 8)), 0);
      cols[i].value = vals[i].data();
    }
    for (int64_t k = 0; k < limit; ++k) EXPECT_EQ(sqlfetch(c, nullptr), 0);
    EXPECT_EQ(sqlstmtclose(c), 0);
  }
  m.clear();
  EXPECT_EQ(query(many, &m).size(), 3000u);
  EXPECT_NE(m.find("sqxxpjn "), std::string::npos) << m;
}

}  // namespace
