// Queries from SQL text to rows without generated code: a table T(K, G, S, D) loaded from a generated CSV
// into a domain served by a supervisor and its data server on 127.0.0.1, prepared by the statement
// interface (its root step the fetch driver), fetched row by row into described columns, and compared with
// the rows computed from the CSV text here. WHERE with AND, OR, NOT, BETWEEN, IN, LIKE and missing values,
// ORDER BY ascending and descending on numeric and character keys and by position, DISTINCT over half
// duplicated values, and OUTOBS 0 and 1; a query run without a fetch prints its rows as TUPLE blocks.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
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

constexpr char kLib[9] = "FETCHLIB";
// One table of a million rows for the whole suite (made once in the suite's set-up).
constexpr int32_t kRows = 1000000;

// One row of the CSV: K, G (empty: missing), S, D = floor(K / 2).
struct Rec {
  double k;
  std::optional<double> g;
  std::string s;
  double d;
};

std::string csvtext() {
  std::string t;
  char line[64];
  for (int i = 1; i <= kRows; ++i) {
    if (i % 17 == 0)
      std::snprintf(line, sizeof line, "%d,,s%06d,%d\n", i, static_cast<int>((int64_t{i} * 7919) % kRows), i / 2);
    else
      std::snprintf(line, sizeof line, "%d,%d,s%06d,%d\n", i, i % 10, static_cast<int>((int64_t{i} * 7919) % kRows), i / 2);
    t += line;
  }
  return t;
}

std::vector<Rec> parsecsv(const std::string &text) {
  std::vector<Rec> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string x;
    while (std::getline(ls, x, ',')) f.push_back(x);
    while (f.size() < 4) f.emplace_back();
    Rec r;
    r.k = std::stod(f[0]);
    if (!f[1].empty()) r.g = std::stod(f[1]);
    r.s = f[2];
    r.d = std::stod(f[3]);
    out.push_back(r);
  }
  return out;
}

std::string num8(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
std::string numtext(double v) {
  if (hsismiss(v)) return ".";
  char b[40];
  std::snprintf(b, sizeof b, "%.15g", v);
  return b;
}

class SqlFetchReal : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(4);
    dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(cols[1], "G", DA_VT_NUM, 8, 8, 2);
    dasample::column(cols[2], "S", DA_VT_CHAR, 16, 8, 3);
    dasample::column(cols[3], "D", DA_VT_NUM, 24, 8, 4);
    csv_ = new std::vector<Rec>(parsecsv(csvtext()));
    std::vector<std::string> rows;
    rows.reserve(csv_->size());
    for (const Rec &r : *csv_) {
      std::string s(8, ' ');
      std::memcpy(s.data(), r.s.data(), std::min<size_t>(8, r.s.size()));
      rows.push_back(num8(r.k) + num8(r.g ? *r.g : hsmissval('.')) + s + num8(r.d));
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "T", cols, rows));
  }
  static void TearDownTestSuite() {
    delete csv_;
    csv_ = nullptr;
    RealServer::TearDownTestSuite();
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
    hs_rc_t f = 0;
    const std::vector<std::string> lines = sqlrowlines(c, sel, n, numtext, &f);
    out.insert(out.end(), lines.begin(), lines.end());
    EXPECT_EQ(f, SQL_RC_EOD) << text << "\n" << said();
    EXPECT_EQ(sqlstmtclose(c), 0);
    return out;
  }
  static std::string line(const Rec &r) {
    return numtext(r.k) + "|" + (r.g ? numtext(*r.g) : ".") + "|" + r.s;
  }
  static std::vector<std::string> expect(const std::function<bool(const Rec &)> &keep) {
    std::vector<std::string> out;
    for (const Rec &r : *csv_)
      if (keep(r)) out.push_back(line(r));
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  SemParts sem;
  hp_sqlsess_t sess{};
  static std::vector<Rec> *csv_;
};
std::vector<Rec> *SqlFetchReal::csv_ = nullptr;

// The missing value lowest (comparison mode 0) as the executor orders numbers.
bool glt(const Rec &r, double v) { return !r.g || *r.g < v; }

TEST_F(SqlFetchReal, WhereClausesGiveTheRowsTheCsvGives) {
  struct Case {
    const char *where;
    std::function<bool(const Rec &)> keep;
  };
  const std::string sel = "select k, g, s from fetchlib.t ";
  const std::vector<Case> cases = {
      {"where g = 3", [](const Rec &r) { return r.g && *r.g == 3; }},
      {"where g = 3 and k > 15000", [](const Rec &r) { return r.g && *r.g == 3 && r.k > 15000; }},
      {"where g = 3 or g = 5", [](const Rec &r) { return r.g && (*r.g == 3 || *r.g == 5); }},
      {"where not (k < 19990)", [](const Rec &r) { return !(r.k < 19990); }},
      {"where k between 100 and 120", [](const Rec &r) { return r.k >= 100 && r.k <= 120; }},
      {"where k between 120 and 100", [](const Rec &r) { return r.k >= 100 && r.k <= 120; }},
      {"where g in (1, 2) and k < 200", [](const Rec &r) { return r.g && (*r.g == 1 || *r.g == 2) && r.k < 200; }},
      {"where s like 's0001%'", [](const Rec &r) { return r.s.rfind("s0001", 0) == 0; }},
      {"where s like '%99%' and g ne 1",
       [](const Rec &r) { return r.s.find("99") != std::string::npos && !(r.g && *r.g == 1); }},
      {"where g is null", [](const Rec &r) { return !r.g; }},
      {"where g is not null and k < 50", [](const Rec &r) { return r.g && r.k < 50; }},
      {"where g < 1 and k < 400", [](const Rec &r) { return glt(r, 1) && r.k < 400; }},
      {"where k in (5, 7, 1000) or s = 's000010'",
       [](const Rec &r) { return r.k == 5 || r.k == 7 || r.k == 1000 || r.s == "s000010"; }},
      {"where k not between 10 and 19990", [](const Rec &r) { return r.k < 10 || r.k > 19990; }},
  };
  for (const Case &c : cases) {
    const std::vector<std::string> got = rows(sel + c.where + ";");
    EXPECT_EQ(sorted(got), sorted(expect(c.keep))) << c.where << "\n" << said();
  }
}

// Sub-queries of every kind over the same table, run by the sub-query methods.
TEST_F(SqlFetchReal, SubqueriesGiveTheRowsTheCsvGives) {
  struct Case {
    const char *where;
    std::function<bool(const Rec &)> keep;
  };
  const std::string sel = "select k, g, s from fetchlib.t o ";
  const std::vector<Case> cases = {
      {"where k < 300 and k in (select k from fetchlib.t where k < 5 or k = 250)",
       [](const Rec &r) { return r.k < 5 || r.k == 250; }},
      {"where k < 40 and g in (select g from fetchlib.t where k between 3 and 4)",
       [](const Rec &r) { return r.k < 40 && r.g && (*r.g == 3 || *r.g == 4); }},
      {"where k < 30 and k not in (select k from fetchlib.t where k > 10)", [](const Rec &r) { return r.k <= 10; }},
      {"where k = (select k from fetchlib.t where k = 77)", [](const Rec &r) { return r.k == 77; }},
      {"where k < 20 and exists (select k from fetchlib.t where k < 0)", [](const Rec &) { return false; }},
      {"where k < 20 and exists (select k from fetchlib.t where k = 3)", [](const Rec &r) { return r.k < 20; }},
      {"where k < 60 and exists (select k from fetchlib.t u where u.k = o.k + 10 and u.g = 2)",
       [](const Rec &r) {
         const double k = r.k + 10;
         return r.k < 60 && static_cast<int>(k) % 17 != 0 && static_cast<int>(k) % 10 == 2;
       }},
      {"where k < 50 and d = (select d from fetchlib.t u where u.k = o.k + 1)",
       [](const Rec &r) { return r.k < 50 && static_cast<int>(r.k) % 2 == 0; }},
      {"where k < 50 and d in (select d from fetchlib.t u where u.k > o.k and u.k < o.k + 3)",
       [](const Rec &r) { return r.k < 50 && static_cast<int>(r.k) % 2 == 0; }},
      {"where k < 20 and k > all (select k from fetchlib.t where k < 10)",
       [](const Rec &r) { return r.k >= 10 && r.k < 20; }},
      {"where k < 20 and k > any (select k from fetchlib.t where k > 15 and k < 25)",
       [](const Rec &r) { return r.k > 16 && r.k < 20; }},
      {"where k < 20 and k > all (select k from fetchlib.t where k < 0)", [](const Rec &r) { return r.k < 20; }},
      {"where k < 20 and k > any (select k from fetchlib.t where k < 0)", [](const Rec &) { return false; }},
      // A quantified comparison as the whole WHERE, under OR and under NOT.
      {"where k < all (select k from fetchlib.t where k >= 5 and k < 8)", [](const Rec &r) { return r.k < 5; }},
      {"where k = 3 or k < any (select k from fetchlib.t where k < 2)", [](const Rec &r) { return r.k == 3 || r.k < 1; }},
      {"where not (k >= all (select k from fetchlib.t where k < 5)) and k < 10", [](const Rec &r) { return r.k < 4; }},
  };
  // Interpreted, then with generated code calling the sub-queries.
  for (const bool compiled : {false, true}) {
    if (compiled) sess.mem->opts.optflags2 &= ~SQL_OPT2_NOCODEGEN;
    else sess.mem->opts.optflags2 |= SQL_OPT2_NOCODEGEN;
    for (const Case &c : cases) {
      const std::vector<std::string> got = rows(sel + c.where + ";");
      EXPECT_EQ(sorted(got), sorted(expect(c.keep))) << (compiled ? "compiled: " : "") << c.where << "\n" << said();
    }
  }
  sess.mem->opts.optflags2 |= SQL_OPT2_NOCODEGEN;
}

TEST_F(SqlFetchReal, OrderByDistinctAndPositions) {
  // ORDER BY K descending.
  std::vector<std::string> want;
  for (const Rec &r : *csv_)
    if (r.k <= 1000) want.push_back(line(r));
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(rows("select k, g, s from fetchlib.t where k <= 1000 order by k desc;"), want) << said();
  // ORDER BY S descending (the S values are distinct).
  std::vector<Rec> part;
  for (const Rec &r : *csv_)
    if (r.k <= 1000) part.push_back(r);
  std::sort(part.begin(), part.end(), [](const Rec &a, const Rec &b) { return a.s > b.s; });
  want.clear();
  for (const Rec &r : part) want.push_back(line(r));
  EXPECT_EQ(rows("select k, g, s from fetchlib.t where k <= 1000 order by s desc;"), want) << said();
  // ORDER BY G ascending (missing first), then K.
  std::stable_sort(part.begin(), part.end(), [](const Rec &a, const Rec &b) {
    const double ga = a.g ? *a.g : -1e300, gb = b.g ? *b.g : -1e300;
    return ga != gb ? ga < gb : a.k < b.k;
  });
  want.clear();
  for (const Rec &r : part) want.push_back(line(r));
  EXPECT_EQ(rows("select k, g, s from fetchlib.t where k <= 1000 order by g, k;"), want) << said();
  // ORDER BY position 2 descending.
  want.clear();
  for (int k = 500; k >= 1; --k) want.push_back((*csv_)[static_cast<size_t>(k - 1)].s + "|" + numtext(k));
  EXPECT_EQ(rows("select s, k from fetchlib.t where k <= 500 order by 2 desc;"), want) << said();
  // DISTINCT D: every value but the first and last stands twice.
  std::vector<std::string> ds;
  for (const Rec &r : *csv_)
    if (r.k <= 2000) ds.push_back(numtext(r.d));
  std::sort(ds.begin(), ds.end());
  ds.erase(std::unique(ds.begin(), ds.end()), ds.end());
  EXPECT_EQ(sorted(rows("select distinct d from fetchlib.t where k <= 2000;")), ds) << said();
  // DISTINCT G ordered: the missing value first.
  want = {"."};
  for (int g = 0; g <= 9; ++g) want.push_back(numtext(g));
  EXPECT_EQ(rows("select distinct g from fetchlib.t order by g;"), want) << said();
}

TEST_F(SqlFetchReal, OutobsZeroAndOne) {
  sess.mem->opts.outobs = 0;
  EXPECT_TRUE(rows("select k from fetchlib.t where g = 3;").empty()) << said();
  sess.mem->opts.outobs = 1;
  const std::vector<std::string> one = rows("select k from fetchlib.t where k > 10 order by k;");
  EXPECT_EQ(one, std::vector<std::string>{"11"}) << said();
  sess.mem->opts.outobs = -1;
  EXPECT_EQ(rows("select k from fetchlib.t where k < 4;").size(), 3u);
}

// A query run without a fetch: its root is the select output, which pulls every row and prints it as a TUPLE
// block (NUMBER puts the row number in the header; OUTOBS cuts the run). A nested statement text may not
// be a query: execute-immediate refuses it with message 18.
TEST_F(SqlFetchReal, AQueryRunWithoutAFetchPrintsTupleBlocks) {
  auto run = [&](const char *text, hs_rc_t *prc) {
    sql_stmtctx_t *c = sqlsessctx(&sess);
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return std::string();
    sem.lines.clear();
    // The context as the statement interface makes it for a text: its options the session's, its pools.
    EXPECT_EQ(sqlctxinit(c), 0);
    c->opts = sess.mem->opts;
    EXPECT_EQ(sqlctxpools(c), 0);
    c->live = 1;
    int32_t present = 0;
    hs_rc_t rc = 0;
    sqlparsetxt(c, text, &present, &rc, nullptr);
    EXPECT_EQ(rc, 0) << text;
    EXPECT_NE(c->parsetree, nullptr);
    std::string out;
    if (rc == 0 && c->parsetree != nullptr) {
      c->stmt = c->parsetree;
      // Prepared and run as the dispatcher runs a statement: guarded against the run-time exceptions.
      struct Run {
        hs_rc_t rc = -1;
        std::string method;
      } r;
      testing::internal::CaptureStdout();
      const hs_rc_t aborted = sqlstmtrun(
          c,
          [](sql_stmtctx_t *x, void *arg) {
            auto *rr = static_cast<Run *>(arg);
            (void)sqlstmtvec()->sqlrwprep(x, 0);
            if ((x->status & (SQL_ST_ERROR | SQL_ST_EXECFAIL)) != 0) return;
            const auto *root = static_cast<const sqx_step_t *>(x->stmt->data);
            rr->method = std::string(root != nullptr ? root->methname : "-------", 7);
            rr->rc = sqlexec(x, SQL_EXEC_FIRST | SQL_EXEC_END, 0);
          },
          &r);
      out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(aborted, 0) << text << "\n" << said();
      EXPECT_EQ(r.method, "sqxslct") << said();
      *prc = r.rc;
    }
    EXPECT_EQ(sqlstmtclose(c), 0);
    return out;
  };
  auto block = [](const char *head, int k) {
    const Rec &r = (*csv_)[static_cast<size_t>(k - 1)];
    std::string b = std::string(head) + "\n";
    char v[64];
    std::snprintf(v, sizeof v, "%g", r.k);
    b += std::string("  k         ") + v + "\n";
    b += "  s         '" + r.s + std::string(8 - r.s.size(), ' ') + "'\n";
    return b;
  };
  hs_rc_t rc = -1;
  std::string want;
  for (int k = 3; k >= 1; --k) want += block("TUPLE:", k);
  EXPECT_EQ(run("select k, s from fetchlib.t where k <= 3 order by k desc;", &rc), want) << said();
  EXPECT_GE(rc, 0);
  EXPECT_EQ(said().find("no rows"), std::string::npos) << said();
  // NUMBER: each header carries its row number.
  sess.mem->opts.optflags2 |= SQL_OPT2_NUMBER;
  want = block("TUPLE: obsno=1", 999998) + block("TUPLE: obsno=2", 999999);
  EXPECT_EQ(run("select k, s from fetchlib.t where k between 999998 and 999999 order by k;", &rc), want)
      << said();
  sess.mem->opts.optflags2 &= ~SQL_OPT2_NUMBER;
  // No row: no block, the message once.
  EXPECT_EQ(run("select k, s from fetchlib.t where k < 0;", &rc), "");
  size_t norows = 0;
  for (const std::string &l : sem.lines) norows += l.find("The query produced no rows.") != std::string::npos;
  EXPECT_EQ(norows, 1u) << said();
  // OUTOBS=1: one block, then the limit's message.
  sess.mem->opts.outobs = 1;
  EXPECT_EQ(run("select k, s from fetchlib.t where k <= 5 order by k;", &rc), block("TUPLE:", 1)) << said();
  EXPECT_NE(said().find("The output row limit was reached"), std::string::npos) << said();
  // OUTOBS=0: none.
  sess.mem->opts.outobs = 0;
  EXPECT_EQ(run("select k, s from fetchlib.t where k <= 5 order by k;", &rc), "") << said();
  sess.mem->opts.outobs = -1;
  // A query given to execute or to a nested statement is refused, nothing printed: queries go through
  // prepare, and the dispatcher routes no query.
  const char *q = "select k from fetchlib.t where k < 3;";
  testing::internal::CaptureStdout();
  EXPECT_EQ(sqlexectxt2(&sess, q, -1), SQL_RC_EXECQUERY);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  sql_stmtctx_t *c = sqlsessctx(&sess);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(sqlctxinit(c), 0);
  c->opts = sess.mem->opts;
  sem.lines.clear();
  int64_t n = -1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(sqlexecimm(c, q, -1, &n), SQL_RC_STMTFAIL);
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("TUPLE"), std::string::npos);
  EXPECT_NE(said().find("The statement kind 600 (SSEL) cannot be run here."), std::string::npos) << said();
  // The refused statement never got its pools, so the statement end leaves its start-up to be undone here.
  if (c->live == 0) sqlctxterm(c);
  EXPECT_EQ(sqlstmtclose(c), 0);
}

// Every query of this suite, and WHERE roots that code generation compiles (a numeric or character column
// alone), prepared and fetched with NOCODEGEN and with generated code: the same rows.
TEST_F(SqlFetchReal, GeneratedCodeGivesTheRowsOfTheInterpreter) {
  const char *queries[] = {
      "select k, g, s from fetchlib.t where g;",
      "select k, g, s from fetchlib.t where s;",
      "select k, g, s from fetchlib.t where d;",
      "select k, g, s from fetchlib.t where g = 3;",
      "select k, g, s from fetchlib.t where g = 3 and k > 15000;",
      "select k, g, s from fetchlib.t where g = 3 or g = 5;",
      "select k, g, s from fetchlib.t where not (k < 19990);",
      "select k, g, s from fetchlib.t where k between 120 and 100;",
      "select k, g, s from fetchlib.t where g in (1, 2) and k < 200;",
      "select k, g, s from fetchlib.t where s like '%99%' and g ne 1;",
      "select k, g, s from fetchlib.t where g is null;",
      "select k, g, s from fetchlib.t where g < 1 and k < 400;",
      "select k, g, s from fetchlib.t where k in (5, 7, 1000) or s = 's000010';",
      "select k, g, s from fetchlib.t where k not between 10 and 19990;",
      "select k, g, s from fetchlib.t where k <= 1000 order by s desc;",
      "select k, g, s from fetchlib.t where k <= 1000 order by g, k;",
      "select s, k from fetchlib.t where k <= 500 order by 2 desc;",
      "select distinct d from fetchlib.t where k <= 2000;",
      "select distinct g from fetchlib.t order by g;",
      "select k, g * 2 + 1 as v, case when g > 2 then 'big' when g = 2 then 'two' else 'sm' end as c, "
      "s || 'x' as t from fetchlib.t where k < 300;",
      "select k, upcase(s) as u, coalesce(g, -1) as g0 from fetchlib.t where upcase(s) like '%99%';",
      "select k, put(k, 6.) as p, min(g, 3) as m from fetchlib.t where k in (1000, 5, 1, 3) or k between 20 and 10;",
      "select k, s from fetchlib.t where s not like 's0000%' and k < 500;",
  };
  for (const char *q : queries) {
    sess.mem->opts.optflags2 |= SQL_OPT2_NOCODEGEN;
    const std::vector<std::string> interp = rows(q);
    sess.mem->opts.optflags2 &= ~SQL_OPT2_NOCODEGEN;
    const std::vector<std::string> compiled = rows(q);
    EXPECT_FALSE(interp.empty()) << q;
    // Rows without an ORDER BY may come in another order from the engine's WHERE threads.
    if (std::strstr(q, "order by") != nullptr) {
      EXPECT_EQ(compiled, interp) << q << "\n" << said();
    } else {
      EXPECT_EQ(sorted(compiled), sorted(interp)) << q << "\n" << said();
    }
  }
}

}  // namespace
