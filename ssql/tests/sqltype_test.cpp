// Typing over prepared statements: the messages and status bits of type conflicts as one table of
// statements (INSERTs over the scratch tables), the widths of PUT and INPUT, function binding, COALESCE,
// CASE without ELSE getting its filler, and USER becoming the session's user name.
#include "hptok.h"
#include "sqlprepfix.h"

namespace {

class SqlType : public SqlPrepFix {
 protected:
  // The type of select item i of the statement's query.
  static int32_t itemtype(sql_node_t *tree, int32_t i) { return sqtchild(sqtchild(query(tree), 0), i)->vtype; }
};

TEST_F(SqlType, MessagesOfTypeConflicts) {
  std::string longconc = "select path";
  for (int i = 0; i < 32; ++i) longconc += " || path";
  longconc += " from dictionary.members;";
  const struct Case {
    const char *sql;
    int32_t msg;
    int32_t bits;  // status bits 1 and 2
    bool local;    // over the scratch tables A(x, y) and B(y, z)
    int32_t also;  // a second message the first brings about, 0 none
  } cases[] = {
      {"select memname || nobs from dictionary.tables;", 33, 2, false, 0},
      {longconc.c_str(), 34, 1, false, 0},
      {"select memname + 1 from dictionary.tables;", 36, 2, false, 0},
      // A name left unresolved is no type conflict (the second tagging pass reports it).
      {"select nosuch + 1 from dictionary.tables;", 0, 0, false, 0},
      {"select memname from dictionary.tables where nobs = 'a';", 57, 2, false, 0},
      {"select sum(memname) from dictionary.tables;", 61, 2, false, 0},
      {"select nosuchfn(nobs) from dictionary.tables;", 70, 2, false, 0},
      {"select lag(nobs) from dictionary.tables;", 71, 2, false, 0},
      {"select substr(memname) from dictionary.tables;", 72, 2, false, 0},
      {"select abs(nobs, 1) from dictionary.tables;", 73, 2, false, 0},
      {"select mod(nobs, 'a') from dictionary.tables;", 96, 2, false, 0},
      {"select (select memname, libname from dictionary.views) from dictionary.tables;", 82, 2, false, 0},
      {"select coalesce(1, 'a') from dictionary.tables;", 88, 2, false, 0},
      {"select memname from dictionary.tables where memname = (select memname, libname from dictionary.views);",
       586, 2, false, 82},
      {"select case when nobs > 1 then 1 end from dictionary.tables;", 590, 0, false, 0},
      {"insert into s.a (x, y) values ('a', 'b');", 63, 2, true, 0},
      {"insert into s.a (x) set y = 'b';", 64, 2, true, 0},
      {"insert into s.a (x, y) set x = 'a';", 65, 2, true, 0},
      {"insert into s.a (x, y) set y = 1;", 66, 2, true, 0},
      {"insert into s.a (x, y) set y = 'abcdef';", 67, 1, true, 0},
      {"insert into s.a (x, y) values (1);", 91, 2, true, 0},
      {"insert into s.a (x, y) values (1, 'a', 'b');", 92, 2, true, 0},
      {"insert into s.a (x, y) select z from s.b;", 93, 2, true, 0},
      {"insert into s.a (x, y) select y, z, y from s.b;", 94, 2, true, 0},
      {"insert into s.a (x, y) values (1, 'abc') values (2, 'b');", 0, 0, true, 0},
  };
  const int32_t all_msgs[] = {33, 34, 36, 57, 61, 63, 64, 65, 66, 67, 70, 71, 72, 73, 82, 88, 91, 92, 93, 94, 96, 586, 590};
  for (const Case &c : cases) {
    sql_node_t *t = prepared(c.sql, nullptr, c.local);
    ASSERT_NE(t, nullptr) << c.sql;
    for (int32_t m : all_msgs) EXPECT_EQ(sawmsg(m), m == c.msg || m == c.also) << c.sql << ": message " << m << "\n" << all();
    EXPECT_EQ(ctx->status & 0x3, c.bits) << c.sql << "\n" << all();
  }
}

TEST_F(SqlType, OperatorNamesComeFromTheirMessages) {
  prepared("select memname + 1, memname * 2 from dictionary.tables;");
  EXPECT_TRUE(saw("The operands of + must be numeric.")) << all();
  EXPECT_TRUE(saw("The operands of * must be numeric.")) << all();
  // Normalisation made the BETWEEN of two literals an IN of a range.
  prepared("select memname from dictionary.tables where nobs between 'a' and 'b';");
  EXPECT_TRUE(saw("The operands of IN are not all of one type, numeric or character.")) << all();
  prepared("select memname from dictionary.tables where nobs >= 'a';");
  EXPECT_TRUE(saw("The operands of >= are not all of one type, numeric or character.")) << all();
}

TEST_F(SqlType, WidthsOfPutInputAndFunctions) {
  sql_node_t *t = prepared(
      "select put('abcde', $hex.), input('ab', hex6.), input('ab', $hex6.), put(nobs, 8.2), put(nobs, comma12.), "
      "upcase(memname), byte(65), coalesce('ab', 'abcd'), CoAlEsCe(nobs, 1), concat from "
      "(select memname || memname as concat, nobs, memname from dictionary.tables) s;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status & 0x6, 0) << all() << print(t);
  EXPECT_EQ(itemtype(t, 0), 10);
  EXPECT_EQ(itemtype(t, 1), -8);
  EXPECT_EQ(itemtype(t, 2), 3);
  EXPECT_EQ(itemtype(t, 3), 8);
  EXPECT_EQ(itemtype(t, 4), 12);
  EXPECT_EQ(itemtype(t, 5), 32);   // the type of its first argument
  EXPECT_EQ(itemtype(t, 6), 200);  // a character result not tied to an argument
  EXPECT_EQ(itemtype(t, 7), 4);
  EXPECT_EQ(itemtype(t, 8), -8);
  EXPECT_EQ(itemtype(t, 9), 64);
  const sql_node_t *obj = sqtchild(query(t), 0);
  // The PUT's format node keeps the width worked out; the call's name is a calculated symbol.
  const sql_node_t *put = sqtchild(obj, 0);
  EXPECT_EQ(sqtchild(put, 2)->fmt.width, 10);
  const sql_node_t *fn = sqtchild(put, 0);
  ASSERT_EQ(fn->code, SQL_SYM);
  EXPECT_EQ(sqlsymof(fn)->kind, SYM_CALC);
  EXPECT_EQ(reinterpret_cast<intptr_t>(sqlsymof(fn)->calc.datum), 8);  // a character format
  EXPECT_EQ(sqtchild(obj, 7)->code, SQL_FCOA);
  EXPECT_EQ(sqtchild(obj, 7)->nkids, 2);
  // A refused call is not bound again: its name becomes a wrong name, reported once.
  t = prepared("select nosuchfn(1) from dictionary.tables where exists (select nosuchfn(2) from dictionary.views);");
  int n = 0;
  for (const std::string &l : lines) n += l.find("The function NOSUCHFN is not known.") != std::string::npos;
  EXPECT_EQ(n, 2) << all();
  EXPECT_EQ(sqtchild(sqtchild(sqtchild(query(t), 0), 0), 0)->code, SQL_WNAM);
}

TEST_F(SqlType, CaseWithoutElseGetsItsFiller) {
  ctx->opts.optflags |= SQL_OPT_GENERIC;
  std::snprintf(ctx->opts.traceopts, sizeof ctx->opts.traceopts, "%s", "type_case$");
  sql_node_t *t = prepared(
      "select case when nobs > 1 then 1 end as n, case memname when 'a' then memname end as c "
      "from dictionary.tables;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status & 0x6, 0) << all();
  EXPECT_TRUE(saw("sqltype: tree with case and no ELSE.")) << all();
  EXPECT_TRUE(saw("sqltype: tree with ELSE added.")) << all();
  const sql_node_t *obj = sqtchild(query(t), 0);
  const sql_node_t *num = sqtchild(sqtchild(obj, 0), 1), *chr = sqtchild(sqtchild(obj, 1), 1);
  ASSERT_EQ(num->code, SQL_CASE);
  ASSERT_EQ(num->nkids, 3);
  const sql_node_t *els = sqtchild(num, 2);
  EXPECT_EQ(sqtchild(els, 0), nullptr);
  ASSERT_EQ(sqtchild(els, 1)->code, SQL_LITN);
  EXPECT_TRUE(hsismiss(sqtchild(els, 1)->litn.value));
  EXPECT_EQ(num->vtype, -8);
  ASSERT_EQ(chr->code, SQL_CASE);
  const sql_node_t *cels = sqtchild(chr, chr->nkids - 1);
  ASSERT_EQ(sqtchild(cels, 1)->code, SQL_LITC);
  EXPECT_EQ(sqtchild(cels, 1)->litc.length, 0);
  EXPECT_EQ(chr->vtype, 32);
  EXPECT_EQ(print(num),
            "          /*NULL*\n"
            "-CASE----\n"
            "         |                    /SYM(B:ZORSOB[34].NOBS,34)\n"
            "         |          /CGT-----\n"
            "         |         |          \\LITN(1)\n"
            "         |-WHEN----\n"
            "         |          \\LITN(1)\n"
            "         |          /*NULL*\n"
            "          \\WHEN----\n"
            "                    \\LITN(<NaN>)\n");
}

TEST_F(SqlType, UserIsTheSessionsUserName) {
  hp_usertok_t tok;
  ASSERT_EQ(hptokmake("alice   ", nullptr, &tok), 0);
  ctx->usertoken = &tok;
  // The grammar reads USER as a name: the test writes the node the way a dialect that knows it would.
  auto user = [this](sql_node_t *tree) {
    sql_node_t *leaf = sqtchild(sqtchild(query(tree), 0), 0);
    ASSERT_EQ(leaf->code, SQL_ANAM);
    leaf->code = SQL_USER;
  };
  sql_node_t *t = prepared("select user from dictionary.tables;", user);
  ASSERT_NE(t, nullptr);
  const sql_node_t *lit = sqtchild(sqtchild(query(t), 0), 0);
  ASSERT_EQ(lit->code, SQL_LITC);
  EXPECT_EQ(std::string(lit->litc.text, static_cast<size_t>(lit->litc.length)), "ALICE");
  EXPECT_EQ(lit->vtype, 5);
  EXPECT_EQ(ctx->status & 0x6, 0) << all();
  ctx->usertoken = nullptr;
}

}  // namespace
