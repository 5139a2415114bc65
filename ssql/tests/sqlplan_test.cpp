// The planner driver over statements prepared by sqlprep (DICTIONARY tables) or taken through the same
// phases over the scratch tables A and B: the step methods in tree order with their order flags, the step
// numbers, the quantified comparison's wrap, sub-query kinds, the grouping notice, the INSERT value
// references and the row layout of the column tables.
#include "lstops.h"
#include "sqlpbind.h"
#include "sqlplan.h"
#include "sqlprepfix.h"
#include "sqxstep.h"

namespace {

// Keyed work tables the planner asked for (IN sub-queries): their key lengths; null answers when `fail`.
struct Tables {
  std::vector<int64_t> keylens;
  bool fail = false;
  char table = 0;
};
Tables *g_tables = nullptr;

class SqlPlan : public SqlPrepFix {
 protected:
  void SetUp() override {
    SqlPrepFix::SetUp();
    saved_ = *sqlpvec();
    g_tables = &tables;
    sqlpvec()->sqxdcre = [](sql_stmtctx_t *, int64_t keylen, int64_t, int32_t) -> void * {
      g_tables->keylens.push_back(keylen);
      return g_tables->fail ? nullptr : &g_tables->table;
    };
  }
  void TearDown() override {
    *sqlpvec() = saved_;
    g_tables = nullptr;
    SqlPrepFix::TearDown();
  }
  static sqx_step_t *step(const sql_node_t *n) {
    if (n == nullptr || sqtisleaf(n)) return nullptr;
    auto *s = static_cast<sqx_step_t *>(n->data);
    return s != nullptr && std::memcmp(s->steptag, "QxSt", 4) == 0 ? s : nullptr;
  }
  // Prepares through the analysis and plans: the planner's result.
  int32_t planned(const std::string &text) {
    const int32_t st = prep(text, SQL_PREP_ANALYSE);
    EXPECT_EQ(st, 0) << text << all();
    if (st != 0) return -99;
    if (std::getenv("PLANDEBUG") != nullptr) std::cerr << "BEFORE\n" << print(ctx->stmt);
    const int32_t rc = sqlplan(ctx);
    (void)sqlplanfin(ctx);
    return rc;
  }
  // The same over the scratch tables A and B (their columns bound by the fixture).
  int32_t plannedlocal(const std::string &text) {
    sql_node_t *t = pulled(text, true);
    EXPECT_NE(t, nullptr) << text;
    EXPECT_EQ(ctx->status & SQL_ST_ERROR, 0) << text << all();
    if (t == nullptr || (ctx->status & SQL_ST_ERROR) != 0) return -99;
    if (std::getenv("PLANDEBUG") != nullptr) std::cerr << "BEFORE\n" << print(ctx->stmt);
    const int32_t rc = sqlplan(ctx);
    (void)sqlplanfin(ctx);
    return rc;
  }
  // The steps in pre-order: method name, with [order flags] when the step has an order.
  std::string methods() {
    std::string out;
    sqt_walk_t w{ctx, ctx->stmt, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w)) {
      const sqx_step_t *s = step(n);
      if (s == nullptr) continue;
      if (!out.empty()) out += ' ';
      out += std::string(s->methname, strnlen(s->methname, 8));
      if (s->ordflags != 0) out += "[" + std::to_string(s->ordflags) + "]";
    }
    return out;
  }
  // Every operator and sub-query step numbered 1, 2, ... in pre-order, each parent's number below its own and its last number
  // at least its own.
  void numbered() {
    int32_t expect = 0;
    sqt_walk_t w{ctx, ctx->stmt, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w)) {
      const sqx_step_t *s = step(n);
      if (s == nullptr || n->code >= SQL_SSEL) continue;
      EXPECT_EQ(s->stepno, ++expect) << methods();
      EXPECT_GE(s->stepno2, s->stepno);
      if (s->parent != nullptr) {
        EXPECT_LT(s->parent->stepno, s->stepno);
      }
    }
  }
  // The step of the first node of the code in pre-order.
  sqx_step_t *stepof(int16_t code) { return step(first(code)); }
  // How many message lines are SQL message `number` (its text with each conversion standing for anything).
  int32_t msgcount(int32_t number) {
    int32_t n = 0;
    const std::vector<std::string> saved = lines;
    for (const std::string &l : saved) {
      lines = {l};
      if (sawmsg(number)) ++n;
    }
    lines = saved;
    return n;
  }
  // The keys of a step's order: symbol names, each with its direction.
  static std::string order(const sqx_step_t *s) {
    std::string out;
    for (const lst_cell_t *c = s->ord; c != nullptr; c = c->next) {
      const auto *k = static_cast<const sqlp_ordkey_t *>(c->value);
      if (!out.empty()) out += ',';
      out += std::string(k->sym->name, static_cast<size_t>(k->sym->namelen)) + (k->dir == 2 ? "-" : "+");
    }
    return out;
  }
  static std::string cols(const sqx_step_t *s) {
    std::string out;
    for (int32_t i = 0; i < s->noutcols; ++i) {
      const sqx_colent_t &e = s->outcols[i];
      const auto *sym = static_cast<const sql_sym_t *>(e.sym);
      if (!out.empty()) out += ' ';
      out += (sym != nullptr ? std::string(sym->name, static_cast<size_t>(sym->namelen)) : "?") + "@" +
             std::to_string(e.offset) + ":" + std::to_string(e.length) + (e.type == 2 ? "c" : "n");
    }
    return out + " /" + std::to_string(s->reclen);
  }
  // The first node of the code in pre-order.
  sql_node_t *first(int16_t code) {
    sqt_walk_t w{ctx, ctx->stmt, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w))
      if (n->code == code) {
        sqtwpop(ctx);
        return n;
      }
    return nullptr;
  }
  Tables tables;
  sqlp_vec_t saved_{};
};

struct PlanCase {
  const char *sql;
  bool local;
  const char *methods;
};

// The step methods and order flags of the statement kinds, set operations, sorts and sub-queries.
TEST_F(SqlPlan, StepMethodsOrdersAndNumbers) {
  const PlanCase cases[] = {
      {"select memname, nobs from dictionary.tables where nobs > 2 order by memname;", false,
       "sqxslct sqxsort[18] sqxfil sqxsob"},
      {"select distinct libname from dictionary.members;", false, "sqxslct sqxuniq[19] sqxsob"},
      {"select memname from dictionary.tables union select memname from dictionary.columns;", false,
       "sqxslct sqxuniq[19] sqxuall sqxsob sqxsob"},
      {"select memname from (select memname from dictionary.tables union select memname from dictionary.columns) "
       "union select memname from dictionary.members;",
       false, "sqxslct sqxuniq[19] sqxuall sqxuall sqxsob sqxsob sqxsob"},
      {"select memname from (select memname from dictionary.tables union select memname from dictionary.columns) "
       "union all select memname from dictionary.members;",
       false, "sqxslct sqxuall sqxuniq[19] sqxuall sqxsob sqxsob sqxsob"},
      {"select memname from dictionary.tables except select memname from dictionary.columns;", false,
       "sqxslct sqxxcpt[19] sqxuniq[19] sqxsob sqxuniq[19] sqxsob"},
      {"select memname from dictionary.tables except all select memname from dictionary.columns;", false,
       "sqxslct sqxxall[18] sqxsort[18] sqxsob sqxsort[18] sqxsob"},
      {"select memname from dictionary.tables intersect all select memname from dictionary.columns;", false,
       "sqxslct sqxnall[18] sqxsort[18] sqxsob sqxsort[18] sqxsob"},
      {"select memname, count(*) from dictionary.tables group by memname;", false,
       "sqxslct sqxsumg[22] sqxsort[18] sqxfil sqxsob"},
      {"select 'a' as k, max(nobs) as m from dictionary.tables group by k;", false, "sqxslct sqxsumg[22] sqxfil sqxsob"},
      {"select memname from dictionary.tables where nobs > all (select nobs from dictionary.columns);", false,
       "sqxslct sqxfil sqxsob sqxsuba sqxsubq sqxstj sqxreps sqxsob"},
      {"select memname from dictionary.tables where nobs in (select nobs from dictionary.tables where nobs > 1);",
       false, "sqxslct sqxfil sqxsob sqxsubq sqxfil sqxsob"},
      {"select memname from dictionary.tables t where exists (select * from dictionary.columns c where c.memname "
       "= t.memname);",
       false, "sqxslct sqxfil sqxsob sqxsubq sqxfil sqxsob"},
      {"insert into s.a (x, y) values (1, 'b');", true, "sqxins"},
      {"insert into s.a (x, y) set x = 1, y = 'b';", true, "sqxins"},
      {"insert into s.a (y) select z from s.b;", true, "sqxins sqxsrc"},
      {"update s.a set y = 'c' where x > 1;", true, "sqxupd sqxfil sqxsrc"},
  };
  for (const PlanCase &c : cases) {
    const int32_t rc = c.local ? plannedlocal(c.sql) : planned(c.sql);
    EXPECT_EQ(rc, 0) << c.sql << all();
    EXPECT_EQ(methods(), c.methods) << c.sql;
    if (std::getenv("PLANDEBUG") != nullptr) std::cerr << print(ctx->stmt);
    numbered();
  }
}

// The quantified comparison's SUBA over the comparison, the kinds of sub-query test, the keyed work table of
// an IN test and its failure.
TEST_F(SqlPlan, SubqueryKindsAndQuantifiedComparison) {
  struct Case {
    const char *sql;
    int32_t kind;
    int32_t tables;
  } cases[] = {
      {"select memname from dictionary.tables where nobs > all (select nobs from dictionary.columns);", 3, 0},
      {"select memname from dictionary.tables where nobs < any (select nobs from dictionary.columns);", 2, 0},
      {"select memname from dictionary.tables where nobs in (select nobs from dictionary.tables where nobs > 1);",
       5, 1},
      {"select memname from dictionary.tables t where exists (select * from dictionary.columns c where c.memname "
       "= t.memname);",
       4, 0},
      {"select memname from dictionary.tables where nobs = (select max(nobs) from dictionary.columns);", 1, 0},
  };
  for (const Case &c : cases) {
    tables.keylens.clear();
    ASSERT_EQ(planned(c.sql), 0) << c.sql << all();
    const sqx_step_t *sub = stepof(SQL_SUBC);
    ASSERT_NE(sub, nullptr) << c.sql;
    const auto *st = static_cast<const sqlp_subq_t *>(sub->opstate);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->kind, c.kind) << c.sql;
    EXPECT_EQ(static_cast<int32_t>(tables.keylens.size()), c.tables) << c.sql;
    EXPECT_EQ(st->dtab != nullptr, c.tables != 0) << c.sql;
    if (c.kind >= 4) {
      // The test's result: one 8-byte number in the sub-query state's row buffer.
      EXPECT_EQ(cols(sub), "?@0:8n /8") << c.sql;
      EXPECT_EQ(sub->outrec, st->rowbuf);
    }
    // The enclosing sub-query step of every operator inside the sub-query is the SUBC's.
    sql_node_t *subc = first(SQL_SUBC);
    sqt_walk_t w{ctx, sqtchild(subc, 0), -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w))
      if (n->code >= SQL_STLO && n->code <= SQL_STHI && step(n) != nullptr) {
        EXPECT_EQ(step(n)->subqstep, sub) << c.sql;
      }
    sql_node_t *suba = first(SQL_SUBA);
    EXPECT_EQ(suba != nullptr, c.kind == 2 || c.kind == 3) << c.sql;
    if (suba == nullptr) continue;
    // The SUBA holds the comparison as child 2, its state the same kind, the comparison no step.
    const sql_node_t *cmp = sqtchild(suba, 2);
    ASSERT_NE(cmp, nullptr);
    EXPECT_TRUE(cmp->code == SQL_CGT || cmp->code == SQL_CLT) << cmp->code;
    EXPECT_EQ(cmp->data, nullptr);
    EXPECT_EQ(std::string(step(suba)->methname), "sqxsuba");
    EXPECT_EQ(static_cast<const sqlp_subq_t *>(step(suba)->opstate)->kind, c.kind);
    EXPECT_EQ(cols(step(suba)), "?@0:8n /8");
    // The quantifier became a STJ over the sub-query, with its own step.
    const sql_node_t *stj = sqtchild(subc, 0);
    EXPECT_EQ(stj->code, SQL_STJ);
    EXPECT_EQ(std::string(step(stj)->methname), "sqxstj");
  }
  // An IN sub-query whose work table cannot be made: message 199 and a failing result.
  tables.fail = true;
  EXPECT_NE(planned("select memname from dictionary.tables where nobs in (select nobs from dictionary.columns);"), 0);
  EXPECT_EQ(msgcount(199), 1) << all();
}

// A selected column neither grouped nor aggregated: message 194 once, flag 0x1 on that summary only; the
// grouped and aggregate-using flags; the summary's order and the input order its sort delivers.
TEST_F(SqlPlan, GroupingCheckAndSummaryOrder) {
  ASSERT_EQ(planned("select memname, libname, max(nobs) as m from dictionary.tables group by memname;"), 0) << all();
  EXPECT_EQ(msgcount(194), 1) << all();
  sqx_step_t *s = stepof(SQL_AGGR);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->flags & (SQLP_SF_UNGROUPED | SQLP_SF_GROUPED), SQLP_SF_UNGROUPED | SQLP_SF_GROUPED);
  EXPECT_EQ(s->ordflags, SQLP_ORD_GROUP);
  EXPECT_EQ(order(s), "MEMNAME+");
  EXPECT_EQ(s->ninord, 1);
  const sqx_step_t *sort = stepof(SQL_SORT);
  ASSERT_NE(sort, nullptr);
  EXPECT_EQ(order(sort), "MEMNAME+");
  EXPECT_EQ(sort->ordflags, SQLP_ORD_SORT);
  EXPECT_EQ(std::string(sort->engname, 8), std::string(8, ' '));

  // Two summaries, both with an ungrouped column: still one message.
  ASSERT_EQ(planned("select memname, libname, max(nobs) from dictionary.tables group by memname having nobs in "
                    "(select nobs from dictionary.columns group by libname);"),
            0)
      << all();
  EXPECT_EQ(msgcount(194), 1) << all();

  // Every item grouped or aggregated: no message, no flag; a HAVING on an ungrouped column sets it.
  ASSERT_EQ(planned("select memname, max(nobs) as m from dictionary.tables group by memname;"), 0) << all();
  EXPECT_EQ(msgcount(194), 0) << all();
  EXPECT_EQ(stepof(SQL_AGGR)->flags & SQLP_SF_UNGROUPED, 0);
  EXPECT_EQ(planned("select memname, max(nobs) as m from dictionary.tables group by memname having libname = 'A';"), 0)
      << all();
  EXPECT_EQ(msgcount(194), 1) << all();
  EXPECT_EQ(stepof(SQL_AGGR)->flags & SQLP_SF_UNGROUPED, SQLP_SF_UNGROUPED);

  // GROUP BY items that are selected move to the front, the sort's keys with them; the summary's order is
  // cut after its selected keys.
  ASSERT_EQ(planned("select memname, max(nobs) as m from dictionary.tables group by libname, memname;"), 0) << all();
  EXPECT_EQ(order(stepof(SQL_SORT)), "MEMNAME+,LIBNAME+");
  EXPECT_EQ(order(stepof(SQL_AGGR)), "MEMNAME+");
  EXPECT_EQ(stepof(SQL_AGGR)->ninord, 2);

  // Without GROUP BY: the plain summary, no order.
  ASSERT_EQ(planned("select max(nobs) from dictionary.tables;"), 0) << all();
  EXPECT_EQ(std::string(stepof(SQL_AGGR)->methname), "sqxsumn");
  EXPECT_EQ(stepof(SQL_AGGR)->ordflags, 0);
}

// The distinct sorts of EXCEPT carry flag 0x100 and order their input on the column it gives the set
// operation; a DISTINCT over the whole row makes its key list and flag 0x1000 at the top.
TEST_F(SqlPlan, SetOperationSortsAndWholeRowKeys) {
  ASSERT_EQ(planned("select memname from dictionary.tables except select memname from dictionary.columns;"), 0)
      << all();
  sqx_step_t *x = stepof(SQL_XCPT);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->flags & SQLP_SF_EXCEPT, SQLP_SF_EXCEPT);
  const sql_node_t *pair = sqtchild(first(SQL_XCPT), 1);
  for (int32_t side = 0; side < 2; ++side) {
    const sql_node_t *in = sqtchild(pair, side);
    ASSERT_EQ(in->code, SQL_UNIQ) << side;
    EXPECT_EQ(step(in)->flags & SQLP_SF_SETUNIQ, SQLP_SF_SETUNIQ);
    EXPECT_EQ(order(step(in)), "MEMNAME+");
    EXPECT_EQ(sqtchild(in, 1)->code, SQL_SOB);
  }
  ASSERT_EQ(planned("select distinct libname, memname from dictionary.members;"), 0) << all();
  const sqx_step_t *u = stepof(SQL_UNIQ);
  EXPECT_EQ(u->flags & SQLP_SF_WHOLEROW, SQLP_SF_WHOLEROW);
  EXPECT_EQ(order(u), "LIBNAME+,MEMNAME+");
  EXPECT_EQ(sqtchild(first(SQL_UNIQ), 3)->code, SQL_ORDR);
}

// Column tables: items in list order, numbers at the next multiple of 8, the row length the end of the last;
// the INSERT SET form's target table, row buffer and value references; a reference outside the target columns.
TEST_F(SqlPlan, RowLayoutAndInsertTargets) {
  ASSERT_EQ(plannedlocal("select y, x, a.y as w from s.a;"), 0) << all();
  const sqx_step_t *src = stepof(SQL_SRC);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(cols(src), "y@0:4c x@8:8n /16");
  ASSERT_EQ(plannedlocal("select b.y, b.z, a.x from s.a, s.b;"), 0) << all();

  ASSERT_EQ(plannedlocal("insert into s.a (y, x) set x = 1, y = 'b';"), 0) << all();
  sqx_step_t *ins = step(ctx->stmt);
  ASSERT_EQ(ctx->stmt->code, SQL_SINS);
  EXPECT_EQ(cols(ins), "y@0:4c x@8:8n /16");
  EXPECT_NE(ins->outrec, nullptr);
  int32_t seen = 0;
  sqt_walk_t w{ctx, sqtchild(ctx->stmt, 2), -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (n->code != SQL_SYM) continue;
    const sql_sym_t *sym = sqlsymof(n);
    EXPECT_EQ(n->symb.offset, sym->type == 2 ? 0 : 8) << sym->name;
    ++seen;
  }
  EXPECT_EQ(seen, 2);
  // The query form gives the target table without a row buffer; VALUES gives neither.
  ASSERT_EQ(plannedlocal("insert into s.a (y) select z from s.b;"), 0) << all();
  EXPECT_EQ(cols(step(ctx->stmt)), "y@0:4c /4");
  EXPECT_EQ(step(ctx->stmt)->outrec, nullptr);
  EXPECT_EQ(sqtchild(ctx->stmt, 1)->code, SQL_TABL);
  ASSERT_EQ(plannedlocal("insert into s.a (x, y) values (1, 'b');"), 0) << all();
  EXPECT_EQ(step(ctx->stmt)->noutcols, 0);
}

// An operator code without a method: message 197 with its name and a failing result, while the rest of the
// tree still gets its steps.
TEST_F(SqlPlan, NoMethodStillPlansTheRest) {
  ASSERT_EQ(prep("select memname from dictionary.tables where nobs > 2 order by memname;", SQL_PREP_ANALYSE), 0);
  sql_node_t *sort = first(SQL_SORT);
  ASSERT_NE(sort, nullptr);
  sort->code = SQL_SELU;
  EXPECT_NE(sqlplan(ctx), 0);
  EXPECT_EQ(msgcount(197), 1) << all();
  EXPECT_TRUE(saw("SELU")) << all();
  EXPECT_NE(stepof(SQL_SOB), nullptr);
  EXPECT_EQ(std::string(stepof(SQL_SOB)->methname), "sqxsob");
  EXPECT_EQ(std::string(step(ctx->stmt)->methname), "sqxslct");
}

// An outer join without equality keys completes as a step-loop join, one with them (put where the join
// preparation puts them) as a merge join; under "why_join$" the trace lines carry the join's number 1 in two
// columns, under "what_join$" the choice's message follows.
TEST_F(SqlPlan, OuterJoinCompletionAndTraceLines) {
  const char *sql = "select t.memname from dictionary.tables t left join dictionary.columns c on t.memname = c.memname;";
  for (int keyed = 0; keyed < 2; ++keyed) {
    ASSERT_EQ(prep(sql, SQL_PREP_ANALYSE), 0) << all();
    std::snprintf(ctx->opts.traceopts, sizeof ctx->opts.traceopts, "%s", "why_join$ what_join$");
    sql_node_t *oj = first(SQL_OTRJ);
    ASSERT_NE(oj, nullptr);
    sql_node_t *eq = sqtchild(oj, 2);
    ASSERT_EQ(eq->code, SQL_CEQ);
    if (keyed != 0) {
      sqtsetchild(ctx, oj, 3, eq);
      sqtsetchild(ctx, oj, 2, nullptr);
    } else {
      // An equality of the two inputs becomes a join key: a comparison of another kind keeps the join
      // without keys.
      eq->code = SQL_CLT;
    }
    EXPECT_EQ(sqlplan(ctx), 0) << all();
    const sqx_step_t *j = step(oj);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->jtraceno, 1);
    if (keyed == 0) {
      EXPECT_EQ(std::string(j->methname), "sqxjsl");
      EXPECT_TRUE(saw("**WHY_STEP( 1)?: OTRJ join an not an EquiJoin")) << all();
      EXPECT_EQ(msgcount(216), 1) << all();
    } else {
      EXPECT_EQ(std::string(j->methname), "sqxjm");
      EXPECT_TRUE(saw("**WHY_MERG( 1)?: OTRJ join and Index or PLLJ not selected")) << all();
      EXPECT_TRUE(saw("**WHY_NHSH( 1)?: OTRJ join cannot be tranformed to a hash join")) << all();
      EXPECT_EQ(msgcount(213), 1) << all();
    }
  }
}

// CREATE VIEW (its statement node over the view's query, as the statement layer hands it over) records its
// pending status while it is planned; the query below gets its steps.
TEST_F(SqlPlan, CreateViewRecordsItsStatus) {
  ASSERT_EQ(prep("select memname from dictionary.tables order by memname;", SQL_PREP_ANALYSE), 0) << all();
  sql_node_t *view = sqtnew(ctx, SQL_SVW);
  sqtsetchild(ctx, view, 0, ctx->stmt);
  ctx->stmt = view;
  ctx->pendstat = 0;
  EXPECT_EQ(sqlplan(ctx), 0) << all();
  EXPECT_EQ(ctx->pendstat, SQLP_RC_VIEW);
  EXPECT_EQ(methods(), "sqxslct sqxsort[18] sqxsob");
}

// CREATE TABLE AS: a statement node whose data word holds its record gets "sqxcrta", the step keeping the
// record.
TEST_F(SqlPlan, CreateTableAsKeepsItsRecord) {
  ASSERT_EQ(prep("select memname from dictionary.tables;", SQL_PREP_ANALYSE), 0) << all();
  ASSERT_EQ(ctx->stmt->code, SQL_SSEL);
  int64_t record[4] = {7, 0, 0, 0};
  ctx->stmt->data = record;
  EXPECT_EQ(sqlplan(ctx), 0) << all();
  const sqx_step_t *s = step(ctx->stmt);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s->methname), "sqxcrta");
  EXPECT_EQ(s->opstate, record);
  EXPECT_EQ(s->method, ctx->methods[162 - SQX_SLOT_FIRST]);
}

// An INSERT SET value that reads a column outside the target columns: message 195 and a failing result,
// the target columns' own references still placed.
TEST_F(SqlPlan, InsertReferencesOutsideTheTargets) {
  EXPECT_NE(plannedlocal("insert into s.a (y) set y = z;"), 0) << all();
  EXPECT_EQ(msgcount(195), 1) << all();
  EXPECT_TRUE(saw("z")) << all();
  // The target column's own reference is placed all the same.
  int32_t placed = 0;
  sqt_walk_t w{ctx, sqtchild(ctx->stmt, 2), -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w))
    if (n->code == SQL_SYM && sqlsymof(n)->name[0] == 'y') {
      EXPECT_EQ(n->symb.loclen, 4);
      EXPECT_EQ(n->symb.loctype, 2);
      ++placed;
    }
  EXPECT_EQ(placed, 1);
}

}  // namespace

namespace {

// A set operation over grouped queries: the aggregate temporaries of each input are columns of that
// input's own summary, so binding finds every one of them (no message 195) on both sides.
TEST_F(SqlPlan, SetOperationsOfGroupedQueriesBind) {
  const PlanCase cases[] = {
      {"select memname, count(*) from dictionary.tables group by memname union select memname, count(*) from "
       "dictionary.columns group by memname;",
       false, ""},
      {"select memname, count(*) from dictionary.tables group by memname union all select libname, max(nobs) from "
       "dictionary.tables group by libname;",
       false, ""},
      {"select memname, count(*) from dictionary.tables group by memname except select memname, count(*) from "
       "dictionary.columns group by memname;",
       false, ""},
      {"select y, count(*) from s.a group by y union select z, count(*) from s.b group by z;", true, ""},
  };
  for (const PlanCase &c : cases) {
    const int32_t rc = c.local ? plannedlocal(c.sql) : planned(c.sql);
    EXPECT_EQ(rc, 0) << c.sql << all();
    EXPECT_EQ(msgcount(195), 0) << c.sql << all();
    if (std::getenv("PLANDEBUG") != nullptr) std::cerr << methods() << "\n" << print(ctx->stmt);
    numbered();
    // Each operand of the set operation's combined columns reads its own input: the left query's from
    // input 1, the right query's from input 2, the temporaries included.
    sql_node_t *setop = first(SQL_UALL);
    if (setop == nullptr) setop = first(SQL_XCPT);
    ASSERT_NE(setop, nullptr) << c.sql;
    // (The scratch tables' phases give the set operation no combined list.)
    if (c.local) continue;
    ASSERT_NE(sqtchild(setop, 6), nullptr) << c.sql;
    int32_t operands = 0;
    sqt_walk_t w{ctx, sqtchild(setop, 6), -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w)) {
      if (n->code != SQL_SWIT) continue;
      for (int32_t side = 0; side < 2; ++side) {
        const sql_node_t *op = sqtchild(n, side);
        ASSERT_NE(op, nullptr);
        ASSERT_EQ(op->code, SQL_SYM);
        EXPECT_EQ(op->symb.bound, 1) << c.sql;
        EXPECT_EQ(op->symb.input, side + 1) << c.sql;
        const sqx_step_t *in = step(sqtchild(sqtchild(setop, 1), side));
        ASSERT_NE(in, nullptr);
        bool found = false;
        for (int32_t i = 0; i < in->noutcols; ++i)
          found = found || (in->outcols[i].sym == sqlsymof(op) && in->outcols[i].offset == op->symb.offset);
        EXPECT_TRUE(found) << c.sql << " side " << side;
        ++operands;
      }
    }
    EXPECT_EQ(operands, 4) << c.sql;
  }
}

}  // namespace

namespace {

// The sort or distinct sort put below a summary or a set operation passes its input's rows on: its step
// has the input step's row and byte estimates and a selectivity of 1.0; an input without a step gives 0s.
TEST_F(SqlPlan, InsertedSortsCarryTheInputEstimates) {
  for (const bool distinct : {false, true}) {
    for (const bool estimated : {true, false}) {
      ASSERT_EQ(prep("select memname, count(*) from dictionary.tables group by memname;", SQL_PREP_ANALYSE), 0)
          << all();
      sql_node_t *aggr = first(SQL_AGGR);
      ASSERT_NE(aggr, nullptr);
      sql_node_t *input = sqtchild(aggr, 1);
      ASSERT_NE(input, nullptr);
      if (estimated) {
        sqx_step_t *in = sqxstepnew(ctx, input);
        in->estrows = 120;
        in->estbytes = 4800;
        in->estsel = 0.25;
      } else {
        input->data = nullptr;
      }
      sqxstepnew(ctx, aggr);
      sqlp_plan_t plan{};
      plan.ctx = ctx;
      lstopsinit(&plan.lst);
      EXPECT_EQ(sqlpaddsort(&plan, aggr, 0, distinct), 0) << all();
      sql_node_t *sort = sqtchild(aggr, 1);
      ASSERT_EQ(sort->code, distinct ? SQL_UNIQ : SQL_SORT);
      EXPECT_EQ(sqtchild(sort, 1), input);
      const sqx_step_t *s = step(sort);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->estrows, estimated ? 120.0 : 0.0) << distinct;
      EXPECT_EQ(s->estbytes, estimated ? 4800.0 : 0.0) << distinct;
      EXPECT_EQ(s->estsel, 1.0) << distinct;
    }
  }
}

}  // namespace
