// The SQL text writer over prepared trees: the FEEDBACK listing of statements over DICTIONARY tables as
// golden texts (operators and their parentheses, the column layout of nested query blocks, CASE, joins, set
// operations, aggregations, attributes), and the writer's answers for trees no statement gives (null trees,
// unknown statement codes, the 17th nested sub-call, table passwords).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sqlprepfix.h"
#include "sqpdtree.h"

namespace sqpdtree_test {

class SqpDTree : public SqlPrepFix {
 protected:
  static std::string joined(const std::vector<std::string> &from, size_t first) {
    std::string out;
    for (size_t i = first; i < from.size(); ++i) {
      std::string l = from[i];
      while (!l.empty() && l.back() == ' ') l.pop_back();
      if (!out.empty()) out += "\n";
      out += l;
    }
    return out;
  }
  // The FEEDBACK listing of the statement: the lines after the listing's heading.
  std::string listing(const std::string &stmt) {
    ctx->opts.optflags2 |= SQL_OPT2_FEEDBACK;
    const int32_t st = prep(stmt, SQL_PREP_ANALYSE);
    ctx->opts.optflags2 &= ~SQL_OPT2_FEEDBACK;
    EXPECT_EQ(st, 0) << stmt;
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find("after sub-query processing") != std::string::npos) return joined(lines, i + 1);
    ADD_FAILURE() << "no listing for " << stmt;
    return "";
  }
  // The lines the writer gives for a node.
  std::string written(sql_node_t *node) {
    lines.clear();
    sqpdtree(ctx, node);
    xpputs("%n");
    return joined(lines, 0);
  }
  sql_node_t *node(int16_t code, std::initializer_list<sql_node_t *> kids = {}) {
    sql_node_t *n = sqtnew(ctx, code);
    for (sql_node_t *k : kids) sqtsetchild(ctx, n, -1, k);
    return n;
  }
  sql_node_t *number(double v) {
    sql_node_t *n = sqtnew(ctx, SQL_LITN);
    n->litn.value = v;
    return n;
  }
};

TEST_F(SqpDTree, ListingsOfQueriesAsGoldenTexts) {
  struct Case {
    const char *stmt, *want;
  };
  const Case cases[] = {
      // A top-level AND is not parenthesised, the comparisons below it are; IS NULL follows its operand;
      // quotes in a literal are doubled.
      {"select memname from dictionary.tables where memname = 'O''Neil' and nobs is null;",
       "        select MEMNAME\n"
       "          from DICTIONARY.tables\n"
       "         where (MEMNAME='O''Neil') and (NOBS is null);"},
      // Nested sub-queries open with "( select " two columns left of their keyword column and close there.
      {"select memname from dictionary.tables where nobs in (select nobs from dictionary.tables where nobs > 1 and "
       "memname in (select memname from dictionary.columns));",
       "        select MEMNAME\n"
       "          from DICTIONARY.tables\n"
       "         where NOBS in\n"
       "               ( select NOBS\n"
       "                   from DICTIONARY.tables\n"
       "                  where (NOBS>1) and MEMNAME in\n"
       "                        ( select MEMNAME\n"
       "                            from DICTIONARY.columns\n"
       "                        )\n"
       "               );"},
      // Every keyword of a query block ends in one column.
      {"select libname, count(distinct memname) as n from dictionary.tables group by libname having count(*) > 1 "
       "order by libname;",
       "        select LIBNAME, COUNT(distinct MEMNAME) as n\n"
       "          from DICTIONARY.tables\n"
       "      group by LIBNAME\n"
       "        having COUNT(*)>1\n"
       "      order by LIBNAME asc;"},
      {"select count(*) from dictionary.tables;",
       "        select COUNT(*)\n"
       "          from DICTIONARY.tables;"},
      {"select t.memname, c.name from dictionary.tables t left join dictionary.columns c on t.memname = c.memname;",
       "        select MEMNAME, NAME\n"
       "          from DICTIONARY.tables left join DICTIONARY.columns on MEMNAME=MEMNAME;"},
      {"select memname, nobs * 2 + 1 as twice format=8.2 label='Twice ''n''' from dictionary.tables;",
       "        select MEMNAME, (NOBS*2)+1 as twice label='Twice ''n''' format=8.2\n"
       "          from DICTIONARY.tables;"},
      {"select memname from dictionary.tables where nobs between 2 and 5 or memname like 'C%';",
       "        select MEMNAME\n"
       "          from DICTIONARY.tables\n"
       "         where NOBS in (2 thru 5) or MEMNAME like 'C%';"},
      {"select memname from dictionary.tables where nobs not in (1, 2);",
       "        select MEMNAME\n"
       "          from DICTIONARY.tables\n"
       "         where NOBS not in (1, 2);"},
      {"select memname from dictionary.tables where not (nobs = 1);",
       "        select MEMNAME\n"
       "          from DICTIONARY.tables\n"
       "         where NOBS not = 1;"},
      // CASE: its branches on lines of their own, two columns left of the text after "case ".
      {"select case when nobs > 5 then 'big' else 'small' end as size from dictionary.tables;",
       "        select case\n"
       "                 when NOBS>5 then 'big'\n"
       "                 else 'small'\n"
       "                 end as size\n"
       "          from DICTIONARY.tables;"},
      // UNION ALL: the word stands between the operands only.
      {"select memname from dictionary.tables union all select memname from dictionary.columns;",
       "        select MEMNAME\n"
       "          from DICTIONARY.tables\n"
       "        union all\n"
       "        select MEMNAME\n"
       "          from DICTIONARY.columns;"},
  };
  for (const Case &c : cases) EXPECT_EQ(listing(c.stmt), c.want) << c.stmt;
}

TEST_F(SqpDTree, TreesNoStatementGives) {
  fresh();
  // A null tree and an operator without operands.
  EXPECT_EQ(written(nullptr), " .null.");
  EXPECT_EQ(written(node(SQL_LAND)), " .null.");
  // A statement code without a form of its own, and a leaf code the writer does not know.
  EXPECT_EQ(written(node(SQL_SDRP, {number(1)})), "***say_special 601***");
  EXPECT_EQ(written(node(SQL_AADD, {number(1), sqtnew(ctx, SQL_DREF)})), "1+??leaf??");
  // A negated comparison inside AND, a prefix minus that keeps its operand unparenthesised.
  EXPECT_EQ(written(node(SQL_LAND, {node(SQL_LNOT, {node(SQL_CEQ, {number(1), number(2)})}),
                                    node(SQL_CLT, {node(SQL_ANEG, {number(3)}), number(4)})})),
            "(not (1=2)) and (-3<4)");
  // A parameter with no sub-call open.
  sql_node_t *p = sqtnew(ctx, SQL_SUBP);
  p->subp.value = 1;
  EXPECT_EQ(written(p), "!!subcall, no lookup!!");
}

// Sixteen sub-calls nest; the seventeenth writes the overflow marker and the writer goes on.
TEST_F(SqpDTree, SeventeenthNestedSubCallOverflows) {
  fresh();
  auto nest = [&](int depth) {
    sql_node_t *p = sqtnew(ctx, SQL_SUBP);
    p->subp.value = 1;
    sql_node_t *n = node(SQL_ALIA, {p, number(depth)});
    for (int i = 0; i < depth; ++i) n = node(SQL_SUBC, {n, number(100 + i)});
    return n;
  };
  // The parameter of the innermost sub-call names that call's first argument.
  EXPECT_EQ(written(nest(16)), "100 16");
  EXPECT_EQ(written(nest(17)), "...subcall stack overflow...");
}

// Table passwords are never written: each one set shows as its word with =XXX.
TEST_F(SqpDTree, TablePasswordsShowAsTheirWords) {
  fresh();
  char pw[3][8];
  std::memcpy(pw[0], "secret  ", 8);
  std::memset(pw[1], ' ', 8);
  std::memcpy(pw[2], "alter1  ", 8);
  char opts[] = "keep=x";
  sql_node_t *t = sqtnew(ctx, SQL_TABL);
  std::memcpy(t->tabl.libref, "WORK    ", 8);
  std::memset(t->tabl.name, ' ', sizeof t->tabl.name);
  std::memcpy(t->tabl.name, "T", 1);
  t->tabl.namelen = 1;
  t->tabl.opttext = opts;
  t->tabl.optlen = 6;
  t->tabl.passwords = pw;
  const std::string w = written(t);
  EXPECT_EQ(w, "WORK.T(keep=x READ=XXX ALTER=XXX)");
  EXPECT_EQ(w.find("secret"), std::string::npos);
  // Without a library the member stands alone.
  std::memset(t->tabl.libref, ' ', 8);
  t->tabl.opttext = nullptr;
  EXPECT_EQ(written(t), "T");
}

}  // namespace sqpdtree_test
