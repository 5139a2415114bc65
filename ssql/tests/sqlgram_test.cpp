// The SQL grammar: golden trees of every statement group (one corpus file a group under tests/sqlgram,
// printed with the generic tree print; refusals give their code, message and marked text), the
// statement-kind context of nested failures, random token streams that must end in a tree or a marked
// failure, and a deeply parenthesised expression that grows the parser's stacks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sqlctxfix.h"
#include "sqlparse.h"
#include "sqltprint.h"
#include "sqtnode.h"
#include "vvgcb.h"
#include "xpline.h"

namespace sqlgram_test {

void collect(void *user, int, const char *text, int32_t len) {
  // The carriage control character first; trailing blanks are the line's, not the tree's.
  std::string s(text + (len > 0 ? 1 : 0), static_cast<size_t>(len > 0 ? len - 1 : 0));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  static_cast<std::vector<std::string> *>(user)->push_back(s);
}

class SqlGram : public SqlCtxFix {
 protected:
  void SetUp() override {
    SqlCtxFix::SetUp();
    ASSERT_EQ(vvinit(), 0);
    xpsinkget(&oldsink_, &olduser_);
    (void)xpsinkset(collect, &lines_);
    ASSERT_EQ(sqlparseinit(ctx), 0);
    sqlparserset(yyparse);
    ASSERT_EQ(sqlgrammar("vorn", nullptr), 0);
    ctx->opts.optflags |= SQL_OPT_GENERIC;
  }
  void TearDown() override {
    (void)xpsinkset(oldsink_, olduser_);
    (void)sqlgrammar("vorn", nullptr);
    SqlCtxFix::TearDown();
  }
  // Starts a fresh statement memory, as a statement entry does for every statement.
  void renew() {
    sqlctxreset(ctx);
    ASSERT_EQ(sqlctxpools(ctx), 0);
    ctx->live = 1;
  }
  // The outcome of one statement: its printed tree, or its code, messages and marked text.
  std::string outcome(const std::string &text) {
    lines_.clear();
    sql_node_t *tree = nullptr;
    char *marked = nullptr;
    int32_t pos = -1;
    const hs_rc_t rc = sqlparse(ctx, text.c_str(), &tree, nullptr, &marked, &pos);
    std::string s;
    if (rc != 0) {
      char head[64];
      std::snprintf(head, sizeof head, "! rc 0x%08x at %d\n", static_cast<unsigned>(rc), pos);
      s = head;
      for (const auto &l : lines_) s += "! " + l + "\n";
      if (marked != nullptr) s += "! " + std::string(marked) + "\n";
      return s;
    }
    lines_.clear();
    (void)sqltprint(ctx, tree);
    // The print ends with an empty line, which in the corpus ends the case.
    while (!lines_.empty() && lines_.back().empty()) lines_.pop_back();
    for (const auto &l : lines_) s += l + "\n";
    return s;
  }
  std::vector<std::string> lines_;
  xp_sink_t oldsink_ = nullptr;
  void *olduser_ = nullptr;
};

// A corpus file: "> statement" lines, each followed by its outcome up to the next blank line; "grammar
// word" lines select the grammar of the statements after them; "#" lines are comments.
struct corpus_case {
  std::string grammar;
  std::string text;
  std::string want;
};

std::vector<corpus_case> readcorpus(const std::string &path) {
  std::ifstream in(path);
  std::vector<corpus_case> cases;
  std::string line, grammar = "vorn";
  corpus_case *cur = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("> ", 0) == 0) {
      cases.push_back({grammar, line.substr(2), ""});
      cur = &cases.back();
    } else if (line.rfind("grammar ", 0) == 0) {
      grammar = line.substr(8);
      cur = nullptr;
    } else if (line.empty() || line[0] == '#') {
      cur = nullptr;
    } else if (cur != nullptr) {
      cur->want += line + "\n";
    }
  }
  return cases;
}

class SqlGramCorpus : public SqlGram, public testing::WithParamInterface<const char *> {};

TEST_P(SqlGramCorpus, EveryStatementGivesItsTree) {
  const std::string path = std::string(VORN_SQLGRAM_CORPUS) + "/" + GetParam() + ".txt";
  const std::vector<corpus_case> cases = readcorpus(path);
  ASSERT_FALSE(cases.empty()) << path;
  // SQLGRAM_REGEN=1 writes the outcomes back into the file, for review before they are committed.
  const bool regen = std::getenv("SQLGRAM_REGEN") != nullptr;
  std::ostringstream out;
  std::string grammar = "vorn";
  for (const auto &c : cases) {
    ASSERT_EQ(sqlgrammar(c.grammar.c_str(), nullptr), 0);
    if (c.grammar != grammar) out << "grammar " << c.grammar << "\n\n";
    grammar = c.grammar;
    const std::string got = outcome(c.text);
    if (!regen) {
      EXPECT_EQ(got, c.want) << c.text;
    }
    out << "> " << c.text << "\n" << got << "\n";
    renew();
  }
  if (regen) {
    std::ifstream in(path);
    std::string head, line;
    while (std::getline(in, line) && line.rfind("#", 0) == 0) head += line + "\n";
    std::ofstream(path) << head << "\n" << out.str();
  }
}

INSTANTIATE_TEST_SUITE_P(Groups, SqlGramCorpus,
                         testing::Values("queries", "from", "conditions", "expressions", "refusals", "rowchange",
                                         "definition", "utility"));

// A failure inside a nested query of an INSERT names both statements, innermost first.
TEST_F(SqlGram, NestedFailureNamesItsStatements) {
  const std::string got = outcome("INSERT INTO t SELECT a FROM u WHERE a = = 1;");
  EXPECT_NE(got.find("! rc 0x80030089"), std::string::npos) << got;
  std::string names;
  for (const auto &l : lines_)
    if (l.find("select expression") != std::string::npos || l.find("insert statement") != std::string::npos)
      names += l.find("select") != std::string::npos ? "S" : "I";
  EXPECT_EQ(names.substr(0, 2), "SI") << got;
}

// Random token streams: every statement ends in a tree or in a failure with a code and a marked text.
TEST_F(SqlGram, RandomTokenStreamsEndInATreeOrAMarkedFailure) {
  static const char *const words[] = {
      "SELECT", "FROM", "WHERE", "GROUP", "BY", "HAVING", "ORDER", "UNION", "ALL", "CORR", "EXCEPT", "INTERSECT",
      "OUTER", "JOIN", "LEFT", "INNER", "CROSS", "NATURAL", "ON", "USING", "AS", "AND", "OR", "NOT", "IN", "IS",
      "NULL", "BETWEEN", "LIKE", "EXISTS", "CASE", "WHEN", "THEN", "ELSE", "END", "DISTINCT", "INSERT", "INTO",
      "VALUES", "SET", "UPDATE", "DELETE", "CREATE", "TABLE", "VIEW", "INDEX", "DROP", "RESET", "CONNECT", "TO",
      "CONNECTION", "EXECUTE", "LIBREF", "FILEREF", "FORMAT", "LABEL", "CALCULATED", "DICTIONARY.TABLES",
      "dictionary.bad", "a", "b", "t", "u.v", "u.*", "f", "put", "date9.", "8.2", "1", "-2", "'x'", "'01jan2000'd",
      "'1:2:3't", ".a", "(", ")", "(", ")", ",", ",", "=", "<", ">", "<=", "^=", "+", "-", "*", "/", "**", "||",
      "=*", "[", "]", ";", "CLUSTER", "REPLACE", "WITH", "GRANT", "REVOKE", "TRUE", "UNKNOWN", "MATCH", "\"q\""};
  constexpr size_t nwords = sizeof words / sizeof words[0];
  std::mt19937 rng(20261230);
  long tokens = 0, accepted = 0, failed = 0;
  std::string text;
  while (tokens < 1000000) {
    text.clear();
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; i++) {
      text += words[rng() % nwords];
      text += ' ';
    }
    if (rng() % 4 != 0) text += ';';
    tokens += n;
    sql_node_t *tree = nullptr;
    char *marked = nullptr;
    int32_t pos = -1;
    const hs_rc_t rc = sqlparse(ctx, text.c_str(), &tree, nullptr, &marked, &pos);
    if (rc == 0) {
      accepted++;
    } else {
      failed++;
      ASSERT_EQ(tree, nullptr) << text;
      ASSERT_NE(marked, nullptr) << text;
      ASSERT_GE(pos, 1) << text;
      ASSERT_EQ(marked[pos - 1], '#') << text;
    }
    if ((accepted + failed) % 200 == 0) renew();
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(accepted, 0);
}

// A 10,000-deep parenthesised expression grows the parser's stacks past their first 150 entries and parses;
// the kept stacks serve the next deep statement too.
TEST_F(SqlGram, DeepExpressionGrowsTheStacks) {
  for (int round = 0; round < 2; round++) {
    std::string text = "SELECT ";
    for (int i = 0; i < 10000; i++) text += "(";
    text += "a";
    for (int i = 0; i < 10000; i++) text += ")";
    text += " FROM t;";
    sql_node_t *tree = nullptr;
    ASSERT_EQ(sqlparse(ctx, text.c_str(), &tree, nullptr, nullptr, nullptr), 0);
    ASSERT_NE(tree, nullptr);
    const sql_node_t *item = sqtchild(sqtchild(sqtchild(tree, 0), 0), 0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->code, SQL_NAME);
    renew();
  }
  // Deep unary minus and deep conditions nest as written.
  std::string text = "SELECT a FROM t WHERE ";
  for (int i = 0; i < 5000; i++) text += "(";
  text += "a = 1";
  for (int i = 0; i < 5000; i++) text += ")";
  text += ";";
  EXPECT_EQ(sqlparse(ctx, text.c_str(), nullptr, nullptr, nullptr, nullptr), 0);
}

// Every allocation of a parse failing in turn: the statement ends with the out-of-memory abort, or with the
// parse's own refusal where the grammar asks for memory it can do without (table options), never with a tree.
struct parserun {
  const char *text;
  hs_rc_t rc;
  sql_node_t *tree;
};

void parsework(sql_stmtctx_t *ctx, void *arg) {
  auto *r = static_cast<parserun *>(arg);
  r->rc = sqlparse(ctx, r->text, &r->tree, nullptr, nullptr, nullptr);
}

TEST_F(SqlGram, EveryFailingAllocationEndsTheParse) {
  static const char text[] =
      "SELECT a FORMAT=comma12.2 LABEL='a label longer than forty-eight characters, kept in the pool' "
      "FROM t[where=(a>1)] x, CONNECTION TO o (select 1) AS e WHERE b IN (1, 2) ORDER BY a;";
  countcalls();
  parserun full{text, -1, nullptr};
  ASSERT_EQ(sqlstmtrun(ctx, parsework, &full), 0);
  ASSERT_EQ(full.rc, 0);
  ASSERT_NE(full.tree, nullptr);
  const long calls = this->calls();
  ASSERT_GT(calls, 10);
  for (long n = 1; n <= calls; n++) {
    renew();
    failfrom(n);
    parserun r{text, -1, nullptr};
    const hs_rc_t rc = sqlstmtrun(ctx, parsework, &r);
    if (rc == 0) {
      // The refusal's marked text needs memory too: without it the parse answers the memory code.
      EXPECT_TRUE(r.rc == SQL_RC_NOSPACE || r.rc == SQL_RC_NOMEM) << "failing call " << n << ": " << r.rc;
      EXPECT_EQ(r.tree, nullptr) << "failing call " << n;
    } else {
      EXPECT_EQ(rc, SQL_RC_NOMEM) << "failing call " << n;
    }
  }
  ctx->allocfail = nullptr;
}

// Line breaks, carriage returns and tabulators in every place between tokens: each statement gives the
// tree of its one-line form. A control character is dropped without separating the tokens beside it, so a
// line break between two word characters joins them (the last cases): a blank or a punctuation token
// beside the line break keeps them apart.
TEST_F(SqlGram, LineBreaksAndBlanksKeepTheTree) {
  struct spaced {
    const char *oneline;
    const char *spaced;
    bool parses = true;
  };
  static const spaced cases[] = {
      {"SELECT a.x FROM DICTIONARY.TABLES a , DICTIONARY.COLUMNS b WHERE a.x = b.x;",
       "SELECT a.x FROM DICTIONARY.TABLES a\n  , DICTIONARY.COLUMNS b WHERE a.x = b.x;"},
      {"SELECT a.x FROM DICTIONARY.TABLES a, DICTIONARY.COLUMNS b WHERE a.x = b.x;",
       "SELECT a.x FROM DICTIONARY.TABLES a\n, DICTIONARY.COLUMNS b \nWHERE a.x = b.x;"},
      {"SELECT a.x FROM t a, u b, v c WHERE a.x = b.x AND b.y = c.y;",
       "SELECT a.x\n  FROM t a\n     , u b\r\n     , v c\n WHERE a.x = b.x\n   AND b.y = c.y\n;"},
      {"SELECT a, b, c FROM t;", "SELECT a\n     , b\n\t, c\n  FROM t;"},
      {"SELECT a, b, c FROM t;", "SELECT \t\ta ,\n b ,\r\n c \n FROM \n t\n;\n"},
      {"SELECT DISTINCT x AS y, SUM(z) FORMAT=comma12.2 FROM t GROUP BY x;",
       "SELECT \n DISTINCT \n x AS\n y\n, SUM\n(\n z\n)\n FORMAT\n=\ncomma12.2 \nFROM t \nGROUP BY\n x\n;"},
      {"SELECT a FROM t WHERE a = 1 OR b IN (1, 2) AND NOT c BETWEEN 1 AND 2;",
       "SELECT a FROM t \nWHERE\n a\n=\n1\n OR\n b IN\n(\n1\n,\n2\n)\n AND \n NOT \n c \nBETWEEN\n 1 \nAND\n 2;"},
      {"SELECT a, b FROM t GROUP BY a, b HAVING COUNT(*) > 1;",
       "SELECT a, b FROM t\n GROUP\n BY a\n  , b\n HAVING COUNT(*)\n > 1;"},
      {"SELECT a FROM t ORDER BY a DESC, b;", "SELECT a FROM t\n ORDER\n BY a\n DESC\n , b\n;"},
      {"SELECT t.a FROM t JOIN u ON t.a = u.a LEFT JOIN v ON u.b = v.b, w WHERE t.c = 1;",
       "SELECT t.a\n  FROM t\n  JOIN u\n    ON t.a = u.a\n  LEFT\n JOIN v\n    ON u.b = v.b\n,\n w\n WHERE t.c = 1;"},
      {"SELECT a FROM (SELECT a FROM t) x, u WHERE x.a = u.a;",
       "SELECT a FROM (\n SELECT a\n FROM t\n ) x\n , u\n WHERE x.a = u.a;"},
      {"SELECT a FROM t UNION SELECT a FROM u;", "SELECT a FROM t\n UNION\n SELECT a FROM u\n;"},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE b > 2);",
       "SELECT a FROM t WHERE a IN\n (\n SELECT b\n FROM u\n WHERE b > 2\n )\n;"},
      // A line break between two word characters joins them.
      {"SELECT a FROM t bWHERE a = 1;", "SELECT a FROM t b\nWHERE a = 1;", false},
      {"SELECT a.x FROM t a, u m12where a.x = m12.x;", "SELECT a.x FROM t a\n, u m12\nwhere a.x = m12.x;", false},
      {"SELECT ab FROM t;", "SELECT a\r\nb FROM t;"},
  };
  for (const auto &c : cases) {
    const std::string want = outcome(c.oneline);
    EXPECT_EQ(want.rfind("! ", 0) != 0, c.parses) << c.oneline << "\n" << want;
    renew();
    // A failure is compared by its code: its position and marked text follow the text's own length.
    const std::string got = outcome(c.spaced);
    EXPECT_EQ(c.parses ? got : got.substr(0, 14), c.parses ? want : want.substr(0, 14)) << c.spaced;
    renew();
  }
}

// Query blocks nested in every place a query may stand parse to their full tree, also past the 26 entries of
// the statement-kind stack: the kinds then stop matching, which is said on standard error and changes only
// the statement names of a failure's messages.
int blocks(const sql_node_t *n) {
  if (n == nullptr) return 0;
  int k = n->code == SQL_SLCT ? 1 : 0;
  if (n->code > 35)
    for (int32_t i = 0; i < n->nkids; i++) k += blocks(sqtchild(n, i));
  return k;
}

TEST_F(SqlGram, DeeplyNestedQueriesParse) {
  struct form {
    const char *open;
    const char *inner;
    const char *close;
  };
  static const form forms[] = {
      {"SELECT a FROM t WHERE a IN (", "SELECT a FROM t", ")"},
      {"SELECT * FROM (", "SELECT * FROM t", ") x"},
      {"SELECT * FROM (", "SELECT * FROM t", ")"},
      {"SELECT a FROM t WHERE EXISTS (", "SELECT a FROM t", ")"},
      {"SELECT (", "SELECT a FROM t", ") FROM t"},
  };
  for (const auto &f : forms) {
    for (int selects : {26, 27, 40, 41, 200}) {
      std::string text;
      for (int i = 1; i < selects; i++) text += f.open;
      text += f.inner;
      for (int i = 1; i < selects; i++) text += f.close;
      text += ";";
      sql_node_t *tree = nullptr;
      testing::internal::CaptureStderr();
      const hs_rc_t rc = sqlparse(ctx, text.c_str(), &tree, nullptr, nullptr, nullptr);
      const std::string err = testing::internal::GetCapturedStderr();
      ASSERT_EQ(rc, 0) << text;
      EXPECT_EQ(blocks(tree), selects) << text;
      EXPECT_EQ(err.find("SQLPARSE: H_POP ERROR") != std::string::npos, selects > 26) << text;
      renew();
    }
  }
}

}  // namespace sqlgram_test
