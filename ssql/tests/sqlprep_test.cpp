// The prepare pipeline: the golden analysis trees of the corpus under tests/sqlprep, the phases each flag
// runs in order, CREATE VIEW's two calls, resolution stops, the unresolved-name lines, a cancel from another
// thread, the rewrite hand-over and its permission, the table listing, FEEDBACK and the method listing.
#include <atomic>
#include <thread>

#include "hsengvec.h"
#include "sqldfrpull.h"
#include "sqlplan.h"
#include "sqlprepfix.h"
#include "sqxstep.h"

namespace {

// Counts of the later rooms' routines a prepare called, and what they do.
struct Calls {
  int qrw = 0, dtree = 0, plan = 0, planfin = 0, cg = 0, pllj = 0;
  hs_rc_t qrwrc = 0;
  bool qrwgroup = false;
  hs_rc_t planrc = 0;
  std::function<void()> onplan, ondtree;
};
Calls *g_calls = nullptr;
sql_rwgroup_t g_group{[](sql_rwgroup_t *) {}};

class SqlPrep : public SqlPrepFix {
 protected:
  void SetUp() override {
    SqlPrepFix::SetUp();
    saved_ = *sqlprepvec();
    g_calls = &calls;
  }
  void TearDown() override {
    *sqlprepvec() = saved_;
    g_calls = nullptr;
    ctx->rwgroup = nullptr;
    SqlPrepFix::TearDown();
  }
  // The later rooms replaced by counters.
  void counting() {
    sql_prepvec_t *v = sqlprepvec();
    v->sqlqrw = [](sql_stmtctx_t *, void **group) -> hs_rc_t {
      ++g_calls->qrw;
      if (g_calls->qrwgroup) *group = &g_group;
      return g_calls->qrwrc;
    };
    v->sqpdtree = [](sql_stmtctx_t *, sql_node_t *) {
      ++g_calls->dtree;
      xpputs("SELECT text");
      if (g_calls->ondtree) g_calls->ondtree();
    };
    v->sqlplan = [](sql_stmtctx_t *) -> hs_rc_t {
      ++g_calls->plan;
      if (g_calls->onplan) g_calls->onplan();
      return g_calls->planrc;
    };
    v->sqlplanfin = [](sql_stmtctx_t *) -> hs_rc_t {
      ++g_calls->planfin;
      return 0;
    };
    v->sqlcg = [](sql_stmtctx_t *) -> hs_rc_t {
      ++g_calls->cg;
      return 0;
    };
  }
  void traceword(const char *words) { std::snprintf(ctx->opts.traceopts, sizeof ctx->opts.traceopts, "%s", words); }
  // The phases whose tree texts were printed ("const$"), in order.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    const std::string mark = "sqlprep: tree ";
    for (const std::string &l : lines) {
      const size_t at = l.find(mark);
      if (at == std::string::npos) continue;
      std::string p = l.substr(at + mark.size());
      while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.pop_back();
      if (p.rfind("after ", 0) == 0) p = p.substr(6);
      out.push_back(p);
    }
    return out;
  }
  // The lines that hold `part`.
  std::vector<std::string> with(const std::string &part) const {
    std::vector<std::string> out;
    for (std::string l : lines) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // A clean query over two DICTIONARY tables.
  static constexpr const char *kQuery =
      "select t.memname, count(*) as n from dictionary.tables t, dictionary.columns c "
      "where t.memname = c.memname and t.nobs > 1 group by t.memname;";

  Calls calls;
  sql_prepvec_t saved_{};
};

TEST_F(SqlPrep, EveryCorpusStatementGivesItsAnalysisTree) {
  const std::vector<std::string> files = corpus(VORN_SQLPREP_CORPUS);
  ASSERT_FALSE(files.empty());
  for (const std::string &f : files) golden(f);
}

// Each flag runs its phases in pipeline order; only a call past flag 0x10 plans.
TEST_F(SqlPrep, EachFlagRunsItsPhasesInOrder) {
  const std::vector<std::string> analysis = {"on entry", "sqlrslv", "sqltran", "sqltagn", "sqlasgn", "sqltype",
                                             "sqltagn",  "sqlaggr", "sqlsubq", "sqlsfr",  "sqltran"};
  // A resuming call follows the call it resumes after (`before`, 0 for none).
  struct Case {
    uint32_t before, flags;
    std::vector<std::string> phases;
    int plans;
  } cases[] = {
      {0, 0, analysis, 1},
      {0, SQL_PREP_ANALYSE, analysis, 0},
      {0, SQL_PREP_TYPED, {"on entry", "sqlrslv", "sqltran", "sqltagn", "sqlasgn", "sqltype"}, 0},
      {0, SQL_PREP_AGGR, {"on entry", "sqlrslv", "sqltran", "sqltagn", "sqlasgn", "sqltype", "sqltagn", "sqlaggr"}, 0},
      {SQL_PREP_AGGR, SQL_PREP_RESUME, {"sqlsubq", "sqlsfr", "sqltran"}, 1},
      {SQL_PREP_ANALYSE, SQL_PREP_PLAN, {}, 1},
  };
  counting();
  traceword("const$");
  for (const Case &c : cases) {
    ctx->rwallow = 1;
    int32_t st = 0;
    if (c.before != 0) {
      ASSERT_EQ(prep(kQuery, c.before), 0) << all();
      lines.clear();
      calls = Calls{};
      st = sqlprep(ctx, c.flags);
    } else {
      calls = Calls{};
      st = prep(kQuery, c.flags);
    }
    EXPECT_EQ(st, 0) << c.flags << all();
    EXPECT_EQ(phases(), c.phases) << c.flags;
    EXPECT_EQ(calls.plan, c.plans) << c.flags;
    EXPECT_EQ(calls.planfin, c.plans) << c.flags;
    EXPECT_EQ(calls.cg, c.plans) << c.flags;
    EXPECT_EQ(calls.qrw, c.flags == 0 || c.flags == SQL_PREP_RESUME ? 1 : 0) << c.flags;
  }
}

// Without "const$" no tree text is printed; flag 0x10 leaves the tree of the second normalisation, with no
// steps and no code.
TEST_F(SqlPrep, AnalysisStopsAfterTheSecondNormalisation) {
  counting();
  traceword("const$");
  ASSERT_EQ(prep(kQuery, SQL_PREP_ANALYSE), 0) << all();
  // The last tree printed is the one after the second normalisation: the tree sqlprep leaves.
  std::string last;
  bool after = false;
  for (std::string l : lines) {
    while (!l.empty() && l.back() == ' ') l.pop_back();
    if (l.find("sqlprep: tree after sqltran") != std::string::npos) {
      last.clear();
      after = true;
    } else if (after && !l.empty()) {
      last += l + "\n";
    }
  }
  EXPECT_EQ(last, print(ctx->stmt));
  EXPECT_EQ(ctx->steps, nullptr);
  EXPECT_EQ(ctx->cgstate, nullptr);
  EXPECT_EQ(calls.plan + calls.planfin + calls.cg + calls.qrw, 0);
  traceword("");
  ASSERT_EQ(prep(kQuery, SQL_PREP_ANALYSE), 0);
  EXPECT_TRUE(lines.empty()) << all();
}

// A full prepare plans the statement: no error bit, the steps made, and the method listing names the
// methods the planner chose.
TEST_F(SqlPrep, FullPreparePlansTheStatement) {
  traceword("method$");
  const int32_t st = prep("select memname from dictionary.tables where nobs > 1 order by memname;", 0);
  EXPECT_EQ(st, 0) << all();
  EXPECT_EQ(with("SQL execution methods chosen are:").size(), 1u) << all();
  EXPECT_EQ(with("sqxslct").size(), 1u) << all();
  EXPECT_EQ(with("sqxsort").size(), 1u) << all();
  EXPECT_EQ(with("sqxsob").size(), 1u) << all();
  EXPECT_NE(ctx->steps, nullptr);
  traceword("");
  // Without the listing's trace nothing is printed; a planner that fails alone sets the error bit too.
  counting();
  calls.planrc = 1;
  EXPECT_EQ(prep(kQuery, 0), SQL_ST_ERROR);
  EXPECT_TRUE(lines.empty()) << all();
  EXPECT_EQ(calls.planfin, 1);
  EXPECT_EQ(calls.cg, 1);
}

// A materialized view's query is prepared in two calls, with the status checked between them: every
// analysis phase runs exactly once, the first call plans nothing, and the second plans once (the build
// runs the statement right after it).
TEST_F(SqlPrep, CreateViewInTwoCallsRunsEveryPhaseOnce) {
  counting();
  traceword("const$");
  ctx->rwallow = 0;
  const int32_t st = prep("select memname, max(nobs) as most from dictionary.tables where nobs > 2 group by memname;",
                          SQL_PREP_AGGR);
  ASSERT_EQ(st & (SQL_ST_ERROR | SQL_ST_EXECFAIL), 0) << all();
  EXPECT_EQ(calls.plan + calls.planfin + calls.cg + calls.qrw, 0);
  std::vector<std::string> run = phases();
  lines.clear();
  EXPECT_EQ(sqlprep(ctx, SQL_PREP_RESUME), 0) << all();
  for (const std::string &p : phases()) run.push_back(p);
  EXPECT_EQ(run, (std::vector<std::string>{"on entry", "sqlrslv", "sqltran", "sqltagn", "sqlasgn", "sqltype",
                                           "sqltagn", "sqlaggr", "sqlsubq", "sqlsfr", "sqltran"}));
  EXPECT_EQ(calls.plan, 1);
  EXPECT_EQ(calls.qrw, 0);
}

// A stop of name resolution returns the status without the stop bit and without the name-list lines; the
// same list after a clean analysis is printed.
TEST_F(SqlPrep, ResolutionStopReturnsWithoutStopBitOrNameLists) {
  counting();
  const char *texts[] = {"delete from dictionary.tables where nobs > 1;", "select memname from dictionary.tables;"};
  for (const char *text : texts) {
    fresh();
    ctx->stmt = parse(text);
    ASSERT_NE(ctx->stmt, nullptr);
    sqlnamelist_add(ctx, "ghost", 5, reinterpret_cast<sql_namelist_t **>(&ctx->unresnames));
    lines.clear();
    const int32_t st = sqlprep(ctx, SQL_PREP_ANALYSE);
    if (text == texts[0]) {
      EXPECT_EQ(st, SQL_ST_ERROR) << all();
      EXPECT_NE(ctx->status & SQL_ST_STOPRSLV, 0);
      EXPECT_TRUE(sawmsg(618)) << all();
      EXPECT_FALSE(sawmsg(241)) << all();
    } else {
      EXPECT_EQ(st, 0) << all();
      EXPECT_EQ(with("not resolved").size(), 1u) << all();
      EXPECT_EQ(with("not resolved")[0].substr(with("not resolved")[0].find(':') + 1),
                " These names were not resolved: ghost.");
    }
  }
  // An abort of resolution (a 33rd table) answers 4, without the name lists either.
  std::string many = "select t1.memname from dictionary.tables t1";
  for (int i = 2; i <= 33; ++i) many += ", dictionary.tables t" + std::to_string(i);
  fresh();
  ctx->stmt = parse((many + ";").c_str());
  ASSERT_NE(ctx->stmt, nullptr);
  sqlnamelist_add(ctx, "ghost", 5, reinterpret_cast<sql_namelist_t **>(&ctx->unresnames));
  lines.clear();
  EXPECT_EQ(sqlprep(ctx, SQL_PREP_ANALYSE), SQL_PREP_CANCELLED);
  EXPECT_NE(ctx->status & SQL_ST_EXECFAIL, 0);
  EXPECT_TRUE(sawmsg(248)) << all();
  EXPECT_TRUE(with("not resolved").empty()) << all();
  EXPECT_EQ(calls.plan, 0);
}

// Unresolved names are one line each list: the message, the names separated by ", " and a final ".";
// without unresolved names nothing is printed.
TEST_F(SqlPrep, UnresolvedNamesPrintOneLineForEachList) {
  struct Case {
    const char *text;
    const char *plain;  // the names of the first line, or null for no line
    const char *calc;
  } cases[] = {
      {"select zeta, alpha from dictionary.tables;", "alpha, zeta.", nullptr},
      {"select memname from dictionary.tables where calculated zz > 1 and calculated aa > 2;", nullptr, "aa, zz."},
      {"select beta, memname from dictionary.tables where calculated q > 1;", "beta.", "q."},
      {"select memname from dictionary.tables;", nullptr, nullptr},
  };
  counting();
  for (const Case &c : cases) {
    const int32_t st = prep(c.text, 0);
    const std::vector<std::string> plain = with("These names were not resolved:");
    const std::vector<std::string> calc = with("These CALCULATED references were not resolved:");
    ASSERT_EQ(plain.size(), c.plain != nullptr ? 1u : 0u) << c.text << all();
    ASSERT_EQ(calc.size(), c.calc != nullptr ? 1u : 0u) << c.text << all();
    if (c.plain != nullptr) {
      EXPECT_EQ(plain[0].substr(plain[0].find("resolved: ") + 10), c.plain);
      EXPECT_NE(plain[0].find("ERROR"), std::string::npos) << plain[0];
    }
    if (c.calc != nullptr) {
      EXPECT_EQ(calc[0].substr(calc[0].find("resolved: ") + 10), c.calc);
    }
    // Names fail the statement before planning; a statement without them plans.
    const bool failed = c.plain != nullptr || c.calc != nullptr;
    EXPECT_EQ((st & SQL_ST_ERROR) != 0, failed) << c.text;
  }
}

// A cancel asked for by another thread while the prepare runs answers 4 at the next check: no later phase
// runs, nothing plans and no name list is printed.
TEST_F(SqlPrep, CancelFromAnotherThreadReturnsFour) {
  counting();
  traceword("const$");
  ctx->opts.optflags2 |= SQL_OPT2_FEEDBACK;
  auto cancel = [this] {
    std::thread t([this] { sqlcancelask(ctx); });
    t.join();
  };
  calls.ondtree = cancel;
  fresh();
  ctx->stmt = parse(kQuery);
  sqlnamelist_add(ctx, "ghost", 5, reinterpret_cast<sql_namelist_t **>(&ctx->unresnames));
  lines.clear();
  EXPECT_EQ(sqlprep(ctx, 0), SQL_PREP_CANCELLED);
  EXPECT_EQ(calls.dtree, 1);
  EXPECT_EQ(phases().back(), "sqlsubq");  // sqlsfr ran, then the check answered
  EXPECT_EQ(calls.plan, 0);
  EXPECT_TRUE(with("not resolved").empty()) << all();
  // Cancelled during planning: the planner's passes after it and the listing do not run.
  calls = Calls{};
  calls.onplan = cancel;
  ctx->opts.optflags2 &= ~SQL_OPT2_FEEDBACK;
  traceword("method$");
  fresh();
  ctx->cancel.store(0);
  ctx->stmt = parse(kQuery);
  lines.clear();
  EXPECT_EQ(sqlprep(ctx, 0), SQL_PREP_CANCELLED);
  EXPECT_EQ(calls.plan, 1);
  EXPECT_EQ(calls.planfin, 0);
  EXPECT_TRUE(with("SQL execution methods").empty()) << all();
  ctx->cancel.store(0);
}

// The rewrite runs only when the caller allows it and _QRWENABLE is on; a group stops the prepare before
// planning with bit 0x100, a fatal failure with the error bit and its code.
TEST_F(SqlPrep, RewriteNeedsTheCallersPermissionAndEnable) {
  struct Case {
    int32_t allow;
    bool enable;
    bool group;
    hs_rc_t rc;
    int qrw, plan;
    int32_t status;
  } cases[] = {
      {0, true, false, 0, 0, 1, 0},                          // enabled but not allowed: no rewrite is tried
      {1, false, false, 0, 0, 1, 0},                         // allowed but not enabled
      {1, true, false, 0, 1, 1, 0},                          // tried, nothing rewritten: planning goes on
      {1, true, true, 0, 1, 0, SQL_ST_REWRITTEN},            // rewritten: the caller materialises the group
      {1, true, false, hs_rc(0x8001000f), 1, 0, SQL_ST_ERROR},  // fatal
  };
  counting();
  traceword("qrw$");
  for (const Case &c : cases) {
    calls = Calls{};
    calls.qrwgroup = c.group;
    calls.qrwrc = c.rc;
    fresh();
    ctx->rwgroup = nullptr;
    ctx->lastrc = 0;
    ctx->rwallow = c.allow;
    if (c.enable)
      ctx->opts.optflags2 |= SQL_OPT2_QRWENABLE;
    else
      ctx->opts.optflags2 &= ~SQL_OPT2_QRWENABLE;
    ctx->stmt = parse(kQuery);
    lines.clear();
    EXPECT_EQ(sqlprep(ctx, 0), c.status) << c.allow << c.enable << c.group << all();
    EXPECT_EQ(calls.qrw, c.qrw);
    EXPECT_EQ(calls.plan, c.plan);
    EXPECT_EQ(with("TREE AFTER SQLTRAN:").size(), static_cast<size_t>(c.qrw));
    EXPECT_EQ(with("TREE AFTER SQLRWE GENERATED:").size(), c.group ? 1u : 0u);
    EXPECT_EQ(with("SQL rewrite fatal error").size(), c.rc < 0 ? 1u : 0u);
    EXPECT_EQ(ctx->lastrc, c.rc);
  }
  ctx->rwgroup = nullptr;
  // The default options enable the rewrite.
  EXPECT_NE(SQL_OPTFLAGS2_DEFAULT & SQL_OPT2_QRWENABLE, 0);
}

// FEEDBACK: message 238, the statement's SQL text, ";". "prep$": the table list, one line a table.
TEST_F(SqlPrep, FeedbackAndTheTableList) {
  counting();
  ctx->opts.optflags2 |= SQL_OPT2_FEEDBACK;
  ASSERT_EQ(prep(kQuery, SQL_PREP_ANALYSE), 0);
  EXPECT_TRUE(sawmsg(238)) << all();
  EXPECT_EQ(with("SELECT text;").size(), 1u) << all();
  EXPECT_EQ(calls.dtree, 1);
  ctx->opts.optflags2 &= ~SQL_OPT2_FEEDBACK;
  // The scratch tables stand in the open-table list ahead of what resolution opens.
  traceword("prep$");
  fresh();
  a.ref.next = &b.ref;
  b.ref.next = nullptr;
  ctx->opentabs = &a.ref;
  ctx->opentabtail = &b.ref;
  ctx->stmt = parse("select memname from dictionary.tables;");
  lines.clear();
  ASSERT_EQ(sqlprep(ctx, SQL_PREP_ANALYSE), 0) << all();
  EXPECT_TRUE(sawmsg(239)) << all();
  const std::vector<std::string> t = with("SCRATCH.");
  ASSERT_EQ(t.size(), 2u) << all();
  // Resolution has read the row statistics of every table of the list by now.
  const std::string rows = "at most " + std::to_string(a.ref.maxobs) + " rows";
  EXPECT_NE(t[0].find("SCRATCH.A: table 1, bit 00000001, " + rows), std::string::npos) << t[0];
  EXPECT_NE(t[1].find("SCRATCH.B: table 2, bit 00000002"), std::string::npos) << t[1];
  ctx->opentabs = ctx->opentabtail = nullptr;
}

// The method listing of a hand-made plan: a select over a parallel join of two sources (one under a
// filter, one with an alias) and a sort over a source; nodes without a step print nothing.
TEST_F(SqlPrep, MethodListingOfAPlan) {
  fresh();
  auto node = [this](int16_t code, const char *meth, int32_t jt = 0) {
    sql_node_t *n = sqtnew(ctx, code);
    if (meth != nullptr) {
      sqx_step_t *s = sqxstepnew(ctx, n);
      std::memset(s->methname, 0, sizeof s->methname);
      std::memcpy(s->methname, meth, std::strlen(meth));
      s->jtraceno = jt;
      n->data = s;
    }
    return n;
  };
  auto source = [&](Table &t, const char *alias) {
    sql_node_t *src = node(SQL_SRC, "sqxsrc");
    sql_node_t *leaf = sqtnew(ctx, SQL_TABL);
    std::memcpy(leaf->tabl.libref, "SCRATCH ", 8);
    std::memset(leaf->tabl.name, ' ', sizeof leaf->tabl.name);
    leaf->tabl.name[0] = t.name[0];
    leaf->tabl.namelen = 1;
    leaf->tabl.tabref = &t.ref;
    std::memset(t.ref.alias, ' ', sizeof t.ref.alias);
    t.ref.aliaslen = 0;
    if (alias != nullptr) {
      std::memcpy(t.ref.alias, alias, std::strlen(alias));
      t.ref.aliaslen = static_cast<int16_t>(std::strlen(alias));
    }
    sqtsetchild(ctx, src, 0, sqtnew(ctx, SQL_OBJ));
    sqtsetchild(ctx, src, 1, leaf);
    return src;
  };
  sql_node_t *root = node(SQL_SSEL, "sqxslct");
  sql_node_t *join = node(SQL_JOIN, "sqxjpll", 3);
  sql_node_t *pair = sqtnew(ctx, SQL_FROM);
  sql_node_t *fil = node(SQL_FIL, "sqxfil");
  sqtsetchild(ctx, fil, 0, sqtnew(ctx, SQL_OBJ));
  sqtsetchild(ctx, fil, 1, source(a, nullptr));
  sqtsetchild(ctx, pair, 0, fil);
  sqtsetchild(ctx, pair, 1, source(b, "bb"));
  sqtsetchild(ctx, join, 0, sqtnew(ctx, SQL_OBJ));
  sqtsetchild(ctx, join, 1, pair);
  sql_node_t *sort = node(SQL_SORT, "sqxsort", 0);
  sqtsetchild(ctx, sort, 0, sqtnew(ctx, SQL_OBJ));
  sql_node_t *bare = node(SQL_SRC, "sqxsrc");  // a source without a table reference
  sqtsetchild(ctx, sort, 1, bare);
  sql_node_t *uall = node(SQL_UALL, "sqxuall", 0);
  sqtsetchild(ctx, uall, 0, join);
  sqtsetchild(ctx, uall, 1, sort);
  sqtsetchild(ctx, root, 0, uall);
  lines.clear();
  sqlmethlist(ctx, root, 0);
  std::string got;
  for (std::string l : lines) {
    while (!l.empty() && l.back() == ' ') l.pop_back();
    got += l + "\n";
  }
  // Children of the parallel join stand 8 columns in, its sources 4 past its method; other children 4.
  EXPECT_EQ(lines.size(), 12u) << got;
  EXPECT_EQ(got.substr(got.find("NOTE: ")),
            "NOTE: SQL execution methods chosen are:\n"
            "   sqxslct\n"
            "       sqxuall\n"
            "           sqxjpll(3)\n"
            "               sqxsrc ( [SCRATCH].A )\n"
            "               sqxsrc ( [SCRATCH].B (alias = bb) )\n"
            "                       sqxfil\n"
            "                           sqxsrc ( [SCRATCH].A )\n"
            "                       sqxsrc ([SCRATCH].B (alias = bb) )\n"
            "           sqxsort\n"
            "               sqxsrc\n");
  // Without the generic form every line starts with the node's address and the text moves 20 columns.
  ctx->opts.optflags &= ~SQL_OPT_GENERIC;
  lines.clear();
  sqlmethlist(ctx, bare, 4);
  ASSERT_EQ(lines.size(), 1u);
  char addr[40];
  std::snprintf(addr, sizeof addr, "<0x%016llX>", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(bare)));
  EXPECT_EQ(lines[0].substr(4, 20), addr) << lines[0];
  EXPECT_EQ(lines[0].substr(27, 6), "sqxsrc") << lines[0];
  ctx->opts.optflags |= SQL_OPT_GENERIC;
}

// The last planner pass offers every sort to the ordered read: a sort over a source of a table whose
// engine takes the order becomes that source; every sort node visited loses bit 0x20 of its leaf flags,
// other nodes keep theirs.
TEST_F(SqlPrep, PlanFinishTurnsSortsOverOneTableIntoOrderedReads) {
  static std::vector<int32_t> asked;
  asked.clear();
  a.vec.slot[52] = reinterpret_cast<hpde_fn_t>(
      +[](void *, int32_t mode, int32_t n, const int32_t *keys, int32_t *) -> hs_rc_t {
        asked.push_back(mode);
        for (int32_t i = 0; i < n; ++i) asked.push_back(keys[i]);
        return 0;
      });
  fresh();
  auto sortover = [this](sql_node_t *input, sql_node_t *key, int16_t dir) {
    sql_node_t *sort = sqtnew(ctx, SQL_SORT);
    sqtsetchild(ctx, sort, 0, sqtnew(ctx, SQL_OBJ));
    sqtsetchild(ctx, sort, 1, input);
    sql_node_t *keys = sqtnew(ctx, SQL_ORDR);
    sql_node_t *e = sqtnew(ctx, dir);
    sqtsetchild(ctx, e, 0, key);
    sqtsetchild(ctx, keys, 0, e);
    sqtsetchild(ctx, sort, 3, keys);
    sort->lflags = SQL_LF_ORDERED;
    return sort;
  };
  sql_node_t *src = sqtnew(ctx, SQL_SRC);
  sqtsetchild(ctx, src, 0, sqtnew(ctx, SQL_OBJ));
  sql_node_t *leaf = sqtnew(ctx, SQL_TABL);
  leaf->tabl.tabref = &a.ref;
  sqtsetchild(ctx, src, 1, leaf);
  sql_node_t *x = sqtnew(ctx, SQL_NAME);
  ASSERT_NE(column(a, x, "x", 1), nullptr);
  sql_node_t *ordered = sortover(src, x, SQL_DESC);
  // A sort over a filter stays a sort.
  sql_node_t *fil = sqtnew(ctx, SQL_FIL);
  fil->lflags = SQL_LF_ORDERED;
  sql_node_t *y = sqtnew(ctx, SQL_NAME);
  ASSERT_NE(column(a, y, "y", 1), nullptr);
  sql_node_t *kept = sortover(fil, y, SQL_ASC);
  sql_node_t *u = sqtnew(ctx, SQL_UALL);
  sqtsetchild(ctx, u, 0, ordered);
  sqtsetchild(ctx, u, 1, kept);
  ctx->stmt = sqtnew(ctx, SQL_SSEL);
  sqtsetchild(ctx, ctx->stmt, 0, u);
  lines.clear();
  EXPECT_EQ(sqlplanfin(ctx), 0);
  EXPECT_EQ(asked, (std::vector<int32_t>{2, -1}));
  EXPECT_EQ(ordered->code, SQL_SRC);
  EXPECT_EQ(sqtchild(ordered, 1), leaf);
  EXPECT_EQ(ordered->lflags & SQL_LF_ORDERED, 0);
  EXPECT_EQ(kept->code, SQL_SORT);
  EXPECT_EQ(kept->lflags & SQL_LF_ORDERED, 0);
  EXPECT_EQ(fil->lflags & SQL_LF_ORDERED, SQL_LF_ORDERED);
  ASSERT_NE(a.ref.sortinfo, nullptr);
  EXPECT_EQ(a.ref.sortinfo->nkeys, 1);
  a.ref.sortinfo = nullptr;
  a.vec.slot[52] = nullptr;
}

}  // namespace
