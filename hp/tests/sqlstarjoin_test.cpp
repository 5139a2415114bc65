// Star joins over real tables of a domain served by a supervisor and its data server on 127.0.0.1: a fact
// table F(A, B, C, V) and dimensions DA, DB, DC (key and one value each). The planner's reject numbers for a
// table of joins that are no stars, the strategy of an accepted star, and a test method that drives the
// star-join operator (dimension threads, in-memory and keyed lookups, the result queue) giving the rows of
// the ordinary join plan; a method failure, a close while the method waits on a full queue, and 1M rows.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "dasample.h"
#include "hsopt.h"
#include "optdef.h"
#include "hsutil.h"
#include "sqlexec.h"
#include "sqlsemparts.h"
#include "sqlsvc.h"
#include "sqtnode.h"
#include "sqxstep.h"
#include "sqxxstj.h"
#include "sqlstarutl.h"

namespace {

constexpr char kLib[9] = "STARLIB ";
constexpr int64_t kNoStarJoin = 0x20000;  // option bit of NOSTARJOIN

std::string num8(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }

int tasks() {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  while (dirent *e = d != nullptr ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') ++n;
  if (d != nullptr) closedir(d);
  return n;
}

// Open descriptors of files already removed from their directory (the spill streams), their names in *names.
int deletedfds(std::string *names = nullptr) {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    char link[512] = {};
    const std::string p = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t k = readlink(p.c_str(), link, sizeof link - 1);
    if (k > 0 && std::strstr(link, "(deleted)") != nullptr) {
      ++n;
      if (names != nullptr) *names += std::string(link) + "\n";
    }
  }
  if (d != nullptr) closedir(d);
  return n;
}

// The test method: every phase-1 dimension read by its thread (one at a time) into memory and looked up
// there, the phase-2 dimensions through their index, then every fact row completed by the lookups.
hs_rc_t readall(stj_state_t *st) {
  hs_rc_t rc = 0;
  for (int32_t i = 0; i < st->n && rc == 0; ++i) {
    stj_dim_t *d = st->phase1[i];
    if ((d->flags & STJ_PHASE1) != 0) {
      rc = d->start(d, 1);
      void *res = nullptr;
      if (rc == 0 && d->thread != nullptr) (void)hsthrjoin(d->thread, &d->thread, &res);
      d->thread = nullptr;
      if (rc == 0) rc = d->status;
      if (rc == 0) rc = stj_dimlookups(d);
      if (rc == 1) rc = d->start(d, 2);  // repeated keys: through the index
    } else {
      rc = d->start(d, 2);
    }
  }
  if (rc == 0) rc = stj_lmap(st, 0);
  if (rc == 0) stj_traceorder(st);
  if (rc == 0) rc = stj_factrewind(st);
  while (rc == 0 && (rc = stj_factnext(st)) == 0) rc = stj_lookup(st, 0);
  stj_closeall(st);
  return rc == STJ_RC_EOD ? 0 : rc;
}

std::atomic<int64_t> g_emitted{0};
int64_t g_spilled = 0;  // the most blocks a dimension of the last readall spilled

hs_rc_t readspilled(stj_state_t *st) {
  const hs_rc_t rc = readall(st);
  for (int32_t i = 0; i < st->n; ++i) g_spilled = std::max(g_spilled, st->dims[i].spilled);
  return rc;
}

// Rows without end, the dimensions' rows being their (empty) read buffers.
hs_rc_t endless(stj_state_t *st) {
  for (int32_t i = 0; i < st->n; ++i) st->dims[i].cur = st->dims[i].stage;
  for (;;) {
    const hs_rc_t rc = stj_emit(st);
    if (rc != 0) return rc;
    ++g_emitted;
  }
}

hs_rc_t million(stj_state_t *st) {
  for (int32_t i = 0; i < st->n; ++i) st->dims[i].cur = st->dims[i].stage;
  for (int64_t k = 0; k < 1000000; ++k) {
    const double v = static_cast<double>(k);
    std::memcpy(st->factrow + st->outcols[0].ent->offset, &v, 8);
    if (hs_rc_t rc = stj_emit(st); rc != 0) return rc;
  }
  return 0;
}

hs_rc_t failing(stj_state_t *) { return hs_rc(0x80040033); }

class SqlStarJoin : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    auto table = [](const char *name, const std::vector<const char *> &names, const std::vector<std::vector<double>> &rows) {
      std::vector<da_namestr_t> cols(names.size());
      for (size_t i = 0; i < names.size(); ++i)
        dasample::column(cols[i], names[i], DA_VT_NUM, static_cast<int32_t>(8 * i), 8, static_cast<int32_t>(i + 1));
      std::vector<std::string> bytes;
      for (const auto &r : rows) {
        std::string b;
        for (double v : r) b += num8(v);
        bytes.push_back(b);
      }
      hpdom::mkrows(*dir_ + "/d2", name, cols, bytes, "alice", 64);
    };
    std::vector<std::vector<double>> f, da, db, dc, dr;
    for (int i = 1; i <= 3000; ++i)
      f.push_back({static_cast<double>(i % 20 + 1), static_cast<double>(i % 30 + 1), static_cast<double>(i % 10 + 1),
                   static_cast<double>(i)});
    for (int k = 1; k <= 20; ++k) da.push_back({static_cast<double>(k), static_cast<double>(k % 4)});
    for (int k = 1; k <= 30; ++k) db.push_back({static_cast<double>(k), static_cast<double>(100 + k)});
    for (int k = 1; k <= 10; ++k) dc.push_back({static_cast<double>(k), static_cast<double>(k % 3)});
    // DR: 150 rows, C repeated (a key with three rows), more than the full-read threshold.
    for (int k = 1; k <= 150; ++k) dr.push_back({static_cast<double>(k % 50 + 1), static_cast<double>(k)});
    ASSERT_NO_FATAL_FAILURE(table("F", {"A", "B", "C", "V"}, f));
    ASSERT_NO_FATAL_FAILURE(table("DA", {"A", "NA"}, da));
    ASSERT_NO_FATAL_FAILURE(table("DB", {"B", "NB"}, db));
    ASSERT_NO_FATAL_FAILURE(table("DC", {"C", "NC"}, dc));
    ASSERT_NO_FATAL_FAILURE(table("DR", {"C", "NR"}, dr));
    // The character keys' star (see CharacterAndMissingKeysJoinAsTheOrdinaryPlanJoinsThem).
  auto pad = [](const std::string &s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); };
  {
    std::vector<da_namestr_t> cols(4);
    dasample::column(cols[0], "K", DA_VT_CHAR, 0, 6, 1);
    dasample::column(cols[1], "B", DA_VT_NUM, 6, 8, 2);
    dasample::column(cols[2], "C", DA_VT_NUM, 14, 8, 3);
    dasample::column(cols[3], "V", DA_VT_NUM, 22, 8, 4);
    std::vector<std::string> rows;
    for (int i = 1; i <= 2000; ++i) {
      const double b = i % 97 == 0 ? hsmissval('.') : static_cast<double>(i % 30 + 1);
      rows.push_back(pad("k" + std::to_string(i % 25 + 1), 6) + num8(b) + num8(i % 10 + 1) +
                     num8(i));
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "FCH", cols, rows, "alice", 64));
  }
  {
    std::vector<da_namestr_t> cols(2);
    dasample::column(cols[0], "K", DA_VT_CHAR, 0, 8, 1);
    dasample::column(cols[1], "NK", DA_VT_NUM, 8, 8, 2);
    std::vector<std::string> rows;
    for (int k = 1; k <= 20; ++k) rows.push_back(pad("k" + std::to_string(k), 8) + num8(k % 3));
    rows.push_back(pad("LONGKEY8", 8) + num8(1));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "DK", cols, rows, "alice", 64));
  }
  {
    // DM: B keys with a missing one, which the fact rows' missing B meet.
    std::vector<da_namestr_t> cols(2);
    dasample::column(cols[0], "B", DA_VT_NUM, 0, 8, 1);
    dasample::column(cols[1], "NM", DA_VT_NUM, 8, 8, 2);
    std::vector<std::string> rows;
    for (int k = 1; k <= 30; ++k) rows.push_back(num8(k) + num8(200 + k));
    rows.push_back(num8(hsmissval('.')) + num8(999));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "DM", cols, rows, "alice", 64));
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
    static bool indexed = false;
    if (!indexed) {
      for (const char *t : {"create index a on starlib.f (a);", "create index b on starlib.f (b);",
                            "create index c on starlib.f (c);", "create unique index a on starlib.da (a);",
                            "create unique index b on starlib.db (b);", "create unique index c on starlib.dc (c);",
                            "create index c on starlib.dr (c);"})
        ASSERT_EQ(exec(t), 0) << t << said();
      indexed = true;
    }
  }
  void TearDown() override {
    stj_settestmethod(nullptr);
    if (sess.mem != nullptr) (void)sqlsessend(&sess);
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
  void prepare(const std::string &text, const char *trace = "stj$") {
    std::snprintf(sess.mem->opts.traceopts, sizeof sess.mem->opts.traceopts, "%s", trace);
    sem.lines.clear();
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    // Planning runs as the query opens: it is prepared, opened and closed.
    (void)sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    if (c != nullptr) {
      EXPECT_EQ(sqlstmtclose(c), 0);
    }
    sess.mem->opts.traceopts[0] = '\0';
  }
  // Prepares and fetches the query (numeric columns) to its end or `limit` rows: each row its numbers joined
  // by '|', sorted. *frc gets the last fetch status.
  std::vector<std::string> fetch(const std::string &text, hs_rc_t *frc = nullptr, int64_t limit = -1,
                                 const char *trace = "stj$", bool sorted = true) {
    std::snprintf(sess.mem->opts.traceopts, sizeof sess.mem->opts.traceopts, "%s", trace);
    sem.lines.clear();
    std::vector<std::string> out;
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    sess.mem->opts.traceopts[0] = '\0';
    if (frc != nullptr) *frc = rc;
    if (rc != 0 || c == nullptr || c->selstep == nullptr) {
      if (c != nullptr) (void)sqlstmtclose(c);
      return out;
    }
    std::vector<sql_rescol_t> cols(static_cast<size_t>(n));
    std::vector<double> vals(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      cols[i].type = 1;
      cols[i].length = 8;
      cols[i].value = &vals[i];
    }
    c->coldescs = cols.data();
    hs_rc_t f = 0;
    while ((limit < 0 || static_cast<int64_t>(out.size()) < limit) && (f = sqlfetch(c, nullptr)) == 0) {
      std::string line;
      for (int32_t i = 0; i < n; ++i) {
        char b[40];
        std::snprintf(b, sizeof b, "%g", vals[i]);
        line += (i > 0 ? "|" : "") + std::string(b);
      }
      out.push_back(line);
    }
    if (frc != nullptr) *frc = f;
    c->coldescs = nullptr;
    closed_ = sqlstmtclose(c);
    if (sorted) std::sort(out.begin(), out.end());
    return out;
  }
  SemParts sem;
  hp_sqlsess_t sess{};
  hs_rc_t closed_ = 0;
};

const char *const kStar =
    "select f.v, da.na, db.nb, dc.nc from starlib.f, starlib.da, starlib.db, starlib.dc "
    "where f.a = da.a and f.b = db.b and f.c = dc.c and da.na = 1;";

// Joins that are no stars, each with the number of the test that turns it away; all are then planned as
// ordinary joins.
TEST_F(SqlStarJoin, JoinsThatAreNoStarsAreRejectedByNumber) {
  struct Case {
    const char *text;
    int line;
    const char *reason;
  } cases[] = {
      {"select f.v from starlib.f, starlib.da where f.a = da.a and da.na = 1;", 3176, "SQL_FROM child count LT 3"},
      // DB in no equality (kept in the join by its selected column), DA in two: the first in FROM order tells.
      {"select f.v, db.nb from starlib.f, starlib.da, starlib.db, starlib.dc where f.a = da.a and f.b = da.na and "
       "f.c = dc.c and dc.nc = 1;",
       3403, "DIM TABLE USED IN MORE THAN 1 JOIN PREDICATE"},
      {"select f.v, db.nb from starlib.f, starlib.db, starlib.da, starlib.dc where f.a = da.a and f.b = da.na and "
       "f.c = dc.c and dc.nc = 1;",
       3403, "DIM TABLE NOT USED IN JOIN PREDICATE"},
      {"select f.v from starlib.f, starlib.da, starlib.db, starlib.dc where f.a = da.a and f.b = db.b and f.c = dc.c;",
       3432, "TOO FEW FILTERED DIMENSIONS"},
      {"select f.v from starlib.f, starlib.da, starlib.db, starlib.dc where f.a = da.a and f.b = db.b and f.c = dc.c "
       "and da.na > (select min(nc) from starlib.dc);",
       3192, "SQL_FROM FIL node contains WHERE clause"},  // the sub-query keeps its condition above the source
      {"select f.v from starlib.f, starlib.da, starlib.db, starlib.dc where f.a = da.a and da.a = db.b and f.c = dc.c "
       "and da.na = 1;",
       3344, "FACT must be referenced in each join condition"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    prepare(c.text);
    EXPECT_TRUE(saw("STARJOIN: Reject at line " + std::to_string(c.line))) << said();
    EXPECT_TRUE(saw(std::string("+--Reason=") + c.reason)) << said();
    EXPECT_FALSE(saw("STARJOIN optimization used")) << said();
  }
}

TEST_F(SqlStarJoin, AStarWithOneFilteredDimensionIsAcceptedWithItsStrategy) {
  // Single-column fact indexes on every join column and unique dimension indexes: IN-SET, run by its method.
  prepare(kStar);
  EXPECT_TRUE(saw("PHASE1 PLAN: DIM=DA USE DIMDRIVER with FILTERED READ")) << said();
  EXPECT_TRUE(saw("PHASE1 PLAN: DIM=DB USE DIMDRIVER with FULL READ of 30 rows")) << said();
  EXPECT_TRUE(saw("STARJOIN using IN-SET strategy")) << said();
  EXPECT_FALSE(saw("Reject at line 2960")) << said();
  EXPECT_TRUE(saw("STARJOIN optimization used in SQL execution")) << said();
  // A test method in place of it: the join is a star join all the same.
  stj_settestmethod(readall);
  prepare(kStar);
  EXPECT_TRUE(saw("STARJOIN optimization used in SQL execution")) << said();
  // NOSTARJOIN: not offered at all.
  sess.mem->opts.optflags2 |= kNoStarJoin;
  prepare(kStar);
  EXPECT_FALSE(saw("STARJOIN")) << said();
  sess.mem->opts.optflags2 &= ~kNoStarJoin;
}

TEST_F(SqlStarJoin, StarMagicWithoutSimpleOrCompositeIndexesRejectsTheFactPlan) {
  ASSERT_EQ(exec("reset starmagic=24;"), 0) << said();
  prepare(kStar);
  EXPECT_TRUE(saw("STARJOIN: Reject at line 2928")) << said();
  EXPECT_TRUE(saw("+--Reason=Rejected FACT Phase1 plan")) << said();
  EXPECT_TRUE(saw("NEEDS INDEX USING (")) << said();
  ASSERT_EQ(exec("reset starmagic=0;"), 0) << said();
}

// The operator's rows equal those of the ordinary plan: a filtered dimension, full reads, and a dimension
// with repeated keys looked up through its index.
TEST_F(SqlStarJoin, TheOperatorGivesTheRowsOfTheOrdinaryJoin) {
  const std::string queries[] = {
      kStar,
      "select f.v, da.na, db.nb, dr.nr from starlib.f, starlib.da, starlib.db, starlib.dr "
      "where f.a = da.a and f.b = db.b and f.c = dr.c and db.nb < 110;",
      // DR filtered: read in phase 1, its repeated keys then looked up through its index, the clause
      // dropping one of the three rows of key 2.
      "select f.v, da.na, dc.nc, dr.nr from starlib.f, starlib.da, starlib.dc, starlib.dr "
      "where f.a = da.a and f.c = dc.c and f.b = dr.c and dr.nr <> 51;",
  };
  for (const std::string &q : queries) {
    SCOPED_TRACE(q);
    sess.mem->opts.optflags2 |= kNoStarJoin;
    hs_rc_t rc = -1;
    const std::vector<std::string> plain = fetch(q, &rc);
    EXPECT_EQ(rc, SQL_RC_EOD) << said();
    sess.mem->opts.optflags2 &= ~kNoStarJoin;
    stj_settestmethod(readall);
    const int before = tasks();
    const std::vector<std::string> star = fetch(q, &rc);
    EXPECT_EQ(rc, SQL_RC_EOD) << said();
    EXPECT_TRUE(saw("STARJOIN optimization used")) << said();
    EXPECT_FALSE(plain.empty());
    EXPECT_EQ(star, plain);
    EXPECT_EQ(tasks(), before);
    stj_settestmethod(nullptr);
  }
}

// The keyed lookup of a dimension with three rows a key, its clause dropping one of them: two result rows
// for each fact row of that key (100 fact rows have B = 2; DR's key 2 holds NR 1, 51 and 101).
TEST_F(SqlStarJoin, AKeyedLookupKeepsTheRowsItsClausePasses) {
  stj_settestmethod(readall);
  hs_rc_t rc = 0;
  const std::vector<std::string> rows =
      fetch("select f.v, dr.nr from starlib.f, starlib.da, starlib.dc, starlib.dr "
            "where f.a = da.a and f.c = dc.c and f.b = dr.c and dr.nr <> 51 and f.b = 2;", &rc);
  EXPECT_EQ(rc, SQL_RC_EOD) << said();
  EXPECT_TRUE(saw("STARJOIN optimization used")) << said();
  int64_t ones = 0, others = 0;
  for (const std::string &r : rows) (r.substr(r.find('|') + 1) == "1" || r.substr(r.find('|') + 1) == "101" ? ones : others)++;
  EXPECT_EQ(ones, 200);
  EXPECT_EQ(others, 0);
}

// A filtered dimension of 300,000 rows of 16 bytes is more than one 4 MiB block: its thread spills blocks to
// a stream, which is read back from its start; the rows are those of the ordinary join.
TEST_F(SqlStarJoin, ADimensionBeyondOneBlockIsReadBackFromItsSpillStream) {
  std::vector<da_namestr_t> cols(2);
  dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
  dasample::column(cols[1], "W", DA_VT_NUM, 8, 8, 2);
  std::vector<std::string> rows;
  // Keys 1 to 3000, a hundred rows each: no key range of the fact table narrows the dimension's read, and
  // its repeated keys are then looked up through its index.
  for (int k = 1; k <= 300000; ++k) rows.push_back(num8(k % 3000 + 1) + num8(k));
  ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "DBIG", cols, rows, "alice", 64));
  ASSERT_EQ(exec("create index k on starlib.dbig (k);"), 0) << said();
  // A fact index on the join column keeps the dimension in phase 1 under IN-SET.
  ASSERT_EQ(exec("create index v on starlib.f (v);"), 0) << said();
  const std::string q =
      "select f.v, da.na, dc.nc, dbig.w from starlib.f, starlib.da, starlib.dc, starlib.dbig "
      "where f.a = da.a and f.c = dc.c and f.v = dbig.k and dbig.w >= 0;";
  sess.mem->opts.optflags2 |= kNoStarJoin;
  hs_rc_t rc = -1;
  const std::vector<std::string> plain = fetch(q, &rc);
  EXPECT_EQ(rc, SQL_RC_EOD) << said();
  sess.mem->opts.optflags2 &= ~kNoStarJoin;
  stj_settestmethod(readspilled);
  g_spilled = 0;
  const std::vector<std::string> star = fetch(q, &rc);
  EXPECT_EQ(rc, SQL_RC_EOD) << said();
  EXPECT_TRUE(saw("STARJOIN optimization used")) << said();
  EXPECT_GE(g_spilled, 2);
  EXPECT_FALSE(plain.empty());
  EXPECT_EQ(star, plain);
}

// A select list with an expression over dimension columns: a filter above the star join computes it.
TEST_F(SqlStarJoin, ComputedItemsAreComputedAboveTheStarJoin) {
  const std::string q =
      "select f.v, da.na + db.nb as s, dc.nc * 2 as t from starlib.f, starlib.da, starlib.db, starlib.dc "
      "where f.a = da.a and f.b = db.b and f.c = dc.c and da.na = 1;";
  sess.mem->opts.optflags2 |= kNoStarJoin;
  hs_rc_t rc = -1;
  const std::vector<std::string> plain = fetch(q, &rc);
  EXPECT_EQ(rc, SQL_RC_EOD) << said();
  sess.mem->opts.optflags2 &= ~kNoStarJoin;
  stj_settestmethod(readall);
  const std::vector<std::string> star = fetch(q, &rc);
  EXPECT_EQ(rc, SQL_RC_EOD) << said();
  EXPECT_TRUE(saw("STARJOIN optimization used")) << said();
  EXPECT_FALSE(plain.empty());
  EXPECT_EQ(star, plain);
}

// Rows beyond one 4 MiB block go to a spill stream block by block and come back in order, twice; the
// stream's file is gone from its directory all along and closed at the end.
TEST_F(SqlStarJoin, ADimensionLargerThanItsBlockSpillsAndRewinds) {
  stj_state_t st{};
  st.ctx = sem.ctx;
  st.dimblock = 0x400000;
  stj_dim_t d{};
  d.state = &st;
  const int fds = deletedfds();
  ASSERT_EQ(stj_dimblock(&d, 40, st.dimblock), 0);
  EXPECT_EQ(d.perblock, 0x400000 / 40);
  const int64_t n = 250000;  // two full blocks and part of a third
  char row[40];
  for (int64_t i = 0; i < n; ++i) {
    std::memset(row, 0, sizeof row);
    std::memcpy(row, &i, 8);
    ASSERT_EQ(stj_dimkeep(&d, row), 0);
  }
  EXPECT_EQ(deletedfds(), fds + 1);
  ASSERT_EQ(stj_dimdone(&d), 0);
  EXPECT_EQ(d.next, stj_spillnext);
  for (int pass = 0; pass < 2; ++pass) {
    int64_t k = 0;
    hs_rc_t rc;
    while ((rc = d.next(&d)) == 0) {
      int64_t v;
      std::memcpy(&v, d.cur, 8);
      if (v != k) break;
      ++k;
    }
    EXPECT_EQ(rc, STJ_RC_EOD);
    EXPECT_EQ(k, n);
    ASSERT_EQ(d.rewind(&d), 0);
  }
  stj_dimspillfree(&d);
  EXPECT_EQ(d.spill, nullptr);
  // Rows that fit stay in the block.
  stj_dim_t small{};
  small.state = &st;
  ASSERT_EQ(stj_dimblock(&small, 40, st.dimblock), 0);
  for (int64_t i = 0; i < 3; ++i) ASSERT_EQ(stj_dimkeep(&small, row), 0);
  ASSERT_EQ(stj_dimdone(&small), 0);
  EXPECT_EQ(small.next, stj_memnext);
  EXPECT_EQ(small.spill, nullptr);
}

TEST_F(SqlStarJoin, AMethodFailureEndsTheStatementWithItsStatus) {
  stj_settestmethod(failing);
  hs_rc_t rc = 0;
  const int before = tasks();
  const std::vector<std::string> rows = fetch(kStar, &rc);
  EXPECT_TRUE(rows.empty());
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, SQL_RC_EOD);
  EXPECT_TRUE(saw("STARJOIN optimization used")) << said();
  EXPECT_EQ(tasks(), before);
}

TEST_F(SqlStarJoin, AMillionRowsThroughTheQueue) {
  stj_settestmethod(million);
  hs_rc_t rc = 0;
  const std::vector<std::string> rows = fetch(kStar, &rc, -1, "", false);
  EXPECT_EQ(rc, SQL_RC_EOD) << said();
  EXPECT_TRUE(saw("STARJOIN optimization used")) << said();
  ASSERT_EQ(rows.size(), 1000000u);
  EXPECT_EQ(rows.front().substr(0, 2), "0|");
  EXPECT_EQ(rows.back().substr(0, 7), "999999|");
}

TEST_F(SqlStarJoin, CloseWhileTheMethodWaitsOnAFullQueueEndsItsThread) {
  stj_settestmethod(endless);
  const int before = tasks();
  const int fds = deletedfds();
  g_emitted = 0;
  hs_rc_t rc = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<std::string> rows = fetch(kStar, &rc, 5, "", false);
  const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(rows.size(), 5u);
  EXPECT_EQ(closed_, 0);
  EXPECT_LT(secs, 5.0);
  EXPECT_EQ(tasks(), before);
  EXPECT_EQ(deletedfds(), fds);
  // Both buffers were full while the statement read its five rows: the method waited for a free one.
  EXPECT_GE(g_emitted.load(), 1000);
}

}  // namespace

namespace {

constexpr int64_t kNoSimpleIndexes = 8;  // STARMAGIC bit: the fact table's simple indexes are not offered

int64_t g_probes = -1;  // probes of the last COMPOSITE run through `counted`
int64_t g_hits = -1;    // fact rows read by the last IN-SET run through `counted`

// The built methods, their counters kept for the test.
hs_rc_t counted(stj_state_t *st) {
  const hs_rc_t rc = st->strategy == STJ_COMPOSITE ? stj_composite(st) : stj_inset(st);
  (st->strategy == STJ_COMPOSITE ? g_probes : g_hits) = st->strategy == STJ_COMPOSITE ? st->probes : st->hits;
  return rc;
}

class SqlStarMethods : public SqlStarJoin {
 protected:
  void SetUp() override {
    SqlStarJoin::SetUp();
    if (HasFatalFailure()) return;
    static bool composite = false;
    if (!composite) {
      // The composite fact indexes: the join columns in ascending dimension sizes of the filtered star (DA 5
      // rows read, DC 10, DB 30), and in FROM order (made last, it leads the member's index list).
      for (const char *t : {"create index acb on starlib.f (a, c, b);", "create index abc on starlib.f (a, b, c);"})
        ASSERT_EQ(exec(t), 0) << t << said();
      composite = true;
    }
  }
  void strategy(bool composite) {
    ASSERT_EQ(exec(composite ? "reset starmagic=8;" : "reset starmagic=0;"), 0) << said();
  }
  std::vector<std::string> plain(const std::string &q) {
    sess.mem->opts.optflags2 |= kNoStarJoin;
    hs_rc_t rc = -1;
    std::vector<std::string> rows = fetch(q, &rc);
    EXPECT_EQ(rc, SQL_RC_EOD) << said();
    sess.mem->opts.optflags2 &= ~kNoStarJoin;
    return rows;
  }
};

const std::string kQueries[] = {
    kStar,
    // DR in phase 2 (150 rows, unfiltered): looked up through its index; COMPOSITE probes over two of the
    // index's three columns, the third ranging over every key.
    "select f.v, da.na, db.nb, dr.nr from starlib.f, starlib.da, starlib.db, starlib.dr "
    "where f.a = da.a and f.b = db.b and f.c = dr.c and db.nb < 110;",
    // DR filtered with repeated keys: its rows through its index, one result row per matching row.
    "select f.v, da.na, dc.nc, dr.nr from starlib.f, starlib.da, starlib.dc, starlib.dr "
    "where f.a = da.a and f.c = dc.c and f.b = dr.c and dr.nr <> 51;",
    // Several filtered dimensions, one supplying no column (unique: no lookup at all).
    "select f.v, db.nb from starlib.f, starlib.da, starlib.db, starlib.dc "
    "where f.a = da.a and f.b = db.b and f.c = dc.c and da.na = 1 and db.nb > 105 and dc.nc = 2;",
};

TEST_F(SqlStarMethods, BothMethodsGiveTheRowsOfTheOrdinaryJoin) {
  for (const bool composite : {false, true}) {
    for (const std::string &q : kQueries) {
      SCOPED_TRACE(std::string(composite ? "COMPOSITE: " : "IN-SET: ") + q);
      ASSERT_NO_FATAL_FAILURE(strategy(composite));
      const std::vector<std::string> want = plain(q);
      const int before = tasks();
      hs_rc_t rc = -1;
      const std::vector<std::string> star = fetch(q, &rc);
      EXPECT_EQ(rc, SQL_RC_EOD) << said();
      EXPECT_TRUE(saw("STARJOIN optimization used")) << said();
      EXPECT_TRUE(saw(composite ? "STARJOIN using COMPOSITE strategy" : "STARJOIN using IN-SET strategy")) << said();
      EXPECT_FALSE(want.empty());
      EXPECT_EQ(star, want);
      EXPECT_EQ(tasks(), before);
    }
  }
  strategy(false);
}

TEST_F(SqlStarMethods, TheTracesTellTheLookupsAndTheIndexInUse) {
  fetch(kQueries[2]);
  EXPECT_TRUE(saw("DIM=DR Contains DUPLICATE KEYS, use Phase2 XIKPNT Lookup")) << said();
  EXPECT_TRUE(saw("DIM=DR COL=c LOOKUP=XIKPNT")) << said();
  EXPECT_TRUE(saw("LOOKUP=BINARY SEARCH")) << said();
  EXPECT_TRUE(saw("PHASE1: DIM=DR ADD IN-SET WHERE of NKEYS = ")) << said();
  fetch(kQueries[3]);
  EXPECT_TRUE(saw("DIM=DA No PHASE2 LOOKUP Required")) << said();
  EXPECT_TRUE(saw("DIM=DC No PHASE2 LOOKUP Required")) << said();
  EXPECT_TRUE(saw("PHASE2 LOOKUPS: NCONDS=3 LMAPSTART=2")) << said();
  // COMPOSITE: the index whose columns follow the ascending sizes replaces the planned one.
  ASSERT_NO_FATAL_FAILURE(strategy(true));
  fetch(kStar);
  EXPECT_TRUE(saw("REPLAN INDEX SWITCHED FROM ABC TO ACB")) << said();
  EXPECT_TRUE(saw("USING INDEX ACB=(a c b)")) << said();
  EXPECT_TRUE(saw("DIMENSION RECURSION ORDER=(DA; DC; DB)")) << said();
  EXPECT_TRUE(saw("FACT PROBES=")) << said();
  strategy(false);
}

// The probe trace: one "PROBE:" line a probe, its low and high keys equal where every index column is a
// phase-1 join column (DA 5 keys, DC 10, DB 30 in the index ACB's order), numbers turned back from their key
// form.
TEST_F(SqlStarMethods, TheProbeTraceShowsTheKeyRangeOfEachProbe) {
  ASSERT_NO_FATAL_FAILURE(strategy(true));
  testing::internal::CaptureStdout();
  hs_rc_t rc = -1;
  const std::vector<std::string> rows = fetch(kStar, &rc, -1, "stj$ probe$");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, SQL_RC_EOD) << said();
  EXPECT_FALSE(rows.empty());
  EXPECT_TRUE(saw("FACT PROBES=1500(")) << said();
  strategy(false);
  int lines = 0, equal = 0;
  for (size_t at = 0; (at = out.find("PROBE: MINKEY=(", at)) != std::string::npos; ++at) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    const size_t mid = line.find(") MAXKEY=(");
    ASSERT_NE(mid, std::string::npos) << line;
    ++lines;
    if (line.substr(15, mid - 15) + ")" == line.substr(mid + 10)) ++equal;
  }
  EXPECT_EQ(lines, 1500);
  EXPECT_EQ(equal, 1500);
  // a = 5, c = 3, b = 7: one probe.
  const std::string one = "PROBE: MINKEY=(5.000000e+00 | 3.000000e+00 | 7.000000e+00) MAXKEY=(5.000000e+00 | "
                          "3.000000e+00 | 7.000000e+00)\n";
  const size_t first = out.find(one);
  EXPECT_NE(first, std::string::npos) << out.substr(0, 400);
  EXPECT_EQ(out.find(one, first + 1), std::string::npos);
}

// A dimension with no qualifying row ends the join at once: no probe, no fact row read.
TEST_F(SqlStarMethods, ADimensionWithoutRowsEndsTheJoinAtOnce) {
  const std::string q =
      "select f.v, da.na, db.nb, dc.nc from starlib.f, starlib.da, starlib.db, starlib.dc "
      "where f.a = da.a and f.b = db.b and f.c = dc.c and da.na = 99;";
  stj_settestmethod(counted);
  for (const bool composite : {false, true}) {
    SCOPED_TRACE(composite ? "COMPOSITE" : "IN-SET");
    ASSERT_NO_FATAL_FAILURE(strategy(composite));
    g_probes = g_hits = -1;
    hs_rc_t rc = -1;
    const std::vector<std::string> rows = fetch(q, &rc);
    EXPECT_EQ(rc, SQL_RC_EOD) << said();
    EXPECT_TRUE(saw("STARJOIN optimization used")) << said();
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(composite ? g_probes : g_hits, 0);
    if (composite) {
      EXPECT_TRUE(saw("DIMENSION CARTESIAN PRODUCT PRODUCES 0 ROWS")) << said();
    }
  }
  // The same star with rows: the counters move.
  g_probes = -1;
  EXPECT_FALSE(fetch(kStar).empty());
  EXPECT_GT(g_probes, 0);
  strategy(false);
  stj_settestmethod(nullptr);
}

// STARSIZE below a dimension's table: that dimension is looked up through its index, with the same rows.
TEST_F(SqlStarMethods, AMemoryLimitBelowADimensionFallsBackToItsIndex) {
  const std::vector<std::string> want = plain(kStar);
  // A process option table of its own, with STARSIZE set.
  std::vector<uint64_t> block(optblksz() / 8 + 1);
  auto *tab = reinterpret_cast<hs_opttab_t *>(block.data());
  ASSERT_EQ(optlayout(tab), 0);
  ASSERT_EQ(optdefi(tab), 0);
  double small = 100;
  ASSERT_EQ(hsoptput(tab, "STARSIZE", &small, 8), 0);
  hs_opttab_t *saved = hsopttab();
  hsoptset(tab);
  hs_rc_t rc = -1;
  const std::vector<std::string> star = fetch(kStar, &rc);
  hsoptset(saved);
  EXPECT_EQ(rc, SQL_RC_EOD) << said();
  EXPECT_TRUE(saw("IN-SET Phase2 In_Memory Lookup: mem_limit = 100")) << said();
  EXPECT_TRUE(saw("DIM=DB Required BSRCH msize=")) << said();
  EXPECT_TRUE(saw("exceeds avail mem=100, use XIKPNT")) << said();
  EXPECT_TRUE(saw("DIM=DB COL=b LOOKUP=XIKPNT")) << said();
  EXPECT_EQ(star, want);
}

}  // namespace

namespace {

// Character join keys: fact FCH(K char 6, B, C, V) and dimension DK(K char 8, NK) whose keys "k1" .. "k20"
// match the fact's (blank padded) and whose key "LONGKEY8" is longer than the fact column and matches
// nothing; some fact rows have a missing B. Both methods give the rows of the ordinary join.
TEST_F(SqlStarMethods, CharacterAndMissingKeysJoinAsTheOrdinaryPlanJoinsThem) {
  for (const char *t : {"create index k on starlib.fch (k);", "create index b on starlib.fch (b);",
                        "create index c on starlib.fch (c);", "create index kbc on starlib.fch (k, b, c);",
                        "create unique index k on starlib.dk (k);", "create unique index b on starlib.dm (b);"})
    ASSERT_EQ(exec(t), 0) << t << said();
  const std::string queries[] = {
      "select fch.v, dk.nk, dm.nm, dc.nc from starlib.fch, starlib.dk, starlib.dm, starlib.dc "
      "where fch.k = dk.k and fch.b = dm.b and fch.c = dc.c and dk.nk < 2;",
      "select fch.v, dm.nm from starlib.fch, starlib.dk, starlib.dm, starlib.dc "
      "where fch.k = dk.k and fch.b = dm.b and fch.c = dc.c and dk.nk = 1 and dm.nm > 0;",
  };
  for (const bool composite : {false, true}) {
    for (const std::string &q : queries) {
      SCOPED_TRACE(std::string(composite ? "COMPOSITE: " : "IN-SET: ") + q);
      ASSERT_NO_FATAL_FAILURE(strategy(composite));
      const std::vector<std::string> want = plain(q);
      hs_rc_t rc = -1;
      const std::vector<std::string> star = fetch(q, &rc);
      EXPECT_EQ(rc, SQL_RC_EOD) << said();
      EXPECT_TRUE(saw("STARJOIN optimization used")) << said();
      EXPECT_FALSE(want.empty());
      EXPECT_EQ(star, want);
      if (!composite && &q == &queries[0]) {
        EXPECT_TRUE(saw("DIM=DK and Fact Table CHAR Join Cols have different lengths, use XIKPNT")) << said();
      }
    }
  }
  strategy(false);
}

// A close while the method thread still probes: it stops within 5 s and leaves no thread.
TEST_F(SqlStarMethods, ACloseMidJoinEndsTheMethodThread) {
  const std::string q =
      "select f.v, da.na, db.nb, dc.nc from starlib.f, starlib.da, starlib.db, starlib.dc "
      "where f.a = da.a and f.b = db.b and f.c = dc.c and da.na < 9;";
  for (const bool composite : {false, true}) {
    SCOPED_TRACE(composite ? "COMPOSITE" : "IN-SET");
    ASSERT_NO_FATAL_FAILURE(strategy(composite));
    const int before = tasks();
    hs_rc_t rc = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<std::string> rows = fetch(q, &rc, 3, "", false);
    const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_EQ(closed_, 0);
    EXPECT_LT(secs, 5.0);
    EXPECT_EQ(tasks(), before);
  }
  strategy(false);
}

}  // namespace

namespace {

// A larger star: fact FBIG(K1, K2, K3, K4, V) of 2M rows and dimensions of 1K, 10K, 100K and 1M rows (key and
// one value each, unique keys), first one filtered dimension with the others looked up through their indexes,
// then three filtered ones: under both methods the rows of the ordinary join.
TEST_F(SqlStarMethods, AFourDimensionStarGivesTheOrdinaryRowsUnderBothMethods) {
  const int sizes[4] = {1000, 10000, 100000, 1000000};
  const int facts = 2000000;
  auto make = [&](const char *name, const std::vector<const char *> &names, int n, auto value) {
    std::vector<da_namestr_t> cols(names.size());
    for (size_t i = 0; i < names.size(); ++i)
      dasample::column(cols[i], names[i], DA_VT_NUM, static_cast<int32_t>(8 * i), 8, static_cast<int32_t>(i + 1));
    std::vector<std::string> rows;
    rows.reserve(static_cast<size_t>(n));
    for (int r = 0; r < n; ++r) {
      std::string b;
      for (size_t c = 0; c < names.size(); ++c) b += num8(value(r, static_cast<int>(c)));
      rows.push_back(b);
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", name, cols, rows, "alice", 64));
  };
  ASSERT_NO_FATAL_FAILURE(make("FBIG", {"K1", "K2", "K3", "K4", "V"}, facts, [&](int r, int c) {
    if (c == 4) return static_cast<double>(r);
    const int64_t mix = (static_cast<int64_t>(r) * (2 * c + 7919)) % sizes[c];
    return static_cast<double>(mix + 1);
  }));
  const char *dims[4] = {"D1", "D2", "D3", "D4"};
  for (int d = 0; d < 4; ++d) {
    const std::string key = "K" + std::to_string(d + 1);
    ASSERT_NO_FATAL_FAILURE(make(dims[d], {key.c_str(), "W"}, sizes[d], [](int r, int c) {
      return c == 0 ? static_cast<double>(r + 1) : static_cast<double>(r % 100);
    }));
  }
  for (const char *t : {"create index k1 on starlib.fbig (k1);", "create index k2 on starlib.fbig (k2);",
                        "create index k3 on starlib.fbig (k3);", "create index k4 on starlib.fbig (k4);",
                        "create index k1234 on starlib.fbig (k1, k2, k3, k4);",
                        "create unique index k1 on starlib.d1 (k1);", "create unique index k2 on starlib.d2 (k2);",
                        "create unique index k3 on starlib.d3 (k3);", "create unique index k4 on starlib.d4 (k4);"})
    ASSERT_EQ(exec(t), 0) << t << said();
  const std::string from =
      "select fbig.v, d1.w, d2.w as w2, d3.w as w3, d4.w as w4 from starlib.fbig, starlib.d1, starlib.d2, "
      "starlib.d3, starlib.d4 where fbig.k1 = d1.k1 and fbig.k2 = d2.k2 and fbig.k3 = d3.k3 and fbig.k4 = d4.k4";
  const std::string queries[] = {
      from + " and d1.w < 5;",
      // COMPOSITE probes once per combination of the filtered keys that lead the index: 100 x 100; D4, filtered
      // but after the unfiltered K3 in the index, is looked up.
      from + " and d1.w < 10 and d2.w < 1 and d4.w < 1;",
  };
  for (const bool composite : {false, true}) {
    for (const std::string &q : queries) {
      SCOPED_TRACE(std::string(composite ? "COMPOSITE: " : "IN-SET: ") + q);
      ASSERT_NO_FATAL_FAILURE(strategy(composite));
      const std::vector<std::string> want = plain(q);
      hs_rc_t rc = -1;
      const std::vector<std::string> star = fetch(q, &rc);
      EXPECT_EQ(rc, SQL_RC_EOD) << said();
      EXPECT_TRUE(saw("STARJOIN optimization used")) << said();
      EXPECT_TRUE(saw(composite ? "STARJOIN using COMPOSITE strategy" : "STARJOIN using IN-SET strategy")) << said();
      EXPECT_FALSE(want.empty());
      EXPECT_EQ(star.size(), want.size());
      EXPECT_TRUE(star == want);
    }
  }
  strategy(false);
}

}  // namespace
