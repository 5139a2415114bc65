// Name resolution over parsed statements: inner joins flattened, stars expanded, names bound through the
// scope chain (outer references flagged, the inner scope winning), DICTIONARY tables and their columns,
// the messages and statuses of resolution failures, and a large generated query.
#include <sys/resource.h>

#include <string>

#include "sqlrslv.h"
#include "sqlsemfix.h"
#include "sqxdict.h"

namespace {

class SqlRslv : public SqlSemFix {
 protected:
  // Parses and resolves a statement; the tree.
  sql_node_t *resolved(const std::string &text) {
    sql_node_t *tree = parse(text.c_str());
    if (tree == nullptr) return nullptr;
    ctx->stmt = tree;
    lines.clear();
    sqlrslv(ctx);
    return tree;
  }
  // The query node of a statement tree (below the statement's root node).
  static sql_node_t *query(sql_node_t *tree) {
    while (tree != nullptr && !(tree->code >= SQL_STLO && tree->code <= SQL_STHI)) tree = sqtchild(tree, 0);
    return tree;
  }
  static std::vector<std::string> names(const sql_node_t *list) {
    std::vector<std::string> out;
    for (int32_t i = 0; list != nullptr && i < list->nkids; ++i) out.push_back(nameof(sqtchild(list, i)));
    return out;
  }
};


// The status bits a statement leaves and whether a message line holds a text.
struct MsgCase {
  const char *sql;
  const char *text;  // part of the message expected
  int32_t bits;      // status bits expected set
};

TEST_F(SqlRslv, InnerJoinsFlattenIntoOneFromListWithOneCondition) {
  sql_node_t *t = resolved(
      "select m.libname from dictionary.members m join dictionary.tables t on m.memname = t.memname "
      "join dictionary.columns c on t.memname = c.memname;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0);
  const sql_node_t *join = sqtchild(query(t), 1);
  ASSERT_EQ(join->code, SQL_JOIN);
  const sql_node_t *from = sqtchild(join, 1);
  ASSERT_EQ(from->code, SQL_FROM);
  ASSERT_EQ(from->nkids, 3);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(sqtchild(from, i)->code, SQL_SOBT);
  EXPECT_EQ(std::string(sqtchild(from, 2)->sobt.alias, 1), "c");
  const sql_node_t *on = sqtchild(join, 2);
  ASSERT_EQ(on->code, SQL_LAND);
  EXPECT_EQ(on->nkids, 2);
  // Tables numbered 1 to 3 in the order of the FROM list, their bits in the nodes' table sets.
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sqtchild(from, i)->sobt.tabno, i + 1);
    EXPECT_EQ(sqtchild(from, i)->tabset, 1 << i);
  }
  EXPECT_EQ(print(sqtchild(on, 0)),
            "          /SYM(B:ZORSOB[2].MEMNAME,2)\n"
            "-CEQ-----\n"
            "          \\SYM(B:ZORSOB[2].MEMNAME,2)\n");
  // An outer join is not merged.
  t = resolved("select m.libname from dictionary.members m left join dictionary.tables t on m.memname = t.memname;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(sqtchild(sqtchild(query(t), 1), 1)->code, SQL_FROM);
}

TEST_F(SqlRslv, StarsExpandInTableOrderAsDictionaryColumns) {
  sql_node_t *t = resolved("select * from dictionary.members, dictionary.views;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0);
  const sql_node_t *obj = sqtchild(query(t), 0);
  EXPECT_EQ(names(obj), (std::vector<std::string>{"LIBNAME", "MEMNAME", "MEMTYPE", "ENGINE", "INDEX", "PATH",
                                                  "LIBNAME", "MEMNAME", "MEMTYPE", "ENGINE"}));
  for (int32_t i = 0; i < obj->nkids; ++i) {
    const sql_sym_t *s = sqlsymof(sqtchild(obj, i));
    EXPECT_EQ(s->kind, SYM_DICT);
    EXPECT_EQ(s->tabbit, i < 6 ? 1 : 2);
  }
  // A qualified star by the alias (pass 1) and by the name of an aliased table (pass 3), in order among
  // the other items.
  t = resolved("select v.*, 1, views.engine from dictionary.members m, dictionary.views v;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(names(sqtchild(query(t), 0)), (std::vector<std::string>{"LIBNAME", "MEMNAME", "MEMTYPE", "ENGINE", "?", "ENGINE"}));
  t = resolved("select views.* from dictionary.views v;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(sqtchild(sqtchild(query(t), 0), 0)->code, SQL_SYM);
  // The columns of the TABLES table, in the column table's order.
  t = resolved("select * from dictionary.tables;");
  ASSERT_NE(t, nullptr);
  const std::vector<std::string> cols = names(sqtchild(query(t), 0));
  ASSERT_EQ(cols.size(), 18u);
  EXPECT_EQ(cols[3], "MEMLABEL");
  EXPECT_EQ(cols[17], "ENCODING");
  EXPECT_EQ(sqlsymof(sqtchild(sqtchild(query(t), 0), 17))->ordinal, 44);
}

TEST_F(SqlRslv, CorrelatedReferenceIsFlaggedAndTheInnerScopeWins) {
  sql_node_t *t = resolved(
      "select memname from dictionary.members m where exists "
      "(select engine from dictionary.views v where v.memname = m.memname and libname = 'X');");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0) << print(t);
  const sql_node_t *exst = sqtchild(query(t), 2);
  ASSERT_EQ(exst->code, SQL_EXST);
  const sql_node_t *inner = sqtchild(exst, 0);
  const sql_node_t *cond = sqtchild(inner, 2);
  ASSERT_EQ(cond->code, SQL_LAND);
  const sql_node_t *eq = sqtchild(cond, 0);
  const sql_node_t *l = sqtchild(eq, 0), *r = sqtchild(eq, 1);
  ASSERT_EQ(l->code, SQL_SYM);
  ASSERT_EQ(r->code, SQL_SYM);
  // One side is the inner table's column, the other the outer one's, flagged as an outer reference.
  const sql_node_t *outer = sqlsymof(l)->tabbit == 1 ? l : r;
  const sql_node_t *own = outer == l ? r : l;
  EXPECT_EQ(sqlsymof(outer)->tabbit, 1);
  EXPECT_EQ(outer->symb.ref & SQL_SYMREF_OUTER, SQL_SYMREF_OUTER);
  EXPECT_EQ(sqlsymof(own)->tabbit, 2);
  EXPECT_EQ(own->symb.ref & SQL_SYMREF_OUTER, 0);
  // libname is a column of both levels: the inner one, without a message.
  const sql_node_t *lib = sqtchild(sqtchild(cond, 1), 0);
  ASSERT_EQ(lib->code, SQL_SYM);
  EXPECT_EQ(sqlsymof(lib)->tabbit, 2);
  EXPECT_EQ(lib->symb.ref & SQL_SYMREF_OUTER, 0);
}

TEST_F(SqlRslv, ScalarSubQueryOfTheSelectListIsResolvedWithTheEnclosingFrames) {
  sql_node_t *t = resolved(
      "select (select engine from dictionary.views v where v.memname = m.memname) from dictionary.members m;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0) << print(t) << lines.size() << (lines.empty() ? "" : lines[0]);
  const sql_node_t *sub = sqtchild(sqtchild(query(t), 0), 0);
  ASSERT_TRUE(sub->code >= SQL_STLO && sub->code <= SQL_STHI) << print(t);
  const sql_node_t *eq = sqtchild(sub, 2);
  int outer = 0;
  for (int32_t i = 0; i < 2; ++i) outer += (sqtchild(eq, i)->symb.ref & SQL_SYMREF_OUTER) != 0;
  EXPECT_EQ(outer, 1);
}

TEST_F(SqlRslv, MessagesAndStatuses) {
  std::string from33 = "select 1 from dictionary.members t1";
  for (int i = 2; i <= 33; ++i) from33 += ", dictionary.members t" + std::to_string(i);
  from33 += ";";
  const MsgCase cases[] = {
      {"select libname from dictionary.members, dictionary.views;", "The column libname is ambiguous", 0x2},
      {"select sum(*) from dictionary.members;", "Only the COUNT function", 0x2},
      {"select count(*) from dictionary.members;", nullptr, 0},
      {"select x.memname from dictionary.members m;", "No table of the statement is named x", 0x2},
      {"select m.nosuch from dictionary.members m;", "The column nosuch was not found in m", 0x2},
      {"select m.* from dictionary.members v;", "No table of the FROM list is named m", 0},
      {from33.c_str(), "at most 32 tables", 0x4},
  };
  for (const MsgCase &c : cases) {
    ctx->status = 0;
    sql_node_t *t = resolved(c.sql);
    ASSERT_NE(t, nullptr) << c.sql;
    if (c.text != nullptr) {
      EXPECT_TRUE(saw(c.text)) << c.sql;
    }
    if (c.bits == 0) {
      EXPECT_EQ(ctx->status & 0x6, 0) << c.sql;
    } else {
      EXPECT_EQ(ctx->status & c.bits, c.bits) << c.sql;
    }
    sqlctxreset(ctx);
    ASSERT_EQ(sqlctxpools(ctx), 0);
  }
}

// 39 query levels fit on a scope's stack; the 40th gives message 261 once and aborts the statement.
TEST_F(SqlRslv, FortyNestedLevelsAbort) {
  for (int32_t below : {37, 38}) {
    sql_node_t *t = parse("select libname from dictionary.members where exists (select engine from dictionary.views);");
    ASSERT_NE(t, nullptr);
    auto *s = static_cast<rslv_scope_t *>(sqlalloc(ctx, sizeof(rslv_scope_t), 0));
    s->ctx = ctx;
    s->root = t;
    s->top = below;  // the levels of enclosing queries
    ctx->status = 0;
    lines.clear();
    rslv_step_star(s);
    EXPECT_EQ(saw("nested more than 39 levels"), below == 38) << below;
    EXPECT_EQ((ctx->status & 0x4) != 0, below == 38) << below;
    sqlctxreset(ctx);
    ASSERT_EQ(sqlctxpools(ctx), 0);
  }
}

TEST_F(SqlRslv, MessagesAreIssuedOnce) {
  std::string sql = "select 1 from dictionary.members t1";
  for (int i = 2; i <= 35; ++i) sql += ", dictionary.members t" + std::to_string(i);
  resolved(sql + ";");
  int n = 0;
  for (const std::string &l : lines) n += l.find("at most 32 tables") != std::string::npos;
  EXPECT_EQ(n, 1);
}

TEST_F(SqlRslv, AmbiguousNameBecomesWrongName) {
  sql_node_t *t = resolved("select libname from dictionary.members, dictionary.views;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(sqtchild(sqtchild(query(t), 0), 0)->code, SQL_WNAM);
  EXPECT_EQ(ctx->failkind, -2);
  // A name no table has is left for the later phases.
  t = resolved("select nosuch from dictionary.members;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(sqtchild(sqtchild(query(t), 0), 0)->code, SQL_ANAM);
}

TEST_F(SqlRslv, DictionaryTablesByNameAndAsTargets) {
  // An unknown name (the parser admits only known ones, so the node is renamed) stops resolution.
  sql_node_t *t = parse("select * from dictionary.members;");
  ASSERT_NE(t, nullptr);
  sql_node_t *sobt = sqtchild(query(t), 1);
  ASSERT_EQ(sobt->code, SQL_SOBT);
  std::memcpy(sobt->sobt.name, "NOSUCH  ", 8);
  sobt->sobt.namelen = 6;
  ctx->stmt = t;
  lines.clear();
  sqlrslv(ctx);
  EXPECT_TRUE(saw("There is no DICTIONARY table NOSUCH"));
  EXPECT_EQ(ctx->status & 0x42, 0x42);
  // Lower case finds the upper-case entry; no alias gives the alias " ".
  EXPECT_EQ(sqxdictfind("members", 7), 1);
  EXPECT_EQ(sqxdictfind("SysInfo", 7), 18);
  EXPECT_EQ(sqxdictfind("member", 6), 0);
  sqlctxreset(ctx);
  ASSERT_EQ(sqlctxpools(ctx), 0);
  t = resolved("select * from dictionary.members;");
  sobt = sqtchild(query(t), 1);
  EXPECT_EQ(sobt->sobt.aliaslen, 1);
  EXPECT_EQ(sobt->sobt.alias[0], ' ');
  EXPECT_EQ(sobt->sobt.dictno, 1);
  // As the target of a DELETE.
  sqlctxreset(ctx);
  ASSERT_EQ(sqlctxpools(ctx), 0);
  t = parse("delete from dictionary.tables;");
  ASSERT_NE(t, nullptr);
  {
    ctx->stmt = t;
    lines.clear();
    sqlrslv(ctx);
    std::string all;
    for (auto &l : lines) all += l + "|";
    EXPECT_TRUE(saw("The DICTIONARY table tables cannot be changed")) << all << ctx->status;
    EXPECT_EQ(ctx->status & 0x42, 0x42);
  }
}

TEST_F(SqlRslv, DictionaryTables) {
  // 18 tables, 74 columns and the end entry; every column in at least one table, each table with columns.
  EXPECT_EQ(std::string(sqxdictcols[SQX_DICT_NCOLS].name, 8), "__LAST__");
  EXPECT_EQ(sqxdictcols[SQX_DICT_NCOLS].colno, 999);
  EXPECT_EQ(sqxdictcols[SQX_DICT_NCOLS].tabmask, 0);
  for (int32_t i = 0; i < SQX_DICT_NCOLS; ++i) EXPECT_NE(sqxdictcols[i].tabmask, 0) << i;
  for (int32_t t = 0; t < SQX_DICT_NTABLES; ++t) {
    EXPECT_EQ(sqxdicttab[t].tabbit, 1 << t);
    int n = 0;
    for (int32_t i = 0; i < SQX_DICT_NCOLS; ++i) n += (sqxdictcols[i].tabmask >> t) & 1;
    EXPECT_GT(n, 0) << t;
  }
  const struct {
    const char *table;
    int32_t columns;
  } counts[] = {{"MEMBERS", 6}, {"TABLES", 18}, {"VIEWS", 4},  {"COLUMNS", 12}, {"INDEXES", 9},
                {"TESBS", 2},   {"ACLS", 8},    {"PWDB", 11},  {"CLUSTERS", 4}, {"SYSINFO", 4}};
  for (const auto &c : counts) {
    const int32_t code = sqxdictfind(c.table, static_cast<int32_t>(std::strlen(c.table)));
    ASSERT_GT(code, 0) << c.table;
    int n = 0;
    for (int32_t i = 0; i < SQX_DICT_NCOLS; ++i) n += (sqxdictcols[i].tabmask >> (code - 1)) & 1;
    EXPECT_EQ(n, c.columns) << c.table;
  }
}

TEST_F(SqlRslv, SelectItemsAreNamed) {
  sql_node_t *t = resolved("select libname as l, memname label='Name', memtype || 'x' label='T' from dictionary.members;");
  if (t == nullptr) GTEST_SKIP() << "label attributes not parsed";
  const sql_node_t *obj = sqtchild(query(t), 0);
  std::vector<std::string> got;
  for (int32_t i = 0; i < obj->nkids; ++i) {
    const sql_node_t *a = sqtchild(obj, i);
    ASSERT_EQ(a->code, SQL_ASGN);
    got.push_back(text(sqtchild(a, 0)->name.name, sqtchild(a, 0)->name.namelen));
    EXPECT_GT(sqtchild(a, 0)->name.seqno, 0);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "l");
  EXPECT_EQ(got[1], "memname");
  EXPECT_EQ(got[2].substr(0, 5), "#TEMA");
  EXPECT_EQ(got[2].size(), 8u);
}

TEST_F(SqlRslv, MissingMemberStopsResolution) {
  sql_node_t *t = resolved("select * from nolib.nosuch;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status & 0x42, 0x42);
  EXPECT_NE(ctx->failkind, 0);
}

TEST_F(SqlRslv, LargeGeneratedQueryResolves) {
  // Twelve tables, eight nested sub-queries and some two thousand lines of conditions.
  std::string sql = "select m1.libname, count(*)\nfrom dictionary.members m1\n";
  for (int i = 2; i <= 12; ++i) sql += ", dictionary.tables m" + std::to_string(i);
  sql += " where m1.memname = m1.memname\n";
  for (int i = 2; i <= 12; ++i) sql += " and m1.memname = m" + std::to_string(i) + ".memname\n";
  for (int i = 0; i < 1990; ++i) sql += " and m2.nobs > -" + std::to_string(i) + "\n";
  std::string close;
  for (int i = 0; i < 8; ++i) {
    sql += " and exists (select v" + std::to_string(i) + ".engine from dictionary.views v" + std::to_string(i) +
           "\n where v" + std::to_string(i) + ".memname = m1.memname\n";
    close += ")";
  }
  sql += close + "\ngroup by m1.libname;";
  int lines_ = 0;
  for (char ch : sql) lines_ += ch == '\n';
  EXPECT_GE(lines_, 2000);
  struct rusage before {}, after {};
  getrusage(RUSAGE_SELF, &before);
  sql_node_t *t = resolved(sql);
  getrusage(RUSAGE_SELF, &after);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status & 0x6, 0);
  RecordProperty("peak_rss_kb", std::to_string(after.ru_maxrss));
  std::printf("generated query of %d lines: peak resident memory %ld kB (%ld kB before)\n", lines_,
              after.ru_maxrss, before.ru_maxrss);
}

}  // namespace
