// The SQL text generator over prepared trees: statements over DICTIONARY tables prepared up to the second
// normalisation, written back as SQL text, and that text prepared again to the same analysis tree (so it
// gives the same rows); golden texts of the query forms; no node keeps the written mark afterwards.
#include <gtest/gtest.h>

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

}  // namespace sqltreetxtprep_test
