// Plan-node routines on trees of the server's grammar taken through the prepare phases: the base symbol
// behind a chain of select-item aliases across in-line views, an alias of an expression, and the inputs of
// a join and of a query with a filter over one of them skipped.
#include <string>

#include "sqlprepfix.h"
#include "sqxinput.h"

namespace {

class PlanNode : public SqlPrepFix {
 protected:
  static std::string symname(const sql_sym_t *s) { return s == nullptr ? "<none>" : text(s->name, s->namelen); }
};

// m aliases l of an inner view, which aliases the DICTIONARY column LIBNAME: both reach LIBNAME through
// the last plain column reference; a column is its own base.
TEST_F(PlanNode, AliasChainsReachTheirBaseColumn) {
  sql_node_t *t = aggregated(
      "select m, memname from (select l as m, memname from "
      "(select libname as l, memname from dictionary.tables));");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(ctx->status & SQL_ST_ERROR, 0) << all();
  const sql_node_t *obj = sqtchild(query(t), 0);
  sql_sym_t *m = sqlsymof(sqtchild(obj, 0));
  ASSERT_EQ(m->kind, SYM_ASGN);
  ASSERT_NE(m->tmp.expr, nullptr);
  ASSERT_EQ(m->tmp.expr->code, SQL_SYM);
  sql_sym_t *l = sqlsymof(m->tmp.expr);
  ASSERT_EQ(l->kind, SYM_ASGN) << symname(l);
  for (sql_sym_t *s : {m, l}) {
    SCOPED_TRACE(symname(s));
    sql_node_t *ref = nullptr;
    sql_sym_t *base = nullptr;
    EXPECT_EQ(sqxsymbase(s, &ref, &base), 1);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->kind, SYM_DICT);
    EXPECT_EQ(symname(base), "LIBNAME");
    EXPECT_EQ(ref, l->tmp.expr);
    EXPECT_EQ(sqlsymof(ref), base);
  }
  // A column that is no alias: its own base, no reference.
  sql_node_t *ref = t;
  sql_sym_t *base = nullptr;
  sql_sym_t *mem = sqlsymof(sqtchild(obj, 1));
  EXPECT_EQ(sqxsymbase(mem, &ref, &base), 1);
  EXPECT_EQ(base, mem);
  EXPECT_EQ(ref, nullptr);
}

// An alias of an expression stops the chain: 0 with the alias itself; a chain that reaches it through a
// plain alias first keeps that reference.
TEST_F(PlanNode, AnAliasOfAnExpressionHasNoBaseColumn) {
  sql_node_t *t = prepared("select x as a, x + 1 as b, a.y from a, b where a.y = b.y;", nullptr, true);
  ASSERT_NE(t, nullptr);
  const sql_node_t *obj = sqtchild(query(t), 0);
  const struct {
    int32_t item;
    int32_t answer;
    const char *base;
    bool ref;
  } cases[] = {{0, 1, "x", true}, {1, 0, "b", false}, {2, 1, "y", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.item);
    const sql_node_t *item = sqtchild(obj, c.item);
    if (item->code == SQL_ASGN) item = sqtchild(item, 0);
    ASSERT_EQ(item->code, SQL_SYM);
    sql_sym_t *s = sqlsymof(item);
    sql_node_t *ref = t;
    sql_sym_t *base = nullptr;
    EXPECT_EQ(sqxsymbase(s, &ref, &base), c.answer);
    EXPECT_EQ(symname(base), c.base);
    if (c.ref) {
      ASSERT_NE(ref, nullptr);
      EXPECT_EQ(ref, s->tmp.expr);
      EXPECT_EQ(sqlsymof(ref), base);
    } else {
      EXPECT_EQ(ref, nullptr);
    }
  }
  // c aliases b, an alias of x + 1: the chain stops at b with the reference to it.
  sql_sym_t *b = sqlsymof(sqtchild(sqtchild(obj, 1), 0));
  sql_node_t *bref = sqtnew(ctx, SQL_SYM);
  sqlsymnode(ctx, bref, b);
  sql_sym_t c = *b;
  c.tmp.expr = bref;
  sql_node_t *ref = nullptr;
  sql_sym_t *base = nullptr;
  EXPECT_EQ(sqxsymbase(&c, &ref, &base), 0);
  EXPECT_EQ(base, b);
  EXPECT_EQ(ref, bref);
}

// The inputs of a join are the entries of its FROM pair, those of a query its child 1; a filter over an
// input gives its own input; a node without such an input gives none.
TEST_F(PlanNode, InputsSkipAFilter) {
  sql_node_t *t = prepared("select x, z from a, b where a.y = b.y;", nullptr, true);
  ASSERT_NE(t, nullptr);
  sql_node_t *q = query(t);
  sql_node_t *join = sqtchild(q, 1);
  ASSERT_EQ(join->code, SQL_JOIN);
  sql_node_t *from = sqtchild(join, 1);
  ASSERT_EQ(from->code, SQL_FROM);
  sql_node_t *ta = sqtchild(from, 0), *tb = sqtchild(from, 1);
  ASSERT_EQ(ta->code, SQL_TABL);
  EXPECT_EQ(sqxinput(join, 0), ta);
  EXPECT_EQ(sqxinput(join, 1), tb);
  EXPECT_EQ(sqxinput(join, 2), nullptr);
  EXPECT_EQ(sqxinput(join, -1), nullptr);
  EXPECT_EQ(sqxinput(q, 0), join);
  EXPECT_EQ(sqxinput(q, 1), nullptr);
  EXPECT_EQ(sqxinput(ta, 0), nullptr);  // a leaf has no inputs
  EXPECT_EQ(sqxinput(nullptr, 0), nullptr);

  // Filters over the second table and over the join, as the planner puts them.
  sql_node_t *fb = sqtnew(ctx, SQL_FIL);
  sqtsetchild(ctx, fb, 1, tb);
  sqtsetchild(ctx, from, 1, fb);
  sql_node_t *fj = sqtnew(ctx, SQL_FIL);
  sqtsetchild(ctx, fj, 1, join);
  sqtsetchild(ctx, q, 1, fj);
  EXPECT_EQ(sqxinput(join, 1), tb);
  EXPECT_EQ(sqxinput(join, 0), ta);
  EXPECT_EQ(sqxinput(q, 0), join);
  // Only the one filter is skipped.
  sql_node_t *outer = sqtnew(ctx, SQL_FIL);
  sqtsetchild(ctx, outer, 1, fb);
  sqtsetchild(ctx, from, 1, outer);
  EXPECT_EQ(sqxinput(join, 1), fb);
}

}  // namespace
