// Joins from SQL text to rows without generated code: tables A(K, V) and B(K, W) in a domain served by a
// supervisor and its data server on 127.0.0.1, joined by the step-loop join the planner chooses for joins
// without an equality (inner, left, right and full) and by the merge join of outer equijoins, and compared
// with a brute-force join of the same rows computed here.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "../../ssql/tests/sqlsemfix.h"
#include "sqlsemparts.h"
#include "dasample.h"
#include "sqldisp.h"
#include "hsutil.h"
#include "sqlexec.h"
#include "sqlsvc.h"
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
    for (int t = 0; t < 2; ++t) {
      std::vector<da_namestr_t> cols(2);
      dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
      dasample::column(cols[1], t == 0 ? "V" : "W", DA_VT_NUM, 8, 8, 2);
      std::vector<std::string> rows;
      for (const Pair &p : t == 0 ? tablea() : tableb())
        rows.push_back(num8(p.k) + num8(std::isnan(p.v) ? hsmissval('.') : p.v));
      ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", t == 0 ? "A" : "B", cols, rows));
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
  std::vector<std::string> rows(const std::string &text, hs_rc_t *prc = nullptr) {
    std::vector<std::string> out;
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    sem.lines.clear();
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    if (prc != nullptr) *prc = rc;
    EXPECT_EQ(rc, 0) << text << "\n" << said();
    if (rc != 0 || c == nullptr) return out;
    EXPECT_EQ(std::string(c->drvstep->methname, 7), "esptdrv");
    sqx_step_t *sel = c->selstep;
    EXPECT_NE(sel, nullptr);
    if (sel == nullptr) return out;
    EXPECT_EQ(n, sel->noutcols);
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
      std::string line;
      for (int32_t i = 0; i < n; ++i) {
        if (i > 0) line += '|';
        const char *v = static_cast<const char *>(cols[i].value);
        if (cols[i].type == 2) {
          std::string t(v, static_cast<size_t>(cols[i].length));
          while (!t.empty() && t.back() == ' ') t.pop_back();
          line += t;
        } else {
          double d = 0;
          const int32_t len = std::min(cols[i].length, 8);
          std::memcpy(reinterpret_cast<char *>(&d) + (8 - len), v, static_cast<size_t>(len));
          line += numtext(d);
        }
      }
      out.push_back(line);
    }
    EXPECT_EQ(f, SQL_RC_EOD) << text << "\n" << said();
    c->coldescs = nullptr;
    EXPECT_EQ(sqlstmtclose(c), 0);
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // Runs each query and compares its rows with the brute-force join.
  void run(const std::vector<Case> &cases);
  SemParts sem;
  hp_sqlsess_t sess{};
};

// The brute-force join: kind 0 inner, 1 left, 2 right, 3 full; rows "a.k|a.v|b.k|b.w".
std::vector<std::string> brute(int kind, const std::function<bool(const Pair &, const Pair &)> &on) {
  const std::vector<Pair> a = tablea(), b = tableb();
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

void SqlJoinReal::run(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    const std::vector<std::string> got = rows(c.text);
    const std::vector<std::string> want = brute(c.kind, c.on);
    EXPECT_EQ(got.size(), want.size()) << c.text << "\n" << said();
    EXPECT_EQ(sorted(got), sorted(want)) << c.text << "\n" << said();
  }
}

}  // namespace
