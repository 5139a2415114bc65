// Planner rewrites from SQL text to rows: tables A(K, V), B(K, W) and C(K, Z) in a domain served by a
// supervisor and its data server on 127.0.0.1. Joins whose predicates the planner closes, moves or turns
// into computed keys give the rows a brute-force join computed here gives; an IN over an indexed one-column
// sub-query, an unused FROM item, a sort inside a FROM sub-select and constant group keys are rewritten (the
// plan tree printed at prepare shows it) and give the rows of the query as written.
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
#include "sqxstep.h"
#include "xomrow.h"

namespace {

constexpr char kLib[9] = "PLANLIB ";  // 8 characters, blank padded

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
std::vector<Pair> tablec() {
  std::vector<Pair> t;
  for (int i = 1; i <= 60; ++i) t.push_back({static_cast<double>((i * 7) % 45), static_cast<double>(i % 3)});
  return t;
}

std::string num8(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
std::string numtext(double v) {
  if (std::isnan(v) || hsismiss(v)) return ".";
  char b[40];
  std::snprintf(b, sizeof b, "%.15g", v);
  return b;
}
std::string text(const Pair *x) { return x == nullptr ? std::string(".|.") : numtext(x->k) + "|" + numtext(x->v); }

class SqlPlanReal : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    const char *names[3] = {"A", "B", "C"};
    const char *second[3] = {"V", "W", "Z"};
    for (int t = 0; t < 3; ++t) {
      std::vector<da_namestr_t> cols(2);
      dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
      dasample::column(cols[1], second[t], DA_VT_NUM, 8, 8, 2);
      std::vector<std::string> rows;
      for (const Pair &p : t == 0 ? tablea() : t == 1 ? tableb() : tablec())
        rows.push_back(num8(p.k) + num8(std::isnan(p.v) ? hsmissval('.') : p.v));
      ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", names[t], cols, rows, "alice", 64));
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
    sess.mem->opts.optflags |= SQL_OPT_TREE;  // the plan tree is printed at prepare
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
  hs_rc_t exec(const std::string &t) {
    sem.lines.clear();
    return sqlexectxt2(&sess, t.data(), static_cast<int64_t>(t.size()));
  }
  // Prepares and fetches the query to its end: each row its values joined by '|' (numbers as %.15g,
  // missing as "."); `tree` gets the plan tree printed at prepare.
  std::vector<std::string> rows(const std::string &q, std::string *tree = nullptr) {
    std::vector<std::string> out;
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    sem.lines.clear();
    const hs_rc_t rc = sqlprepsel(&sess, q.data(), static_cast<int64_t>(q.size()), &c, &n);
    if (tree != nullptr) {
      // The plan: the tree printed after preparation (the tree after parsing comes first).
      const std::string all = said();
      const size_t at = all.find("tree after preparation");
      *tree = at == std::string::npos ? std::string() : all.substr(at);
    }
    EXPECT_EQ(rc, 0) << q << "\n" << said();
    if (rc != 0 || c == nullptr) return out;
    sqx_step_t *sel = c->selstep;
    EXPECT_NE(sel, nullptr);
    if (sel == nullptr) return out;
    hs_rc_t f = 0;
    const std::vector<std::string> lines = sqlrowlines(c, sel, n, numtext, &f);
    out.insert(out.end(), lines.begin(), lines.end());
    EXPECT_EQ(f, SQL_RC_EOD) << q << "\n" << said();
    EXPECT_EQ(sqlstmtclose(c), 0);
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  SemParts sem;
  hp_sqlsess_t sess{};
};

// Whether a printed plan tree holds a node of the given name as a whole word.
bool hasnode(const std::string &tree, const std::string &name) {
  for (size_t at = tree.find(name); at != std::string::npos; at = tree.find(name, at + 1)) {
    const bool l = at == 0 || !std::isalnum(static_cast<unsigned char>(tree[at - 1]));
    const size_t e = at + name.size();
    const bool r = e >= tree.size() || !std::isalnum(static_cast<unsigned char>(tree[e]));
    if (l && r) return true;
  }
  return false;
}

// Brute-force inner join of A, B and C; rows "a.k|a.v|b.k|b.w|c.k|c.z".
std::vector<std::string> brute3(const std::function<bool(const Pair &, const Pair &, const Pair &)> &on) {
  std::vector<std::string> out;
  for (const Pair &a : tablea())
    for (const Pair &b : tableb())
      for (const Pair &c : tablec())
        if (on(a, b, c)) out.push_back(text(&a) + "|" + text(&b) + "|" + text(&c));
  return out;
}
// Brute-force join of A and B: kind 0 inner, 1 left; rows "a.k|a.v|b.k|b.w".
std::vector<std::string> brute2(int kind, const std::function<bool(const Pair &, const Pair &)> &on) {
  std::vector<std::string> out;
  for (const Pair &a : tablea()) {
    bool met = false;
    for (const Pair &b : tableb())
      if (on(a, b)) {
        out.push_back(text(&a) + "|" + text(&b));
        met = true;
      }
    if (kind == 1 && !met) out.push_back(text(&a) + "|" + text(nullptr));
  }
  return out;
}

// Joins whose predicates are closed over equalities, made contradictory, moved to one source, kept back
// because they are not deterministic, computed as join keys or kept at an outer join.
TEST_F(SqlPlanReal, ClosedAndMovedPredicatesGiveTheBruteForceRows) {
  const std::string sel3 =
      "select a.k, a.v, b.k, b.w, c.k, c.z from planlib.a as a, planlib.b as b, planlib.c as c where ";
  struct Case3 {
    std::string where;
    std::function<bool(const Pair &, const Pair &, const Pair &)> on;
  };
  const std::vector<Case3> three = {
      {"a.k = b.k and b.k = c.k;",
       [](const Pair &a, const Pair &b, const Pair &c) { return a.k == b.k && b.k == c.k; }},
      {"a.k = b.k and b.k = c.k and c.k > 20;",
       [](const Pair &a, const Pair &b, const Pair &c) { return a.k == b.k && b.k == c.k && c.k > 20; }},
      {"a.k = b.k and b.w = c.z and a.v = 2;",
       [](const Pair &a, const Pair &b, const Pair &c) { return a.k == b.k && b.v == c.v && a.v == 2; }},
  };
  for (const Case3 &c : three) {
    const std::string q = sel3 + c.where;
    const std::vector<std::string> want = brute3(c.on);
    EXPECT_EQ(sorted(rows(q)), sorted(want)) << q << "\n" << said();
  }
  const std::string sel = "select a.k, a.v, b.k, b.w from planlib.a as a ";
  struct Case2 {
    std::string rest;
    int kind;
    std::function<bool(const Pair &, const Pair &)> on;
    // What the plan tree shows, this many times (0: at least once).
    std::string sees;
    int times;
  };
  const std::vector<Case2> two = {
      {", planlib.b as b where a.k < b.k and b.k < a.k;", 0, [](const Pair &, const Pair &) { return false; },
       "LITN(<NaN>)", 3},  // the always-false literal on the join and on both sources
      {", planlib.b as b where a.k = b.k and b.k > 5;", 0,
       [](const Pair &a, const Pair &b) { return a.k == b.k && b.k > 5; }, "LITN(5)", 2},  // a.k > 5 added
      {", planlib.b as b where a.k = b.k and b.k < time();", 0,
       [](const Pair &a, const Pair &b) { return a.k == b.k; }, "SYM(F:TIME", 1},  // not copied to a
      {", planlib.b as b where a.k = b.k and b.k < ranuni(1) * 0 + 1000;", 0,
       [](const Pair &a, const Pair &b) { return a.k == b.k; }, "SYM(F:RANUNI", 1},
      {", planlib.b as b where a.k + 1 = b.k;", 0, [](const Pair &a, const Pair &b) { return a.k + 1 == b.k; },
       "#TEMJ001", 0},  // the computed key
      {", planlib.b as b where a.k * 2 = b.k + 4 and a.v = b.w;", 0,
       [](const Pair &a, const Pair &b) { return a.k * 2 == b.k + 4 && a.v == b.v; }, "#TEMJ002", 0},
      {"left join planlib.b as b on b.k = 1;", 1, [](const Pair &, const Pair &b) { return b.k == 1; }, "", 0},
      {"left join planlib.b as b on a.k = b.k and b.k = 13;", 1,
       [](const Pair &a, const Pair &b) { return a.k == b.k && b.k == 13; }, "", 0},
  };
  for (const Case2 &c : two) {
    const std::string q = sel + c.rest;
    const std::vector<std::string> want = brute2(c.kind, c.on);
    std::string tree;
    EXPECT_EQ(sorted(rows(q, &tree)), sorted(want)) << q << "\n" << said();
    if (!c.sees.empty()) {
      int n = 0;
      for (size_t at = tree.find(c.sees); at != std::string::npos; at = tree.find(c.sees, at + 1)) ++n;
      if (c.times == 0) EXPECT_GT(n, 0) << q << "\n" << tree;
      else EXPECT_EQ(n, c.times) << q << "\n" << tree;
    }
  }
}

// IN and NOT IN over a one-column sub-query: once the sub-query's column is indexed the plan answers them
// by index lookups, with the rows the plain sub-query gave.
TEST_F(SqlPlanReal, InOverAnIndexedSubqueryGivesThePlainRows) {
  const std::vector<std::string> qs = {
      "select k, v from planlib.a where k in (select k from planlib.b);",
      "select k, v from planlib.a where k not in (select k from planlib.b);",
      "select k, v from planlib.a where k in (select k from planlib.b where w > 2);",
  };
  std::vector<std::vector<std::string>> plain;
  for (const std::string &q : qs) plain.push_back(sorted(rows(q)));
  std::map<double, bool> inb, inb2;
  for (const Pair &b : tableb()) {
    inb[b.k] = true;
    if (b.v > 2) inb2[b.k] = true;
  }
  std::vector<std::string> want[3];
  for (const Pair &a : tablea()) {
    if (inb.count(a.k) != 0) want[0].push_back(text(&a));
    else want[1].push_back(text(&a));
    if (inb2.count(a.k) != 0) want[2].push_back(text(&a));
  }
  for (size_t i = 0; i < qs.size(); ++i) EXPECT_EQ(plain[i], sorted(want[i])) << qs[i];
  ASSERT_EQ(exec("create index k on planlib.b (k);"), 0) << said();
  std::string tree;
  for (size_t i = 0; i < qs.size(); ++i) {
    EXPECT_EQ(sorted(rows(qs[i], &tree)), plain[i]) << qs[i] << "\n" << tree;
    if (i < 2) {
      EXPECT_TRUE(hasnode(tree, i == 0 ? "INX" : "NINX")) << qs[i] << "\n" << tree;
      // The table is read only through the lookup: no sub-query is left to scan it.
      EXPECT_TRUE(hasnode(tree, "LKUP")) << qs[i] << "\n" << tree;
      EXPECT_FALSE(hasnode(tree, "SUBC")) << qs[i] << "\n" << tree;
    }
  }
  EXPECT_EQ(exec("drop index k from planlib.b;"), 0) << said();
}

// A FROM item none of whose columns is used only repeats the rows of the others, once for each of its rows.
TEST_F(SqlPlanReal, AnUnusedFromItemRepeatsEachRow) {
  std::string tree;
  std::map<std::string, int> got, want;
  for (const std::string &r : rows("select a.k, a.v from planlib.a as a, planlib.b as b;", &tree)) ++got[r];
  for (const Pair &a : tablea()) want[text(&a)] += 90;
  EXPECT_EQ(got, want);
  EXPECT_TRUE(hasnode(tree, "REPS")) << tree;
  got.clear();
  want.clear();
  for (const std::string &r : rows("select a.k from planlib.a as a, planlib.b as b, planlib.c as c;")) ++got[r];
  for (const Pair &a : tablea()) want[numtext(a.k)] += 90 * 60;
  EXPECT_EQ(got, want);
}

// An ORDER BY inside a FROM sub-select is dropped (no sort in the plan) and the rows are those of the
// sub-select; the outer ORDER BY still orders them.
TEST_F(SqlPlanReal, AnOrderByInsideAFromSubselectIsDropped) {
  std::vector<std::string> want;
  for (const Pair &a : tablea()) want.push_back(text(&a));
  std::string tree;
  EXPECT_EQ(sorted(rows("select k, v from (select k, v from planlib.a order by v, k);", &tree)), sorted(want));
  EXPECT_FALSE(hasnode(tree, "SORT")) << tree;
  std::vector<std::string> ks;
  for (const Pair &a : tablea()) ks.push_back(numtext(a.k));
  std::sort(ks.begin(), ks.end(), [](const std::string &x, const std::string &y) { return std::stod(x) < std::stod(y); });
  EXPECT_EQ(rows("select k from (select k from planlib.a order by k desc) order by k;"), ks);
}

// Constant group keys are dropped: the groups and their counts are those of the other keys alone.
TEST_F(SqlPlanReal, ConstantGroupKeysAreDroppedWithTheSameResult) {
  std::map<double, int> n;
  for (const Pair &a : tablea()) ++n[a.k];
  std::vector<std::string> want, want1;
  for (const auto &[k, c] : n) {
    want.push_back(numtext(k) + "|" + std::to_string(c));
    want1.push_back("x|" + numtext(k) + "|" + std::to_string(c));
  }
  const std::vector<std::string> plain = rows("select k, count(*) from planlib.a group by k;");
  EXPECT_EQ(sorted(plain), sorted(want)) << said();
  EXPECT_EQ(sorted(rows("select 'x' as c, k, count(*) from planlib.a group by c, k;")), sorted(want1)) << said();
  EXPECT_EQ(sorted(rows("select k, count(*) from planlib.a group by k, 'y';")), sorted(want)) << said();
  EXPECT_EQ(rows("select count(*) from planlib.a group by 'y';"), (std::vector<std::string>{"120"})) << said();
}

}  // namespace
