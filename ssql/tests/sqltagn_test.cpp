// Tagging over prepared statements: the table sets of joins, conditions and sub-queries, outer references
// counted only with flag 8, unresolved names listed once in order with the failure row count -2, the lists
// removed with flag 4, and the table bits that select items give their symbols.
#include "sqlprepfix.h"

namespace {

class SqlTagn : public SqlPrepFix {};

TEST_F(SqlTagn, TableSetsOfJoinsAndConditions) {
  sql_node_t *t = prepared(
      "select t.memname, v.engine || t.memname as both, 'k' as konst from dictionary.tables t, dictionary.views v "
      "where t.memname = v.memname and t.nobs > 1;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status & 0x6, 0) << all();
  sql_node_t *q = query(t);
  const sql_node_t *where = sqtchild(q, 2);
  ASSERT_EQ(where->code, SQL_LAND) << print(t);
  EXPECT_EQ(where->tabset, 3);
  const sql_node_t *eq = sqtchild(where, 0), *gt = sqtchild(where, 1);
  EXPECT_EQ(eq->tabset, 3);
  EXPECT_EQ(gt->tabset, 1);
  EXPECT_EQ(sqtchild(gt, 1)->tabset, 0);  // the literal
  // An item over both tables gives its symbol both bits; a constant item takes the FROM list's tables.
  const sql_node_t *obj = sqtchild(q, 0);
  const sql_node_t *both = sqtchild(obj, 1), *konst = sqtchild(obj, 2);
  ASSERT_EQ(both->code, SQL_ASGN);
  EXPECT_EQ(sqlsymof(sqtchild(both, 0))->tabbit, 3);
  EXPECT_EQ(both->tabset, 3);
  EXPECT_EQ(sqlsymof(sqtchild(konst, 0))->tabbit, 3);
  // A second pass recomputes the same sets from the leaves up.
  sqltagn(ctx, 1);
  EXPECT_EQ(where->tabset, 3);
  EXPECT_EQ(q->tabset, 3);
}

TEST_F(SqlTagn, OuterReferencesCountOnlyWithFlag8) {
  sql_node_t *t = prepared(
      "select memname from dictionary.tables t where exists "
      "(select engine from dictionary.views v where v.memname = t.memname);");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status & 0x6, 0) << all();
  const sql_node_t *exst = sqtchild(query(t), 2);
  ASSERT_EQ(exst->code, SQL_EXST) << print(t);
  sql_node_t *inner = sqtchild(exst, 0);
  const sql_node_t *eq = sqtchild(inner, 2);
  ASSERT_EQ(eq->code, SQL_CEQ);
  struct Pass {
    int32_t flags;
    int64_t eq, inner, exst;
  };
  for (const Pass &p : {Pass{0, 2, 2, 2}, Pass{1, 2, 2, 2}, Pass{8, 3, 3, 3}, Pass{0, 2, 2, 2}}) {
    sqltagn(ctx, p.flags);
    EXPECT_EQ(eq->tabset, p.eq) << p.flags;
    EXPECT_EQ(inner->tabset, p.inner) << p.flags;
    EXPECT_EQ(exst->tabset, p.exst) << p.flags;
    EXPECT_EQ(query(t)->tabset, 3) << p.flags;
  }
}

TEST_F(SqlTagn, UnresolvedNamesAreListedOnceInOrder) {
  sql_node_t *t = prepared(
      "select zeta, alpha, zeta + 1 as z1 from dictionary.tables where zeta > 0 and calculated zz > 1 "
      "and calculated aa > 2 and calculated zz < 9;");
  ASSERT_NE(t, nullptr);
  ctx->status = 0;
  ctx->failkind = 0;
  sqltagn(ctx, 1);
  EXPECT_EQ(listed(ctx->unresnames), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(listed(ctx->unrescalc), (std::vector<std::string>{"aa", "zz"}));
  EXPECT_EQ(ctx->failkind, -2);
  EXPECT_EQ(ctx->status & SQL_ST_ERROR, SQL_ST_ERROR);
  // Without flag 1 nothing is recorded.
  prepared("select memname from dictionary.tables where calculated nope > 1;");
  ctx->status = 0;
  ctx->failkind = 0;
  sqltagn(ctx, 0);
  EXPECT_TRUE(listed(ctx->unrescalc).empty());
  EXPECT_EQ(ctx->failkind, 0);
  EXPECT_EQ(ctx->status, 0);
}

TEST_F(SqlTagn, Flag4RemovesTheListsAndTrailingEmptySlots) {
  sql_node_t *t = prepared("select s.m as mm from (select memname as m from dictionary.tables) s;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status & 0x6, 0) << all();
  sql_node_t *q = query(t);
  ASSERT_EQ(q->nkids, 7) << print(t);
  EXPECT_EQ(sqtchild(q, 5)->code, SQL_CLST);
  EXPECT_EQ(sqtchild(q, 6)->code, SQL_ALST);
  sqltagn(ctx, 28);
  EXPECT_EQ(q->nkids, 4);
  EXPECT_EQ(q->tabset, 1);
  sqt_walk_t w{ctx, t, -SQT_POST, 0};
  while (const sql_node_t *n = sqtwalk(&w)) EXPECT_TRUE(n->code != SQL_CLST && n->code != SQL_ALST);
}

TEST_F(SqlTagn, InLineViewEntryKeepsItsTableSetWithFlag16) {
  sql_node_t *t = prepared("select s.memname from (select memname from dictionary.tables) s;");
  ASSERT_NE(t, nullptr);
  auto *e = static_cast<sql_ilvwent_t *>(ctx->ilvws);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->node->code, SQL_ILVW);
  e->tabset = -1;
  sqltagn(ctx, 1);
  EXPECT_EQ(e->tabset, -1);  // only the visit before the children records it
  sqltagn(ctx, 16);
  EXPECT_EQ(e->tabset, 1);
  EXPECT_EQ(e->node->tabset, 1);
}

}  // namespace
