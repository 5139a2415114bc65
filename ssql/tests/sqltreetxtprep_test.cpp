// The SQL text generator over prepared trees: statements over DICTIONARY tables prepared up to the second
// normalisation, written back as SQL text, and that text prepared again to the same analysis tree (so it
// gives the same rows); golden texts of the query forms; no node keeps the written mark afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sqlprepfix.h"
#include "sqltreetxt.h"

namespace sqltreetxtprep_test {

class SqlTreeTxtPrep : public SqlPrepFix {
 protected:
  // The text of the statement's analysis tree; *rc the generator's status.
  std::string text(const std::string &stmt, hs_rc_t *prc = nullptr) {
    const int32_t st = prep(stmt, SQL_PREP_ANALYSE);
    EXPECT_EQ(st, 0) << stmt;
    if (st != 0) return "";
    char *t = nullptr;
    int32_t n = 0;
    const hs_rc_t rc = sqltreetxt(ctx, ctx->stmt, ctx->stmtpool, 0, &t, &n);
    if (prc != nullptr) *prc = rc;
    else EXPECT_EQ(rc, 0) << stmt;
    EXPECT_EQ(marked(ctx->stmt), 0) << stmt;
    if (rc != 0) {
      EXPECT_EQ(t, nullptr);
      return "";
    }
    return std::string(t, static_cast<size_t>(n));
  }
  // Nodes that still carry the written mark.
  static int marked(const sql_node_t *n) {
    if (n == nullptr) return 0;
    int c = (n->flags2 & 0x200) != 0 ? 1 : 0;
    if (!sqtisleaf(n))
      for (int32_t i = 0; i < n->nkids; ++i) c += marked(sqtchild(n, i));
    return c;
  }
  // The analysis tree of a statement, with the symbols' sequence numbers that differ between two prepares
  // of equal statements left as they are.
  std::string tree(const std::string &stmt) {
    const int32_t st = prep(stmt, SQL_PREP_ANALYSE);
    EXPECT_EQ(st, 0) << stmt;
    return st == 0 ? print(ctx->stmt) : "";
  }
};

// Each statement's text prepares to the analysis tree of the statement itself.
TEST_F(SqlTreeTxtPrep, TextOfTheAnalysisTreePreparesToTheSameTree) {
  const std::vector<std::string> corpus = {
      "select memname, nobs from dictionary.tables where nobs > 2 order by memname",
      "select memname from dictionary.tables where not (nobs < 1 or nobs > 9)",
      "select memname from dictionary.tables where nobs not between 2 and 5",
      "select distinct libname from dictionary.members",
      "select memname from dictionary.tables t where exists (select * from dictionary.columns c where "
      "c.memname = t.memname)",
      "select memname from dictionary.tables where nobs in (select nobs from dictionary.tables where nobs > 1)",
      "select t.memname, count(*) as n from dictionary.tables t, dictionary.columns c where t.memname = "
      "c.memname group by t.memname",
      "select t.memname, c.name from dictionary.tables t left join dictionary.columns c on t.memname = "
      "c.memname and c.length > 8",
      "select memname from dictionary.tables union select memname from dictionary.columns order by 1",
      "select memname, nobs * 2 as twice from dictionary.tables where calculated twice > 10",
      "select memname, nobs from dictionary.tables where memname like 'C%' or nobs in (1, 2, 3)",
      "select libname, count(distinct memname) as n, max(nobs) as m from dictionary.tables group by libname "
      "having count(*) > 1",
      "select case when nobs > 5 then 'big' else 'small' end as size from dictionary.tables",
      "select memname from dictionary.tables where memname = 'O''Neil'",
      "select memname from dictionary.tables where nobs > 1 and nobs < 9",
      "select memname from dictionary.tables where nobs >= 1 and nobs < 9",
      "select memname from dictionary.tables where nobs > 1 and nobs <= 9 or nobs = 20",
      "select t.memname, c.name from dictionary.tables t right join dictionary.columns c on t.memname = c.memname",
      "select t.memname, c.name from dictionary.tables t full join dictionary.columns c on t.memname = c.memname",
      "select t.memname from dictionary.tables t left join dictionary.columns c on t.memname = c.memname left join "
      "dictionary.members m on m.memname = c.memname where t.nobs > 1",
      "select memname from dictionary.tables t where exists (select * from dictionary.columns c where c.memname = "
      "t.memname and exists (select * from dictionary.members m where m.memname = t.memname and m.libname = "
      "c.libname))",
      "select memname from dictionary.tables where memname not in (select c.memname from dictionary.columns c "
      "where c.length > 8) and nobs > 0",
      "select memname, nobs from dictionary.tables where nobs = (select max(nobs) from dictionary.tables)",
      "select memname from dictionary.tables except select memname from dictionary.columns",
      "select memname from dictionary.tables intersect all select memname from dictionary.columns",
      "select libname, avg(nobs) as a from dictionary.tables where nobs > 0 group by libname order by 2",
      "select distinct libname, count(*) as n from dictionary.tables group by libname",
      // Expressions the analysis names by "#TEM" temporaries.
      "select nobs * 2 as n2, count(*) as c from dictionary.tables group by nobs * 2",
      "select sum(nobs * 2) as s, max(nobs + 1) as m from dictionary.tables",
      "select libname, sum(nobs) / count(*) as r from dictionary.tables group by libname having sum(nobs) > 2",
      // In-line views merged into the query around them.
      "select v.memname from (select memname from dictionary.tables where nobs > 1) as v where v.memname > 'B'",
      "select v.libname, v.n from (select libname, count(*) as n from dictionary.tables group by libname) as v "
      "where v.n > 1",
  };
  for (const std::string &q : corpus) {
    const std::string want = tree(q + ";");
    const std::string t = text(q + ";");
    ASSERT_FALSE(t.empty()) << q;
    EXPECT_EQ(t.rfind(" select ", 0), 0u) << t;
    EXPECT_EQ(tree(t + ";"), want) << q << "\n -> " << t;
  }
}

TEST_F(SqlTreeTxtPrep, QueryFormsAsGoldenTexts) {
  struct Case {
    const char *stmt, *want;
  };
  const Case cases[] = {
      // A sort gives the ORDER BY list; a filter's condition becomes the WHERE.
      {"select memname, nobs from dictionary.tables where nobs > 2 order by memname;",
       " select tables.MEMNAME, tables.NOBS from DICTIONARY.tables where tables.NOBS > 2 order by tables.MEMNAME asc"},
      // A range of the normalised IN as BETWEEN.
      {"select memname from dictionary.tables where not (nobs < 1 or nobs > 9);",
       " select tables.MEMNAME from DICTIONARY.tables where tables.NOBS between 1 and 9"},
      {"select distinct libname from dictionary.members;", " select distinct members.LIBNAME from DICTIONARY.members"},
      // The correlated sub-query's parameter written as the outer column it names.
      {"select memname from dictionary.tables t where exists (select * from dictionary.columns c where c.memname = "
       "t.memname);",
       " select t.MEMNAME from DICTIONARY.tables t where exists\n( select * from DICTIONARY.columns c where c.MEMNAME "
       "= t.MEMNAME )"},
      // The aggregation over a join: FROM list, the join's condition as WHERE, GROUP BY, COUNT(*) named.
      {"select t.memname, count(*) as n from dictionary.tables t, dictionary.columns c where t.memname = c.memname "
       "group by t.memname;",
       " select t.MEMNAME, COUNT(*) as n from DICTIONARY.tables t, DICTIONARY.columns c where t.MEMNAME = c.MEMNAME "
       "group by t.MEMNAME"},
      // The filter of the side that supplies nulls stays in the ON clause.
      {"select t.memname, c.name from dictionary.tables t left join dictionary.columns c on t.memname = c.memname "
       "and c.length > 8;",
       " select t.MEMNAME, c.NAME from DICTIONARY.tables t left join DICTIONARY.columns c on t.MEMNAME = c.MEMNAME "
       "and c.LENGTH > 8"},
      {"select memname from dictionary.tables union select memname from dictionary.columns order by 1;",
       " select tables.MEMNAME from DICTIONARY.tables union select columns.MEMNAME from DICTIONARY.columns order by "
       "MEMNAME asc"},
      {"select memname, nobs * 2 as twice from dictionary.tables where calculated twice > 10;",
       " select tables.MEMNAME, tables.NOBS * 2 as twice from DICTIONARY.tables where calculated twice > 10"},
      {"select libname, count(distinct memname) as n from dictionary.tables group by libname having count(*) > 1;",
       " select tables.LIBNAME, COUNT(distinct tables.MEMNAME) as n from DICTIONARY.tables group by tables.LIBNAME "
       "having COUNT(*) > 1"},
  };
  for (const Case &c : cases) EXPECT_EQ(text(c.stmt), c.want) << c.stmt;
}


// The first node of the code in pre-order, or null.
sql_node_t *find(sql_node_t *n, int16_t code) {
  if (n == nullptr) return nullptr;
  if (n->code == code) return n;
  if (sqtisleaf(n)) return nullptr;
  for (int32_t i = 0; i < n->nkids; ++i)
    if (sql_node_t *f = find(sqtchild(n, i), code)) return f;
  return nullptr;
}

// Sub-queries nest up to 15 deep; the next level fails without text, leaving no mark behind.
TEST_F(SqlTreeTxtPrep, SubQueriesNestFifteenDeep) {
  auto nested = [](int depth) {
    std::string q = "select memname from dictionary.tables where nobs > 0";
    for (int i = 0; i < depth; ++i) q = "select memname from dictionary.tables where memname in (" + q + ")";
    return q + ";";
  };
  const std::string t = text(nested(15));
  EXPECT_EQ(std::count(t.begin(), t.end(), '('), 15) << t;
  hs_rc_t rc = 0;
  EXPECT_EQ(text(nested(16), &rc), "");
  EXPECT_EQ(rc, SQLTXT_RC_FAIL);
}

// Trees that cannot be written faithfully fail with no text handed out and no mark left.
TEST_F(SqlTreeTxtPrep, UnwritableQueryFormsFail) {
  // A full join over a filtered side: the filter cannot move into the ON clause.
  ASSERT_EQ(prep("select t.memname, c.name from dictionary.tables t left join dictionary.columns c on t.memname = "
                 "c.memname and c.length > 8;",
                 SQL_PREP_ANALYSE),
            0);
  sql_node_t *tag = find(ctx->stmt, SQL_JTAG);
  ASSERT_NE(tag, nullptr);
  tag->jtag.kind = 3;
  char *t = reinterpret_cast<char *>(1);
  int32_t n = 7;
  EXPECT_EQ(sqltreetxt(ctx, ctx->stmt, ctx->stmtpool, 0, &t, &n), SQLTXT_RC_FAIL);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(marked(ctx->stmt), 0);
  // A query operator the generator does not know in the place of a source.
  ASSERT_EQ(prep("select memname from dictionary.tables where nobs > 2;", SQL_PREP_ANALYSE), 0);
  sql_node_t *fil = find(ctx->stmt, SQL_FIL);
  ASSERT_NE(fil, nullptr);
  sqtchild(fil, 1)->code = SQL_STJ;
  EXPECT_EQ(sqltreetxt(ctx, ctx->stmt, ctx->stmtpool, 0, &t, &n), SQLTXT_RC_FAIL);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(marked(ctx->stmt), 0);
}

// A comparison whose operand carries an old-style outer-join mark is written with "*=" or "=*"; flag 0x1
// appends ";".
TEST_F(SqlTreeTxtPrep, OuterJoinMarksAndTheClosingSemicolon) {
  ASSERT_EQ(prep("select memname from dictionary.tables where nobs = 2;", SQL_PREP_ANALYSE), 0);
  sql_node_t *eq = find(ctx->stmt, SQL_CEQ);
  ASSERT_NE(eq, nullptr);
  sqtchild(eq, 0)->flags2 |= 0x20;
  char *t = nullptr;
  int32_t n = 0;
  ASSERT_EQ(sqltreetxt(ctx, ctx->stmt, ctx->stmtpool, 1, &t, &n), 0);
  EXPECT_EQ(std::string(t, n), " select tables.MEMNAME from DICTIONARY.tables where tables.NOBS *= 2;");
  EXPECT_EQ(t[n], '\0');
  sqtchild(eq, 0)->flags2 = static_cast<int16_t>((sqtchild(eq, 0)->flags2 & ~0x20) | 0x40);
  ASSERT_EQ(sqltreetxt(ctx, ctx->stmt, ctx->stmtpool, 0, &t, &n), 0);
  EXPECT_EQ(std::string(t, n), " select tables.MEMNAME from DICTIONARY.tables where tables.NOBS =* 2");
}

// A text far longer than the first output buffer grows it as often as needed and stays whole.
TEST_F(SqlTreeTxtPrep, LongTextsGrowTheOutputBuffer) {
  std::string list;
  for (int i = 1; i <= 600; ++i) list += (i > 1 ? ", " : "") + std::to_string(i * 7);
  const std::string q = "select memname from dictionary.tables where nobs in (" + list + ");";
  const std::string t = text(q);
  EXPECT_EQ(t, " select tables.MEMNAME from DICTIONARY.tables where tables.NOBS in (" + list + ")");
  EXPECT_GT(t.size(), 3000u);
}

// A nested select starts a new line when the line before it is longer than its indentation; each level is
// indented by the width of "( select " more than the one it is nested in.
TEST_F(SqlTreeTxtPrep, NestedSelectsBreakAndIndent) {
  EXPECT_EQ(text("select memname from dictionary.tables where memname in (select memname from dictionary.tables "
                 "where nobs in (select nobs from dictionary.tables where nobs > 8));"),
            " select tables.MEMNAME from DICTIONARY.tables where tables.MEMNAME in \n"
            "( select tables.MEMNAME from DICTIONARY.tables where tables.NOBS in \n"
            "         ( select tables.NOBS from DICTIONARY.tables where tables.NOBS > 8 ) )");
  // The broken and indented text reads as the same statement: its own text is itself.
  const std::string t = text("select memname from dictionary.tables where memname in (select memname from "
                             "dictionary.tables where nobs in (select nobs from dictionary.tables where nobs > 8));");
  EXPECT_EQ(text(t + ";"), t);
}

// INSERT INTO the target table, then its query as a SELECT (over the scratch tables A and B).
TEST_F(SqlTreeTxtPrep, InsertWritesItsTargetAndItsQuery) {
  fresh();
  sql_node_t *tree = parse("insert into a select b.y, b.z from b where b.z > 1;");
  ASSERT_NE(tree, nullptr);
  ctx->stmt = tree;
  resolve(tree);
  char *t = nullptr;
  int32_t n = 0;
  ASSERT_EQ(sqltreetxt(ctx, tree, ctx->stmtpool, 1, &t, &n), 0);
  EXPECT_EQ(std::string(t, n), "INSERT INTO SCRATCH.A select B.y, B.z from SCRATCH.B where B.z > 1;");
  EXPECT_EQ(marked(tree), 0);
}

}  // namespace sqltreetxtprep_test
