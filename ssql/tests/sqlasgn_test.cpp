// Select-list assignment over prepared statements: select items as named symbols with their output
// column list, calculated references to earlier items only, HAVING names bound to select aliases and WHERE
// names to source columns, the INTO rule's warnings, the tables an outer join preserves and the sort's
// lists.
#include "sqlprepfix.h"

namespace {

class SqlAsgn : public SqlPrepFix {
 protected:
  // Hangs an INTO clause of n targets under the query node as its child 10.
  Hook into(int32_t n, bool inner) {
    return [this, n, inner](sql_node_t *tree) {
      sql_node_t *q = query(tree);
      if (q->code == SQL_SORT) q = sqtchild(q, 1);
      if (inner) q = sqtchild(sqtchild(q, 2), 0);  // the query of an EXISTS in the WHERE clause
      sql_node_t *in = sqtnew(ctx, SQL_INTO);
      for (int32_t i = 0; i < n; ++i) sqtsetchild(ctx, in, i, nameleaf(SQL_HNAM, ("h" + std::to_string(i)).c_str()));
      sqtsetchild(ctx, q, 10, in);
    };
  }
};

TEST_F(SqlAsgn, SelectItemsBecomeNamedSymbols) {
  sql_node_t *t = prepared(
      "select memname as m label='Member' format=$20., nobs + 1 as n, calculated n * 2 as k "
      "from dictionary.tables having m = 'a';");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status & 0x6, 0) << all();
  EXPECT_EQ(print(query(t)),
            "                              /SYM(A:m,1)\n"
            "                    /ASGN----\n"
            "                   |          \\SYM(B:ZORSOB[2].MEMNAME,2)\n"
            "          /OBJ-----\n"
            "         |         |          /SYM(A:n,2)\n"
            "         |         |-ASGN----\n"
            "         |         |         |          /SYM(B:ZORSOB[34].NOBS,34)\n"
            "         |         |          \\AADD----\n"
            "         |         |                    \\LITN(1)\n"
            "         |         |          /SYM(A:k,3)\n"
            "         |          \\ASGN----\n"
            "         |                   |          /SYM(A:n,2,ref=00000040)\n"
            "         |                    \\AMUL----\n"
            "         |                              \\LITN(2)\n"
            "-SLCT----\n"
            "         |-SOBT(tables   2)\n"
            "         |-*NULL*\n"
            "         |-*NULL*\n"
            "         |          /SYM(A:m,1)\n"
            "         |-CEQ-----\n"
            "         |          \\LITC('a')\n"
            "         |          /SYM(A:m,1)\n"
            "          \\CLST----\n"
            "                   |-SYM(A:n,2)\n"
            "                    \\SYM(A:k,3)\n");
  const sql_node_t *obj = sqtchild(query(t), 0);
  const sql_sym_t *m = sqlsymof(sqtchild(sqtchild(obj, 0), 0));
  EXPECT_EQ(m->kind, SYM_ASGN);
  EXPECT_EQ(std::string(m->label, static_cast<size_t>(m->labellen)), "Member");
  EXPECT_EQ(std::string(m->format.name, 2), "$ ");
  EXPECT_EQ(m->format.namelen, 1);
  EXPECT_EQ(m->format.width, 20);
  EXPECT_EQ(sqtchild(obj, 0)->nkids, 2);
  // Typing gave the items' symbols their class and length.
  EXPECT_EQ(m->type, 2);
  EXPECT_EQ(m->length, 32);
  EXPECT_EQ(sqlsymof(sqtchild(sqtchild(obj, 2), 0))->type, 1);
}

TEST_F(SqlAsgn, CalculatedReferencesNameOnlyEarlierItems) {
  sql_node_t *t = prepared(
      "select nobs as a, calculated a + 1 as b, calculated c + 1 as d, nobs as c from dictionary.tables;");
  ASSERT_NE(t, nullptr);
  const sql_node_t *obj = sqtchild(query(t), 0);
  const sql_node_t *b = sqtchild(sqtchild(sqtchild(obj, 1), 1), 0);
  ASSERT_EQ(b->code, SQL_SYM) << print(t);
  EXPECT_EQ(b->symb.ref & SQL_SYMREF_CALC, SQL_SYMREF_CALC);
  EXPECT_EQ(sqlsymof(b), sqlsymof(sqtchild(sqtchild(obj, 0), 0)));
  const sql_node_t *d = sqtchild(sqtchild(sqtchild(obj, 2), 1), 0);
  EXPECT_EQ(d->code, SQL_XNAM) << print(t);
  sqltagn(ctx, 1);
  EXPECT_EQ(listed(ctx->unrescalc), (std::vector<std::string>{"c"}));
  EXPECT_EQ(ctx->failkind, -2);
}

TEST_F(SqlAsgn, HavingNamesTheAliasAndWhereTheSourceColumn) {
  sql_node_t *t = prepared(
      "select s.memname as libname from (select libname, memname from dictionary.tables) s "
      "where libname = 'a' having libname = 'b';");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status & 0x6, 0) << all() << print(t);
  sql_node_t *q = query(t);
  const sql_sym_t *alias = sqlsymof(sqtchild(sqtchild(sqtchild(q, 0), 0), 0));
  const sql_node_t *w = sqtchild(sqtchild(q, 2), 0), *h = sqtchild(sqtchild(q, 4), 0);
  ASSERT_EQ(w->code, SQL_SYM) << print(t);
  ASSERT_EQ(h->code, SQL_SYM) << print(t);
  EXPECT_EQ(sqlsymof(h), alias);
  EXPECT_NE(sqlsymof(w), alias);
  EXPECT_EQ(std::string(sqlsymof(w)->name, 7), "LIBNAME");
  // A WHERE name that only a select alias carries stays unresolved.
  t = prepared("select memname as zz from dictionary.tables where zz = 'a';");
  EXPECT_EQ(sqtchild(sqtchild(query(t), 2), 0)->code, SQL_ANAM);
  sqltagn(ctx, 1);
  EXPECT_EQ(listed(ctx->unresnames), (std::vector<std::string>{"zz"}));
}

TEST_F(SqlAsgn, IntoClauseOfTheOutermostQueryOnly) {
  struct Case {
    const char *sql;
    int32_t targets;
    bool inner;
    int32_t msg;    // the warning, 0 none
    int32_t kept;   // targets left, -1 the clause removed
  };
  const Case cases[] = {
      {"select memname, libname from dictionary.tables;", 3, false, 86, 2},
      {"select memname, libname from dictionary.tables;", 1, false, 87, 1},
      {"select memname, libname from dictionary.tables;", 2, false, 0, 2},
      {"select memname from dictionary.tables where exists (select engine from dictionary.views);", 1, true, 85, -1},
  };
  for (const Case &c : cases) {
    sql_node_t *t = prepared(c.sql, into(c.targets, c.inner));
    ASSERT_NE(t, nullptr);
    for (int32_t m : {85, 86, 87}) EXPECT_EQ(sawmsg(m), m == c.msg) << c.sql << " " << c.targets << " " << m;
    EXPECT_EQ(ctx->status & 0x3, c.msg != 0 ? SQL_ST_WARN : 0) << c.sql;
    sql_node_t *q = query(t);
    if (c.inner) q = sqtchild(sqtchild(q, 2), 0);
    const sql_node_t *in = sqtchild(q, 10);
    if (c.kept < 0) {
      EXPECT_EQ(in, nullptr);
    } else {
      ASSERT_NE(in, nullptr);
      EXPECT_EQ(in->nkids, c.kept);
    }
  }
  // Under an ORDER BY the clause moves to the sort node.
  sql_node_t *t = prepared("select memname from dictionary.tables order by 1;", into(1, false));
  sql_node_t *sort = query(t);
  ASSERT_EQ(sort->code, SQL_SORT);
  EXPECT_EQ(sqtchild(sqtchild(sort, 1), 10), nullptr);
  ASSERT_NE(sqtchild(sort, 10), nullptr);
  EXPECT_EQ(sqtchild(sort, 10)->code, SQL_INTO);
  EXPECT_EQ(ctx->status & 0x3, 0);
}

TEST_F(SqlAsgn, OuterJoinRecordsThePreservedTables) {
  const struct {
    const char *kind;
    int32_t preserved;
  } cases[] = {{"left", 1}, {"right", 2}, {"full", 3}};
  for (const auto &c : cases) {
    sql_node_t *t = prepared(std::string("select a.memname from dictionary.tables a ") + c.kind +
                             " join dictionary.views b on a.memname = b.memname;");
    ASSERT_NE(t, nullptr);
    const sql_node_t *oj = sqtchild(query(t), 1);
    ASSERT_EQ(oj->code, SQL_OTRJ) << print(t);
    const sql_node_t *tag = sqtchild(oj, 3);
    ASSERT_EQ(tag->code, SQL_JTAG);
    EXPECT_EQ(tag->jtag.preserved, c.preserved) << c.kind << " " << tag->jtag.kind;
  }
}

TEST_F(SqlAsgn, SortKeysSeeTheSortedQuerysColumns) {
  sql_node_t *t = prepared("select memname as m from dictionary.tables order by m;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status & 0x6, 0) << all() << print(t);
  sql_node_t *sort = query(t);
  ASSERT_EQ(sort->code, SQL_SORT);
  EXPECT_EQ(sqtchild(sort, 0)->code, SQL_OBJ);
  EXPECT_EQ(sqtchild(sort, 0)->nkids, 0);
  const sql_node_t *alst = sqtchild(sort, 6);
  ASSERT_NE(alst, nullptr);
  ASSERT_EQ(alst->code, SQL_ALST);
  const sql_sym_t *m = sqlsymof(sqtchild(sqtchild(sqtchild(sqtchild(sort, 1), 0), 0), 0));
  EXPECT_EQ(sqlsymof(sqtchild(alst, 0)), m);
  const sql_node_t *key = sqtchild(sqtchild(sort, 3), 0);
  ASSERT_NE(key, nullptr);
  const sql_node_t *k = sqtisleaf(key) ? key : sqtchild(key, 0);
  ASSERT_EQ(k->code, SQL_SYM) << print(t);
  EXPECT_EQ(sqlsymof(k), m);
}

TEST_F(SqlAsgn, SetOperationColumnsTakeTheOperandsAttributes) {
  sql_node_t *t = prepared(
      "select memname label='Left' from dictionary.tables union corresponding "
      "select memname format=$40. from dictionary.views;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status & 0x6, 0) << all() << print(t);
  const sql_node_t *item = sqtchild(sqtchild(query(t), 0), 0);
  ASSERT_EQ(item->code, SQL_ASGN) << print(t);
  ASSERT_EQ(sqtchild(item, 1)->code, SQL_SWIT) << print(t);
  const sql_sym_t *s = sqlsymof(sqtchild(item, 0));
  ASSERT_NE(s, nullptr) << print(t);
  ASSERT_NE(s->label, nullptr);
  EXPECT_EQ(std::string(s->label, static_cast<size_t>(s->labellen)), "Left");
  EXPECT_EQ(s->format.name[0], '$');
  EXPECT_EQ(s->format.width, 40);
  EXPECT_EQ(sqtchild(item, 1)->vtype, 32);  // the wider of the two sides
}

TEST_F(SqlAsgn, TraceShowsTheTreeBeforeAndAfterEachQuery) {
  std::snprintf(ctx->opts.traceopts, sizeof ctx->opts.traceopts, "%s", "asgn$");
  prepared("select memname from dictionary.tables where exists (select engine from dictionary.views);");
  EXPECT_TRUE(sawmsg(101)) << all();
  EXPECT_TRUE(saw("after query 1 of the select-list assignment")) << all();
  EXPECT_TRUE(saw("after query 2 of the select-list assignment")) << all();
  EXPECT_FALSE(saw("after query 3 of the select-list assignment")) << all();
}

}  // namespace
