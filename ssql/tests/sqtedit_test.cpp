// Tree edits and temporaries: conditions ANDed into an empty slot, a single condition or an AND; deep
// copies that share no node; temporary names up to the 1000th and the 1001st failing the statement; named
// temporaries; sorted name lists; set operator texts; the aggregate reference check through named
// expressions but not into nested queries.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "sqlaggrn.h"
#include "sqlsemfix.h"
#include "sqtedit.h"
#include "sqttree.h"

namespace sqtedit_test {

class SqtEdit : public SqlSemFix {};

TEST_F(SqtEdit, AndInMovesConditionsIntoTheirClause) {
  struct Case {
    const char *holder, *target;
    int32_t srcindex, tgtindex;
    const char *holderafter, *targetafter;
  } cases[] = {
      // Into an absent child, a missing slot past the children, and a code-0 node: the condition as it is.
      {"H(c)", "T(a,_)", 0, 1, "H(_)", "T(a,c)"},
      {"H(c)", "T(a)", 0, 2, "H(_)", "T(a,_,c)"},
      // Into a child that is not an AND: wrapped in a new AND.
      {"H(c)", "T(a,b)", 0, 1, "H(_)", "T(a,?(b,c))"},
      // An AND source adds its members, so ANDs do not nest.
      {"H(a,X(p,q,_))", "T(W(b,d))", 1, 0, "H(a,_)", "T(W(b,d,p,q))"},
      {"H(a,X(p,q))", "T(b)", 1, 0, "H(a,_)", "T(?(b,p,q))"},
  };
  for (const Case &c : cases) {
    sql_node_t *h = sqtbuild(ctx, c.holder), *t = sqtbuild(ctx, c.target);
    // The trees' inner nodes are ANDs (sqttree.h); the X and W ones are the conditions' own ANDs.
    sqtandin(ctx, h, c.srcindex, t, c.tgtindex);
    for (int32_t i = 0; i < t->nkids; ++i)
      if (sql_node_t *k = sqtchild(t, i); k != nullptr && k->code == SQL_LAND && k->vtype == 0) k->vtype = '?';
    EXPECT_EQ(sqtshow(h), c.holderafter) << c.holder << " into " << c.target;
    EXPECT_EQ(sqtshow(t), c.targetafter) << c.holder << " into " << c.target;
  }
  // The holder itself as the condition (index -1).
  sql_node_t *cond = sqtbuild(ctx, "c"), *t = sqtbuild(ctx, "T(_,_,_)");
  sqtandin(ctx, cond, -1, t, 2);
  EXPECT_EQ(sqtshow(t), "T(_,_,c)");
  // A source of code 0 changes nothing, not even its own slot.
  sql_node_t *h = sqtbuild(ctx, "H(c)"), *t2 = sqtbuild(ctx, "T(a)");
  sqtchild(h, 0)->code = SQL_NULL;
  sqtandin(ctx, h, 0, t2, 0);
  EXPECT_EQ(sqtshow(h), "H(c)");
  EXPECT_EQ(sqtshow(t2), "T(a)");
}

TEST_F(SqtEdit, AndInJoinsWhereClausesOfParsedQueries) {
  sql_node_t *q1 = sqtchild(parse("SELECT x FROM A WHERE x = 1 AND y = 'a';"), 0);
  sql_node_t *q2 = sqtchild(parse("SELECT x FROM A WHERE x > 2;"), 0);
  sql_node_t *q3 = sqtchild(parse("SELECT x FROM A;"), 0);
  sqtandin(ctx, q2, 2, q1, 2);  // a comparison into an AND: appended
  ASSERT_EQ(sqtchild(q1, 2)->code, SQL_LAND);
  EXPECT_EQ(sqtchild(q1, 2)->nkids, 3);
  EXPECT_EQ(sqtchild(sqtchild(q1, 2), 2)->code, SQL_CGT);
  EXPECT_EQ(sqtchild(q2, 2), nullptr);
  sqtandin(ctx, q1, 2, q3, 2);  // an AND into an absent WHERE: the AND as it is
  EXPECT_EQ(sqtchild(q3, 2)->nkids, 3);
  EXPECT_EQ(sqtchild(q1, 2), nullptr);
}

TEST_F(SqtEdit, ReplaceDeepCopiesTheSource) {
  sql_node_t *src = sqtbuild(ctx, "S(a,J:B(c,_,d),e)");
  sql_node_t *inner = sqtchild(src, 1);
  int rec = 0;
  inner->data = &rec;
  sqtsetchild(ctx, inner, 4, sqtbuild(ctx, "f"));
  sql_node_t *t = sqtbuild(ctx, "T(x,O(y,z))");
  sqtrepl(ctx, src, 1, t, 1);
  EXPECT_EQ(sqtshow(t), "T(x,J:B(c,_,d,_,f))");
  sql_node_t *copy = sqtchild(t, 1);
  EXPECT_NE(copy, inner);
  EXPECT_EQ(copy->data, nullptr);  // an inner copy carries no attached record
  // No node of the copy is a node of the source.
  std::set<const sql_node_t *> seen;
  sqt_walk_t w{ctx, src, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) seen.insert(n);
  sqt_walk_t w2{ctx, copy, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w2)) EXPECT_EQ(seen.count(n), 0u);
  EXPECT_EQ(sqtshow(src), "S(a,J:B(c,_,d,_,f),e)");
  // Index -1 copies the holder itself; a source inside the target survives the target's release.
  sql_node_t *t2 = sqtbuild(ctx, "T(P(q,R(s,u)))");
  sql_node_t *r = sqtchild(sqtchild(t2, 0), 1);
  sqtrepl(ctx, r, -1, t2, 0);
  EXPECT_EQ(sqtshow(t2), "T(R(s,u))");
  // No source: the target slot is emptied.
  sqtrepl(ctx, src, 7, t2, 0);
  EXPECT_EQ(sqtshow(t2), "T(_)");
}

// Runs the work as a statement entry does, so that a statement that fails comes back here.
hs_rc_t runstmt(sql_stmtctx_t *ctx, int *count) {
  return sqlstmtrun(
      ctx,
      [](sql_stmtctx_t *c, void *arg) {
        for (;;) {
          (void)sqltmpname(c, 'A');
          ++*static_cast<int *>(arg);
        }
      },
      count);
}

TEST_F(SqtEdit, TemporaryNamesAreEightCharactersAndTheThousandFirstFails) {
  std::set<std::string> names;
  EXPECT_EQ(text(sqltmpname(ctx, 'A'), SQL_TMPNAMELEN), "#TEMA001");
  EXPECT_EQ(text(sqltmpname(ctx, 'V'), SQL_TMPNAMELEN), "#TEMV002");
  EXPECT_EQ(text(sqltmpname(ctx, 'G'), SQL_TMPNAMELEN), "#TEMG003");
  names.insert("001");
  names.insert("002");
  names.insert("003");
  for (int i = 4; i <= 1000; ++i) {
    const std::string n = text(sqltmpname(ctx, 'A'), SQL_TMPNAMELEN);
    ASSERT_EQ(n.substr(0, 5), "#TEMA");
    names.insert(n.substr(5));
    if (i == 999) {
      EXPECT_EQ(n, "#TEMA999");
    }
    if (i == 1000) {
      EXPECT_EQ(n, "#TEMA000");
    }
  }
  EXPECT_EQ(names.size(), 1000u);  // every name of the statement is its own
  EXPECT_EQ(ctx->status, 0);
  int more = 0;
  lines.clear();
  EXPECT_EQ(runstmt(ctx, &more), SQL_RC_TMPNAMES);
  EXPECT_EQ(more, 0);
  EXPECT_EQ(ctx->status, SQL_ST_ERROR | SQL_ST_BUG);
  EXPECT_TRUE(saw("The statement needs more than 1000 temporary names."));
}

TEST_F(SqtEdit, NamedTemporariesAreSymNodesOfNamedExpressions) {
  sql_node_t *sel = sqtchild(sqtchild(parse("SELECT x + 1, y FROM A;"), 0), 0);
  resolve(sel);
  sql_node_t *expr = sqtchild(sel, 0);
  expr->vtype = -8;
  sql_node_t *t = sqltmpnode(ctx, expr, nullptr, 0, nullptr, 0);
  ASSERT_EQ(t->code, SQL_SYM);
  EXPECT_EQ(t->symb.ref & SQL_SYMREF_TEMP, SQL_SYMREF_TEMP);
  sql_sym_t *s = sqlsymof(t);
  EXPECT_EQ(s->kind, SYM_ASGN);
  EXPECT_EQ(text(s->name, s->namelen), "#TEMA001");
  EXPECT_EQ(s->tmp.expr, expr);
  EXPECT_EQ(s->type, 1);
  EXPECT_EQ(s->ordinal, ctx->namecount);
  EXPECT_EQ(sqtchild(sel, 0), expr);  // no parent: nothing placed
  // Under an ASGN in the parent's slot, with the caller's name.
  sql_node_t *t2 = sqltmpasgn(ctx, expr, "total", 5, sel, 0);
  sql_node_t *as = sqtchild(sel, 0);
  ASSERT_EQ(as->code, SQL_ASGN);
  EXPECT_EQ(as->nkids, 2);
  EXPECT_EQ(sqtchild(as, 0), t2);
  EXPECT_EQ(sqtchild(as, 1), expr);
  EXPECT_EQ(nameof(t2), "total");
  EXPECT_NE(sqlsymof(t2), s);
  // sqltmpnode places the SYM node itself.
  sql_node_t *t3 = sqltmpnode(ctx, sqtchild(sel, 1), "y2", 2, sel, 1);
  EXPECT_EQ(sqtchild(sel, 1), t3);
}

TEST_F(SqtEdit, NameListStaysSortedWithoutDuplicatesAndSetsTheErrorBit) {
  sql_namelist_t *head = nullptr;
  for (const char *n : {"m", "c", "x", "c  ", "a", "m", "zz"}) {
    ctx->status = 0;
    sqlnamelist_add(ctx, n, static_cast<int32_t>(std::strlen(n)), &head);
    EXPECT_EQ(ctx->status, SQL_ST_ERROR) << n;
  }
  std::string all;
  for (sql_namelist_t *e = head; e != nullptr; e = e->next) all += text(e->name, e->namelen) + ",";
  EXPECT_EQ(all, "a,c,m,x,zz,");
}

TEST_F(SqtEdit, SetOperatorTexts) {
  const struct {
    int32_t code;
    const char *text;
  } cases[] = {{SQL_UNIO, "UNION"},     {SQL_UALL, "UNION ALL"},         {SQL_XCPT, "EXCEPT"},
               {SQL_XALL, "EXCEPT ALL"}, {SQL_NSCT, "INTERSECT"},         {SQL_NALL, "INTERSECT ALL"},
               {SQL_OTRU, "OUTER UNION"}, {SQL_SLCT, "***UNKNOWN SET OPERATOR***"},
               {99, "***UNKNOWN SET OPERATOR***"}};
  for (const auto &c : cases) EXPECT_STREQ(sqlsetopname(c.code), c.text) << c.code;
}

// Aggregate calls of a resolved tree become aggregate results, as aggregation makes them.
void aggregates(sql_stmtctx_t *ctx, sql_node_t *tree) {
  sqt_walk_t w{ctx, tree, -SQT_POST, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    const int32_t code = sqlaggrcode(n);
    if (code < 0) continue;
    sql_node_t *arg = sqtchild(n, 1);
    sql_sym_t *src = arg != nullptr && arg->code == SQL_SYM ? sqlsymof(arg) : nullptr;
    sqlsymagg(ctx, n, code, 0, src, -8, 0);
  }
}

TEST_F(SqtEdit, AggregateReferencesThroughNamedExpressionsButNotIntoNestedQueries) {
  sql_node_t *tree = parse(
      "SELECT sum(x) + 1, x * 2, y FROM A WHERE x > (SELECT max(x) FROM A) AND y = 'a' GROUP BY y "
      "HAVING count(*) > 1;");
  resolve(tree);
  aggregates(ctx, tree);
  sql_node_t *q = sqtchild(tree, 0), *sel = sqtchild(q, 0);
  EXPECT_EQ(sqlrefchk(ctx, sqtchild(sel, 0)), 1);  // sum(x) + 1
  EXPECT_EQ(sqlrefchk(ctx, sqtchild(sel, 1)), 0);  // x * 2
  EXPECT_EQ(sqlrefchk(ctx, sqtchild(sel, 2)), 0);  // y
  EXPECT_EQ(sqlrefchk(ctx, sqtchild(q, 4)), 1);    // count(*) > 1
  // The WHERE clause compares x with a scalar query that holds an aggregate: not looked into.
  EXPECT_EQ(sqlrefchk(ctx, sqtchild(q, 2)), 0);
  EXPECT_EQ(ctx->wtop, -1);  // every walk ended, also the one left early
  // A named expression that refers to an aggregate answers for it, directly and inside an expression.
  sql_node_t *named = sqltmpnode(ctx, sqtchild(sel, 0), "s", 1, nullptr, 0);
  EXPECT_EQ(sqlrefchk(ctx, named), 1);
  sql_node_t *plus = sqtnew(ctx, SQL_AADD);
  sqtsetchild(ctx, plus, -1, sqtnew(ctx, SQL_LITN));
  sqtsetchild(ctx, plus, -1, sqtdup(ctx, named));
  EXPECT_EQ(sqlrefchk(ctx, plus), 1);
  sql_node_t *plain = sqltmpnode(ctx, sqtchild(sel, 1), "d", 1, nullptr, 0);
  EXPECT_EQ(sqlrefchk(ctx, plain), 0);
  EXPECT_EQ(sqlrefchk(ctx, nullptr), 0);
  EXPECT_EQ(ctx->wtop, -1);
}

}  // namespace sqtedit_test
