// Sub-queries over prepared statements: the block records with their aggregation, correlation and
// not-top-level flags, = ANY as IN and <> ALL as NOT IN, call nodes whose numbered parameters pass an
// outer column up level by level, and a reference no enclosing query resolves.
#include "sqlprepfix.h"

namespace {

// Fixture whose helpers read the block records that aggregated() leaves in the statement context.
// A test has to call aggregated() before root(). The records form a tree: first leads to the first
// child block, next to its siblings and parent back up.
class SqlSubq : public SqlPrepFix {
 protected:
  // The record returned stands for the outermost query, not for a sub-query, so it exists even
  // when the statement has no sub-query at all. Its parent is null.
  static sql_subq_t *root(sql_stmtctx_t *c) { return static_cast<sql_subq_t *>(c->blocks); }
  // Counts direct children only. A block nested in another hangs off that block's own first
  // pointer and is not included; a record without children gives 0.
  static int32_t count(const sql_subq_t *r) {
    int32_t n = 0;
    for (const sql_subq_t *c = r->first; c != nullptr; c = c->next) ++n;
    return n;
  }
};

// One statement holds all three quantified forms, so the rewritten ones can be compared with the
// one that must stay. A test for "> any" is no membership test: against the values 1 and 5, nobs =
// 3 passes although it is in neither, so its SANY node has to survive.
TEST_F(SqlSubq, QuantifiedComparisons) {
  sql_node_t *t = aggregated(
      "select memname from dictionary.tables where nobs = any (select nobs from dictionary.tables) "
      "and nobs <> all (select nobs from dictionary.tables) and nobs > any (select nobs from dictionary.tables);");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0) << all();
  // The printed tree lies on its side: the root is at the lower left and a node's first child is
  // the topmost branch. The whole text is compared, so a changed column number or blank fails the
  // test as much as a changed node.
  EXPECT_EQ(print(t),
            "                              /SYM(B:ZORSOB[2].MEMNAME,2)\n"
            "                    /OBJ-----\n"
            "          /SLCT----\n"
            "         |         |-SOBT(tables   2)\n"
            "         |         |                    /SYM(B:ZORSOB[34].NOBS,34)\n"
            "         |         |          /IN------\n"
            "         |         |         |         |                              /SYM(B:ZORSOB[34].NOBS,34)\n"
            "         |         |         |         |                    /OBJ-----\n"
            "         |         |         |         |          /SLCT----\n"
            "         |         |         |         |         |          \\SOBT(tables   2)\n"
            "         |         |         |          \\SUBC----\n"
            "         |          \\LAND----\n"
            "         |                   |          /SYM(B:ZORSOB[34].NOBS,34)\n"
            "         |                   |-NIN-----\n"
            "         |                   |         |                              /SYM(B:ZORSOB[34].NOBS,34)\n"
            "         |                   |         |                    /OBJ-----\n"
            "         |                   |         |          /SLCT----\n"
            "         |                   |         |         |          \\SOBT(tables   2)\n"
            "         |                   |          \\SUBC----\n"
            "         |                   |          /SYM(B:ZORSOB[34].NOBS,34)\n"
            "         |                    \\CGT-----\n"
            "         |                             |                                        /SYM(B:ZORSOB[34].NOBS,34)\n"
            "         |                             |                              /OBJ-----\n"
            "         |                             |                    /SLCT----\n"
            "         |                             |                   |          \\SOBT(tables   2)\n"
            "         |                             |          /SANY----\n"
            "         |                              \\SUBC----\n"
            "-SSEL----\n");
  // Three blocks below the root, each now its call; the kept quantifier is the third block's node.
  sql_subq_t *r = root(ctx);
  ASSERT_NE(r, nullptr);
  // The root record points at the query itself, whereas the records below it point at SUBC call
  // nodes.
  EXPECT_EQ(r->node, query(t));
  // Must stop the test on a mismatch, since the next line follows two next pointers without
  // checking them.
  ASSERT_EQ(count(r), 3);
  const sql_subq_t *third = r->first->next->next;
  EXPECT_EQ(third->node->code, SQL_SUBC);
  // Only the kept quantifier puts a node between the call and its query. Under IN and NIN the SUBC
  // node has the SLCT directly as child 0.
  EXPECT_EQ(sqtchild(third->node, 0)->code, SQL_SANY);
  // pnode is the predicate that has the call as an operand. The siblings are chained in the order
  // of the text: IN, NIN, then the comparison.
  EXPECT_EQ(third->pnode->code, SQL_CGT);
  EXPECT_EQ(r->first->pnode->code, SQL_IN);
  EXPECT_EQ(r->first->next->pnode->code, SQL_NIN);
  // Nothing here is correlated, so each call has its query side as its single child and no
  // parameter values after it. The call also takes the type of that child, which lets the
  // predicate above treat it like a plain operand.
  for (const sql_subq_t *c = r->first; c != nullptr; c = c->next) {
    EXPECT_EQ(c->flags, 0u);
    EXPECT_EQ(c->node->nkids, 1);
    EXPECT_EQ(c->node->vtype, sqtchild(c->node, 0)->vtype);
  }
}

// The innermost query uses t.memname twice, two levels up, and c.name once, one level up. Its call
// therefore carries two values: the first is the middle block's own SUBP(1), the second the column
// NAME. The middle call carries one value, MEMNAME, taken from the root's table.
TEST_F(SqlSubq, OuterColumnPassesUpLevelByLevel) {
  sql_node_t *t = aggregated(
      "select memname from dictionary.tables t where exists (select * from dictionary.columns c where "
      "exists (select * from dictionary.indexes i where i.memname = t.memname and i.name = c.name and "
      "i.libname = t.memname));");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0) << all();
  // Parameter numbers are local to a block. Both uses of t.memname share SUBP(1) and c.name
  // becomes SUBP(2); the SUBP(1) listed under the inner SUBC is the middle block's parameter, not
  // the innermost one's.
  EXPECT_EQ(print(t),
            "                              /SYM(B:ZORSOB[2].MEMNAME,2)\n"
            "                    /OBJ-----\n"
            "          /SLCT----\n"
            "         |         |-SOBT(tables t 2)\n"
            "         |         |                                        /STAR\n"
            "         |         |                              /OBJ-----\n"
            "         |         |                    /SLCT----\n"
            "         |         |                   |         |-SOBT(columns c 6)\n"
            "         |         |                   |         |                                        /STAR\n"
            "         |         |                   |         |                              /OBJ-----\n"
            "         |         |                   |         |                    /SLCT----\n"
            "         |         |                   |         |                   |         |-SOBT(indexes i 10)\n"
            "         |         |                   |         |                   |         |                    /SYM(B:ZORSOB[2].MEMNAME,2)\n"
            "         |         |                   |         |                   |         |          /CEQ-----\n"
            "         |         |                   |         |                   |         |         |          \\SUBP(1)\n"
            "         |         |                   |         |                   |          \\LAND----\n"
            "         |         |                   |         |                   |                   |          /SYM(B:ZORSOB[70].NAME,70)\n"
            "         |         |                   |         |                   |                   |-CEQ-----\n"
            "         |         |                   |         |                   |                   |          \\SUBP(2)\n"
            "         |         |                   |         |                   |                   |          /SYM(B:ZORSOB[1].LIBNAME,1)\n"
            "         |         |                   |         |                   |                    \\CEQ-----\n"
            "         |         |                   |         |                   |                              \\SUBP(1)\n"
            "         |         |                   |         |          /SUBC----\n"
            "         |         |                   |         |         |         |-SUBP(1)\n"
            "         |         |                   |         |         |          \\SYM(B:ZORSOB[70].NAME,70)\n"
            "         |         |                   |          \\EXST----\n"
            "         |         |          /SUBC----\n"
            "         |         |         |          \\SYM(B:ZORSOB[2].MEMNAME,2)\n"
            "         |          \\EXST----\n"
            "-SSEL----\n");
  const sql_subq_t *mid = root(ctx)->first;
  ASSERT_NE(mid, nullptr);
  ASSERT_NE(mid->first, nullptr);
  // The middle block uses no outer column itself, but passes one on: it is correlated too.
  EXPECT_EQ(mid->flags, SQL_SUBQ_CORR);
  EXPECT_EQ(mid->first->flags, SQL_SUBQ_CORR);
  EXPECT_EQ(mid->first->parent, mid);
  // The parameters take the values' types; the value resolved at the root is no outer reference now.
  const sql_node_t *value = sqtchild(mid->node, 1);
  // Child 0 of a call is the query and the values follow, so child 1 is the value for SUBP(1).
  EXPECT_EQ(value->symb.ref & SQL_SYMREF_OUTER, 0);
  // The inner call must not name the root's column directly: it hands on what the middle block
  // received.
  EXPECT_EQ(sqtchild(mid->first->node, 1)->code, SQL_SUBP);
  EXPECT_EQ(sqtchild(mid->first->node, 1)->vtype, value->vtype);
}

// The flags are compared for equality, so a bit too many fails a case just like a missing one.
TEST_F(SqlSubq, BlocksAndTheirFlags) {
  const struct {
    const char *sql;
    // Direct children of the root record; with 0 there is no first block and the flags are not
    // compared with a record.
    int32_t blocks;
    uint32_t flags;  // of the first block
  } cases[] = {
      // ANDed into WHERE: a top-level conjunct.
      {"select memname from dictionary.tables t where nobs > 1 and exists (select * from dictionary.columns c "
       "where c.memname = t.memname);", 1, SQL_SUBQ_CORR},
      {"select memname from dictionary.tables t where nobs > 1 or exists (select * from dictionary.columns);",
       1, SQL_SUBQ_NOTTOP},
      // NOT over EXISTS is normalised into one NOT EXISTS predicate: a top-level conjunct as well.
      {"select memname from dictionary.tables t where not exists (select * from dictionary.columns);", 1, 0},
      {"select memname from dictionary.tables where exists (select count(*) from dictionary.columns);", 1,
       SQL_SUBQ_AGGR},
      {"select (select count(*) from dictionary.columns) from dictionary.tables;", 1,
       SQL_SUBQ_AGGR | SQL_SUBQ_NOTTOP},
      // A derived table is read by its query: no block, its columns no parameters.
      {"select memname from (select memname from dictionary.tables) where memname = 'a';", 0, 0},
      {"select d.memname from (select memname, nobs from dictionary.tables) d, dictionary.columns c "
       "where d.memname = c.memname;", 0, 0},
  };
  for (const auto &c : cases) {
    sql_node_t *t = aggregated(c.sql);
    ASSERT_NE(t, nullptr) << c.sql;
    // Only the error bit is tested, so other status bits do not fail a case.
    ASSERT_EQ(ctx->status & SQL_ST_ERROR, 0) << c.sql << "\n" << all();
    sql_subq_t *r = root(ctx);
    ASSERT_NE(r, nullptr) << c.sql;
    EXPECT_EQ(r->parent, nullptr);
    EXPECT_EQ(count(r), c.blocks) << c.sql << "\n" << print(t);
    if (c.blocks > 0) {
      EXPECT_EQ(r->first->flags, c.flags) << c.sql;
      EXPECT_EQ(r->first->node->code, SQL_SUBC) << c.sql;
      EXPECT_EQ(sqtchild(r->first->node, 0)->lflags & SQL_LF_SUBQ, SQL_LF_SUBQ) << c.sql;
    }
    bool subp = false;
    sqt_walk_t w{ctx, t, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w)) subp = subp || n->code == SQL_SUBP;
    // Parameters appear in the tree exactly when the block is correlated. The first block's flags
    // can speak for the whole tree because no case has more than one block.
    EXPECT_EQ(subp, (c.flags & SQL_SUBQ_CORR) != 0) << c.sql;
  }
}

TEST_F(SqlSubq, AnOuterReferenceNoQueryResolves) {
  // A column of the outermost query marked as an outer reference: no enclosing query is left to have it.
  sql_node_t *t = aggregated(
      "select memname from dictionary.tables t where nobs > 1 and exists (select * from dictionary.columns c "
      "where c.memname = t.memname);",
      [](sql_node_t *tree) {
        // Child 2 of the query is its WHERE condition, here the AND, and child 0 of that is "nobs
        // > 1". The path depends on the order of the conjuncts in the text above.
        sql_node_t *cgt = sqtchild(sqtchild(query(tree), 2), 0);
        sqtchild(cgt, 0)->symb.ref |= SQL_SYMREF_OUTER;
      });
  // The error is reported through the message and the status; the tree still comes back.
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(sawmsg(290)) << all();
  EXPECT_TRUE(saw("The column NOBS refers to an enclosing query")) << all();
  EXPECT_EQ(ctx->status & SQL_ST_ERROR, SQL_ST_ERROR);
  // The sub-query's own correlation is still resolved at the root, without a message.
  EXPECT_FALSE(saw("The column MEMNAME")) << all();
  // One failing reference does not stop the others: the value passed to the EXISTS call has lost
  // its outer mark as in a statement without errors.
  EXPECT_EQ(sqtchild(root(ctx)->first->node, 1)->symb.ref & SQL_SYMREF_OUTER, 0);
}

}  // namespace
