// Joins from SQL text to rows without generated code: tables A(K, V) and B(K, W) in a domain served by a
// supervisor and its data server on 127.0.0.1, joined by the step-loop join the planner chooses for joins
// without an equality (inner, left, right and full) and by the merge join of outer equijoins, and compared
// with a brute-force join of the same rows computed here.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "../../ssql/tests/sqlsemfix.h"
#include "sqlrowlines.h"
#include "sqlsemparts.h"
#include "dasample.h"
#include "sqldisp.h"
#include "hsutil.h"
#include "sqlexec.h"
#include "sqlsvc.h"
#include "sqtnode.h"
#include "sqxstep.h"
#include "xomrow.h"

namespace {

constexpr char kLib[9] = "JOINLIB ";  // 8 characters, blank padded

struct Pair {
  double k, v;  // v missing: NAN here
};

std::vector<Pair> tablea() {
  std::vector<Pair> t;
  for (int i = 1; i <= 120; ++i) t.push_back({static_cast<double>(i % 40), i % 11 == 0 ? NAN : i % 7});
  return t;
}
std::vector<Pair> tableb() {
  std::vector<Pair> t;
  for (int i = 1; i <= 90; ++i) t.push_back({static_cast<double>((i * 13) % 50), static_cast<double>(i % 5)});
  return t;
}

// Tables C(K, V) and D(K, W) of the technique comparison: a skewed key (about 40 in 100 rows hold 1), missing
// keys, and keys of -0 and 0 on both sides; V and W number the rows, so every joined row is told apart.
std::vector<Pair> tablec() {
  std::vector<Pair> t;
  for (int i = 1; i <= 400; ++i) {
    const int r = i % 10;
    const double k = r == 0 ? NAN : r == 1 ? -0.0 : r == 2 ? 0.0 : r < 7 ? 1.0 : static_cast<double>(i % 37);
    t.push_back({k, static_cast<double>(i)});
  }
  return t;
}
std::vector<Pair> tabled() {
  std::vector<Pair> t;
  for (int j = 1; j <= 250; ++j) {
    const int r = j % 9;
    const double k = r == 0 ? NAN : r == 1 ? 0.0 : r == 2 ? -0.0 : r < 6 ? 1.0 : static_cast<double>((j * 7) % 41);
    t.push_back({k, static_cast<double>(1000 + j)});
  }
  return t;
}

// Tables E(K, V) of 6,000 rows and F(K, W) of 4,000, several of the smallest pages each: keys spread
// over 2,000 values, with a skewed key 7 (3 rows in 100), missing keys and -0 and 0 (1 row in 100 each).
std::vector<Pair> spread(int n, int mul, double base) {
  std::vector<Pair> t;
  for (int i = 1; i <= n; ++i) {
    const int r = i % 100;
    const double k = r == 0 ? NAN : r == 1 ? -0.0 : r == 2 ? 0.0 : r < 6 ? 7.0 : static_cast<double>((i * mul) % 2000);
    t.push_back({k, base + i});
  }
  return t;
}
std::vector<Pair> tablee() { return spread(6000, 1, 0); }
std::vector<Pair> tablef() { return spread(4000, 7, 10000); }

std::string num8(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
std::string numtext(double v) {
  if (std::isnan(v) || hsismiss(v)) return ".";
  char b[40];
  std::snprintf(b, sizeof b, "%.15g", v);
  return b;
}

struct Case {
  std::string text;
  int kind;  // of the brute-force join
  std::function<bool(const Pair &, const Pair &)> on;
};

class SqlJoinReal : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    for (int t = 0; t < 6; ++t) {
      std::vector<da_namestr_t> cols(2);
      dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
      dasample::column(cols[1], t % 2 == 0 ? "V" : "W", DA_VT_NUM, 8, 8, 2);
      std::vector<std::string> rows;
      const std::vector<Pair> src = t == 0   ? tablea()
                                    : t == 1 ? tableb()
                                    : t == 2 ? tablec()
                                    : t == 3 ? tabled()
                                    : t == 4 ? tablee()
                                             : tablef();
      auto miss = [](double d) { return std::isnan(d) ? hsmissval('.') : d; };
      for (const Pair &p : src) rows.push_back(num8(miss(p.k)) + num8(miss(p.v)));
      static const char *const kNames[] = {"A", "B", "C", "D", "E", "F"};
      ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", kNames[t], cols, rows));
    }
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
  // Prepares and fetches the query to its end: each row its values joined by '|' (numbers as %.15g,
  // missing as ".", texts trailing-blank-trimmed).
  std::vector<std::string> rows(const std::string &text, hs_rc_t *prc = nullptr, std::string *methods = nullptr) {
    std::vector<std::string> out;
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    sem.lines.clear();
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    if (prc != nullptr) *prc = rc;
    EXPECT_EQ(rc, 0) << text << "\n" << said();
    if (rc != 0 || c == nullptr) return out;
    EXPECT_EQ(std::string(c->drvstep->methname, 7), "esptdrv");
    // Every step of the statement is carried by its plan node: the statement's end terminates each step
    // through its node.
    for (const sqx_step_t *s = c->steps; s != nullptr; s = s->nextstep)
      EXPECT_TRUE(s->stepnode != nullptr && s->stepnode->data == s)
          << text << "\nstep " << std::string(s->methname, strnlen(s->methname, sizeof s->methname));
    sqx_step_t *sel = c->selstep;
    EXPECT_NE(sel, nullptr);
    if (sel == nullptr) return out;
    EXPECT_EQ(n, sel->noutcols);
    if (methods != nullptr) {
      methods->clear();
      for (const sqx_step_t *s = c->steps; s != nullptr; s = s->nextstep) {
        std::string m(s->methname, sizeof s->methname);
        while (!m.empty() && (m.back() == ' ' || m.back() == '\0')) m.pop_back();
        *methods += m + " ";
      }
    }
    hs_rc_t f = 0;
    const std::vector<std::string> lines = sqlrowlines(c, sel, n, numtext, &f);
    out.insert(out.end(), lines.begin(), lines.end());
    EXPECT_EQ(f, SQL_RC_EOD) << text << "\n" << said();
    EXPECT_EQ(sqlstmtclose(c), 0);
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // Runs each query and compares its rows with the brute-force join.
  void run(const std::vector<Case> &cases);
  // The four equijoin kinds of tables l and r under every technique, compared with the brute force.
  void techniques(const char *l, const char *r, const std::vector<Pair> &lt, const std::vector<Pair> &rt,
                  bool larger);
  SemParts sem;
  hp_sqlsess_t sess{};
};

// The brute-force join: kind 0 inner, 1 left, 2 right, 3 full; rows "a.k|a.v|b.k|b.w".
std::vector<std::string> brute(int kind, const std::function<bool(const Pair &, const Pair &)> &on,
                               const std::vector<Pair> &a = tablea(), const std::vector<Pair> &b = tableb()) {
  std::vector<std::string> out;
  std::vector<bool> am(a.size()), bm(b.size());
  auto text = [](const Pair *x) { return x == nullptr ? std::string(".|.") : numtext(x->k) + "|" + numtext(x->v); };
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < b.size(); ++j)
      if (on(a[i], b[j])) {
        out.push_back(text(&a[i]) + "|" + text(&b[j]));
        am[i] = bm[j] = true;
      }
  if (kind == 1 || kind == 3)
    for (size_t i = 0; i < a.size(); ++i)
      if (!am[i]) out.push_back(text(&a[i]) + "|" + text(nullptr));
  if (kind == 2 || kind == 3)
    for (size_t j = 0; j < b.size(); ++j)
      if (!bm[j]) out.push_back(text(nullptr) + "|" + text(&b[j]));
  return out;
}

TEST_F(SqlJoinReal, JoinsWithoutAnEqualityGiveTheBruteForceRows) {
  const std::string sel = "select a.k, a.v, b.k, b.w from joinlib.a ";
  const std::vector<Case> cases = {
      {sel + "as a, joinlib.b as b where a.k > b.k + 30;", 0,
       [](const Pair &x, const Pair &y) { return x.k > y.k + 30; }},
      {sel + "as a, joinlib.b as b where a.v = 3 and b.w < 2;", 0,
       [](const Pair &x, const Pair &y) { return x.v == 3 && y.v < 2; }},
      {sel + "as a left join joinlib.b as b on a.k > b.k + 25;", 1,
       [](const Pair &x, const Pair &y) { return x.k > y.k + 25; }},
      {sel + "as a right join joinlib.b as b on a.k > b.k + 25;", 2,
       [](const Pair &x, const Pair &y) { return x.k > y.k + 25; }},
      {sel + "as a full join joinlib.b as b on a.k > b.k + 25;", 3,
       [](const Pair &x, const Pair &y) { return x.k > y.k + 25; }},
  };
  ASSERT_EQ(rows("select k, v from joinlib.a;").size(), 120u) << said();
  ASSERT_EQ(rows("select a.k, b.w from joinlib.a as a, joinlib.b as b;").size(), 120u * 90u) << said();
  run(cases);
}

// Outer equijoins: the planner sorts both inputs on the keys and merges them (outer joins are never hashed;
// an inner equijoin becomes a hash join, which these tests leave to the hash join's own).
TEST_F(SqlJoinReal, EquijoinsGiveTheBruteForceRows) {
  const std::string sel = "select a.k, a.v, b.k, b.w from joinlib.a ";
  auto eq = [](const Pair &x, const Pair &y) { return x.k == y.k; };
  const std::vector<Case> cases = {
      {sel + "as a left join joinlib.b as b on a.k = b.k;", 1, eq},
      {sel + "as a right join joinlib.b as b on a.k = b.k;", 2, eq},
      {sel + "as a full join joinlib.b as b on a.k = b.k;", 3, eq},
      // Large groups of equal keys; the missing values of A.V meet no value of B.W.
      {sel + "as a full join joinlib.b as b on a.v = b.w;", 3,
       [](const Pair &x, const Pair &y) { return x.v == y.v; }},
      {sel + "as a left join joinlib.b as b on a.v = b.w and a.k = b.k;", 1,
       [](const Pair &x, const Pair &y) { return x.v == y.v && x.k == y.k; }},
      {sel + "as a full join joinlib.b as b on a.k = b.k and a.v < b.w;", 3,
       // A missing value is lower than every number.
       [](const Pair &x, const Pair &y) { return x.k == y.k && (std::isnan(x.v) || x.v < y.v); }},
  };
  run(cases);
}

// Left joins with a WHERE: conditions on the kept side (OR, several conjuncts, after a further ON condition on
// the null-supplying side), conditions on the null-supplying side itself (a missing partner included), and ON
// conditions on one side only. The brute force joins first and then keeps the rows the WHERE passes.
TEST_F(SqlJoinReal, LeftJoinsWithAWhereGiveTheBruteForceRows) {
  const std::string sel = "select a.k, a.v, b.k, b.w from joinlib.a as a left join joinlib.b as b on ";
  using On = std::function<bool(const Pair &, const Pair &)>;
  using Where = std::function<bool(const Pair &, const Pair *)>;
  auto eq = [](const Pair &x, const Pair &y) { return x.k == y.k; };
  auto eqw = [](const Pair &x, const Pair &y) { return x.k == y.k && y.v > 0; };
  auto all = [](const Pair &, const Pair *) { return true; };
  // A missing value is lower than every number and equal to no number.
  auto lt = [](double v, double c) { return std::isnan(v) || v < c; };
  struct Left {
    std::string text;
    On on;
    Where where;
  };
  const std::vector<Left> cases = {
      {sel + "a.k = b.k where a.k < 20;", eq, [](const Pair &x, const Pair *) { return x.k < 20; }},
      {sel + "a.k = b.k where a.v = 1 or a.k < 5;", eq,
       [](const Pair &x, const Pair *) { return x.v == 1 || x.k < 5; }},
      {sel + "a.k = b.k where a.k > 10 and a.v < 3;", eq,
       [&](const Pair &x, const Pair *) { return x.k > 10 && lt(x.v, 3); }},
      {sel + "a.k = b.k where not (a.k > 5 and a.k < 35);", eq,
       [](const Pair &x, const Pair *) { return !(x.k > 5 && x.k < 35); }},
      {sel + "a.k = b.k and b.w > 0 where a.k < 20;", eqw, [](const Pair &x, const Pair *) { return x.k < 20; }},
      {sel + "a.k = b.k and b.w > 0 where a.v = 1 or a.k < 5;", eqw,
       [](const Pair &x, const Pair *) { return x.v == 1 || x.k < 5; }},
      {sel + "a.k = b.k and b.w > 0 where a.k > 10 and a.v < 3;", eqw,
       [&](const Pair &x, const Pair *) { return x.k > 10 && lt(x.v, 3); }},
      {sel + "a.k = b.k where b.w is null;", eq, [](const Pair &, const Pair *y) { return y == nullptr; }},
      {sel + "a.k = b.k where b.w > 2 or a.k < 3;", eq,
       [](const Pair &x, const Pair *y) { return (y != nullptr && y->v > 2) || x.k < 3; }},
      // ON conditions on one side only: an a-row whose condition fails keeps its row, padded.
      {sel + "b.k = 1;", [](const Pair &, const Pair &y) { return y.k == 1; }, all},
      {sel + "b.k = 99;", [](const Pair &, const Pair &y) { return y.k == 99; }, all},
      {sel + "a.k = b.k and b.k = 1;", [](const Pair &x, const Pair &y) { return x.k == y.k && y.k == 1; }, all},
      {sel + "a.k = b.k and a.v = 2;", [](const Pair &x, const Pair &y) { return x.k == y.k && x.v == 2; }, all},
      {sel + "a.k = b.k and b.k = 1 where a.v > 3;",
       [](const Pair &x, const Pair &y) { return x.k == y.k && y.k == 1; },
       [](const Pair &x, const Pair *) { return x.v > 3; }},
  };
  const std::vector<Pair> a = tablea(), b = tableb();
  auto text = [](const Pair *x) { return x == nullptr ? std::string(".|.") : numtext(x->k) + "|" + numtext(x->v); };
  for (const Left &c : cases) {
    std::vector<std::string> want;
    for (const Pair &x : a) {
      bool matched = false;
      for (const Pair &y : b)
        if (c.on(x, y)) {
          matched = true;
          if (c.where(x, &y)) want.push_back(text(&x) + "|" + text(&y));
        }
      if (!matched && c.where(x, nullptr)) want.push_back(text(&x) + "|" + text(nullptr));
    }
    const std::vector<std::string> got = rows(c.text);
    EXPECT_EQ(got.size(), want.size()) << c.text << "\n" << said();
    EXPECT_EQ(sorted(got), sorted(want)) << c.text;
  }
}

// Inner joins whose conditions the join-graph pass carries across the equality: the copies meet the other
// side's own conditions and are normalised with them (a narrower bound kept, a range and a value set merged,
// bounds that exclude each other leaving no rows).
TEST_F(SqlJoinReal, ConditionsCarriedAcrossAnEqualityGiveTheBruteForceRows) {
  const std::string sel = "select a.k, a.v, b.k, b.w from joinlib.a as a, joinlib.b as b where a.k = b.k and ";
  auto eq = [](const Pair &x, const Pair &y) { return x.k == y.k; };
  const std::vector<Case> cases = {
      {sel + "b.k > 5 and a.k > 3;", 0, [&](const Pair &x, const Pair &y) { return eq(x, y) && y.k > 5; }},
      {sel + "b.k < 10 and a.k >= 10;", 0, [](const Pair &, const Pair &) { return false; }},
      {sel + "b.k between 5 and 9 and a.k in (1, 6, 7, 30);", 0,
       [&](const Pair &x, const Pair &y) { return eq(x, y) && (x.k == 6 || x.k == 7); }},
      {sel + "(b.k = 3 or b.k = 12) and a.v < 4;", 0,
       [&](const Pair &x, const Pair &y) { return eq(x, y) && (y.k == 3 || y.k == 12) && (std::isnan(x.v) || x.v < 4); }},
      {sel + "b.k <> 4 and a.k <> 8 and a.k < 12;", 0,
       [&](const Pair &x, const Pair &y) { return eq(x, y) && x.k != 4 && x.k != 8 && x.k < 12; }},
  };
  run(cases);
  // a.k > 5, carried over from b, and a's own a.k > 3 are one bound after planning.
  std::snprintf(sess.mem->opts.traceopts, sizeof sess.mem->opts.traceopts, "%s", "plan$");
  EXPECT_EQ(rows(cases[0].text).size(), brute(0, cases[0].on).size());
  sess.mem->opts.traceopts[0] = '\0';
  const std::string s = said();
  const size_t after = s.find("The statement tree after planning");
  ASSERT_NE(after, std::string::npos) << s;
  EXPECT_EQ(s.find("LITN(3)", after), std::string::npos) << s;
  EXPECT_NE(s.find("LITN(5)", after), std::string::npos) << s;
}

void SqlJoinReal::run(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    const std::vector<std::string> got = rows(c.text);
    const std::vector<std::string> want = brute(c.kind, c.on);
    EXPECT_EQ(got.size(), want.size()) << c.text << "\n" << said();
    EXPECT_EQ(sorted(got), sorted(want)) << c.text << "\n" << said();
  }
}

}  // namespace

namespace {

// The same equijoins under every join technique the session asks for: RESET JTECH_PREF lasts for the
// session's later queries, the inner join runs by the technique asked for, and each kind gives the same row
// multiset under every technique, equal to the brute force (-0 meets 0, a missing key meets a missing key,
// every pair of the skewed key exactly once).
void SqlJoinReal::techniques(const char *l, const char *r, const std::vector<Pair> &lt, const std::vector<Pair> &rt,
                             bool larger) {
  auto eq = [](const Pair &x, const Pair &y) {
    return std::isnan(x.k) ? std::isnan(y.k) : !std::isnan(y.k) && x.k == y.k;
  };
  static const char *const kKinds[] = {"inner", "left", "right", "full"};
  struct Tech {
    const char *word, *inner;  // the RESET words and the inner join's method
  };
  // The merge technique runs serially under NOPLLJOIN, else as the parallel merge join with 1, 2 and 4
  // requested threads.
  static const Tech kTechs[] = {{"seq", "sqxjsl"},
                                {"merge noplljoin", "sqxjm"},
                                {"hash", "sqxjhsh"},
                                {"merge plljoin concurrency=1", "sqxjpll"},
                                {"merge plljoin concurrency=2", "sqxjpll"},
                                {"merge plljoin concurrency=4", "sqxjpll"}};
  constexpr int kNTech = 6;
  // Each technique with the default pages, then with the smallest page (BUFFERSIZE 1) and four pages in
  // memory, the rest going to the dump file.
  static const char *const kPages[] = {"buffersize=0 details=''", "buffersize=1 details='xmempages=4'"};
  std::vector<std::string> first[4];
  for (int pass = 0; pass < 2 * kNTech; ++pass) {
    const Tech &t = kTechs[pass % kNTech];
    // The step loop of the larger tables is left to the smaller ones: it compares every pair.
    if (larger && pass % kNTech == 0) continue;
    const std::string reset =
        std::string("reset ") + kPages[pass / kNTech] + " jtech_pref=" + t.word + ";";
    ASSERT_EQ(sqlexectxt2(&sess, reset.data(), static_cast<int64_t>(reset.size())), 0) << said();
    for (int kind = 0; kind < 4; ++kind) {
      const std::string text = std::string("select x.k, x.v, y.k, y.w from joinlib.") + l + " as x " +
                               kKinds[kind] + " join joinlib." + r + " as y on x.k = y.k;";
      std::string methods;
      const std::vector<std::string> got = sorted(rows(text, nullptr, &methods));
      const std::vector<std::string> want = sorted(brute(kind, eq, lt, rt));
      const std::string where = reset + " " + text + "\nsteps: " + methods + "\n";
      if (kind == 0) {
        EXPECT_NE(methods.find(std::string(t.inner) + " "), std::string::npos) << where << said();
      }
      EXPECT_EQ(got.size(), want.size()) << where << said();
      EXPECT_EQ(got, want) << where;
      if (first[kind].empty()) first[kind] = got;
      else EXPECT_EQ(got, first[kind]) << where;
    }
  }
}

TEST_F(SqlJoinReal, EveryJoinTechniqueGivesTheSameRows) { techniques("c", "d", tablec(), tabled(), false); }
TEST_F(SqlJoinReal, EveryJoinTechniqueGivesTheSameRowsOfLargerTables) {
  techniques("e", "f", tablee(), tablef(), true);
}

// A comparison derived for one source: w = b.k and b.k = w2 give w = w2 at the in-line view, which computes
// both named expressions; the view evaluates that WHERE only after it has computed them, so no row is lost.
TEST_F(SqlJoinReal, ComparisonDerivedOnComputedColumnsKeepsEveryRow) {
  const std::string text =
      "select s.k, b.k from (select k, k * 2 as w, k + k as w2 from joinlib.a) as s, joinlib.b as b "
      "where s.w = b.k and b.k = s.w2;";
  std::vector<std::string> want;
  for (const Pair &x : tablea())
    for (const Pair &y : tableb())
      if (2 * x.k == y.k) want.push_back(numtext(x.k) + "|" + numtext(y.k));
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(sorted(rows(text)), sorted(want)) << said();
}

// A WHERE on an in-line view's computed column: the view computes the column early, before its WHERE reads
// it in the view's work buffer, and outputs it too; with the expression interpreter and generated code.
TEST_F(SqlJoinReal, WhereOnAComputedColumnOfAnInlineView) {
  std::vector<std::string> want, wantw;
  for (const Pair &x : tablea())
    if (2 * x.k > 20) {
      want.push_back(numtext(x.k));
      wantw.push_back(numtext(2 * x.k) + "|" + numtext(x.k));
    }
  ASSERT_FALSE(want.empty());
  for (const bool generated : {false, true}) {
    SCOPED_TRACE(generated ? "generated code" : "interpreter");
    if (generated) sess.mem->opts.optflags2 &= ~SQL_OPT2_NOCODEGEN;
    EXPECT_EQ(sorted(rows("select s.k from (select k, k * 2 as w from joinlib.a) as s where s.w > 20;")),
              sorted(want))
        << said();
    EXPECT_EQ(sorted(rows("select s.w, s.k from (select k * 2 as w, k from joinlib.a) as s where s.w > 20;")),
              sorted(wantw))
        << said();
  }
}

}  // namespace

namespace {

// A grouped join with a product of both sides summed: the inner equijoin runs as a hash join, its rows are
// sorted for the grouping (keys of few distinct values, many rows each: the sort's ranked address sort), and
// the groups equal those computed here and those of the serial merge join.
TEST_F(SqlJoinReal, GroupedHashJoinGivesTheGroupsOfTheMergeJoin) {
  auto eq = [](const Pair &x, const Pair &y) {
    return std::isnan(x.k) ? std::isnan(y.k) : !std::isnan(y.k) && x.k == y.k;
  };
  struct Group {
    double n = 0, sum = 0;
  };
  std::map<std::string, Group> groups;
  const std::vector<Pair> e = tablee(), f = tablef();
  for (const Pair &x : e)
    for (const Pair &y : f)
      if (eq(x, y)) {
        Group &g = groups[numtext(y.k + 0.0)];  // -0 and 0 are one group
        g.n += 1;
        g.sum += x.v * y.v;
      }
  std::vector<std::string> want;
  double pairs = 0;
  for (const auto &[k, g] : groups) {
    want.push_back(k + "|" + numtext(g.n) + "|" + numtext(g.sum));
    pairs += g.n;
  }
  ASSERT_GT(pairs, 20000);  // more rows to sort than the sort's smallest ranked batch
  const std::string text =
      "select y.k, count(*), sum(x.v*y.w) from joinlib.e as x join joinlib.f as y on x.k = y.k group by y.k;";
  // The group of -0 and 0 shows the key of whichever row came first.
  auto zero = [](std::vector<std::string> v) {
    for (std::string &r : v)
      if (r.rfind("-0|", 0) == 0) r.erase(0, 1);
    return sorted(v);
  };
  std::string methods;
  const std::vector<std::string> got = zero(rows(text, nullptr, &methods));
  EXPECT_NE(methods.find("sqxjhsh "), std::string::npos) << methods << "\n" << said();
  EXPECT_EQ(got, sorted(want)) << said();
  const std::string merge = "reset jtech_pref=merge noplljoin;";
  ASSERT_EQ(sqlexectxt2(&sess, merge.data(), static_cast<int64_t>(merge.size())), 0) << said();
  EXPECT_EQ(zero(rows(text, nullptr, &methods)), got);
  EXPECT_NE(methods.find("sqxjm "), std::string::npos) << methods;
}

}  // namespace
