// The parse entry over a small test grammar: results, present flags, marked texts and positions as a table
// of cases; the nested statement-kind messages; statements parsed on after the previous one of a text;
// raw texts and their limits; the grammar kept per thread and the odbc catalog patch; the child slots of
// the node makers; and eight threads parsing at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hsglobal.h"
#include "sqlctx.h"
#include "sqlctxfix.h"
#include "sqllex.h"
#include "sqlparse.h"
#include "sqlpnode.h"
#include "sqtnode.h"
#include "vvgcb.h"
#include "xpline.h"

// Feeds statements to sqlparse and sqlparsetxt and compares what comes back: return codes, output
// arguments, message lines, and trees flattened to strings by dump. The fixture routes printed
// lines into lines_, where said looks them up, so a test that wants the messages of one call
// clears the vector first. Which function does the parsing is itself a setting: sqltgramparse is
// installed by default, and some tests swap in small functions that collect tokens or build nodes
// by hand. Such a function hands its tree back through sqlpst.tree, and its caller sees the
// outcome through sqlparse.
int sqltgramparse(void);

namespace sqlparse_test {

// The user pointer must be the string vector given to xpsinkset. The text is copied by its length,
// so no terminator is relied on.
void collect(void *user, int, const char *text, int32_t len) {
  static_cast<std::vector<std::string> *>(user)->emplace_back(text, static_cast<size_t>(len));
}

// The shape of a tree: codes, names and texts in prefix order.
std::string dump(const sql_node_t *n) {
  // A missing child prints as "-", so an empty slot stays visible and does not shift the children
  // after it.
  if (n == nullptr) return "-";
  std::string s = std::to_string(n->code);
  if (n->code == SQL_NAME) return s + ":" + std::string(n->name.name, static_cast<size_t>(n->name.namelen));
  if (n->code == SQL_LITC) return s + ":'" + std::string(n->litc.text, static_cast<size_t>(n->litc.length)) + "'";
  // The value is printed by std::to_string with six decimals, so the literal 1 appears as
  // 2:1.000000 in the expected strings.
  if (n->code == SQL_LITN) return s + ":" + std::to_string(n->litn.value);
  if (n->code == SQL_EXTQ) return s + ":[" + std::string(n->extq.text, static_cast<size_t>(n->extq.length)) + "]";
  s += "(";
  // A blank follows each child, the last one too, which is why expected trees read "150(521(1:a )
  // 1:t )" with a blank before the closing parenthesis.
  for (int32_t i = 0; i < n->nkids; i++) s += dump(sqtchild(n, i)) + " ";
  return s + ")";
}

class SqlParse : public SqlCtxFix {
 protected:
  void SetUp() override {
    SqlCtxFix::SetUp();
    ASSERT_EQ(vvinit(), 0);
    // The previous sink must be read before the next call replaces it, or TearDown would have
    // nothing to restore.
    xpsinkget(&oldsink_, &olduser_);
    (void)xpsinkset(collect, &lines_);
    ASSERT_EQ(sqlparseinit(ctx), 0);
    sqlparserset(sqltgramparse);
    ASSERT_EQ(sqlgrammar("vorn", nullptr), 0);
  }
  // The sink holds a pointer to lines_, a member of this object, so it is unhooked before the
  // fixture goes away. The parser is put back because tests may have left their own function
  // installed.
  void TearDown() override {
    (void)xpsinkset(oldsink_, olduser_);
    sqlparserset(sqltgramparse);
    SqlCtxFix::TearDown();
  }
  // Returns the index of the first line containing the text, or -1. Since lines are kept in print
  // order, two results can be compared to see which message came first.
  int said(const std::string &text) const {
    for (size_t i = 0; i < lines_.size(); i++)
      if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  std::vector<std::string> lines_;
  xp_sink_t oldsink_ = nullptr;
  void *olduser_ = nullptr;
};

struct EntryCase {
  const char *text;
  hs_rc_t rc;
  int32_t present;
  const char *tree;    // null: no tree
  const char *marked;  // null: no marked text
  // Counted from 1, and -1 when there is no error. In "SELECT a FROM t WHERE a = = 1;" the second
  // equals sign is character 27; a missing semicolon after the 15 characters of "SELECT a FROM t"
  // gives 16, one past the end.
  int32_t errpos;
  const char *message;  // null: not checked
};

TEST_F(SqlParse, ResultsMarkedTextsAndPositions) {
  // The marked text is the input with a # inserted before the character at errpos. The NULL in the
  // VALUES list dumps as 2:0.000000, so the string alone does not tell it from a literal 0.
  const EntryCase cases[] = {
      {"", 0, 0, nullptr, nullptr, -1, nullptr},
      {";", 0, 1, nullptr, nullptr, -1, nullptr},
      {"SELECT a, 'x' FROM t;", 0, 1, "150(521(1:a 3:'x' ) 1:t )", nullptr, -1, nullptr},
      {"SELECT a FROM t WHERE a = 1;", 0, 1, "150(521(1:a ) 1:t 260(1:a 2:1.000000 ) )", nullptr, -1, nullptr},
      {"SELECT a FROM t WHERE a = = 1;", SQL_RC_SYNTAX, 1, nullptr, "SELECT a FROM t WHERE a = #= 1;", 27, nullptr},
      {"SELECT a FROM t", SQL_RC_SYNTAX, 1, nullptr, "SELECT a FROM t#", 16,
       "query must be terminated with a SEMICOLON"},
      {"SELECT a, NULL FROM t;", SQL_RC_SYNTAX, 1, nullptr, "SELECT a, #NULL FROM t;", 11,
       "NULL not allowed in this context"},
      {"INSERT INTO t VALUES (1, NULL);", 0, 1, "607(1:t 668(2:1.000000 2:0.000000 ) )", nullptr, -1, nullptr},
      {"CONNECTION TO x (select (a) from 'b)' t);", 0, 1, "27:[select (a) from 'b)' t]", nullptr, -1, nullptr},
      {"CONNECTION TO x (abc;", SQL_RC_SYNTAX, 1, nullptr, "CONNECTION TO x (#abc;", 18, "invalid \"raw\" string"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    lines_.clear();
    // The outputs start with values no case expects, so a call that leaves one unwritten fails the
    // comparison; for pos that is -2, because -1 is a real result.
    sql_node_t *tree = reinterpret_cast<sql_node_t *>(1);
    int32_t present = -1, pos = -2;
    char *marked = reinterpret_cast<char *>(1);
    EXPECT_EQ(sqlparse(ctx, c.text, &tree, &present, &marked, &pos), c.rc);
    EXPECT_EQ(present, c.present);
    if (c.tree == nullptr) {
      EXPECT_EQ(tree, nullptr);
    } else {
      EXPECT_EQ(dump(tree), c.tree);
    }
    if (c.marked == nullptr) {
      EXPECT_EQ(marked, nullptr);
    } else {
      ASSERT_NE(marked, nullptr);
      EXPECT_STREQ(marked, c.marked);
    }
    EXPECT_EQ(pos, c.errpos);
    if (c.message != nullptr) { EXPECT_GE(said(c.message), 0); }
  }
  // After a failure in the select list the next statement allows NULL again.
  EXPECT_EQ(sqlparse(ctx, "INSERT INTO t VALUES (1, NULL);", nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(SqlParse, NestedKindsAreNamedInnerFirst) {
  EXPECT_EQ(sqlparse(ctx, "INSERT INTO t SELECT a FROM t WHERE = 1;", nullptr, nullptr, nullptr, nullptr),
            SQL_RC_SYNTAX);
  // The error lies in the SELECT nested in the INSERT, so the line naming the select must have the
  // smaller index.
  const int sel = said("select expression"), ins = said("insert statement");
  ASSERT_GE(sel, 0);
  ASSERT_GE(ins, 0);
  EXPECT_LT(sel, ins);
  EXPECT_GE(said("The statement is a query."), 0);
  EXPECT_GE(said("The statement is an INSERT statement."), 0);
}

TEST_F(SqlParse, StatementsOfOneTextParseOneAfterAnother) {
  const char *text = "SELECT a FROM = ; SELECT b FROM u; SELECT c FROM v;";
  sql_node_t *tree = nullptr;
  EXPECT_EQ(sqlparse(ctx, text, &tree, nullptr, nullptr, nullptr), SQL_RC_SYNTAX);
  // A null text goes on with the previous one. The failed first statement is passed over up to its
  // semicolon, so this call yields the statement on b.
  EXPECT_EQ(sqlparse(ctx, nullptr, &tree, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(dump(tree), "150(521(1:b ) 1:u )");
  int32_t pos = 0;
  char *marked = nullptr;
  EXPECT_EQ(sqlparse(ctx, nullptr, &tree, nullptr, &marked, &pos), 0);
  EXPECT_EQ(dump(tree), "150(521(1:c ) 1:v )");
  int32_t present = -1;
  // The text is used up: the call still succeeds, and only the present flag tells the end from a
  // parsed statement.
  EXPECT_EQ(sqlparse(ctx, nullptr, &tree, &present, nullptr, nullptr), 0);
  EXPECT_EQ(present, 0);
}

TEST_F(SqlParse, LongTokensAndRawTextsFailTheStatementOnly) {
  const std::string big = "SELECT '" + std::string(40000, 'q') + "' FROM t;";
  EXPECT_EQ(sqlparse(ctx, big.c_str(), nullptr, nullptr, nullptr, nullptr), SQL_RC_SYNTAX);
  EXPECT_GE(said("Input string too long, limit 32770"), 0);
  sql_node_t *tree = nullptr;
  EXPECT_EQ(sqlparse(ctx, "SELECT a FROM t;", &tree, nullptr, nullptr, nullptr), 0);
  EXPECT_NE(tree, nullptr);

  // 16384 characters between the parentheses is the longest raw text accepted; one more, below,
  // fails with SQL_RC_NOSPACE instead of a syntax error.
  const std::string ok = "CONNECTION TO x (" + std::string(16384, 'r') + ");";
  EXPECT_EQ(sqlparse(ctx, ok.c_str(), &tree, nullptr, nullptr, nullptr), 0);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->extq.length, 16384);
  EXPECT_EQ(std::string(tree->extq.text, 16384), std::string(16384, 'r'));
  const std::string over = "CONNECTION TO x (" + std::string(16385, 'r') + ");";
  lines_.clear();
  // tree still points at the previous result here, so the null check that follows shows that a
  // failed parse clears it.
  EXPECT_EQ(sqlparse(ctx, over.c_str(), &tree, nullptr, nullptr, nullptr), SQL_RC_NOSPACE);
  EXPECT_EQ(tree, nullptr);
  EXPECT_GE(said("passthru string length exceeded"), 0);
}

TEST_F(SqlParse, TheParseTextFormShowsTheMarkedText) {
  int32_t present = -1;
  hs_rc_t rc = 1;
  // This form returns nothing: the code comes through rc, which starts at 1 so that a 0 must have
  // been written, and the tree is left in ctx->parsetree.
  sqlparsetxt(ctx, "SELECT a FROM t;", &present, &rc, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(dump(ctx->parsetree), "150(521(1:a ) 1:t )");
  lines_.clear();
  sqlparsetxt(ctx, "SELECT a FROM t WHERE a = = 1;", &present, &rc, nullptr);
  EXPECT_EQ(rc, SQL_RC_SYNTAX);
  EXPECT_GE(said("SELECT a FROM t WHERE a = #= 1;"), 0);
  char *marked = nullptr;
  // With a pointer for it, the marked text is handed back; the call above passed null and found
  // the text among the printed lines.
  sqlparsetxt(ctx, "SELECT a FROM t", &present, &rc, &marked);
  ASSERT_NE(marked, nullptr);
  EXPECT_STREQ(marked, "SELECT a FROM t#");
}

TEST_F(SqlParse, GrammarIsTheCallingThreadsSelection) {
  int32_t code = 77;
  EXPECT_EQ(sqlgrammar("ODBC", &code), 0);
  EXPECT_EQ(code, SQL_GRAMMAR_ODBC);
  // An unknown name returns 1 and changes neither the code nor the selection, while the upper-case
  // "ODBC" above was accepted.
  EXPECT_EQ(sqlgrammar("sql", &code), 1);
  EXPECT_EQ(code, SQL_GRAMMAR_ODBC);
  EXPECT_EQ(sqlgrammarcur(), SQL_GRAMMAR_ODBC);
  int32_t other = 0;
  // A new thread starts with the vorn grammar whatever its creator chose, and its own switch to
  // tesb must not reach back to the creator.
  std::thread([&] {
    other = sqlgrammarcur();
    (void)sqlgrammar("tesb", nullptr);
  }).join();
  EXPECT_EQ(other, SQL_GRAMMAR_VORN);
  EXPECT_EQ(sqlgrammarcur(), SQL_GRAMMAR_ODBC);
  EXPECT_EQ(sqlgrammar("vorn", nullptr), 0);
}

// A parser that only collects the tokens of the text.
std::vector<int> ptoks;
// Tokens are appended to the shared ptoks, which the caller must empty first. The final 0 from
// yylex is not stored.
int collecttokens(void) {
  int t;
  while ((t = yylex()) != 0) ptoks.push_back(t);
  return 0;
}

TEST_F(SqlParse, OdbcCatalogQueryReadsLabelAndFormatAsNames) {
  const std::string marker = ", length as nullable, label , format";
  const std::string text = "SELECT" + std::string(149, ' ') + marker + " FROM t;";
  // The case depends on exact offsets: 6 characters of SELECT and 149 blanks put the marker at
  // 155, so " label" starts at 155 + 21 = 176 and " format" at 155 + 29 = 184. The moved text
  // below has 8 blanks fewer.
  ASSERT_EQ(text.compare(176, 6, " label"), 0);
  ASSERT_EQ(text.compare(184, 7, " format"), 0);
  sqlparserset(collecttokens);
  // Returns a copy of ptoks, so the odbc result survives the clearing done by the next run.
  auto tokens = [&](const std::string &t, const char *grammar) {
    ptoks.clear();
    (void)sqlgrammar(grammar, nullptr);
    EXPECT_EQ(sqlparse(ctx, t.c_str(), nullptr, nullptr, nullptr, nullptr), 0);
    return ptoks;
  };
  const std::vector<int> odbc = tokens(text, "odbc");
  // SELECT is token 0 and the comma after it token 1, which makes label token 6 and format token
  // 8; FROM, t and the semicolon bring the count to 12.
  ASSERT_EQ(odbc.size(), 12u);
  EXPECT_EQ(odbc[6], SQLTK_NAME);
  EXPECT_EQ(odbc[8], SQLTK_NAME);
  const std::vector<int> vorn = tokens(text, "vorn");
  EXPECT_EQ(vorn[6], SQLTK_LABEL);
  EXPECT_EQ(vorn[8], SQLTK_FORMAT);
  // Elsewhere in the text the words stay keywords, and the caller's text is not written.
  const std::string moved = "SELECT" + std::string(141, ' ') + marker + " FROM t;";
  const std::vector<int> odbc2 = tokens(moved, "odbc");
  EXPECT_EQ(odbc2[6], SQLTK_LABEL);
  EXPECT_EQ(text.find('\\'), std::string::npos);
  (void)sqlgrammar("vorn", nullptr);
}

// Parsers that exercise the child slots.
int setclear(void) {
  sql_node_t *n = SQLPmakenode(SQL_SLST);
  // An index of -1 appends. Clearing slot 0 afterwards is allowed because it is not the last
  // child, and the count stays 3.
  for (int i = 0; i < 3; i++) SQLPsetnode(n, -1, SQLPmakenode(SQL_NAME));
  SQLPsetnode(n, 0, nullptr);
  sqlpst.tree = n;
  return 0;
}
int setnulllast(void) {
  sql_node_t *n = SQLPmakenode(SQL_SLST);
  SQLPsetnode(n, -1, SQLPmakenode(SQL_NAME));
  // Appending a null child is what gets refused here.
  SQLPsetnode(n, -1, nullptr);
  return 0;
}
int settwice(void) {
  sql_node_t *n = SQLPmakenode(SQL_SLST);
  SQLPsetnode(n, 0, SQLPmakenode(SQL_NAME));
  SQLPsetnode(n, 1, SQLPmakenode(SQL_NAME));
  // Slot 0 is already filled, and replacing a child by another is an error; only clearing it, as
  // setclear does, is accepted.
  SQLPsetnode(n, 0, SQLPmakenode(SQL_NAME));
  return 0;
}
int setnullparent(void) {
  SQLPsetnode(nullptr, 0, SQLPmakenode(SQL_NAME));
  return 0;
}
int overflow(void) {
  sql_node_t *n = SQLPmakenode(SQL_SLST);
  sql_node_t *k14 = SQLPmakenode(SQL_LITN);
  // Setting child 14 of an empty node makes the count 15 and leaves the gaps null. The child is
  // found in more->kids[1], so the extension block begins with child 13. Asking for child 26 then
  // goes past the 15 and raises the expected error.
  SQLPsetnode(n, 14, k14);
  if (n->nkids != 15 || n->more == nullptr || n->more->kids[1] != k14 || SQLPgetnode(n, 14) != k14) return 1;
  if (SQLPgetnode(n, 3) != nullptr) return 1;
  (void)SQLPgetnode(n, 26);
  return 0;
}

struct NodeCase {
  int (*parser)(void);
  hs_rc_t rc;
  const char *message;
};

TEST_F(SqlParse, ChildSlotsOfTheNodeMakers) {
  const NodeCase cases[] = {
      {setclear, 0, nullptr},
      {setnulllast, SQL_RC_INTERNAL, "SQLPsetnode: attempt to NULL last child"},
      {settwice, SQL_RC_INTERNAL, "SQLPsetnode: child already set"},
      {setnullparent, SQL_RC_INTERNAL, "SQLPsetnode: NULL parent node"},
      {overflow, SQL_RC_INTERNAL, "SQLPgetnode: asked for child beyond parent's range"},
  };
  for (const auto &c : cases) {
    lines_.clear();
    sqlparserset(c.parser);
    sql_node_t *tree = nullptr;
    // The text is just a carrier, as the installed functions build their nodes without reading a
    // token.
    EXPECT_EQ(sqlparse(ctx, ";", &tree, nullptr, nullptr, nullptr), c.rc);
    if (c.message != nullptr) { EXPECT_GE(said(c.message), 0) << c.message; }
    if (c.parser == setclear) {
      ASSERT_NE(tree, nullptr);
      EXPECT_EQ(tree->nkids, 3);
      EXPECT_EQ(sqtchild(tree, 0), nullptr);
      EXPECT_NE(sqtchild(tree, 2), nullptr);
    }
  }
}

TEST_F(SqlParse, UnsupportedRaisesItsError) {
  auto work = [](sql_stmtctx_t *, void *) { sqlunsupported("sqptree.cpp", 12); };
  // The work function returns nothing, so the error raised inside it has to come out as the result
  // of sqlstmtrun.
  EXPECT_EQ(sqlstmtrun(ctx, work, nullptr), 1025);
}

TEST_F(SqlParse, EightThreadsParseIdenticalTrees) {
  static const char *const texts[] = {
      "SELECT a, b, 'x' FROM t WHERE a = 1;",
      "INSERT INTO u SELECT c FROM v WHERE (SELECT d FROM w) = 2;",
  };
  // The reference trees are built on this thread before the workers start. They are compared as
  // strings, since node addresses differ from parse to parse.
  std::string want[2];
  for (int i = 0; i < 2; i++) {
    sql_node_t *tree = nullptr;
    ASSERT_EQ(sqlparse(ctx, texts[i], &tree, nullptr, nullptr, nullptr), 0);
    want[i] = dump(tree);
  }
  // Odd threads parse under the tesb grammar, where the word data is a keyword the test grammar refuses.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop goes on changing it; wrong, want and the texts are
    // shared.
    threads.emplace_back([&, t] {
      sql_stmtctx_t *c = static_cast<sql_stmtctx_t *>(std::calloc(1, sizeof(sql_stmtctx_t)));
      if (sqlctxinit(c) != 0 || sqlctxpools(c) != 0) {
        wrong++;
        return;
      }
      c->live = 1;
      (void)sqlgrammar(t % 2 ? "tesb" : "vorn", nullptr);
      for (int i = 0; i < 10000; i++) {
        sql_node_t *tree = nullptr;
        if (sqlparse(c, texts[i % 2], &tree, nullptr, nullptr, nullptr) != 0 || dump(tree) != want[i % 2]) wrong++;
        // Runs 200 times per thread, at i = 0, 50, 100 and so on. The same statement must fail on
        // odd threads and pass on even ones, which would break if the grammar leaked between
        // threads.
        if (i % 50 == 0) {
          const hs_rc_t rc = sqlparse(c, "SELECT data FROM t;", nullptr, nullptr, nullptr, nullptr);
          if ((t % 2 ? rc != SQL_RC_SYNTAX : rc != 0)) wrong++;
        }
        // After every 500 parses the context is reset and its pools are made again before the next
        // parse; no tree from before the reset is used afterwards.
        if (i % 500 == 499) {
          sqlctxreset(c);
          if (sqlctxpools(c) != 0) wrong++;
        }
      }
      sqlctxreset(c);
      sqlctxterm(c);
      std::free(c);
    });
  }
  // The workers hold references to locals of this test, so they must all be joined before it
  // returns and before the count is read.
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace sqlparse_test
