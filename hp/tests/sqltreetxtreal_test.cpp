// The SQL text generator against a real data server: tables T(K, G, S, D) and U(K, V, W) with missing
// values in a domain served by a supervisor and its data server on 127.0.0.1. Each query of a corpus of
// 200 is prepared by the statement interface; at the hand-over to query rewrite (after the second tree
// normalisation) its tree is written back as SQL text. The query's rows and the rows of that text, prepared
// and run again, are the same multiset, and no node keeps the generator's written mark.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "dasample.h"
#include "hsutil.h"
#include "sqlexec.h"
#include "sqlprep.h"
#include "sqlrowlines.h"
#include "sqtnode.h"
#include "sqlsemparts.h"
#include "sqlsvc.h"
#include "sqltreetxt.h"
#include "sqxstep.h"

namespace sqltreetxtreal_test {

constexpr char kLib[9] = "TXTLIB  ";

std::string num8(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
std::string char8(const std::string &s) {
  std::string o(8, ' ');
  std::memcpy(o.data(), s.data(), std::min<size_t>(8, s.size()));
  return o;
}
std::string numtext(double v) {
  if (hsismiss(v)) return ".";
  char b[40];
  std::snprintf(b, sizeof b, "%.15g", v);
  return b;
}

// What the rewrite hand-over saw of the last statement.
struct Seen {
  int calls = 0;
  hs_rc_t rc = 0;
  std::string text;
  int marked = 0;
};
Seen *g_seen = nullptr;

int marked(const sql_node_t *n) {
  if (n == nullptr) return 0;
  int c = (n->flags2 & 0x200) != 0 ? 1 : 0;
  if (!sqtisleaf(n))
    for (int32_t i = 0; i < n->nkids; ++i) c += marked(sqtchild(n, i));
  return c;
}

// In place of the query rewrite: write the tree as text and rewrite nothing.
hs_rc_t capture(sql_stmtctx_t *ctx, void **group) {
  *group = nullptr;
  if (g_seen == nullptr) return 0;
  ++g_seen->calls;
  char *t = nullptr;
  int32_t n = 0;
  g_seen->rc = sqltreetxt(ctx, ctx->stmt, ctx->stmtpool, 0, &t, &n);
  g_seen->text = g_seen->rc == 0 && t != nullptr ? std::string(t, static_cast<size_t>(n)) : "";
  g_seen->marked = marked(ctx->stmt);
  return 0;
}

class SqlTreeTxtReal : public RealServer {
 public:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> t(4);
    dasample::column(t[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(t[1], "G", DA_VT_NUM, 8, 8, 2);
    dasample::column(t[2], "S", DA_VT_CHAR, 16, 8, 3);
    dasample::column(t[3], "D", DA_VT_NUM, 24, 8, 4);
    std::vector<std::string> rows;
    for (int k = 1; k <= 40; ++k) {
      const double g = k % 7 == 0 ? hsmissval('.') : k % 5;
      const std::string s = k % 13 == 0 ? "O'Neil" : "s" + std::to_string(k % 9);
      rows.push_back(num8(k) + num8(g) + char8(s) + num8(20800 + k));
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "T", t, rows));
    std::vector<da_namestr_t> u(3);
    dasample::column(u[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(u[1], "V", DA_VT_NUM, 8, 8, 2);
    dasample::column(u[2], "W", DA_VT_CHAR, 16, 8, 3);
    rows.clear();
    for (int k = 3; k <= 45; k += 2) {
      const double v = k % 11 == 0 ? hsmissval('.') : k % 4;
      rows.push_back(num8(k) + num8(v) + char8("w" + std::to_string(k % 3)));
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "U", u, rows));
  }
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(assigndom2(kLib), 0) << all() << pendingtext();
    sem.start();
    saved_ = *sqlprepvec();
    sqlprepvec()->sqlqrw = capture;
    g_seen = &seen;
    sess.encnum = -1;
    ASSERT_EQ(sqlsessbeg(&sess), 0);
    sess.mem->opts = sem.ctx->opts;
    sess.mem->opts.optflags2 |= SQL_OPT2_NOCODEGEN | SQL_OPT2_QRWENABLE;
    sess.mem->optsaved = 1;
  }
  void TearDown() override {
    g_seen = nullptr;
    *sqlprepvec() = saved_;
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
  // Prepares and fetches the query to its end: each row its values joined by '|' (numbers as %.15g,
  // missing as ".", texts trailing-blank-trimmed), sorted; *ok false when the prepare failed.
  std::vector<std::string> rows(const std::string &text, bool *ok) {
    std::vector<std::string> out;
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    sem.lines.clear();
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    *ok = rc == 0 && c != nullptr && c->selstep != nullptr;
    if (!*ok) {
      if (c != nullptr) (void)sqlstmtclose(c);
      return out;
    }
    // Every step of the statement is carried by its plan node: the statement's end terminates each step
    // through its node.
    for (const sqx_step_t *s = c->steps; s != nullptr; s = s->nextstep)
      EXPECT_TRUE(s->stepnode != nullptr && s->stepnode->data == s)
          << text << "\nstep " << std::string(s->methname, strnlen(s->methname, sizeof s->methname));
    sqx_step_t *sel = c->selstep;
    hs_rc_t f = 0;
    const std::vector<std::string> lines = sqlrowlines(c, sel, n, numtext, &f);
    out.insert(out.end(), lines.begin(), lines.end());
    EXPECT_EQ(f, SQL_RC_EOD) << text << "\n" << said();
    EXPECT_EQ(sqlstmtclose(c), 0);
    std::sort(out.begin(), out.end());
    return out;
  }
  SemParts sem;
  hp_sqlsess_t sess{};
  Seen seen;
  sql_prepvec_t saved_{};
};

// Conditions on T (alias t), each put into every query shape below.
const char *const kWhere[] = {
    "t.g > 2",
    "t.g = 1 or t.k < 5",
    "not (t.g < 1 or t.g > 3)",
    "t.g between 1 and 3",
    "t.g not between 1 and 3",
    "t.k in (1, 3, 5, 7, 21)",
    "t.k not in (2, 4, 6)",
    "t.s like 's1%'",
    "t.s not like 's%'",
    "t.g is null",
    "t.g is not null and t.k > 30",
    "t.d >= '01JAN2017'D",
    "t.s = 'O''Neil' or t.g = 4",
    "coalesce(t.g, 9) = 9",
    "case when t.g > 2 then 1 else 0 end = 1",
    "t.k > 10 and t.k <= 20 and t.g <> 2",
    "t.g in (1, 3) or t.s in ('s2', 's5')",
    "t.s > 's4' and t.g < 3",
    "not (t.k > 5 and t.k < 35)",
    "t.g * 2 + 1 >= t.k / 4",
};

// Query shapes; "{}" stands for the condition.
const char *const kShapes[] = {
    "select t.k, t.g, t.s from txtlib.t t where {}",
    "select distinct t.g from txtlib.t t where {}",
    "select t.g, count(*) as n, sum(t.k * 2) as sk from txtlib.t t where {} group by t.g",
    "select t.k, u.v from txtlib.t t, txtlib.u u where t.k = u.k and ({})",
    "select t.k, u.w from txtlib.t t left join txtlib.u u on t.k = u.k where {}",
    "select t.k from txtlib.t t where {} union select k from txtlib.u where v = 1",
    "select t.k, t.s from txtlib.t t where {} order by t.s, t.k desc",
    "select t.k * 2 as kk, t.g + 1 as g1 from txtlib.t t where {}",
    "select count(distinct t.g) as n, avg(t.k) as a, min(t.s) as ms from txtlib.t t where {}",
    "select t.k, u.v, x.w from txtlib.t t, txtlib.u u, txtlib.u x where t.k = u.k and u.k = x.k + 2 and ({})",
};

// Queries with sub-queries: uncorrelated ones in IN, comparisons and EXISTS, correlated ones naming the outer
// table, and sub-queries nested two deep.
const char *const kSubq[] = {
    "select t.k, t.g from txtlib.t t where t.k in (select k from txtlib.u where v = 1)",
    "select t.k from txtlib.t t where t.k not in (select k from txtlib.u where v is not null)",
    "select t.k, t.s from txtlib.t t where t.k > (select avg(k) from txtlib.u)",
    "select t.k from txtlib.t t where t.g = (select max(v) from txtlib.u where w = 'w1')",
    "select t.k from txtlib.t t where exists (select * from txtlib.u u where u.k = t.k and u.v > 1)",
    "select t.k from txtlib.t t where not exists (select * from txtlib.u u where u.k = t.k)",
    "select t.k, t.g from txtlib.t t where t.g < (select count(*) from txtlib.u u where u.k < t.k)",
    "select t.k from txtlib.t t where t.k in (select k from txtlib.u where k in (select k from txtlib.t where g = 2))",
    "select t.g, count(*) as n from txtlib.t t where t.k in (select k + 1 from txtlib.u) group by t.g",
    "select distinct t.s from txtlib.t t where t.k >= (select min(u.k) from txtlib.u u where u.w = t.s or u.v = t.g)",
    "select v.g, v.n from (select g, count(*) as n from txtlib.t group by g) v where v.n > 3",
};

// Runs a query, writes its tree at the hand-over, runs that text: the same rows; the text of the text is the
// text again. Returns whether the query gave rows.
bool roundtrip(SqlTreeTxtReal *f, const std::string &q, int *compared) {
  Seen &seen = f->seen;
  seen = Seen{};
  bool ok = false;
  const std::vector<std::string> want = f->rows(q, &ok);
  EXPECT_EQ(seen.calls, 1) << q << "\n" << f->said();
  EXPECT_TRUE(ok) << q << "\n" << f->said();
  EXPECT_EQ(seen.rc, 0) << q;
  EXPECT_EQ(seen.marked, 0) << q;
  if (seen.calls != 1 || seen.rc != 0 || !ok) return false;
  const std::string text = seen.text + ";";
  EXPECT_EQ(text.rfind(" select ", 0), 0u) << text;
  seen = Seen{};
  const std::vector<std::string> got = f->rows(text, &ok);
  EXPECT_EQ(seen.calls, 1) << q << "\n -> " << text << "\n" << f->said();
  EXPECT_EQ(seen.rc, 0) << text;
  EXPECT_EQ(seen.text + ";", text) << q;
  EXPECT_TRUE(ok) << q << "\n -> " << text << "\n" << f->said();
  EXPECT_EQ(got, want) << q << "\n -> " << text;
  ++*compared;
  return !want.empty();
}

// Every query's text gives the query's rows, joins and outer joins included.
TEST_F(SqlTreeTxtReal, EveryQueryTextGivesTheRowsOfItsQuery) {
  int compared = 0, nonempty = 0;
  for (const char *shape : kShapes) {
    for (const char *where : kWhere) {
      std::string q = shape;
      q.replace(q.find("{}"), 2, where);
      if (roundtrip(this, q + ";", &compared)) ++nonempty;
    }
  }
  EXPECT_EQ(compared, 200);
  // The conditions select rows: the comparisons are not of empty results.
  EXPECT_GE(nonempty, 150);
}

// Sub-queries, correlated or not, written inside the WHERE of their query give its rows.
TEST_F(SqlTreeTxtReal, SubQueryTextGivesTheRowsOfItsQuery) {
  int compared = 0, nonempty = 0;
  for (const char *q : kSubq)
    if (roundtrip(this, std::string(q) + ";", &compared)) ++nonempty;
  EXPECT_EQ(compared, 11);
  EXPECT_GE(nonempty, 8);
}

// Date, time and date-time literals, written back through their formats.
const char *const kLits[] = {
    "select t.k from txtlib.t t where t.k * 1800 < '2:30:00PM'T",
    "select t.k from txtlib.t t where t.k * 3600 + 0.5 >= '10:00:00.5'T",
    "select t.k, t.d from txtlib.t t where t.d * 86400 + t.k * 3600 > '15JAN2017:1:00:00PM'DT",
    "select t.k from txtlib.t t where t.k * 1000 between '0:10:00'T and '11:59:59PM'T",
    "select t.k from txtlib.t t where t.d < '20JAN2017'D and t.k * 600 <> '12:30:00'T",
    "select t.k, t.d * 86400 + 0.25 as dt from txtlib.t t where t.d * 86400 >= '01JAN2017:0:00:00'DT",
};

TEST_F(SqlTreeTxtReal, DateAndTimeLiteralsGiveTheRowsOfTheirQuery) {
  int compared = 0, nonempty = 0;
  const char *const forms[] = {"PM'T", "00.5'T", ":01:00:00PM'DT", "'T and '", "20JAN2017'D", ":00:00:00'DT"};
  for (size_t i = 0; i < sizeof kLits / sizeof kLits[0]; ++i) {
    if (roundtrip(this, std::string(kLits[i]) + ";", &compared)) ++nonempty;
    // The literal kept its kind: the text writes it as a literal again.
    seen = Seen{};
    bool ok = false;
    (void)rows(std::string(kLits[i]) + ";", &ok);
    EXPECT_NE(seen.text.find(forms[i]), std::string::npos) << seen.text;
  }
  EXPECT_EQ(compared, 6);
  EXPECT_GE(nonempty, 5);
}

// In-line views that stay separate queries in a FROM list (aggregations, distinct queries, set operations)
// are written as derived tables with their aliases; outside them their columns are alias.name.
const char *const kViews[] = {
    "select a.g, b.n from (select g, count(*) as n from txtlib.t group by g) a, "
    "(select v, count(*) as n from txtlib.u group by v) b where a.g = b.v",
    "select a.g, a.n, u.k from (select g, count(*) as n from txtlib.t group by g) a, txtlib.u u "
    "where a.g = u.v and u.k < 20",
    "select a.g, a.n + 1 as n1 from (select g, count(*) as n from txtlib.t group by g) a, "
    "(select distinct v from txtlib.u) b where a.g = b.v and a.n > 2",
    "select u.k, a.s from txtlib.u u, (select distinct s, g from txtlib.t where k > 10) a where u.v = a.g",
    "select max(a.n) as m, count(*) as c from (select g, count(*) as n from txtlib.t group by g) a, "
    "(select v, sum(k) as sk from txtlib.u group by v) b where a.g = b.v",
    "select * from (select g, min(k) as lo from txtlib.t group by g) a, "
    "(select v, max(k) as hi from txtlib.u group by v) b where a.g = b.v",
    "select a.k, u.w from (select k from txtlib.t union select k from txtlib.u) a, txtlib.u u "
    "where a.k = u.k + 2",
    "select a.g, b.n from (select g, count(*) as n from txtlib.t group by g) a, "
    "(select v, count(*) as n from txtlib.u group by v) b where a.g = b.v and b.n in "
    "(select count(*) from txtlib.t where g = 1)",
    "select t.k, a.n from txtlib.t t left join (select g, count(*) as n from txtlib.t group by g) a on t.g = a.g",
    "select b.g from (select a.g, a.n from (select g, count(*) as n from txtlib.t group by g) a where a.n > 2) b, "
    "txtlib.u u where b.g = u.v",
    "select g, n from (select g, count(*) as n from txtlib.t group by g), txtlib.u u where g = u.v",
    "select a.g, count(*) as c from (select distinct g, s from txtlib.t) a, txtlib.u u where a.g = u.v "
    "group by a.g",
    "select a.g, a.n from (select g, count(*) as n from txtlib.t group by g) a, txtlib.u u where a.g = u.v "
    "order by a.n desc, a.g",
    "select x.y, x.z from (select g, count(*) from txtlib.t group by g) as x(y, z), txtlib.u u where x.y = u.v",
    "select a.g2, u.k from (select g * 2 as g2, max(k) as mk from txtlib.t group by g) a, txtlib.u u "
    "where a.mk = u.k",
    "select a.k, u.w from (select k from txtlib.t union all select k from txtlib.u) a, txtlib.u u where a.k = u.k",
    "select a.k from (select k from txtlib.t intersect select k from txtlib.u) a, txtlib.u u where a.k = u.k - 2",
    "select a.g, a.n from (select g, count(*) as n from txtlib.t group by g order by n) a, txtlib.u u where a.g = u.v",
    "select t.k from txtlib.t t where t.g in (select a.v from (select v, count(*) as n from txtlib.u group by v) a, "
    "txtlib.u u where a.v = u.v and a.n > 1)",
    "select a.n, t.k from (select v, count(*) as n from txtlib.u group by v) a right join txtlib.t t on a.v = t.g",
    "select a.g, b.g from (select g, count(*) as n from txtlib.t group by g) a, "
    "(select g, sum(k) as s from txtlib.t group by g) b where a.g = b.g and a.n < b.s",
};

TEST_F(SqlTreeTxtReal, SeparateInLineViewsAreWrittenAsDerivedTables) {
  int compared = 0, nonempty = 0;
  for (const char *q : kViews)
    if (roundtrip(this, std::string(q) + ";", &compared)) ++nonempty;
  EXPECT_EQ(compared, 21);
  EXPECT_GE(nonempty, 18);
  // The text itself: each derived table on a line of its own, the outer query naming alias.name.
  seen = Seen{};
  bool ok = false;
  (void)rows(std::string(kViews[0]) + ";", &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(seen.text,
            " select a.g, b.n from \n( select T.g, COUNT(*) as n from TXTLIB.T group by T.g ) as a, \n"
            "( select U.v, COUNT(*) as n from TXTLIB.U group by U.v ) as b where a.g = b.v");
  EXPECT_EQ(seen.marked, 0);
}

// A correlated reference written with a qualifier that a table of the sub-query also answers to (here the
// view's unaliased T, whose condition moved into the view beside a sub-query over T aliased x) would read
// as that table's column: the generation fails, and the query itself still runs.
TEST_F(SqlTreeTxtReal, CorrelatedQualifierAnsweredInsideFails) {
  seen = Seen{};
  bool ok = false;
  const std::vector<std::string> got =
      rows("select a.g from (select g, count(*) as n from txtlib.t group by g) a, txtlib.u u where a.g = u.v and "
           "exists (select * from txtlib.t x where x.g = a.g and x.k > 30);",
           &ok);
  EXPECT_TRUE(ok) << said();
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.rc, SQLTXT_RC_FAIL);
  EXPECT_EQ(seen.text, "");
  EXPECT_EQ(seen.marked, 0);
}

}  // namespace sqltreetxtreal_test
