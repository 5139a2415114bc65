// Column needs and calculation lists over prepared statements: where each calculated item is computed
// (early list of the filter, select list's list, below or at an aggregation, at an outer join), pruning of
// lower select lists, sub-query select lists, the dependency depth bound, the table-source kinds, the lookup
// of the covering FROM entry, and the messages of symbols and entries that cannot be placed.
#include <functional>

#include "sqldfrneeds.h"
#include "sqlprepfix.h"
#include "sqltfindc.h"

namespace {

class SqlDfrNeeds : public SqlPrepFix {
 protected:
  // The statement through sub-queries, then each query block (innermost first) walked as the pull-down
  // phase walks it, with only the steps the needs and lists rely on: selects become filters, DICTIONARY
  // references sources of their own (a FROM entry's with a filter above), a join's tag moves to child 4,
  // the block's first operator prepares the output, every operator passes its needs down and is pruned at
  // its pre-order visit and builds its lists at its post-order visit.
  sql_node_t *placed(const std::string &text) {
    sql_node_t *t = aggregated(text);
    if (t == nullptr || (ctx->status & SQL_ST_ERROR) != 0) return t;
    blocks(static_cast<sql_subq_t *>(ctx->blocks));
    return t;
  }
  void blocks(sql_subq_t *b) {
    if (b == nullptr) return;
    for (sql_subq_t *c = b->first; c != nullptr; c = c->next) blocks(c);
    sql_node_t *start = b->node;
    if (start != nullptr && start->code == SQL_SUBC) start = sqtchild(start, 0);
    block(start);
  }
  static bool isop(const sql_node_t *n) { return n != nullptr && n->code >= SQL_STLO && n->code <= SQL_STHI; }
  sql_node_t *wrap(sql_node_t *parent, int32_t i, int16_t code) {
    sql_node_t *ref = sqtchild(parent, i);
    sql_node_t *n = sqtnew(ctx, code);
    sqtsetchild(ctx, n, 0, sqtnew(ctx, SQL_OBJ));
    sqtsetchild(ctx, n, 1, ref);
    n->tabset = ref->tabset;
    sqtsetchild(ctx, parent, i, n);
    if (parent->code == SQL_FROM && code != SQL_FIL) wrap(parent, i, SQL_FIL);
    return sqtchild(parent, i);
  }
  static void trim(sql_node_t *n) {
    while (n->nkids > 0 && sqtchild(n, n->nkids - 1) == nullptr) --n->nkids;
  }
  void block(sql_node_t *start) {
    int32_t ops = 0;
    sqt_walk_t w{ctx, start, -(SQT_PRE | SQT_POST), 0};
    while (sql_node_t *n = sqtwalk(&w)) {
      if (n->code == SQL_SUBC && n != start) {
        sqtwskip(ctx);
        continue;
      }
      if (!isop(n)) continue;
      if (w.kind == SQT_VPRE) {
        const bool first = ops++ == 0;
        if (n->code == SQL_SLCT || n->code == SQL_SELU || n->code == SQL_ILVW) n->code = SQL_FIL;
        trim(n);
        if (n->code == SQL_SRC && !first) {
          sqldfrprune(ctx, n);
          continue;
        }
        if (n->code == SQL_SOB) {
          if (!first) sqldfrprune(ctx, n);
          continue;
        }
        sql_node_t *x = sqtchild(n, 1);
        if (x != nullptr && x->code == SQL_SOBT) {
          x = wrap(n, 1, SQL_SOB);
        } else if (x != nullptr && x->code == SQL_FROM) {
          for (int32_t i = 0; i < x->nkids; ++i)
            if (sqtchild(x, i) != nullptr && sqtchild(x, i)->code == SQL_SOBT) wrap(x, i, SQL_SOB);
        }
        if ((n->code == SQL_JOIN || n->code == SQL_OTRJ) && sqtchild(n, 3) != nullptr) {
          sqtsetchild(ctx, n, 4, sqtchild(n, 3));
          sqtsetchild(ctx, n, 3, nullptr);
        }
        if (first) sqldfrtop(ctx, sqtchild(n, 0));
        sqldfrneeds(ctx, n, x);
        sqldfrprune(ctx, n);
      } else {
        sql_node_t *sel = sqtchild(n, 0);
        for (int32_t i = 0; sel != nullptr && sel->code == SQL_OBJ && i < sel->nkids; ++i) {
          sql_node_t *e = sqtchild(sel, i);
          if (e != nullptr && e->code == SQL_ASGN) {
            sqtsetchild(ctx, sel, i, sqtchild(e, 0));
            sqtfree(ctx, &e);
          }
        }
        if (n->nkids > 5) sqtsetchild(ctx, n, 5, nullptr);
        if (n->code != SQL_SRC && n->code != SQL_EXTR) {
          sqldfrcalc(ctx, n, 2, 5, SQL_ERLY);
          if (n->code == SQL_AGGR) sqldfrcalc(ctx, n, 3, 5, SQL_ERLY);
          for (int32_t i = 0; sel != nullptr && i < sel->nkids; ++i) {
            sql_node_t *e = sqtchild(sel, i);
            if (e != nullptr && e->code != SQL_SYM && e->code != SQL_ASGN) sqltmpnode(ctx, e, nullptr, 0, sel, i);
          }
          sqldfrcalc(ctx, n, 0, 6, SQL_OBJE);
        }
        trim(n);
        // The lists just made are not walked, and the node is not visited again.
        sqtwskip(ctx);
      }
    }
  }
  // The names of the pairs of an operator's calculation list (child 5 or 6), in order.
  static std::vector<std::string> pairs(const sql_node_t *op, int32_t slot) {
    std::vector<std::string> out;
    const sql_node_t *l = sqtchild(op, slot);
    for (int32_t i = 0; l != nullptr && i < l->nkids; ++i) {
      const sql_node_t *a = sqtchild(l, i);
      EXPECT_EQ(a->code, SQL_ASGN);
      const sql_sym_t *s = sqlsymof(sqtchild(a, 0));
      EXPECT_EQ(sqtchild(a, 1), s->tmp.expr) << "the pair holds the symbol's own expression";
      out.emplace_back(text(s->name, s->namelen));
    }
    return out;
  }
  // The names of an operator's select-list entries.
  std::vector<std::string> outputs(const sql_node_t *op) {
    std::vector<std::string> out;
    const sql_node_t *l = sqtchild(op, 0);
    for (int32_t i = 0; l != nullptr && i < l->nkids; ++i) {
      const sql_node_t *e = sqtchild(l, i);
      if (e->code == SQL_ASGN) e = sqtchild(e, 0);
      out.emplace_back(e->code == SQL_SYM ? text(sqlsymof(e)->name, sqlsymof(e)->namelen) : sqlcodename(ctx, e->code));
    }
    return out;
  }
  using Names = std::vector<std::string>;
};

TEST_F(SqlDfrNeeds, ItemReadByWhereAndSelectIsComputedOnceInTheEarlyList) {
  sql_node_t *t = placed("select nobs + 1 as n, memname from dictionary.tables where calculated n > 2;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0) << all();
  EXPECT_EQ(print(t),
            "                              /SYM(A:n,1,ref=00000301)\n"
            "                    /OBJ-----\n"
            "                   |          \\SYM(B:ZORSOB[2].MEMNAME,2,ref=00000001)\n"
            "          /FIL-----\n"
            "         |         |                    /SYM(B:ZORSOB[34].NOBS,34,ref=00000001)\n"
            "         |         |          /OBJ-----\n"
            "         |         |         |          \\SYM(B:ZORSOB[2].MEMNAME,2,ref=00000001)\n"
            "         |         |-SOB-----\n"
            "         |         |          \\SOBT(tables   2)\n"
            "         |         |          /SYM(A:n,1,ref=00000340)\n"
            "         |         |-CGT-----\n"
            "         |         |          \\LITN(2)\n"
            "         |         |-*NULL*\n"
            "         |         |-*NULL*\n"
            "         |         |                    /SYM(A:n,1,ref=00000340)\n"
            "         |         |          /ASGN----\n"
            "         |         |         |         |          /SYM(B:ZORSOB[34].NOBS,34)\n"
            "         |         |         |          \\AADD----\n"
            "         |         |         |                    \\LITN(1)\n"
            "         |          \\ERLY----\n"
            "-SSEL----\n");
  const sql_sym_t *n = sqlsymof(sqtchild(sqtchild(query(t), 0), 0));
  EXPECT_EQ(n->flags & (SQL_SYMF_LISTED | SQL_SYMF_EXPANDED), SQL_SYMF_LISTED | SQL_SYMF_EXPANDED);
}

TEST_F(SqlDfrNeeds, CalculationListsOfTheFilter) {
  const struct {
    const char *sql;
    Names early, select;  // of the block's top filter
    Names source;         // what the DICTIONARY source below delivers
  } cases[] = {
      {"select nobs + 1 as n, memname from dictionary.tables;", {}, {"n"}, {"NOBS", "MEMNAME"}},
      {"select nobs + 1 as n from dictionary.tables where calculated n > 2;", {"n"}, {}, {"NOBS"}},
      // A uses B: B's pair first, in the same list.
      {"select nobs + 1 as n, calculated n * 2 as k from dictionary.tables where calculated k > 4;", {"n", "k"},
       {}, {"NOBS"}},
      {"select nobs + 1 as n, calculated n * 2 as k from dictionary.tables;", {}, {"n", "k"}, {"NOBS"}},
      {"select nobs + 1 as n, calculated n * 2 as k from dictionary.tables where calculated n > 4;", {"n"},
       {"k"}, {"NOBS"}},
      // The select list is walked in order: k's own use of n comes after n was listed.
      {"select nobs + 1 as n, calculated n * 2 as k, calculated k - calculated n as d from dictionary.tables;",
       {}, {"n", "k", "d"}, {"NOBS"}},
      // An alias of a plain column is an item too; a column read by the WHERE only is delivered as well.
      {"select memname as m from dictionary.tables where calculated m = 'X' and nobs > 1;", {"m"}, {},
       {"MEMNAME", "NOBS"}},
  };
  for (const auto &c : cases) {
    sql_node_t *t = placed(c.sql);
    ASSERT_NE(t, nullptr) << c.sql;
    EXPECT_EQ(ctx->status, 0) << c.sql << "\n" << all();
    const sql_node_t *q = query(t);
    ASSERT_EQ(q->code, SQL_FIL) << c.sql;
    EXPECT_EQ(pairs(q, 5), c.early) << c.sql;
    EXPECT_EQ(pairs(q, 6), c.select) << c.sql;
    if (!c.early.empty()) {
      EXPECT_EQ(sqtchild(q, 5)->code, SQL_ERLY) << c.sql;
    }
    if (!c.select.empty()) {
      EXPECT_EQ(sqtchild(q, 6)->code, SQL_OBJE) << c.sql;
    }
    EXPECT_EQ(outputs(sqtchild(q, 1)), c.source) << c.sql << print(t);
  }
}

TEST_F(SqlDfrNeeds, AggregationComputesOnlyWhatUsesItsResults) {
  sql_node_t *t = placed("select count(*) + 1 as c, sum(nobs * 2) as s from dictionary.tables;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0) << all();
  // NOBS * 2 is computed below the aggregation, COUNT(*) + 1 at it; the input delivers the row count for
  // COUNT(*), which the DICTIONARY source below it is not asked for.
  EXPECT_EQ(print(t),
            "                              /SYM(A:c,1,ref=00000309)\n"
            "                    /OBJ-----\n"
            "                   |          \\SYM(A:s,2,ref=00000309)\n"
            "          /AGGR----\n"
            "         |         |                    /SYM(A:#TEMA002,3,ref=00000305)\n"
            "         |         |          /OBJ-----\n"
            "         |         |         |          \\SYM(N:#COUNT  ,5,ref=00000001)\n"
            "         |         |-FIL-----\n"
            "         |         |         |                    /SYM(B:ZORSOB[34].NOBS,34,ref=00000001)\n"
            "         |         |         |          /OBJ-----\n"
            "         |         |         |-SOB-----\n"
            "         |         |         |          \\SOBT(tables   2)\n"
            "         |         |         |-*NULL*\n"
            "         |         |         |-*NULL*\n"
            "         |         |         |-*NULL*\n"
            "         |         |         |-*NULL*\n"
            "         |         |         |                    /SYM(A:#TEMA002,3,ref=00000305)\n"
            "         |         |         |          /ASGN----\n"
            "         |         |         |         |         |          /SYM(B:ZORSOB[34].NOBS,34)\n"
            "         |         |         |         |          \\AMUL----\n"
            "         |         |         |         |                    \\LITN(2)\n"
            "         |         |          \\OBJE----\n"
            "         |         |-*NULL*\n"
            "         |         |-*NULL*\n"
            "         |         |-*NULL*\n"
            "         |         |-*NULL*\n"
            "         |         |                    /SYM(A:c,1,ref=00000309)\n"
            "         |         |          /ASGN----\n"
            "         |         |         |         |          /SYM(G:#TEMG001,1,0,0,*(VSTAR),0,0,ref=00000008)\n"
            "         |         |         |          \\AADD----\n"
            "         |         |         |                    \\LITN(1)\n"
            "         |         |-OBJE----\n"
            "         |         |         |          /SYM(A:s,2,ref=00000309)\n"
            "         |         |          \\ASGN----\n"
            "         |         |                    \\SYM(G:#TEMG003,2,8,0,#TEMA002,0,0,ref=00000008)\n"
            "         |         |          /SYM(G:#TEMG001,1,0,0,*(VSTAR),0,0,ref=00000008)\n"
            "         |         |-TLST----\n"
            "         |         |          \\SYM(G:#TEMG003,2,8,0,#TEMA002,1,0,ref=00000008)\n"
            "         |         |          /SYM(S:*(VSTAR),3,1)\n"
            "         |          \\SLST----\n"
            "         |                    \\SYM(S:#TEMA002,4,224)\n"
            "-SSEL----\n");
  // Both outputs use an aggregate result; the item below does not.
  const sql_node_t *q = query(t);
  for (int32_t i = 0; i < 2; ++i) EXPECT_NE(sqtchild(sqtchild(q, 0), i)->symb.ref & SQL_SYMREF_AGGR, 0) << i;
  EXPECT_EQ(sqtchild(sqtchild(sqtchild(q, 1), 0), 0)->symb.ref & SQL_SYMREF_AGGR, 0);
}

TEST_F(SqlDfrNeeds, ItemOverGroupedColumnsAndAggregates) {
  const struct {
    const char *sql;
    Names aggrsel, belowsel;  // the aggregation's and its input's select-calculation lists
    Names belowout;           // the input's outputs
  } cases[] = {
      {"select memname, count(*) as k from dictionary.tables group by memname;", {"k"}, {}, {"MEMNAME", "#COUNT  "}},
      {"select max(nobs) - min(nobs) as r from dictionary.tables;", {"r"}, {}, {"NOBS"}},
      {"select sum(nobs + 1) as s from dictionary.tables;", {"s"}, {"#TEMA001"}, {"#TEMA001"}},
  };
  for (const auto &c : cases) {
    sql_node_t *t = placed(c.sql);
    ASSERT_NE(t, nullptr) << c.sql;
    EXPECT_EQ(ctx->status, 0) << c.sql << "\n" << all();
    const sql_node_t *q = query(t);
    ASSERT_EQ(q->code, SQL_AGGR) << print(t);
    EXPECT_EQ(pairs(q, 6), c.aggrsel) << c.sql << print(t);
    EXPECT_EQ(pairs(sqtchild(q, 1), 6), c.belowsel) << c.sql << print(t);
    EXPECT_EQ(outputs(sqtchild(q, 1)), c.belowout) << c.sql << print(t);
  }
}

TEST_F(SqlDfrNeeds, OuterJoinItemsOnAndOffTheKeptSide) {
  sql_node_t *t = placed(
      "select t.memname || 'a' as p, c.name || 'b' as q from dictionary.tables t left join dictionary.columns c "
      "on t.memname = c.memname;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0) << all();
  const sql_node_t *oj = sqtchild(query(t), 1);
  ASSERT_EQ(oj->code, SQL_OTRJ) << print(t);
  const sql_node_t *from = sqtchild(oj, 1);
  // p reads the kept table only: the kept entry computes it. q reads the other side: computed at the join,
  // whose other entry delivers the column it reads.
  EXPECT_EQ(pairs(sqtchild(from, 0), 6), Names{"p"}) << print(t);
  EXPECT_EQ(outputs(sqtchild(from, 0)), (Names{"MEMNAME", "p"}));
  EXPECT_EQ(pairs(oj, 6), Names{"q"});
  EXPECT_EQ(outputs(sqtchild(from, 1)), (Names{"MEMNAME", "NAME"}));
  EXPECT_EQ(outputs(oj), (Names{"p", "q"}));
  // A right join keeps the other side.
  t = placed(
      "select t.memname || 'a' as p, c.name || 'b' as q from dictionary.tables t right join dictionary.columns c "
      "on t.memname = c.memname;");
  ASSERT_NE(t, nullptr);
  oj = sqtchild(query(t), 1);
  from = sqtchild(oj, 1);
  EXPECT_EQ(pairs(sqtchild(from, 1), 6), Names{"q"}) << print(t);
  EXPECT_EQ(pairs(oj, 6), Names{"p"});
}

TEST_F(SqlDfrNeeds, LowerListsLoseWhatNobodyReadsTheTopKeepsAll) {
  sql_node_t *t = placed(
      "select memname, 1 as one, 'x' as ex from (select memname, nobs, 1 as lit, nobs + 2 as np from "
      "dictionary.tables);");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0) << all();
  const sql_node_t *q = query(t);
  EXPECT_EQ(outputs(q), (Names{"MEMNAME", "one", "ex"}));
  const sql_node_t *view = sqtchild(q, 1);
  ASSERT_EQ(view->code, SQL_FIL) << print(t);
  const sql_node_t *inner = sqtchild(view, 1);
  ASSERT_EQ(inner->code, SQL_FIL) << print(t);
  // The derived table's unread column and items are gone and not computed; the constant items of the top
  // are handed down to the lowest filter, which computes them over its source.
  EXPECT_EQ(outputs(view), (Names{"MEMNAME", "one", "ex"})) << print(t);
  EXPECT_EQ(outputs(inner), (Names{"MEMNAME", "one", "ex"})) << print(t);
  EXPECT_EQ(pairs(inner, 6), (Names{"one", "ex"})) << print(t);
  EXPECT_EQ(pairs(view, 6), Names{}) << print(t);
  EXPECT_EQ(pairs(q, 6), Names{}) << print(t);
  EXPECT_EQ(outputs(sqtchild(inner, 1)), Names{"MEMNAME"}) << print(t);
}

TEST_F(SqlDfrNeeds, PruneTakesOutLiteralsStarsAndUnneededSymbols) {
  sql_node_t *t = placed("select memname, nobs from dictionary.tables;");
  ASSERT_NE(t, nullptr);
  sql_node_t *q = query(t);
  sql_node_t *list = sqtchild(q, 0);
  ASSERT_EQ(list->nkids, 2);
  sqtchild(list, 1)->symb.ref &= ~SQL_SYMREF_NEEDED;
  sqtsetchild(ctx, list, 2, sqtnew(ctx, SQL_LITN));
  sqtsetchild(ctx, list, 4, sqtnew(ctx, SQL_STAR));  // slot 3 stays empty
  sqtsetchild(ctx, list, 5, sqtnew(ctx, SQL_LITC));
  sqldfrprune(ctx, q);
  EXPECT_EQ(outputs(q), Names{"MEMNAME"});
  // The top list keeps everything: a literal is named by a needed temporary, a star goes.
  sqtsetchild(ctx, list, 1, sqtnew(ctx, SQL_LITN));
  sqtsetchild(ctx, list, 2, sqtnew(ctx, SQL_STAR));
  sqldfrtop(ctx, list);
  sqldfrprune(ctx, q);
  ASSERT_EQ(list->nkids, 2);
  const sql_node_t *named = sqtchild(list, 1);
  ASSERT_EQ(named->code, SQL_ASGN);
  EXPECT_EQ(sqtchild(named, 1)->code, SQL_LITN);
  EXPECT_NE(sqtchild(named, 0)->symb.ref & SQL_SYMREF_NEEDED, 0);
}

TEST_F(SqlDfrNeeds, StarOfAnExistsSubqueryGoes) {
  sql_node_t *t = placed(
      "select memname from dictionary.tables t where exists (select * from dictionary.columns c where "
      "c.memname = t.memname);");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0) << all();
  EXPECT_EQ(print(t),
            "                              /SYM(B:ZORSOB[2].MEMNAME,2,ref=00000001)\n"
            "                    /OBJ-----\n"
            "          /FIL-----\n"
            "         |         |                    /SYM(B:ZORSOB[2].MEMNAME,2,ref=00000001)\n"
            "         |         |          /OBJ-----\n"
            "         |         |-SOB-----\n"
            "         |         |          \\SOBT(tables t 2)\n"
            "         |         |                              /OBJ-----\n"
            "         |         |                    /FIL-----\n"
            "         |         |                   |         |                    /SYM(B:ZORSOB[2].MEMNAME,2,ref=00000001)\n"
            "         |         |                   |         |          /OBJ-----\n"
            "         |         |                   |         |-SOB-----\n"
            "         |         |                   |         |          \\SOBT(columns c 6)\n"
            "         |         |                   |         |          /SYM(B:ZORSOB[2].MEMNAME,2)\n"
            "         |         |                   |          \\CEQ-----\n"
            "         |         |                   |                    \\SUBP(1)\n"
            "         |         |          /SUBC----\n"
            "         |         |         |          \\SYM(B:ZORSOB[2].MEMNAME,2)\n"
            "         |          \\EXST----\n"
            "-SSEL----\n");
}

TEST_F(SqlDfrNeeds, SubqueryListIsPreparedForItsConsumer) {
  // A quantified sub-query whose query (below the quantifier) still holds a star, a literal, a
  // parameter and an expression: the star and the literal go, the others are named and needed.
  sql_node_t *t = placed("select memname from dictionary.tables where nobs > 1;");
  ASSERT_NE(t, nullptr);
  sql_node_t *q = query(t);
  sql_node_t *subc = sqtnew(ctx, SQL_SUBC);
  sql_node_t *any = sqtnew(ctx, SQL_SANY);
  sql_node_t *sub = sqtnew(ctx, SQL_FIL);
  sql_node_t *list = sqtnew(ctx, SQL_OBJ);
  sqtsetchild(ctx, list, 0, sqtnew(ctx, SQL_STAR));
  sqtsetchild(ctx, list, 1, sqtnew(ctx, SQL_LITN));
  sqtsetchild(ctx, list, 2, sqtnew(ctx, SQL_SUBP));
  sql_node_t *sum = sqtnew(ctx, SQL_AADD);
  sqtsetchild(ctx, sum, 0, sqtnew(ctx, SQL_LITN));
  sqtsetchild(ctx, sum, 1, sqtnew(ctx, SQL_LITN));
  sqtsetchild(ctx, list, 3, sum);
  sqtsetchild(ctx, sub, 0, list);
  sqtsetchild(ctx, any, 0, sub);
  sqtsetchild(ctx, subc, 0, any);
  sql_node_t *cmp = sqtnew(ctx, SQL_CGT);
  sqtsetchild(ctx, cmp, 0, sqtnew(ctx, SQL_LITN));
  sqtsetchild(ctx, cmp, 1, subc);
  sqtsetchild(ctx, q, 2, cmp);
  lines.clear();
  sqldfrneeds(ctx, q, sqtchild(q, 1));
  EXPECT_EQ(ctx->status, 0) << all();
  ASSERT_EQ(list->nkids, 2) << print(list);
  for (int32_t i = 0; i < 2; ++i) {
    const sql_node_t *e = sqtchild(list, i);
    ASSERT_EQ(e->code, SQL_SYM) << i;
    EXPECT_EQ(sqlsymof(e)->kind, SYM_ASGN) << i;
    EXPECT_NE(e->symb.ref & SQL_SYMREF_NEEDED, 0) << i;
  }
  EXPECT_EQ(sqlsymof(sqtchild(list, 0))->tmp.expr->code, SQL_SUBP);
  EXPECT_EQ(sqlsymof(sqtchild(list, 1))->tmp.expr, sum);
  // An entry that is neither a column, a literal nor an expression: message 128 and the error bit.
  sqtsetchild(ctx, list, 2, sqtnew(ctx, SQL_JTAG));
  sqldfrneeds(ctx, q, sqtchild(q, 1));
  EXPECT_TRUE(sawmsg(128)) << all();
  EXPECT_EQ(ctx->status, SQL_ST_ERROR);
}

TEST_F(SqlDfrNeeds, UnplaceableLeavesAreReported) {
  sql_node_t *t = placed("select memname from dictionary.tables where nobs > 1;");
  ASSERT_NE(t, nullptr);
  sql_node_t *q = query(t);
  sql_node_t *cmp = sqtchild(q, 2);
  ASSERT_EQ(cmp->code, SQL_CGT);
  // A name left unresolved: 129 and the error bit; a second one while the error bit alone is set is not
  // reported again, but one after another failure bit is.
  sql_node_t *name = nameleaf(SQL_ANAM, "GHOST");
  sqtsetchild(ctx, cmp, 1, name);
  lines.clear();
  sqldfrneeds(ctx, q, sqtchild(q, 1));
  EXPECT_TRUE(sawmsg(129)) << all();
  EXPECT_EQ(ctx->status, SQL_ST_ERROR);
  lines.clear();
  sqldfrneeds(ctx, q, sqtchild(q, 1));
  EXPECT_FALSE(sawmsg(129)) << all();
  ctx->status = SQL_ST_ERROR | SQL_ST_WARN;
  sqldfrneeds(ctx, q, sqtchild(q, 1));
  EXPECT_TRUE(sawmsg(129)) << all();
  // A symbol of no known kind: 124 and the error bit.
  ctx->status = 0;
  lines.clear();
  sql_sym_t *odd = sqlsymof(sqtchild(cmp, 0));
  const int16_t kind = odd->kind;
  odd->kind = 12;
  sqtsetchild(ctx, cmp, 1, sqtnew(ctx, SQL_LITN));
  sqldfrneeds(ctx, q, sqtchild(q, 1));
  odd->kind = kind;
  EXPECT_TRUE(sawmsg(124)) << all();
  EXPECT_EQ(ctx->status, SQL_ST_ERROR);
}

TEST_F(SqlDfrNeeds, DependencyDepthStopsAtFifty) {
  // Items c0 .. ck, each the one before plus 1, and a WHERE on ck: the early list follows ck down through
  // k nested items.
  auto chain = [](int k) {
    std::string s = "select nobs as c0";
    for (int i = 1; i <= k; ++i) s += ", calculated c" + std::to_string(i - 1) + " + 1 as c" + std::to_string(i);
    return s + " from dictionary.tables where calculated c" + std::to_string(k) + " > 0;";
  };
  sql_node_t *t = placed(chain(50));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0) << all();
  EXPECT_FALSE(sawmsg(115)) << all();
  Names all50 = pairs(query(t), 5);
  ASSERT_EQ(all50.size(), 51u);
  EXPECT_EQ(all50.front(), "c0");
  EXPECT_EQ(all50.back(), "c50");
  // Fifty-one nested: message 115, no error; the deepest item misses the early list and the statement goes
  // on (the select list's own list picks it up).
  t = placed(chain(51));
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(sawmsg(115)) << all();
  EXPECT_EQ(ctx->status & SQL_ST_ERROR, 0);
  const Names early = pairs(query(t), 5);
  ASSERT_EQ(early.size(), 51u);
  EXPECT_EQ(early.front(), "c1");
  EXPECT_EQ(early.back(), "c51");
  EXPECT_EQ(pairs(query(t), 6), Names{"c0"});
}

TEST_F(SqlDfrNeeds, TableSourceTakesOnlyColumnsRowIdsAndCounts) {
  sql_node_t *t = placed("select memname, nobs from dictionary.tables;");
  ASSERT_NE(t, nullptr);
  const sql_node_t *q = query(t);
  sql_sym_t *dict = sqlsymof(sqtchild(sqtchild(q, 0), 0));
  ASSERT_EQ(dict->kind, SYM_DICT);
  sql_node_t *src = sqtnew(ctx, SQL_SRC);
  src->tabset = dict->tabbit;
  sqldfrneed1(ctx, dict, src);
  ASSERT_NE(sqtchild(src, 0), nullptr) << "a provider without a list gets one";
  EXPECT_EQ(sqtchild(src, 0)->nkids, 0);
  sql_sym_t *count = sqlsymcount(ctx);
  sqldfrneed1(ctx, count, src);
  sqldfrneed1(ctx, count, src);
  EXPECT_EQ(outputs(src), Names{"#COUNT  "});
  // The same symbols under a filter are all taken, each once; the bit goes into the list's table set.
  sql_node_t *fil = sqtnew(ctx, SQL_FIL);
  fil->tabset = dict->tabbit;
  sqldfrneed1(ctx, dict, fil);
  sqldfrneed1(ctx, count, fil);
  sqldfrneed1(ctx, dict, fil);
  EXPECT_EQ(outputs(fil), (Names{"MEMNAME", "#COUNT  "}));
  EXPECT_EQ(sqtchild(fil, 0)->tabset, static_cast<int64_t>(dict->tabbit));
  const sql_node_t *leaf = sqtchild(sqtchild(fil, 0), 0);
  EXPECT_EQ(leaf->vtype, dict->type == 1 ? -dict->length : dict->length);
  EXPECT_NE(leaf->symb.ref & SQL_SYMREF_NEEDED, 0);
  // A symbol of a table the input does not cover has no provider.
  sql_node_t *other = sqtnew(ctx, SQL_FIL);
  other->tabset = 0x4;
  sqldfrneed1(ctx, dict, other);
  EXPECT_EQ(sqtchild(other, 0), nullptr);
}

TEST_F(SqlDfrNeeds, FirstListEntryCoveringTheBits) {
  sql_node_t *list = sqtnew(ctx, SQL_FROM);
  const int64_t sets[] = {0x1, 0x6, -1 /* bit 31 widened: every bit */, 0x7fffffff};
  sqtsetchild(ctx, list, 0, nullptr);
  for (int64_t s : sets) {
    sql_node_t *n = sqtnew(ctx, SQL_FIL);
    n->tabset = s;
    sqtsetchild(ctx, list, -1, n);
  }
  const struct {
    int64_t bits;
    int32_t pos;
  } cases[] = {
      {0x1, 1}, {0x2, 2}, {0x6, 2}, {0x3, 3}, {0x0, 1},
      // Bit 31 is compared widened with its sign: only the full set holds it.
      {static_cast<int32_t>(0x80000000u), 3}, {0x80000000LL, 3},
      {0x100000000LL, 1},  // only the low 32 bits count
  };
  for (const auto &c : cases) EXPECT_EQ(sqltfindc(c.bits, list), c.pos) << std::hex << c.bits;
  sqtchild(list, 3)->tabset = 0x7fffffff;
  EXPECT_EQ(sqltfindc(static_cast<int32_t>(0x80000000u), list), -1);
  EXPECT_EQ(sqltfindc(0x1, nullptr), -1);
  EXPECT_EQ(sqltfindc(0x1, sqtnew(ctx, SQL_LITN)), -1);
}

TEST_F(SqlDfrNeeds, ConstantItemUnderAFromList) {
  sql_node_t *t = placed("select 1 + 2 as k, nobs from dictionary.tables;");
  ASSERT_NE(t, nullptr);
  sql_node_t *leaf = sqtchild(sqtchild(query(t), 0), 0);
  sql_sym_t *k = sqlsymof(leaf);
  ASSERT_EQ(k->kind, SYM_ASGN);
  k->tabbit = 0;  // an item that depends on no table
  // Entry 0 is no operator, entry 1 computes k below its input, entry 2 and 3 deliver it.
  auto op = [&](int16_t code, sql_node_t *input) {
    sql_node_t *n = sqtnew(ctx, code);
    sqtsetchild(ctx, n, 0, sqtnew(ctx, SQL_OBJ));
    sqtsetchild(ctx, n, 1, input);
    return n;
  };
  auto deliver = [&](sql_node_t *n) {
    sql_node_t *e = sqtnew(ctx, SQL_SYM);
    sqlsymnode(ctx, e, k);
    sqtsetchild(ctx, sqtchild(n, 0), -1, e);
    return e;
  };
  sql_node_t *below = op(SQL_FIL, nullptr);
  deliver(below);
  sql_node_t *from = sqtnew(ctx, SQL_FROM);
  sqtsetchild(ctx, from, 0, sqtnew(ctx, SQL_SOBT));
  sqtsetchild(ctx, from, 1, op(SQL_FIL, below));
  sqtsetchild(ctx, from, 2, op(SQL_FIL, nullptr));
  sql_node_t *e2 = deliver(sqtchild(from, 2));
  EXPECT_EQ(sqldfrhas(k, from), 1);
  EXPECT_EQ(sqldfrhas(k, sqtchild(from, 1)), 1);
  EXPECT_EQ(sqldfrhas(k, sqtchild(from, 0)), 0);
  // The first entry that delivers it is marked.
  sql_node_t *fil = op(SQL_FIL, from);
  EXPECT_EQ(sqldfrcalcneeds(ctx, leaf, k, from, fil, SQL_DFR_PROVIDE), 0);
  EXPECT_NE(e2->symb.ref & SQL_SYMREF_NEEDED, 0);
  EXPECT_EQ(sqtchild(sqtchild(from, 1), 0)->nkids, 0);
  // Without a delivering entry, the first with it below gets a needed output without table set.
  sqtsetchild(ctx, from, 2, nullptr);
  sqldfrconst(ctx, k, from);
  const sql_node_t *added = sqtchild(sqtchild(sqtchild(from, 1), 0), 0);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(sqlsymof(added), k);
  EXPECT_EQ(added->tabset, 0);
  EXPECT_NE(added->symb.ref & SQL_SYMREF_NEEDED, 0);
  // Nothing qualifies: nothing changes.
  sql_node_t *empty = sqtnew(ctx, SQL_FROM);
  sqtsetchild(ctx, empty, 0, op(SQL_FIL, nullptr));
  sqldfrconst(ctx, k, empty);
  EXPECT_EQ(sqtchild(sqtchild(empty, 0), 0)->nkids, 0);
}

TEST_F(SqlDfrNeeds, FindPassesAnItemUpThroughJoins) {
  sql_node_t *t = placed("select nobs + 1 as n from dictionary.tables;");
  ASSERT_NE(t, nullptr);
  sql_node_t *leaf = sqtchild(sqtchild(query(t), 0), 0);
  sql_sym_t *n = sqlsymof(leaf);
  n->tabbit = 0x2;
  // FROM [ FIL(1), JOIN over FROM [ FIL(2) delivering n, FIL(4) ] ]
  auto fil = [&](int64_t set) {
    sql_node_t *f = sqtnew(ctx, SQL_FIL);
    sqtsetchild(ctx, f, 0, sqtnew(ctx, SQL_OBJ));
    f->tabset = set;
    return f;
  };
  sql_node_t *inner = sqtnew(ctx, SQL_FROM);
  sql_node_t *f2 = fil(0x2);
  sql_node_t *e = sqtnew(ctx, SQL_SYM);
  sqlsymnode(ctx, e, n);
  sqtsetchild(ctx, sqtchild(f2, 0), 0, e);
  sqtsetchild(ctx, inner, 0, f2);
  sqtsetchild(ctx, inner, 1, fil(0x4));
  inner->tabset = 0x6;
  sql_node_t *join = sqtnew(ctx, SQL_JOIN);
  sqtsetchild(ctx, join, 1, inner);
  join->tabset = 0x6;
  sql_node_t *outer = sqtnew(ctx, SQL_FROM);
  sqtsetchild(ctx, outer, 0, fil(0x1));
  sqtsetchild(ctx, outer, 1, join);
  outer->tabset = 0x7;
  EXPECT_EQ(sqldfrfind(ctx, leaf, n, outer), 1);
  EXPECT_NE(e->symb.ref & SQL_SYMREF_NEEDED, 0);
  ASSERT_NE(sqtchild(join, 0), nullptr) << "the join gets a list for the item it passes up";
  EXPECT_EQ(outputs(join), Names{"n"});
  EXPECT_NE(sqtchild(sqtchild(join, 0), 0)->symb.ref & SQL_SYMREF_NEEDED, 0);
  // An input that is the item's own table, or one where nobody delivers it, fails.
  EXPECT_EQ(sqldfrfind(ctx, leaf, n, f2), 0);
  sqtsetchild(ctx, sqtchild(f2, 0), 0, nullptr);
  sqtpack(ctx, sqtchild(f2, 0));
  EXPECT_EQ(sqldfrfind(ctx, leaf, n, outer), 0);
  // A table source never delivers a computed item.
  f2->code = SQL_SRC;
  sqtsetchild(ctx, sqtchild(f2, 0), 0, e);
  EXPECT_EQ(sqldfrfind(ctx, leaf, n, outer), 0);
}

}  // namespace
