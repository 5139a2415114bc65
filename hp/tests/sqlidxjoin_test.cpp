// The index join choice of the planner over real tables of a domain served by a supervisor and its data
// server on 127.0.0.1, with unique, simple and composite indexes made through CREATE INDEX: the join's
// "why_join$" lines (which table is probed, the dup ratio, the estimate) and the technique chosen, read
// from the print sink of the prepared query.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "dasample.h"
#include "hsutil.h"
#include "sqlsemparts.h"
#include "sqlexec.h"
#include "sqlsvc.h"
#include "sqxstep.h"
#include "sqtnode.h"

namespace {

constexpr char kLib[9] = "IDXLIB  ";

// Rows of two numeric columns K and V: K = 1..n, V = K mod m.
std::vector<std::string> numrows(int n, int m) {
  std::vector<std::string> rows;
  for (int i = 1; i <= n; ++i) {
    const double k = i, v = i % m;
    rows.push_back(std::string(reinterpret_cast<const char *>(&k), 8) + std::string(reinterpret_cast<const char *>(&v), 8));
  }
  return rows;
}

class SqlIdxJoin : public RealServer {
 protected:
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(2);
    dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(cols[1], "V", DA_VT_NUM, 8, 8, 2);
    // O: 10 rows; I: 200 rows, each K once, V repeating every 7.
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "O", cols, numrows(10, 10), "alice", 64));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "I", cols, numrows(200, 7), "alice", 64));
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
    // A set-up that failed before the statement parts started leaves nothing to stop or free.
    if (sem.ctx != nullptr) {
      sem.stop();
      EXPECT_EQ(xhldasgn(kLib), 0);
    }
    RealServer::TearDown();
  }
  std::string said() const {
    std::string s;
    for (const std::string &l : sem.lines) s += l + "\n";
    return s;
  }
  bool saw(const std::string &part) const { return said().find(part) != std::string::npos; }
  hs_rc_t exec(const std::string &text) {
    sem.lines.clear();
    return sqlexectxt2(&sess, text.data(), static_cast<int64_t>(text.size()));
  }
  // Prepares the query under the trace words and closes it; the lines it printed stay in sem.lines.
  void prepare(const std::string &text, const char *trace = "why_join$ what_join$") {
    std::snprintf(sess.mem->opts.traceopts, sizeof sess.mem->opts.traceopts, "%s", trace);
    sem.lines.clear();
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    // The join operators are not all present in every build: a step without its method may fail the
    // prepare after planning, which is all these tests read.
    (void)sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    if (c != nullptr) {
      EXPECT_EQ(sqlstmtclose(c), 0);
    }
    sess.mem->opts.traceopts[0] = '\0';
  }
  // Prepares and fetches the query to its end under the trace words: each row its numbers (%g, missing
  // as ".") joined by '|', sorted. The lines it printed stay in sem.lines.
  std::vector<std::string> fetch(const std::string &text, const char *trace = "why_join$ what_join$") {
    std::snprintf(sess.mem->opts.traceopts, sizeof sess.mem->opts.traceopts, "%s", trace);
    sem.lines.clear();
    std::vector<std::string> out;
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    sess.mem->opts.traceopts[0] = '\0';
    EXPECT_EQ(rc, 0) << text << "\n" << said();
    if (rc != 0 || c == nullptr || c->selstep == nullptr) return out;
    std::vector<sql_rescol_t> cols(static_cast<size_t>(n));
    std::vector<double> vals(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      EXPECT_EQ(c->selstep->outcols[i].type, 1);
      cols[i].type = 1;
      cols[i].length = 8;
      cols[i].value = &vals[i];
    }
    c->coldescs = cols.data();
    hs_rc_t f;
    while ((f = sqlfetch(c, nullptr)) == 0) {
      std::string line;
      for (int32_t i = 0; i < n; ++i) {
        char b[40];
        if (hsismiss(vals[i]))
          std::snprintf(b, sizeof b, ".");
        else
          std::snprintf(b, sizeof b, "%g", vals[i]);
        line += (i > 0 ? "|" : "") + std::string(b);
      }
      out.push_back(line);
    }
    EXPECT_EQ(f, SQL_RC_EOD) << text << "\n" << said();
    c->coldescs = nullptr;
    EXPECT_EQ(sqlstmtclose(c), 0);
    std::sort(out.begin(), out.end());
    return out;
  }
  SemParts sem;
  hp_sqlsess_t sess{};
};

// A unique index on the inner table's join column: good dup ratio, few rows read, an index join probing
// I; the estimate and its limit are traced. Without the index the same join is a merge join.
TEST_F(SqlIdxJoin, UniqueIndexOnTheJoinColumnMakesAnIndexJoin) {
  const std::string q = "select o.v, i.v from idxlib.o, idxlib.i where o.k = i.k;";
  prepare(q);
  EXPECT_TRUE(saw("No INDEX on join column")) << said();
  EXPECT_FALSE(saw("The planner chooses an index join.")) << said();

  ASSERT_EQ(exec("create unique index k on idxlib.i (k);"), 0) << said();
  prepare(q);
  const std::string s = said();
  EXPECT_TRUE(saw("?: INDEX available on 1 tables")) << s;
  EXPECT_TRUE(saw("?: Index Join pass 1")) << s;
  EXPECT_TRUE(saw("?: Inner table [IDXLIB].I Index K")) << s;
  EXPECT_TRUE(saw("?: Idx dup_ratio(1.00) >= indexselectivity(0.70)")) << s;
  EXPECT_TRUE(saw("?: Max rows to read for beneficial index(30.00)")) << s;
  EXPECT_TRUE(saw("**WHY_INDX( 1)?: Good dup_ratio and inner table index beneficial")) << s;
  EXPECT_TRUE(saw("The planner chooses an index join.")) << s;
  EXPECT_FALSE(saw("WHY_MERG")) << s;

  // A threshold above the ratio: the index is not used, the join is a merge join.
  sess.mem->opts.dvalue = 1.5;
  prepare(q);
  EXPECT_TRUE(saw("?: Idx dup_ratio(1.00) < indexselectivity(1.50)")) << said();
  EXPECT_TRUE(saw("?: No useful index found")) << said();
  EXPECT_TRUE(saw("?: Index join not selected, do merge join")) << said();
  EXPECT_FALSE(saw("The planner chooses an index join.")) << said();
}

// An index on one table only: whichever input the join order put first, the indexed table is the one
// probed (the inputs change places when it was the outer one). The small table's index reads too many
// rows for the large outer input and is not used.
TEST_F(SqlIdxJoin, IndexOnOneTableIsProbedWhereverItStands) {
  for (const char *q : {"select o.v from idxlib.o, idxlib.i where o.k = i.k;",
                        "select o.v from idxlib.i, idxlib.o where i.k = o.k;"}) {
    ASSERT_EQ(exec("create index k on idxlib.i (k);"), 0) << said();
    prepare(q);
    EXPECT_TRUE(saw("?: Inner table [IDXLIB].I Index K")) << q << said();
    EXPECT_TRUE(saw("The planner chooses an index join.")) << q << said();
    ASSERT_EQ(exec("drop index k from idxlib.i;"), 0) << said();

    ASSERT_EQ(exec("create index k on idxlib.o (k);"), 0) << said();
    prepare(q);
    EXPECT_TRUE(saw("?: Inner table [IDXLIB].O Index K")) << q << said();
    EXPECT_TRUE(saw("?: Max rows to read for beneficial index(1.50)")) << q << said();
    EXPECT_TRUE(saw("?: No useful index found")) << q << said();
    EXPECT_FALSE(saw("The planner chooses an index join.")) << q << said();
    ASSERT_EQ(exec("drop index k from idxlib.o;"), 0) << said();
  }
}

// Composite indexes: one whose every key column is a join column is used; one with a column the join does
// not name is not; of two usable indexes with as many distinct values the one with more columns wins.
TEST_F(SqlIdxJoin, CompositeIndexNeedsEveryKeyColumnJoined) {
  ASSERT_EQ(exec("create index kv on idxlib.i (k, v);"), 0) << said();
  prepare("select o.v from idxlib.o, idxlib.i where o.k = i.k;");
  EXPECT_TRUE(saw("No INDEX on join column")) << said();

  const std::string q = "select o.v from idxlib.o, idxlib.i where o.k = i.k and o.v = i.v;";
  prepare(q);
  EXPECT_TRUE(saw("?: Inner table [IDXLIB].I Index KV")) << said();
  EXPECT_TRUE(saw("The planner chooses an index join.")) << said();

  ASSERT_EQ(exec("create index k on idxlib.i (k);"), 0) << said();
  prepare(q);
  EXPECT_TRUE(saw("?: Inner table [IDXLIB].I Index KV")) << said();
  // Without the composite index the simple one serves.
  ASSERT_EQ(exec("drop index kv from idxlib.i;"), 0) << said();
  prepare(q);
  EXPECT_TRUE(saw("?: Inner table [IDXLIB].I Index K")) << said();
  EXPECT_TRUE(saw("The planner chooses an index join.")) << said();
}

// Indexes on both tables: the larger table is probed. A left join probes only its right table, and only
// when its kept left table has no more rows than the right one.
TEST_F(SqlIdxJoin, BothIndexedAndOuterJoins) {
  ASSERT_EQ(exec("create index k on idxlib.i (k);"), 0) << said();
  ASSERT_EQ(exec("create index k on idxlib.o (k);"), 0) << said();
  prepare("select o.v from idxlib.o, idxlib.i where o.k = i.k;");
  EXPECT_TRUE(saw("?: INDEX available on 2 tables")) << said();
  EXPECT_TRUE(saw("?: Inner table [IDXLIB].I Index K")) << said();
  EXPECT_TRUE(saw("The planner chooses an index join.")) << said();

  prepare("select o.v from idxlib.o left join idxlib.i on o.k = i.k;");
  EXPECT_TRUE(saw("?: Plan a Outer Join")) << said();
  EXPECT_TRUE(saw("?: Inner table [IDXLIB].I Index K")) << said();
  EXPECT_TRUE(saw("The planner chooses an index join.")) << said();

  // The kept side of the left join is the large one: its rows outnumber the small right table's, whose
  // index is then not tried.
  prepare("select o.v from idxlib.i left join idxlib.o on o.k = i.k;");
  EXPECT_TRUE(saw("?: Outer tbl nobs (200.00) GE inner indexed tbl nobs (10.00)")) << said();
  EXPECT_FALSE(saw("?: Inner table [IDXLIB].O Index K")) << said();
  EXPECT_FALSE(saw("The planner chooses an index join.")) << said();
}

// The chosen index join runs: inner and left joins over unique, simple and composite indexes give the rows
// of a brute-force join of the same tables (O: K = 1..10, V = K mod 10; I: K = 1..200, V = K mod 7).
TEST_F(SqlIdxJoin, IndexJoinsGiveTheBruteForceRows) {
  struct Case {
    const char *index;
    const char *name;
    std::string text;
    bool left;
    bool (*on)(int ok, int ov, int ik, int iv);
  };
  auto eqk = [](int ok, int, int ik, int) { return ok == ik; };
  const std::vector<Case> cases = {
      {"create unique index k on idxlib.i (k);", "k",
       "select o.k, o.v, i.k, i.v from idxlib.o, idxlib.i where o.k = i.k;",
       false, eqk},
      // The indexed table listed first: the inputs change places and the result columns stay in order.
      {"create index k on idxlib.i (k);", "k",
       "select o.k, o.v, i.k, i.v from idxlib.i, idxlib.o where i.k = o.k and i.v < 5;", false,
       [](int ok, int, int ik, int iv) { return ok == ik && iv < 5; }},
      {"create index k on idxlib.i (k);", "k",
       "select o.k, o.v, i.k, i.v from idxlib.o left join idxlib.i on o.k = i.k and i.v > 2;", true,
       [](int ok, int, int ik, int iv) { return ok == ik && iv > 2; }},
      {"create index kv on idxlib.i (k, v);", "kv",
       "select o.k, o.v, i.k, i.v from idxlib.o, idxlib.i where o.k = i.k and o.v = i.v;", false,
       [](int ok, int ov, int ik, int iv) { return ok == ik && ov == iv; }},
      {"create index kv on idxlib.i (k, v);", "kv",
       "select o.k, o.v, i.k, i.v from idxlib.o left join idxlib.i on i.k = o.k and i.v = o.v;", true,
       [](int ok, int ov, int ik, int iv) { return ok == ik && ov == iv; }},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(exec(c.index), 0) << said();
    const std::vector<std::string> got = fetch(c.text);
    EXPECT_TRUE(saw("The planner chooses an index join.")) << c.text << "\n" << said();
    std::vector<std::string> want;
    for (int ok = 1; ok <= 10; ++ok) {
      bool hit = false;
      for (int ik = 1; ik <= 200; ++ik)
        if (c.on(ok, ok % 10, ik, ik % 7)) {
          want.push_back(std::to_string(ok) + "|" + std::to_string(ok % 10) + "|" + std::to_string(ik) + "|" +
                         std::to_string(ik % 7));
          hit = true;
        }
      if (c.left && !hit) want.push_back(std::to_string(ok) + "|" + std::to_string(ok % 10) + "|.|.");
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.text << "\n" << said();
    ASSERT_EQ(exec(std::string("drop index ") + c.name + " from idxlib.i;"), 0) << said();
  }
}

}  // namespace
