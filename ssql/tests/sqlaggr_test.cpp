// Aggregation over prepared statements: aggregate calls as result symbols over shared argument entries
// with their accumulators, SELECT DISTINCT over an aggregation, the refused places of aggregates, GROUP BY
// without aggregates as a sort or dropped, GROUP BY on outer columns, and HAVING on a select alias.
#include "sqlprepfix.h"

namespace {

class SqlAggregation : public SqlPrepFix {
 protected:
  // The statement's tree and the messages it gave (the tree print takes the message lines).
  struct Out {
    sql_node_t *tree;
    std::string msgs;
  };
  Out run(const std::string &text) {
    sql_node_t *t = aggregated(text);
    EXPECT_NE(t, nullptr) << text;
    Out o{t, all()};
    return o;
  }
  // The argument entries of a list of the aggregation node: name and accumulator bits.
  static std::vector<std::pair<std::string, int32_t>> args(const sql_node_t *aggr, int32_t slot) {
    std::vector<std::pair<std::string, int32_t>> out;
    const sql_node_t *l = sqtchild(aggr, slot);
    for (int32_t i = 0; l != nullptr && i < l->nkids; ++i) {
      const sql_sym_t *s = sqlsymof(sqtchild(l, i));
      out.emplace_back(text(s->name, s->namelen), s->star.count);
    }
    return out;
  }
  using Args = std::vector<std::pair<std::string, int32_t>>;
};

TEST_F(SqlAggregation, SumAndMeanShareOneArgumentEntry) {
  Out o = run("select sum(nobs), mean(nobs) from dictionary.tables;");
  EXPECT_EQ(ctx->status, 0) << o.msgs;
  EXPECT_EQ(print(o.tree),
            "                              /SYM(G:#TEMG001,1,8,0,NOBS,0,0,ref=00000008)\n"
            "                    /OBJ-----\n"
            "                   |          \\SYM(G:#TEMG002,2,3,0,NOBS,0,0,ref=00000008)\n"
            "          /AGGR----\n"
            "         |         |                    /SYM(B:ZORSOB[34].NOBS,34,ref=00000001)\n"
            "         |         |          /OBJ-----\n"
            "         |         |-SLCT----\n"
            "         |         |          \\SOBT(tables   2)\n"
            "         |         |-*NULL*\n"
            "         |         |-*NULL*\n"
            "         |         |-*NULL*\n"
            "         |         |-*NULL*\n"
            "         |         |-*NULL*\n"
            "         |         |          /SYM(G:#TEMG001,1,8,0,NOBS,0,0,ref=00000008)\n"
            "         |         |-TLST----\n"
            "         |         |          \\SYM(G:#TEMG002,2,3,0,NOBS,0,0,ref=00000008)\n"
            "         |         |          /SYM(S:NOBS,3,224)\n"
            "         |          \\SLST----\n"
            "-SSEL----\n");
  EXPECT_EQ(args(query(o.tree), 8), (Args{{"NOBS", 0xE0}}));
  // STD adds the non-missing count and the fourth moment sum.
  o = run("select sum(nobs), mean(nobs), std(nobs) from dictionary.tables;");
  EXPECT_EQ(args(query(o.tree), 8), (Args{{"NOBS", 0x1E2}}));
  EXPECT_EQ(sqtchild(query(o.tree), 7)->nkids, 3);
}

TEST_F(SqlAggregation, ResultSymbolsAndArgumentLists) {
  Out o = run(
      "select sum(distinct nobs), sum(nobs), max(distinct nobs), avg(nobs), mean(nobs), count(nobs), "
      "freq(nobs), n(nobs), count(*), min(nobs) from dictionary.tables;");
  EXPECT_EQ(ctx->status, 0) << o.msgs;
  const sql_node_t *q = query(o.tree);
  ASSERT_EQ(q->code, SQL_AGGR);
  // One result each: SUM DISTINCT, SUM, MAX (its DISTINCT dropped), AVG = MEAN, COUNT = FREQ = N, COUNT(*),
  // MIN; the select items are copies of the entries.
  const sql_node_t *list = sqtchild(q, 7);
  ASSERT_EQ(list->nkids, 7);
  const struct {
    int32_t code, distinct, index, which;
  } want[] = {{0x0b08, 1, 0, 1}, {0x0b08, 0, 0, 0}, {0x0805, 0, 0, 0}, {0x0503, 0, 0, 0},
              {0x0101, 0, 0, 0}, {0x0000, 0, 1, 0}, {0x0906, 0, 0, 0}};
  for (int32_t i = 0; i < 7; ++i) {
    const sql_node_t *e = sqtchild(list, i);
    const sql_sym_t *r = sqlsymof(e);
    EXPECT_EQ(r->kind, SYM_AGGR) << i;
    EXPECT_EQ(r->agg.code, want[i].code) << i;
    EXPECT_EQ(r->agg.parm2, want[i].distinct) << i;
    EXPECT_EQ(e->symb.attr1, want[i].index) << i;
    EXPECT_EQ(e->symb.attr2, want[i].which) << i;
  }
  const sql_node_t *obj = sqtchild(q, 0);
  EXPECT_EQ(sqlsymof(sqtchild(obj, 3)), sqlsymof(sqtchild(obj, 4)));
  EXPECT_EQ(sqlsymof(sqtchild(obj, 5)), sqlsymof(sqtchild(obj, 7)));
  // The plain list: NOBS with SUM, MAX, MEAN, COUNT and MIN; "*(VSTAR)" with the row count. The DISTINCT
  // list: NOBS with SUM.
  EXPECT_EQ(args(q, 8), (Args{{"NOBS", 0xE0 | 0x8 | 0x2 | 0x10}, {"*(VSTAR)", 0x1}}));
  EXPECT_EQ(args(q, 9), (Args{{"NOBS", 0xE0}}));
  EXPECT_EQ(sqtchild(q, 8)->code, SQL_SLST);
  EXPECT_EQ(sqtchild(q, 9)->code, SQL_DLST);
  // The inner select computes NOBS once.
  EXPECT_EQ(sqtchild(sqtchild(sqtchild(q, 1), 0), 1), nullptr);
}

TEST_F(SqlAggregation, TwoSpellingsOfOneExpressionShareItsTemporary) {
  Out o = run("select sum(nobs + 1), mean(nobs+1), count(1) from dictionary.tables;");
  EXPECT_EQ(ctx->status, 0) << o.msgs;
  const sql_node_t *q = query(o.tree);
  EXPECT_EQ(print(sqtchild(q, 1)),
            "                              /SYM(A:#TEMA001,1,ref=00000005)\n"
            "                    /ASGN----\n"
            "                   |         |          /SYM(B:ZORSOB[34].NOBS,34)\n"
            "                   |          \\AADD----\n"
            "                   |                    \\LITN(1)\n"
            "          /OBJ-----\n"
            "-SLCT----\n"
            "          \\SOBT(tables   2)\n");
  // A literal argument is named by a temporary of its own, in no list.
  EXPECT_EQ(args(q, 8), (Args{{"#TEMA001", 0xE0}, {"#TEMA004", 0x2}}));
}

TEST_F(SqlAggregation, SelectDistinctCountStandsOverTheAggregation) {
  Out o = run("select distinct count(*) from dictionary.tables;");
  EXPECT_EQ(ctx->status, 0) << o.msgs;
  EXPECT_EQ(print(o.tree),
            "                              /SYM(G:#TEMG001,1,0,0,*(VSTAR),0,0,ref=00000008)\n"
            "                    /OBJ-----\n"
            "          /SELU----\n"
            "         |         |                    /SYM(G:#TEMG001,1,0,0,*(VSTAR),0,0,ref=00000008)\n"
            "         |         |          /OBJ-----\n"
            "         |          \\AGGR----\n"
            "         |                   |          /OBJ-----\n"
            "         |                   |-SLCT----\n"
            "         |                   |          \\SOBT(tables   2)\n"
            "         |                   |-*NULL*\n"
            "         |                   |-*NULL*\n"
            "         |                   |-*NULL*\n"
            "         |                   |-*NULL*\n"
            "         |                   |-*NULL*\n"
            "         |                   |          /SYM(G:#TEMG001,1,0,0,*(VSTAR),0,0,ref=00000008)\n"
            "         |                   |-TLST----\n"
            "         |                   |          /SYM(S:*(VSTAR),2,1)\n"
            "         |                    \\SLST----\n"
            "-SSEL----\n");
  // An expression item of the old list becomes a named temporary there; the outer list names it.
  o = run("select distinct memname, nobs + 1, count(*) as k from dictionary.tables group by memname, nobs;");
  EXPECT_EQ(ctx->status, 0) << o.msgs;
  EXPECT_EQ(print(sqtchild(query(o.tree), 0)),
            "          /SYM(B:ZORSOB[2].MEMNAME,2)\n"
            "-OBJ-----\n"
            "         |-SYM(A:#TEMA002,2,ref=00000004)\n"
            "          \\SYM(A:k,1,ref=00000008)\n");
  const sql_node_t *inner = sqtchild(sqtchild(query(o.tree), 1), 0);
  EXPECT_EQ(sqtchild(inner, 1)->code, SQL_ASGN);
  EXPECT_EQ(sqlsymof(sqtchild(sqtchild(inner, 2), 0))->flags & 0x8, 0x8u);
}

TEST_F(SqlAggregation, AggregatesWhereNoneMayStand) {
  const struct {
    const char *sql;
    int32_t msg;
  } cases[] = {
      {"select sum(sum(nobs)) from dictionary.tables;", 22},
      {"select sum(nobs) as s, max(calculated s) from dictionary.tables;", 22},
      {"select memname from dictionary.tables where sum(nobs) > 1;", 23},
      {"select memname from dictionary.tables group by sum(nobs);", 23},
      {"select sum(nobs) as s, memname from dictionary.tables group by s;", 23},
      {"select sum(nobs) as s, memname from dictionary.tables where calculated s > 1;", 23},
      // An enclosing query's aggregate alias in a sub-query's WHERE is a value of that query, not refused
      // (typing, which reaches the sub-query before the outer select list, finds the alias untyped).
      {"select memname, count(*) as n from dictionary.tables t group by memname having exists "
       "(select * from dictionary.columns c where c.memname = t.memname and calculated n > 1);", 0},
  };
  for (const auto &c : cases) {
    Out o = run(c.sql);
    for (int32_t m : {22, 23}) EXPECT_EQ(sawmsg(m), m == c.msg) << c.sql << ": " << m << "\n" << o.msgs;
    if (c.msg != 0) {
      EXPECT_EQ(ctx->status & SQL_ST_ERROR, SQL_ST_ERROR) << c.sql;
    }
  }
}

TEST_F(SqlAggregation, GroupByWithoutAggregates) {
  // At statement level: a sort by the grouping columns over the select, HAVING joined to WHERE.
  Out o = run("select memname from dictionary.tables where nobs > 1 group by memname having memname = 'a';");
  EXPECT_EQ(ctx->status, 0) << o.msgs;
  EXPECT_TRUE(o.msgs.find("GROUP BY without aggregate functions is read as ORDER BY.") != std::string::npos)
      << o.msgs;
  EXPECT_EQ(print(o.tree),
            "                    /OBJ-----\n"
            "          /SORT----\n"
            "         |         |                    /SYM(B:ZORSOB[2].MEMNAME,2)\n"
            "         |         |          /OBJ-----\n"
            "         |         |-SLCT----\n"
            "         |         |         |-SOBT(tables   2)\n"
            "         |         |         |                    /SYM(B:ZORSOB[34].NOBS,34)\n"
            "         |         |         |          /CGT-----\n"
            "         |         |         |         |          \\LITN(1)\n"
            "         |         |          \\LAND----\n"
            "         |         |                   |          /SYM(B:ZORSOB[2].MEMNAME,2)\n"
            "         |         |                    \\CEQ-----\n"
            "         |         |                              \\LITC('a')\n"
            "         |         |-*NULL*\n"
            "         |         |                    /SYM(B:ZORSOB[2].MEMNAME,2)\n"
            "         |         |          /ASC-----\n"
            "         |          \\ORDR----\n"
            "-SSEL----\n");
  // In a sub-query the grouping goes.
  o = run("select memname from dictionary.tables where exists (select memname from dictionary.columns group by memname);");
  EXPECT_TRUE(sawmsg(24)) << o.msgs;
  EXPECT_FALSE(sawmsg(21)) << o.msgs;
  const sql_node_t *sub = sqtchild(sqtchild(sqtchild(query(o.tree), 2), 0), 0);
  ASSERT_EQ(sub->code, SQL_SLCT) << print(o.tree);
  EXPECT_EQ(sqtchild(sub, 3), nullptr);
}

TEST_F(SqlAggregation, HavingOnASelectAlias) {
  Out o = run("select memname, count(*) as n from dictionary.tables where nobs > 1 group by memname having n > 2;");
  EXPECT_EQ(ctx->status, 0) << o.msgs;
  EXPECT_EQ(print(o.tree),
            "                              /SYM(B:ZORSOB[2].MEMNAME,2)\n"
            "                    /OBJ-----\n"
            "                   |         |          /SYM(A:n,1,ref=00000008)\n"
            "                   |          \\ASGN----\n"
            "                   |                    \\SYM(G:#TEMG001,1,0,0,*(VSTAR),0,0,ref=00000008)\n"
            "          /AGGR----\n"
            "         |         |          /OBJ-----\n"
            "         |         |-SLCT----\n"
            "         |         |         |-SOBT(tables   2)\n"
            "         |         |         |          /SYM(B:ZORSOB[34].NOBS,34)\n"
            "         |         |          \\CGT-----\n"
            "         |         |                    \\LITN(1)\n"
            "         |         |          /SYM(A:n,1,ref=00000008)\n"
            "         |         |-CGT-----\n"
            "         |         |          \\LITN(2)\n"
            "         |         |          /SYM(B:ZORSOB[2].MEMNAME,2)\n"
            "         |         |-GRP-----\n"
            "         |         |-*NULL*\n"
            "         |         |-*NULL*\n"
            "         |         |-*NULL*\n"
            "         |         |          /SYM(G:#TEMG001,1,0,0,*(VSTAR),0,0,ref=00000008)\n"
            "         |         |-TLST----\n"
            "         |         |          /SYM(S:*(VSTAR),2,1)\n"
            "         |          \\SLST----\n"
            "-SSEL----\n");
  // The alias's symbol now names the list entry, and an aggregate in HAVING is the same result.
  const sql_node_t *q = query(o.tree);
  const sql_sym_t *n = sqlsymof(sqtchild(sqtchild(sqtchild(q, 0), 1), 0));
  EXPECT_EQ(sqlsymof(n->tmp.expr), sqlsymof(sqtchild(sqtchild(q, 7), 0)));
  o = run("select count(*) as n from dictionary.tables having count(*) > 2;");
  EXPECT_EQ(sqtchild(query(o.tree), 7)->nkids, 1);
  EXPECT_EQ(sqlsymof(sqtchild(sqtchild(query(o.tree), 2), 0)), sqlsymof(sqtchild(sqtchild(query(o.tree), 7), 0)));
}

TEST_F(SqlAggregation, GroupByOnOuterColumnsGoes) {
  Out o = run(
      "select memname from dictionary.tables t where exists (select count(*) from dictionary.columns c "
      "where c.memname = t.memname group by t.memname);");
  EXPECT_TRUE(sawmsg(587)) << o.msgs;
  const sql_node_t *sub = sqtchild(sqtchild(sqtchild(query(o.tree), 2), 0), 0);
  ASSERT_EQ(sub->code, SQL_AGGR) << print(o.tree);
  EXPECT_EQ(sqtchild(sub, 3), nullptr);
  o = run(
      "select memname from dictionary.tables t where exists (select count(*) from dictionary.columns c "
      "where c.memname = t.memname group by t.memname, c.name);");
  EXPECT_TRUE(sawmsg(588)) << o.msgs;
  EXPECT_FALSE(sawmsg(587)) << o.msgs;
  sub = sqtchild(sqtchild(sqtchild(query(o.tree), 2), 0), 0);
  ASSERT_EQ(sqtchild(sub, 3)->nkids, 1);
  EXPECT_EQ(nameof(sqtchild(sqtchild(sub, 3), 0)), "NAME");
}

TEST_F(SqlAggregation, TreesAreEqualByCodeValueAndSymbol) {
  sql_node_t *t = prepared("select nobs + 1, nobs + 1, nobs + 2, nobs - 1, memname from dictionary.tables;");
  const sql_node_t *obj = sqtchild(query(t), 0);
  auto item = [&](int32_t i) {
    const sql_node_t *n = sqtchild(obj, i);
    return n->code == SQL_ASGN ? sqtchild(n, 1) : n;
  };
  EXPECT_EQ(sqttreeeq(item(0), item(1)), -1);
  EXPECT_EQ(sqttreeeq(item(0), item(2)), 0);
  EXPECT_EQ(sqttreeeq(item(0), item(3)), 0);
  EXPECT_EQ(sqttreeeq(item(0), item(4)), 0);
  EXPECT_EQ(sqttreeeq(nullptr, nullptr), 0);
}

}  // namespace
