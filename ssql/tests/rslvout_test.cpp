// Output lists of set operations and in-line views made over parsed and resolved statements: positional
// columns with their operator text and position, names from the right when the left has none, operands of
// different widths (warning 284), CORRESPONDING by exact names (error 283 without a common one), OUTER
// UNION with and without CORRESPONDING; view columns named by the column name list (message 258 when the
// counts differ), by the select items or by temporaries of letter V.
#include <gtest/gtest.h>

#include <string>

#include "rslvout.h"
#include "sqlsemfix.h"
#include "sqtedit.h"

namespace rslvout_test {

class RslvOut : public SqlSemFix {
 protected:
  // The set operation of a query statement, resolved, with its output list made.
  sql_node_t *setop(const char *sql) {
    sql_node_t *tree = parse(sql);
    if (tree == nullptr) return nullptr;
    resolve(tree);
    sql_node_t *op = sqtchild(tree, 0);
    lines.clear();
    rslv_setop(ctx, op);
    return op;
  }
  // One output column as "name[op@pos:left|right]", a plain entry by its name.
  static std::string column(const sql_node_t *e) {
    if (e == nullptr) return "<null>";
    if (e->code != SQL_ASGN) return nameof(e);
    const sql_node_t *sw = sqtchild(e, 1);
    if (sw == nullptr) return nameof(sqtchild(e, 0)) + "=";
    const auto *rec = static_cast<const sql_switrec_t *>(sw->data);
    const sql_node_t *l = sqtchild(sw, 0), *r = sqtchild(sw, 1);
    return nameof(sqtchild(e, 0)) + "[" + rec->optext + "@" + std::to_string(rec->pos) + ":" +
           (l != nullptr ? nameof(l) : "-") + "|" + (r != nullptr ? nameof(r) : "-") + "]";
  }
  static std::string columns(const sql_node_t *op) {
    const sql_node_t *out = sqtchild(op, 0);
    if (out == nullptr || out->code != SQL_OBJ) return "<no output list>";
    std::string s;
    for (int32_t i = 0; i < out->nkids; ++i) s += (i ? " " : "") + column(sqtchild(out, i));
    return s;
  }
};

TEST_F(RslvOut, PositionalColumnsTakeTheirNamesFromEitherSide) {
  struct Case {
    const char *sql;
    const char *want;
    int32_t status;
  } cases[] = {
      {"SELECT x, y FROM A UNION SELECT y, z FROM B;", "x[UNION@0:x|y] y[UNION@1:y|z]", 0},
      {"SELECT x, y FROM A EXCEPT ALL SELECT y, z FROM B;", "x[EXCEPT ALL@0:x|y] y[EXCEPT ALL@1:y|z]", 0},
      // Expressions and literals on the left get temporaries: the names come from the right.
      {"SELECT x + 1, 2 FROM A INTERSECT SELECT y, z FROM B;",
       "y[INTERSECT@0:#TEMA001|y] z[INTERSECT@1:#TEMA002|z]", 0},
      // Temporaries on both sides: the right one names the column.
      {"SELECT x * 2 FROM A UNION ALL SELECT 1 FROM B;", "#TEMA002[UNION ALL@0:#TEMA001|#TEMA002]", 0},
      // Neither side named: a new temporary.
      {"SELECT * FROM A UNION SELECT * FROM B;", "#TEMA001[UNION@0:*|*]", 0},
      // 2 and 3 columns: three output columns, the third with only a right side, and a warning.
      {"SELECT x, y FROM A UNION SELECT y, z, z FROM B;", "x[UNION@0:x|y] y[UNION@1:y|z] z[UNION@2:-|z]",
       SQL_ST_WARN},
  };
  for (const Case &c : cases) {
    ctx->status = 0;
    sql_node_t *op = setop(c.sql);
    ASSERT_NE(op, nullptr) << c.sql;
    EXPECT_EQ(columns(op), c.want) << c.sql;
    EXPECT_EQ(ctx->status, c.status) << c.sql;
    EXPECT_EQ(saw("do not have the same number of columns"), c.status != 0) << c.sql;
    sqlctxreset(ctx);
    ASSERT_EQ(sqlctxpools(ctx), 0);
  }
}

TEST_F(RslvOut, WarningNamesTheOperatorAndLeftExpressionsBecomeNamedItems) {
  sql_node_t *op = setop("SELECT x + 1 FROM A UNION SELECT y, z FROM B;");
  EXPECT_TRUE(saw("The operands of UNION do not have the same number of columns."));
  EXPECT_EQ(ctx->status, SQL_ST_WARN);
  // The left item is now an ASGN whose alias is the temporary; the output entries are copies.
  sql_node_t *lsel = sqtchild(sqtchild(sqtchild(op, 1), 0), 0);
  sql_node_t *item = sqtchild(lsel, 0);
  ASSERT_EQ(item->code, SQL_ASGN);
  EXPECT_EQ(nameof(sqtchild(item, 0)), "#TEMA001");
  EXPECT_EQ(sqtchild(item, 1)->code, SQL_AADD);
  sql_node_t *sw = sqtchild(sqtchild(sqtchild(op, 0), 0), 1);
  EXPECT_NE(sqtchild(sw, 0), sqtchild(item, 0));
  EXPECT_EQ(columns(op), "y[UNION@0:#TEMA001|y] z[UNION@1:-|z]");
}

TEST_F(RslvOut, CorrespondingPairsExactNames) {
  sql_node_t *op = setop("SELECT y, x FROM A UNION CORRESPONDING SELECT z, y FROM B;");
  EXPECT_EQ(columns(op), "y[UNION@0:y|y]");
  EXPECT_EQ(sqtchild(op, 3), nullptr);  // the marker is gone
  EXPECT_EQ(ctx->status, 0);
  // Names pair by their exact bytes: an alias Y does not pair with y.
  sqlctxreset(ctx);
  ASSERT_EQ(sqlctxpools(ctx), 0);
  op = setop("SELECT x AS Y, x FROM A UNION CORR SELECT y, x AS w FROM B;");
  EXPECT_EQ(columns(op), "");
  EXPECT_TRUE(saw("have no column name in common")) << columns(op);
  EXPECT_EQ(ctx->status, SQL_ST_ERROR);
  EXPECT_EQ(sqtchild(op, 0)->nkids, 0);
}

TEST_F(RslvOut, CorrespondingTakesEachRightColumnOnce) {
  sql_node_t *op = setop("SELECT y, y, x FROM A EXCEPT CORR SELECT x, y, 1 FROM B;");
  // The second y of the left finds no right y left; the unnamed literal pairs with nothing.
  EXPECT_EQ(columns(op), "y[EXCEPT@0:y|y] x[EXCEPT@2:x|x]");
  EXPECT_EQ(ctx->status, 0);
}

TEST_F(RslvOut, OuterUnionKeepsEveryColumnAndCorrespondingMergesNamesakes) {
  sql_node_t *op = setop("SELECT x, y FROM A OUTER UNION SELECT y, z FROM B;");
  EXPECT_EQ(columns(op), "x y y z");
  sqlctxreset(ctx);
  ASSERT_EQ(sqlctxpools(ctx), 0);
  op = setop("SELECT x, y, x + 1 FROM A OUTER UNION CORRESPONDING SELECT y, z FROM B;");
  EXPECT_EQ(columns(op), "x y[OUTER UNION@1:y|y] #TEMA001 z");
  EXPECT_EQ(sqtchild(op, 3), nullptr);
  EXPECT_EQ(ctx->status, 0);
}

TEST_F(RslvOut, NestedSetOperationsReadTheOperandsOutputList) {
  sql_node_t *tree = parse("SELECT x, y FROM A UNION SELECT y, z FROM B INTERSECT SELECT z, y FROM B;");
  resolve(tree);
  sql_node_t *op = sqtchild(tree, 0);
  sql_node_t *inner = sqtchild(sqtchild(op, 1), 1);
  ASSERT_EQ(inner->code, SQL_NSCT);
  rslv_setop(ctx, inner);  // the resolution walk leaves the inner operation first
  rslv_setop(ctx, op);
  EXPECT_EQ(columns(inner), "y[INTERSECT@0:y|z] z[INTERSECT@1:z|y]");
  EXPECT_EQ(columns(op), "x[UNION@0:x|y] y[UNION@1:y|z]");
}

TEST_F(RslvOut, SetOperationTraceUnderResolutionDetails) {
  ctx->opts.optflags |= SQL_OPT_RSLV | SQL_OPT_VERBOSE;
  setop("SELECT x FROM A UNION ALL SELECT y FROM B;");
  EXPECT_TRUE(saw("Output list of the set operation UNION ALL."));
  EXPECT_TRUE(saw("before its output list is made"));
  EXPECT_TRUE(saw("The set operation's tree with its output list:"));
  EXPECT_TRUE(saw("SWIT"));
}

class RslvView : public RslvOut {
 protected:
  // The in-line view of "SELECT ... FROM (query) ...", resolved, with its output list made.
  sql_node_t *view(const char *sql) {
    sql_node_t *tree = parse(sql);
    if (tree == nullptr) return nullptr;
    resolve(tree);
    sql_node_t *v = sqtchild(sqtchild(tree, 0), 1);
    EXPECT_EQ(v->code, SQL_ILVW);
    lines.clear();
    rslv_view(ctx, v);
    return v;
  }
};

TEST_F(RslvView, ColumnNamesRenameAndAShorterListGivesMessage) {
  sql_node_t *v = view("SELECT * FROM (SELECT x, y AS w, z + 1, 'k' FROM A, B) t (c1, c2);");
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(saw("The view's column name list names 2 columns; its select list has 4 items."));
  EXPECT_EQ(ctx->status, 0);
  // Renamings for the named ones; past the list the items keep their own names or get a temporary.
  const sql_node_t *out = sqtchild(v, 0);
  ASSERT_EQ(out->nkids, 4);
  EXPECT_EQ(column(sqtchild(out, 0)), "c1=");
  EXPECT_EQ(column(sqtchild(out, 1)), "c2=");
  EXPECT_EQ(nameof(sqtchild(out, 2)), "#TEMV001");
  EXPECT_EQ(sqtchild(out, 3)->code, SQL_LITC);
  // The expression became a named select item; the column name list is gone and the children packed.
  const sql_node_t *sel = sqtchild(sqtchild(v, 1), 0);
  EXPECT_EQ(sqtchild(sel, 2)->code, SQL_ASGN);
  EXPECT_EQ(nameof(sqtchild(sqtchild(sel, 2), 0)), "#TEMV001");
  for (int32_t i = 0; i < v->nkids; ++i) EXPECT_NE(sqtchild(v, i), nullptr) << i;
  for (int32_t i = 0; i < v->nkids; ++i) EXPECT_NE(sqtchild(v, i)->code, SQL_COLL) << i;
}

TEST_F(RslvView, TraceShowsTheTreeBeforeAndAfter) {
  ctx->opts.optflags |= SQL_OPT_RSLV | SQL_OPT_VERBOSE;
  view("SELECT * FROM (SELECT x FROM A);");
  EXPECT_TRUE(saw("The view's tree before its output list is made:"));
  EXPECT_TRUE(saw("The view's tree with its output list:"));
  EXPECT_TRUE(saw("ILVW"));
}

TEST_F(RslvView, ItemsNameTheColumnsWithoutAList) {
  sql_node_t *v = view("SELECT * FROM (SELECT x, y AS w, x + 1 FROM A);");
  const sql_node_t *out = sqtchild(v, 0);
  ASSERT_EQ(out->nkids, 3);
  EXPECT_EQ(nameof(sqtchild(out, 0)), "x");  // a column symbol stays itself
  EXPECT_EQ(sqtchild(out, 0)->code, SQL_SYM);
  EXPECT_EQ(nameof(sqtchild(out, 1)), "w");
  EXPECT_EQ(sqtchild(out, 1)->code, SQL_ANAM);
  EXPECT_EQ(nameof(sqtchild(out, 2)), "#TEMV001");
  EXPECT_FALSE(saw("column name list"));
}

TEST_F(RslvView, UnresolvedNamesBecomeOutputNames) {
  // Before resolution a plain name is a NAME node: its copy turns into an ANAM.
  sql_node_t *tree = parse("SELECT * FROM (SELECT q, x AS r FROM A) t (c1, c2, c3);");
  sql_node_t *v = sqtchild(sqtchild(tree, 0), 1);
  lines.clear();
  rslv_view(ctx, v);
  EXPECT_TRUE(saw("names 3 columns; its select list has 2 items"));
  const sql_node_t *out = sqtchild(v, 0);
  ASSERT_EQ(out->nkids, 2);
  EXPECT_EQ(column(sqtchild(out, 0)), "c1=");
  // Without a list entry: a NAME item's copy is an ANAM with a sequence number.
  sql_node_t *tree2 = parse("SELECT * FROM (SELECT q FROM A);");
  sql_node_t *v2 = sqtchild(sqtchild(tree2, 0), 1);
  rslv_view(ctx, v2);
  const sql_node_t *e = sqtchild(sqtchild(v2, 0), 0);
  EXPECT_EQ(e->code, SQL_ANAM);
  EXPECT_EQ(nameof(e), "q");
  EXPECT_GT(e->name.seqno, 0);
}

}  // namespace rslvout_test
