// A query and its negation from SQL text to rows: a table T(K, G, S) with missing values in G, loaded into a
// domain served by a supervisor and its data server on 127.0.0.1, queried without generated code. For each
// condition the rows with it and the rows with NOT over it (which the normalisation turns into NOT IN, NOT
// LIKE, NOT BETWEEN, or back into the plain forms) part the table between them, each side as the CSV
// text computes it; a chained comparison gives the rows of both of its comparisons.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "../../ssql/tests/sqlsemfix.h"
#include "../../ssql/tests/sqllikeref.h"
#include "sqlsemparts.h"
#include "dasample.h"
#include "hsutil.h"
#include "sqlexec.h"
#include "sqlsvc.h"
#include "sqxstep.h"

namespace {

constexpr char kLib[9] = "NOTLIB  ";
constexpr int32_t kRows = 3000;

// K = 1 .. kRows; G = K mod 7, missing for every fifth row; S = "s" and K mod 100 in three digits.
struct Rec {
  int k;
  std::optional<double> g;
  std::string s;
};

std::vector<Rec> table() {
  std::vector<Rec> t;
  for (int k = 1; k <= kRows; ++k) {
    char s[16];
    std::snprintf(s, sizeof s, "s%03d", k % 100);
    t.push_back({k, k % 5 == 0 ? std::nullopt : std::optional<double>(k % 7), s});
  }
  return t;
}

std::string num8(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }

class SqlNotReal : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(3);
    dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(cols[1], "G", DA_VT_NUM, 8, 8, 2);
    dasample::column(cols[2], "S", DA_VT_CHAR, 16, 8, 3);
    std::vector<std::string> rows;
    for (const Rec &r : table()) {
      std::string s(8, ' ');
      std::memcpy(s.data(), r.s.data(), r.s.size());
      rows.push_back(num8(r.k) + num8(r.g ? *r.g : hsmissval('.')) + s);
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "T", cols, rows));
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
  // The K values of the rows the query gives, in order.
  std::vector<int> keys(const std::string &where) {
    const std::string text = "select k from notlib.t where " + where + " order by k;";
    std::vector<int> out;
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    sem.lines.clear();
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    EXPECT_EQ(rc, 0) << text << "\n" << said();
    if (rc != 0 || c == nullptr || c->selstep == nullptr || n != 1) return out;
    sql_rescol_t col{};
    col.type = c->selstep->outcols[0].type;
    col.length = c->selstep->outcols[0].length;
    char buf[8] = {};
    col.value = buf;
    c->coldescs = &col;
    hs_rc_t f;
    while ((f = sqlfetch(c, nullptr)) == 0) {
      double d = 0;
      const int32_t len = std::min(col.length, 8);
      std::memcpy(reinterpret_cast<char *>(&d) + (8 - len), buf, static_cast<size_t>(len));
      out.push_back(static_cast<int>(d));
    }
    EXPECT_EQ(f, SQL_RC_EOD) << text << "\n" << said();
    c->coldescs = nullptr;
    EXPECT_EQ(sqlstmtclose(c), 0);
    return out;
  }
  static std::vector<int> expect(const std::function<bool(const Rec &)> &keep) {
    std::vector<int> out;
    for (const Rec &r : table())
      if (keep(r)) out.push_back(r.k);
    return out;
  }
  SemParts sem;
  hp_sqlsess_t sess{};
};

// The missing value is below every number, as the executor compares numbers.
bool in12(const Rec &r) { return r.g && (*r.g == 1 || *r.g == 2); }
bool btw(const Rec &r) { return r.g && *r.g >= 2 && *r.g <= 4; }
bool like1(const Rec &r) { return r.s.rfind("s1", 0) == 0; }

TEST_F(SqlNotReal, AConditionAndItsNegationPartTheTable) {
  struct Case {
    const char *cond;
    std::function<bool(const Rec &)> keep;
  } cases[] = {
      {"g in (1, 2)", in12},
      {"g not in (1, 2)", [](const Rec &r) { return !in12(r); }},
      {"g between 2 and 4", btw},
      {"g not between 2 and 4", [](const Rec &r) { return !btw(r); }},
      {"s like 's1%'", like1},
      {"s not like 's1%'", [](const Rec &r) { return !like1(r); }},
      {"g = 3", [](const Rec &r) { return r.g && *r.g == 3; }},
      {"g is null", [](const Rec &r) { return !r.g; }},
  };
  const std::vector<int> all = expect([](const Rec &) { return true; });
  for (const Case &c : cases) {
    const std::vector<int> yes = keys(c.cond), no = keys(std::string("not (") + c.cond + ")");
    EXPECT_EQ(yes, expect(c.keep)) << c.cond << "\n" << said();
    EXPECT_EQ(no, expect([&](const Rec &r) { return !c.keep(r); })) << "not " << c.cond << "\n" << said();
    std::vector<int> both = yes;
    both.insert(both.end(), no.begin(), no.end());
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, all) << c.cond;
  }
}

// LIKE over the blank-padded S (8 bytes, "sNNN" and four blanks) as the definition gives it, interpreted
// and in generated code: '%text%' patterns (the substring search), anchored ones, "_", a pattern's trailing
// blanks, blanks inside a piece (which the text's padding holds), and NOT LIKE of each.
TEST_F(SqlNotReal, LikePatternsOfEveryShapeAsTheDefinitionGivesThem) {
  const char *patterns[] = {"%1%",  "%01%", "%%7%%", "%s0%", "s_1%", "%1",   "%1 ",  "%  %",
                            "% 1%", "s%",   "_0%",   "%9_",  "%",    "s0_ ", "%x%",  "s099"};
  for (const bool generated : {false, true}) {
    SCOPED_TRACE(generated ? "generated code" : "interpreted");
    if (generated) sess.mem->opts.optflags2 &= ~SQL_OPT2_NOCODEGEN;
    for (const char *pat : patterns) {
      std::string p = pat;
      p.erase(p.find_last_not_of(' ') + 1);
      auto yes = [&](const Rec &r) { return sqllikeref::like(r.s + std::string(8 - r.s.size(), ' '), 0, p, 0); };
      const std::string q = std::string("'") + pat + "'";
      EXPECT_EQ(keys("s like " + q), expect(yes)) << pat << "\n" << said();
      EXPECT_EQ(keys("s not like " + q), expect([&](const Rec &r) { return !yes(r); })) << pat << "\n" << said();
    }
    EXPECT_EQ(expect([](const Rec &r) { return r.s.find('1') != std::string::npos; }).size(), 570u);
  }
}

TEST_F(SqlNotReal, AChainedComparisonGivesTheRowsOfBothComparisons) {
  EXPECT_EQ(keys("10 < k < 20"), expect([](const Rec &r) { return r.k > 10 && r.k < 20; })) << said();
  EXPECT_EQ(keys("-3 < g <= 1 and k < 40"),
            expect([](const Rec &r) { return r.g && *r.g <= 1 && r.k < 40; }))
      << said();
}

}  // namespace
