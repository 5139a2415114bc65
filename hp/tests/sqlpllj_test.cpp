// The parallel join from SQL text to rows: tables in a domain served by a supervisor and its data server on
// 127.0.0.1; which joins the eligibility check refuses and why, the method choice, and the rows of the
// parallel merge join compared with the serial merge join of the same query (key groups that spill to the
// workers' files, outer rows without a partner, counts, a statement ended after a partial read).
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "sqlplljut.h"
#include "sqlsvc.h"
#include "sqtnode.h"
#include "sqxstep.h"
#include "xomrow.h"

namespace {

constexpr char kLib[9] = "PLLJLIB ";
constexpr int kText = 700;  // the text column of G and H: rows of 708 bytes, 92 to a group buffer

std::string num8(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
std::string numtext(double v) {
  if (std::isnan(v) || hsismiss(v)) return ".";
  char b[40];
  std::snprintf(b, sizeof b, "%.15g", v);
  return b;
}

// A(K, V): 120 rows, keys 0 to 39. B(K, W): 90 rows. E(K, V) 6000 rows, F(K, W) 4000 rows over 2000 keys.
// G(K, T) and H(K, T): 100 rows each of the one key 5000 (meeting no key of A), texts numbering the rows.
struct Row {
  double k, v;
};
std::vector<Row> tab(int which) {
  std::vector<Row> t;
  switch (which) {
    case 0:
      for (int i = 1; i <= 120; ++i) t.push_back({static_cast<double>(i % 40), static_cast<double>(i % 7)});
      break;
    case 1:
      for (int i = 1; i <= 90; ++i) t.push_back({static_cast<double>((i * 13) % 50), static_cast<double>(i % 5)});
      break;
    case 2:
      for (int i = 1; i <= 6000; ++i) t.push_back({static_cast<double>(i % 2000), static_cast<double>(i)});
      break;
    default:
      for (int i = 1; i <= 4000; ++i) t.push_back({static_cast<double>((i * 7) % 2000), static_cast<double>(10000 + i)});
      break;
  }
  return t;
}

std::string textof(char side, int i) {
  std::string s = std::string(1, side) + std::to_string(i);
  s.resize(kText, ' ');
  return s;
}

// WORKPATH set to the scratch directory `dir` (made) while the object lives, then put back.
class WorkPath {
 public:
  explicit WorkPath(const std::string &dir) {
    EXPECT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    const char *old = std::getenv("WORKPATH");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    setenv("WORKPATH", dir.c_str(), 1);
  }
  ~WorkPath() {
    if (had_) setenv("WORKPATH", saved_.c_str(), 1);
    else unsetenv("WORKPATH");
  }

 private:
  bool had_ = false;
  std::string saved_;
};

int spillfiles(const std::string &dir) {
  int n = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::strncmp(e->d_name, "vornpllj", 8) == 0) ++n;
    closedir(d);
  }
  return n;
}

class SqlPlljReal : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    static const char *const kNames[] = {"A", "B", "E", "F"};
    for (int t = 0; t < 4; ++t) {
      std::vector<da_namestr_t> cols(2);
      dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
      dasample::column(cols[1], t % 2 == 0 ? "V" : "W", DA_VT_NUM, 8, 8, 2);
      std::vector<std::string> rows;
      for (const Row &r : tab(t)) rows.push_back(num8(r.k) + num8(r.v));
      ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", kNames[t], cols, rows));
    }
    for (char side : {'G', 'H'}) {
      std::vector<da_namestr_t> cols(2);
      dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
      dasample::column(cols[1], "T", DA_VT_CHAR, 8, kText, 2);
      std::vector<std::string> rows;
      for (int i = 1; i <= 100; ++i) rows.push_back(num8(5000) + textof(side, i));
      const char name[2] = {side, '\0'};
      ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", name, cols, rows));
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
  // Runs one statement: its status (the lines it printed in said()).
  hs_rc_t exec(const std::string &text) {
    sem.lines.clear();
    return sqlexectxt2(&sess, text.data(), static_cast<int64_t>(text.size()));
  }
  void reset(const std::string &words) {
    const std::string text = "reset " + words + ";";
    ASSERT_EQ(sqlexectxt2(&sess, text.data(), static_cast<int64_t>(text.size())), 0) << text << "\n" << said();
  }
  // Prepares the query and fetches at most `limit` rows (all when negative); the steps' methods in *methods.
  std::vector<std::string> rows(const std::string &text, std::string *methods = nullptr, int64_t limit = -1) {
    std::vector<std::string> out;
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    sem.lines.clear();
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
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
    sqx_step_t *sel = c->selstep;
    lastdirect = -1;
    if (limit < 0) {
      hs_rc_t f = 0;
      out = sqlrowlines(c, sel, n, numtext, &f);
      EXPECT_EQ(f, SQL_RC_EOD) << text << "\n" << said();
    } else {
      std::vector<sql_rescol_t> cols(static_cast<size_t>(n));
      std::vector<std::string> vals(static_cast<size_t>(n));
      for (int32_t i = 0; i < n; ++i) {
        cols[i].type = sel->outcols[i].type;
        cols[i].length = sel->outcols[i].length;
        vals[i].assign(static_cast<size_t>(cols[i].length), '\0');
        cols[i].value = vals[i].data();
      }
      c->coldescs = cols.data();
      for (int64_t k = 0; k < limit && sqlfetch(c, nullptr) == 0; ++k) out.push_back("row");
      c->coldescs = nullptr;
    }
    for (const sqx_step_t *s = c->steps; s != nullptr; s = s->nextstep)
      if (std::strncmp(s->methname, "sqxjpll", 7) == 0 && s->opstate != nullptr)
        lastdirect = static_cast<const pllj_state_t *>(s->opstate)->direct;
    EXPECT_EQ(sqlstmtclose(c), 0);
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // The parallel merge join's rows and the serial merge join's rows of the query, both sorted.
  void same(const std::string &text, const char *threads = "concurrency=2") {
    SCOPED_TRACE(text);
    reset(std::string("jtech_pref=merge noplljoin"));
    std::string m;
    const std::vector<std::string> serial = sorted(rows(text, &m));
    EXPECT_EQ(m.find("sqxjpll"), std::string::npos) << m;
    reset(std::string("jtech_pref=merge plljoin ") + threads);
    const std::vector<std::string> parallel = sorted(rows(text, &m));
    EXPECT_NE(m.find("sqxjpll "), std::string::npos) << m << "\n" << said();
    EXPECT_FALSE(serial.empty());
    EXPECT_EQ(parallel.size(), serial.size());
    EXPECT_EQ(parallel, serial);
  }
  bool saw(const std::string &s) const {
    for (const std::string &l : sem.lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  SemParts sem;
  hp_sqlsess_t sess{};
  int32_t lastdirect = -1;  // whether the last query's parallel join read its tables itself (-1: none)
};

TEST_F(SqlPlljReal, GroupBuffersHoldAbout64KOfRowsAndAtLeast32) {
  EXPECT_EQ(pllj_grouprows(3000), 32);
  EXPECT_EQ(pllj_grouprows(100), 655);
  EXPECT_EQ(pllj_grouprows(2048), 32);
  EXPECT_EQ(pllj_grouprows(708), 92);
}

// Joins of every kind give the serial merge join's rows, with one, two and four requested threads (inner
// joins of the larger tables use two workers, each with a slice of the split table).
TEST_F(SqlPlljReal, ParallelMergeJoinGivesTheSerialRows) {
  const std::string sel = "select x.k, x.v, y.k, y.w from plljlib.";
  for (const char *threads : {"concurrency=1", "concurrency=2", "concurrency=4"}) {
    same(sel + "e as x inner join plljlib.f as y on x.k = y.k;", threads);
    same(sel + "e as x left join plljlib.f as y on x.k = y.k;", threads);
  }
  EXPECT_EQ(lastdirect, 1);  // the workers read their slices, the driver the stream
  same(sel + "a as x right join plljlib.b as y on x.k = y.k;");
  same(sel + "a as x full join plljlib.b as y on x.k = y.k;");
  same(sel + "a as x inner join plljlib.b as y on x.k = y.k and x.v = y.w;");
  same("select count(*) from plljlib.e as x, plljlib.f as y where x.k = y.k;");
  same("select x.v, y.w from plljlib.e as x, plljlib.f as y where x.k = y.k;");
  // Character keys, compared as the statement compares texts.
  same("select x.k, y.t from plljlib.g as x left join plljlib.g as y on x.t = y.t;");
  // Tables with their own WHERE: the join's threads evaluate it on the rows they read.
  same(sel + "e as x inner join plljlib.f as y on x.k = y.k where x.v > 100 and y.w < 13000;");
  EXPECT_EQ(lastdirect, 1);
  same(sel + "e as x left join plljlib.f as y on x.k = y.k where x.v between 10 and 500 or x.v > 5990;");
  EXPECT_EQ(lastdirect, 1);
  reset("jtech_pref=merge plljoin concurrency=2");
  EXPECT_TRUE(rows(sel + "e as x inner join plljlib.f as y on x.k = y.k where x.v < 0;").empty()) << said();
}

// A WHERE on a table with an index stays with its table source (the engine may read only what the index
// finds); without a WHERE the join's threads read that table too. Both give the serial join's rows.
TEST_F(SqlPlljReal, AnIndexedTablesWhereStaysWithItsSource) {
  ASSERT_EQ(exec("create table plljlib.ei as select * from plljlib.e;"), 0) << said();
  ASSERT_EQ(exec("create index k on plljlib.ei (k);"), 0) << said();
  const std::string sel = "select x.k, x.v, y.k, y.w from plljlib.ei as x inner join plljlib.f as y on x.k = y.k";
  same(sel + " where x.k between 100 and 120;");
  EXPECT_EQ(lastdirect, 0);
  same(sel + ";");
  EXPECT_EQ(lastdirect, 1);
  EXPECT_EQ(exec("drop table plljlib.ei;"), 0) << said();
}

// The split table's slices are cut by row number: with its first quarter and a few later rows deleted, the
// two workers' slices still meet every remaining row once.
TEST_F(SqlPlljReal, SlicesOfATableWithDeletedRows) {
  ASSERT_EQ(exec("create table plljlib.ed as select * from plljlib.e;"), 0) << said();
  ASSERT_EQ(exec("delete from plljlib.ed where v < 1500 or v in (3000, 3007, 3014, 4200, 5999, 6000);"), 0)
      << said();
  same("select x.k, x.v, y.w from plljlib.ed as x inner join plljlib.f as y on x.k = y.k;");
  EXPECT_EQ(lastdirect, 1);
  same("select x.k, x.v, y.w from plljlib.f as y inner join plljlib.ed as x on x.k = y.k;", "concurrency=4");
  EXPECT_EQ(exec("drop table plljlib.ed;"), 0) << said();
}

// One key with 100 rows on each side: both groups spill to the workers' files and every pair comes out once;
// no spill file is left in the folder. A left join whose keys meet none keeps every row once, padded.
TEST_F(SqlPlljReal, SpilledKeyGroupsAndRowsWithoutPartner) {
  const std::string scratch = *dir_ + "/work";
  std::optional<WorkPath> work(std::in_place, scratch);
  reset("jtech_pref=merge plljoin concurrency=2");
  std::string m;
  const std::vector<std::string> got = rows("select g.t, h.t from plljlib.g as g, plljlib.h as h where g.k = h.k;", &m);
  EXPECT_NE(m.find("sqxjpll "), std::string::npos) << m;
  std::vector<std::string> want;
  for (int i = 1; i <= 100; ++i)
    for (int j = 1; j <= 100; ++j) want.push_back("G" + std::to_string(i) + "|H" + std::to_string(j));
  EXPECT_EQ(got.size(), 10000u);
  EXPECT_EQ(sorted(got), sorted(want));
  EXPECT_EQ(spillfiles(scratch), 0);
  work.reset();
  // The left join of A with G: no key of A is 5000.
  const std::vector<std::string> padded =
      rows("select a.k, a.v, g.k from plljlib.a as a left join plljlib.g as g on a.k = g.k;", &m);
  EXPECT_NE(m.find("sqxjpll "), std::string::npos) << m;
  std::vector<std::string> wantp;
  for (const Row &r : tab(0)) wantp.push_back(numtext(r.k) + "|" + numtext(r.v) + "|.");
  EXPECT_EQ(sorted(padded), sorted(wantp));
}

// A statement closed after a few rows ends its join's threads; a later query runs normally.
TEST_F(SqlPlljReal, StatementEndedAfterAPartialRead) {
  reset("jtech_pref=merge plljoin concurrency=2");
  const std::string text = "select x.k, y.w from plljlib.e as x, plljlib.f as y where x.k = y.k;";
  EXPECT_EQ(rows(text, nullptr, 5).size(), 5u);
  EXPECT_EQ(rows(text, nullptr, 0).size(), 0u);
  std::string m;
  EXPECT_EQ(rows(text, &m).size(), rows(text, nullptr).size());
}

// PLLJMAGIC: 200 keeps the index method out (the merge method serves every join here anyway); bit 0x10000
// ends every table read of the join at once, so the join has no rows.
TEST_F(SqlPlljReal, TuningValueKeepsTheMergeMethodOrEndsEveryRead) {
  const std::string text = "select x.k, y.w from plljlib.a as x left join plljlib.b as y on x.k = y.k;";
  reset("jtech_pref=merge plljoin plljmagic=200 _plan");
  std::string m;
  const size_t all = rows(text, &m).size();
  EXPECT_NE(m.find("sqxjpll "), std::string::npos) << m;
  EXPECT_TRUE(saw("Parallel Merge Join Method Selected")) << said();
  EXPECT_GE(all, 120u) << said();
  reset("plljmagic=65536 no_plan");
  EXPECT_EQ(rows(text, &m).size(), 0u) << said();
  reset("plljmagic=0");
  EXPECT_EQ(rows(text, &m).size(), all);
}

// The check's refusals, one query for each, printed under _PLAN with the test's number and reason; an
// accepted join prints its acceptance; NOPLLJOIN prints nothing of the check.
TEST_F(SqlPlljReal, RefusedAndAcceptedJoinsAreShownUnderPlan) {
  struct Case {
    const char *text;
    const char *line;    // "PLLJ rejected at line N" or "PLLJ accepted at line 732"
    const char *reason;  // null for an acceptance
  };
  const Case cases[] = {
      {"select x.k, y.w from plljlib.a as x, plljlib.b as y where x.k = y.k;", "PLLJ accepted at line 732", nullptr},
      {"select x.k, y.w from plljlib.a as x left join plljlib.b as y on x.k = y.k;", "PLLJ accepted at line 732",
       nullptr},
      {"select x.k, y.w from plljlib.a as x, plljlib.b as y where x.k = y.k and x.v < y.w;",
       "PLLJ rejected at line 544", "+--Reason=Post join where filtering"},
      {"select x.k + 1 as z, y.w from plljlib.a as x, plljlib.b as y where x.k = y.k;", "PLLJ rejected at line 432",
       "+--Reason=Projected object node cannot be resolved"},
      {"select x.k, y.w from plljlib.a as x, plljlib.b as y where x.k = y.k and x.v in (select w from plljlib.b);",
       "PLLJ rejected at line 485", "+--Reason=Join Table has a sub-query"},
  };
  reset("jtech_pref=merge plljoin _plan");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    (void)rows(c.text);
    EXPECT_TRUE(saw(c.line)) << said();
    if (c.reason != nullptr) {
      EXPECT_TRUE(saw(c.reason)) << said();
    }
  }
  reset("noplljoin");
  (void)rows(cases[0].text);
  EXPECT_FALSE(saw("PLLJ ")) << said();
  reset("no_plan details='why_join$'");
  (void)rows(cases[0].text);
  EXPECT_TRUE(saw("Noplljoin prevents a plljoin")) << said();
}

// Large tables: X(K, V) and Y(K, W) of 5M rows each. X holds every key 0 to 2,499,999 twice, Y every
// multiple of 3 below 7,500,000 twice, so an inner join pairs 2 x 2 rows a key (3.3M rows) and a left join
// adds the X rows of the other keys (6.7M rows in all). S1(K, V) and S2(K, W): 5000 rows of the one key 7,
// groups too large for a group buffer, so both spill to the workers' files.
constexpr int64_t kBig = 5000000;

// Writes table `name` (K and a second number column `second`) of `rows` rows into `dir`, row i (from 0)
// holding key(i) and i.
void numtable(const std::string &dir, const char *name, const char *second, int64_t rows,
              const std::function<double(int64_t)> &key) {
  std::vector<da_namestr_t> cols(2);
  dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
  dasample::column(cols[1], second, DA_VT_NUM, 8, 8, 2);
  hpdom::mkbatch(dir, name, cols, rows, 16, [&](int64_t i, uint8_t *row) {
    const double k = key(i), v = static_cast<double>(i);
    std::memcpy(row, &k, 8);
    std::memcpy(row + 8, &v, 8);
  });
}

// A row's four numbers folded into one 64-bit value (splitmix64 over each value's bits in turn).
uint64_t rowhash(const double *v, int32_t n) {
  uint64_t h = 0x243F6A8885A308D3ull;
  for (int32_t i = 0; i < n; ++i) {
    uint64_t b;
    std::memcpy(&b, &v[i], 8);
    h ^= b + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    h ^= h >> 31;
  }
  return h;
}

int threadcount() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

class SqlPlljBig : public SqlPlljReal {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    const std::string d = *dir_ + "/d2";
    ASSERT_NO_FATAL_FAILURE(numtable(d, "X", "V", kBig, [](int64_t i) { return static_cast<double>(i % 2500000); }));
    ASSERT_NO_FATAL_FAILURE(
        numtable(d, "Y", "W", kBig, [](int64_t i) { return static_cast<double>((i * 3) % 7500000); }));
    ASSERT_NO_FATAL_FAILURE(numtable(d, "S1", "V", 5000, [](int64_t) { return 7.0; }));
    ASSERT_NO_FATAL_FAILURE(numtable(d, "S2", "W", 5000, [](int64_t) { return 7.0; }));
  }
  // The hashes of the rows of a query (four numbers a row, a missing value as it comes), sorted: the
  // multiset of its rows. The steps' methods into *methods.
  std::vector<uint64_t> hashes(const std::string &text, std::string *methods) {
    std::vector<uint64_t> out;
    sem.lines.clear();
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    EXPECT_EQ(rc, 0) << text << "\n" << said();
    if (rc != 0 || c == nullptr) return out;
    EXPECT_EQ(n, 4);
    methods->clear();
    for (const sqx_step_t *s = c->steps; s != nullptr; s = s->nextstep) {
      std::string m(s->methname, sizeof s->methname);
      while (!m.empty() && (m.back() == ' ' || m.back() == '\0')) m.pop_back();
      *methods += m + " ";
    }
    std::vector<sql_rescol_t> cols(4);
    double vals[4] = {};
    for (int32_t i = 0; i < 4; ++i) {
      cols[i].type = c->selstep->outcols[i].type;
      cols[i].length = 8;
      cols[i].value = &vals[i];
    }
    c->coldescs = cols.data();
    out.reserve(7000000);
    hs_rc_t f = 0;
    while ((f = sqlfetch(c, nullptr)) == 0) out.push_back(rowhash(vals, 4));
    c->coldescs = nullptr;
    EXPECT_EQ(f, SQL_RC_EOD) << text << "\n" << said();
    EXPECT_EQ(sqlstmtclose(c), 0);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Inner and left joins of 5M x 5M rows: with one, two and four requested threads the parallel merge join
// gives the multiset of rows of the serial hash join (of the serial merge join for the left join).
TEST_F(SqlPlljBig, FiveMillionByFiveMillionGiveTheSerialHashJoinsRows) {
  // An outer join has no hash join: its serial form is the merge join.
  struct Join {
    const char *text;
    size_t rows;
    const char *serialstep;
  };
  const Join joins[] = {
      {"select x.k, x.v, y.k, y.w from plljlib.x as x inner join plljlib.y as y on x.k = y.k;", 3333336, "sqxjhsh"},
      {"select x.k, x.v, y.k, y.w from plljlib.x as x left join plljlib.y as y on x.k = y.k;", 6666668, "sqxjm"},
  };
  for (const Join &j : joins) {
    SCOPED_TRACE(j.text);
    reset("jtech_pref=hash noplljoin buffersize=1048576");
    std::string m;
    const std::vector<uint64_t> serial = hashes(j.text, &m);
    EXPECT_EQ(m.find("sqxjpll"), std::string::npos) << m;
    EXPECT_NE(m.find(j.serialstep), std::string::npos) << m << "\n" << said();
    EXPECT_EQ(serial.size(), j.rows);
    for (const char *threads : {"concurrency=1", "concurrency=2", "concurrency=4"}) {
      SCOPED_TRACE(threads);
      reset(std::string("jtech_pref=merge plljoin ") + threads);
      const std::vector<uint64_t> parallel = hashes(j.text, &m);
      EXPECT_NE(m.find("sqxjpll "), std::string::npos) << m << "\n" << said();
      EXPECT_EQ(parallel.size(), serial.size());
      EXPECT_TRUE(parallel == serial);
    }
  }
}

// A statement ended after a partial read, and one cancelled from another thread while its rows stream, end
// within 5 s with every thread of the join gone and no spill file left in WORKPATH: over the 5M-row tables
// and over the key group of 5000 x 5000 rows whose two sides spill.
TEST_F(SqlPlljBig, EndAndCancelMidStreamLeaveNoThreadOrFile) {
  const std::string scratch = *dir_ + "/work";
  std::optional<WorkPath> work(std::in_place, scratch);
  reset("jtech_pref=merge plljoin concurrency=4");
  const char *texts[] = {
      "select x.k, x.v, y.k, y.w from plljlib.x as x inner join plljlib.y as y on x.k = y.k;",
      "select a.k, a.v, b.k, b.w from plljlib.s1 as a inner join plljlib.s2 as b on a.k = b.k;",
  };
  for (const char *text : texts) {
    for (const bool cancel : {false, true}) {
      SCOPED_TRACE(std::string(text) + (cancel ? " cancelled" : " ended"));
      const int before = threadcount();
      sql_stmtctx_t *c = nullptr;
      int32_t n = 0;
      ASSERT_EQ(sqlprepsel(&sess, text, static_cast<int64_t>(std::strlen(text)), &c, &n), 0) << said();
      std::string m;
      for (const sqx_step_t *s = c->steps; s != nullptr; s = s->nextstep) {
        std::string one(s->methname, sizeof s->methname);
        while (!one.empty() && (one.back() == ' ' || one.back() == '\0')) one.pop_back();
        m += one + " ";
      }
      EXPECT_NE(m.find("sqxjpll "), std::string::npos) << m;
      std::vector<sql_rescol_t> cols(static_cast<size_t>(n));
      std::vector<double> vals(static_cast<size_t>(n));
      for (int32_t i = 0; i < n; ++i) {
        cols[i].type = c->selstep->outcols[i].type;
        cols[i].length = 8;
        cols[i].value = &vals[static_cast<size_t>(i)];
      }
      c->coldescs = cols.data();
      int64_t got = 0;
      while (got < 1000 && sqlfetch(c, nullptr) == 0) ++got;
      EXPECT_EQ(got, 1000);
      EXPECT_GT(threadcount(), before) << "the join's threads run while its rows stream";
      const auto t0 = std::chrono::steady_clock::now();
      if (cancel) {
        std::thread other([c] { sqlcancelask(c); });
        other.join();
        hs_rc_t f = 0;
        int64_t more = 0;
        while ((f = sqlfetch(c, nullptr)) == 0) ++more;
        EXPECT_NE(f, SQL_RC_EOD) << "a cancelled statement does not end as if all its rows came";
        EXPECT_LT(more, 10000000);
      }
      c->coldescs = nullptr;
      (void)sqlstmtclose(c);
      int now = threadcount();
      while (now > before && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = threadcount();
      }
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      EXPECT_LT(secs, 5.0);
      EXPECT_LE(now, before);
      EXPECT_EQ(spillfiles(scratch), 0);
    }
  }
  work.reset();
  // The session goes on: a later join of the spilling groups counts all its pairs.
  EXPECT_EQ(rows("select count(*) from plljlib.s1 as a, plljlib.s2 as b where a.k = b.k;"),
            std::vector<std::string>{"25000000"});
}

}  // namespace
