// The SQL lexer driven directly: token sequences and values as tables of cases (operators, words by
// grammar, names and their limits, strings, numbers, missing values, date and time literals, control
// characters between and inside tokens), the refusals with their codes and messages, the keyword table and
// the literal conversions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hsglobal.h"
#include "sqlkeyw.h"
#include "sqllex.h"
#include "sqllit.h"
#include "sqlparse.h"
#include "vvgcb.h"
#include "xpline.h"

namespace sqllex_test {

// Feeds short SQL texts to the lexer and compares the tokens, values, positions and refusals that
// come back. A scan begins with sqllexbegin, then yylex is called until it returns 0 or throws;
// each call leaves its value in the global sqllexval and its state in the global sqllexst. The
// fixture lends the lexer a zero-filled memory pool and a message sink, and takes both back after
// each test. Since this state is global, values must be copied before the next yylex call and the
// tests cannot share a process in parallel threads.
std::vector<std::unique_ptr<char[]>> pool;

// Stands in for the statement allocator, ignoring the statement context. The trailing ()
// zero-fills the block. The vector owns the blocks through unique_ptr, so its growth moves the
// owners and not the arrays, and text pointers already held by the lexer stay valid until
// pool.clear().
void *testalloc(sql_stmtctx_t *, int64_t len, int32_t) {
  pool.emplace_back(new char[static_cast<size_t>(len)]());
  return pool.back().get();
}

// The user pointer is the fixture's lines_ vector, as registered in SetUp. The line is built from
// its length, so the text need not end in a null.
void collect(void *user, int, const char *text, int32_t len) {
  static_cast<std::vector<std::string> *>(user)->emplace_back(text, static_cast<size_t>(len));
}

// Holds a copy of the token's text, because sqllexval is overwritten as scanning goes on.
struct Tok {
  int tok;
  std::string text;  // the value text (names without their padding), or "" when not checked
};

// Replaces process-wide hooks for the length of one test, so whatever SetUp installs has to be
// undone in TearDown or it would leak into later tests, with a sink pointing at a destroyed
// lines_.
class SqlLex : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(vvinit(), 0);
    // The previous sink has to be read before the next line replaces it; TearDown puts it back.
    xpsinkget(&oldsink_, &olduser_);
    (void)xpsinkset(collect, &lines_);
    sqlpallocset(testalloc);
    // The default for tests that set no grammar. Token cases overwrite it before calling scan,
    // which relies on sqllexbegin leaving the grammar alone.
    sqllexst.grammar = SQL_GRAMMAR_VORN;
  }
  void TearDown() override {
    (void)xpsinkset(oldsink_, olduser_);
    // The allocator is taken out before the pool is freed, so the lexer cannot be handed a block
    // from a pool that is being emptied.
    sqlpallocset(nullptr);
    pool.clear();
  }
  // Scans the whole text; the refusal code (0 when none) and the tokens read before it.
  hs_rc_t scan(const char *text, std::vector<Tok> *toks, int longnames = 0) {
    // The order matters for longnames, which is set once the scan has begun so that the start of a
    // scan cannot undo it.
    sqllexbegin(text);
    sqllexst.longnames = longnames;
    // Refusals arrive as a C++ exception out of yylex, not as a token. Tokens pushed before the
    // throw stay in toks, which lets the caller check how far the scan got.
    try {
      for (;;) {
        const int t = yylex();
        if (t == 0) return 0;
        toks->push_back({t, value(t)});
      }
    } catch (const sql_parse_escape &e) {
      return e.rc;
    }
  }
  // Must be called right after yylex returned t, since it reads the global sqllexval. Which member
  // is valid depends on the token: ptr and len for texts, num.u for integers and dot characters.
  static std::string value(int t) {
    switch (t) {
      case SQLTK_NAME: case SQLTK_NAME2: case SQLTK_DICTIONARY: case SQLTK_NAMESTAR: case SQLTK_DOTNAME: {
        std::string s(sqllexval.ptr, static_cast<size_t>(sqllexval.len));
        // A two-part name arrives as two separate pieces and is joined here: t.c has ptr "t" and
        // ptr2 "c". DICTIONARY may stand alone, so its second piece is added just when len2 is
        // above 0.
        if (t == SQLTK_NAME2 || (t == SQLTK_DICTIONARY && sqllexval.len2 > 0))
          s += "." + std::string(sqllexval.ptr2, static_cast<size_t>(sqllexval.len2));
        return s;
      }
      case SQLTK_STRING: case SQLTK_FMTNAME: case SQLTK_AMPTEXT: case SQLTK_DATELIT: case SQLTK_TIMELIT:
      case SQLTK_DTLIT:
        return std::string(sqllexval.ptr, static_cast<size_t>(sqllexval.len));
      case SQLTK_INTEGER:
        return std::to_string(sqllexval.num.u);
      case SQLTK_DOTCHAR:
        // A lone dot has the value 0 and gives an empty text; .A gives "A".
        return sqllexval.num.u ? std::string(1, static_cast<char>(sqllexval.num.u)) : "";
      default:
        // A keyword token carries the word as written.
        for (const auto &k : sqlkeywords)
          if (k.token == t && k.word[0] != '-') return std::string(sqllexval.ptr, static_cast<size_t>(sqllexval.len));
        return "";
    }
  }
  // Matches part of a line, so a test can name the message without the text printed around it.
  bool said(const std::string &text) const {
    for (const auto &l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines_;
  xp_sink_t oldsink_ = nullptr;
  void *olduser_ = nullptr;
};

// One text, the grammar to scan it under and the complete token list expected, without the final
// 0.
struct TokCase {
  const char *text;
  int32_t grammar;
  std::vector<Tok> want;
};

TEST_F(SqlLex, TokenSequencesAndValues) {
  // Several rows show context at work. After CREATE INDEX i ON, .t is one DOTNAME, but past the
  // semicolon the same .t is a DOTCHAR. CREATE TABLE .mv gives DOTCHAR "m", while MATERIALIZED
  // turns .mv into a DOTNAME. abc.5 is a format name, yet with a leading underscore or backslash
  // it splits into a name and the real .5. An unclosed quote gives BADCHAR and scanning goes on
  // with the word behind it.
  const TokCase cases[] = {
      {"; , ( ) [ ]", 1,
       {{SQLTK_SEMICOLON, ""}, {SQLTK_COMMA, ""}, {SQLTK_LPAREN, ""}, {SQLTK_RPAREN, ""},
        {SQLTK_LBRACKET, ""}, {SQLTK_RBRACKET, ""}}},
      {"a<>b^=c~=d!=e", 1,
       {{SQLTK_NAME, "a"}, {SQLTK_NE, ""}, {SQLTK_NAME, "b"}, {SQLTK_NE, ""}, {SQLTK_NAME, "c"}, {SQLTK_NE, ""},
        {SQLTK_NAME, "d"}, {SQLTK_NE, ""}, {SQLTK_NAME, "e"}}},
      {">= <= =* ** || | & ? = > < * / + -", 1,
       {{SQLTK_GE, ""}, {SQLTK_LE, ""}, {SQLTK_SOUNDSLIKE, ""}, {SQLTK_POWER, ""}, {SQLTK_CONCAT, ""},
        {SQLTK_OR, ""}, {SQLTK_AND, ""}, {SQLTK_CONTAINS, ""}, {SQLTK_EQ, ""}, {SQLTK_GT, ""}, {SQLTK_LT, ""},
        {SQLTK_STAR, ""}, {SQLTK_SLASH, ""}, {SQLTK_PLUS, ""}, {SQLTK_MINUS, ""}}},
      // Words: keywords by grammar, escaped words, LEFT as a function.
      {"data", SQL_GRAMMAR_VORN, {{SQLTK_NAME, "data"}}},
      {"data", SQL_GRAMMAR_ODBC, {{SQLTK_NAME, "data"}}},
      {"data", SQL_GRAMMAR_TESB, {{SQLTK_DATA, "data"}}},
      {"DaTa", SQL_GRAMMAR_DPGM, {{SQLTK_DATA, "DaTa"}}},
      {"\\select Select", 1, {{SQLTK_NAME, "select"}, {SQLTK_SELECT, "Select"}}},
      {"left (a)", 1, {{SQLTK_NAME, "left"}, {SQLTK_LPAREN, ""}, {SQLTK_NAME, "a"}, {SQLTK_RPAREN, ""}}},
      {"left join", 1, {{SQLTK_LEFT, "left"}, {SQLTK_JOIN, "join"}}},
      {"numeric varchar descending", 1, {{SQLTK_NUM, ""}, {SQLTK_CHAR, ""}, {SQLTK_NAME, "descending"}}},
      {"descending", SQL_GRAMMAR_TESB, {{SQLTK_DESC, ""}}},
      // DICTIONARY: the whole word only.
      {"dictionary.tables", 1, {{SQLTK_DICTIONARY, "dictionary.tables"}}},
      {"dictionary dictionaryx", 1, {{SQLTK_DICTIONARY, "dictionary"}, {SQLTK_NAME, "dictionaryx"}}},
      {"dictionaryx.t \\dictionary", 1, {{SQLTK_NAME2, "dictionaryx.t"}, {SQLTK_DICTIONARY, "dictionary"}}},
      // Two-part names, stars, formats, dots.
      {"t.c t.* \\t.\\c", 1, {{SQLTK_NAME2, "t.c"}, {SQLTK_NAMESTAR, "t"}, {SQLTK_NAME2, "t.c"}}},
      {"abc.5 _abc.5 \\abc.5", 1,
       {{SQLTK_FMTNAME, "abc.5"}, {SQLTK_NAME, "_abc"}, {SQLTK_REALNUM, ""}, {SQLTK_NAME, "abc"},
        {SQLTK_REALNUM, ""}}},
      {"a..b", 1, {{SQLTK_FMTNAME, "a."}, {SQLTK_DOTCHAR, "b"}}},
      {"$char8. date9.2", 1, {{SQLTK_FMTNAME, "$char8."}, {SQLTK_FMTNAME, "date9.2"}}},
      {". .A ._ .z", 1, {{SQLTK_DOTCHAR, ""}, {SQLTK_DOTCHAR, "A"}, {SQLTK_DOTCHAR, "_"}, {SQLTK_DOTCHAR, "z"}}},
      {"CREATE INDEX i ON .t (a); .t", 1,
       {{SQLTK_CREATE, ""}, {SQLTK_INDEX, ""}, {SQLTK_NAME, "i"}, {SQLTK_ON, ""}, {SQLTK_DOTNAME, ".t"},
        {SQLTK_LPAREN, ""}, {SQLTK_NAME, "a"}, {SQLTK_RPAREN, ""}, {SQLTK_SEMICOLON, ""}, {SQLTK_DOTCHAR, "t"}}},
      {"CREATE MATERIALIZED TABLE .mv AS x.y", 1,
       {{SQLTK_CREATE, ""}, {SQLTK_MATERIALIZED, ""}, {SQLTK_TABLE, ""}, {SQLTK_DOTNAME, ".mv"}, {SQLTK_AS, ""},
        {SQLTK_NAME2, "x.y"}}},
      {"CREATE TABLE .mv", 1, {{SQLTK_CREATE, ""}, {SQLTK_TABLE, ""}, {SQLTK_DOTCHAR, "m"}}},
      // Strings and quoted literals.
      {"'it''s' 'a''b' '' \"a\"\"b\"", 1,
       {{SQLTK_STRING, "it's"}, {SQLTK_STRING, "a'b"}, {SQLTK_STRING, ""}, {SQLTK_STRING, "a\"b"}}},
      {"'01JAN2000'd '10:30PM't '01JAN2000:10:30'dt", 1,
       {{SQLTK_DATELIT, "01JAN2000"}, {SQLTK_TIMELIT, "10:30PM"}, {SQLTK_DTLIT, "01JAN2000:10:30"}}},
      {"\"&mac\" \"@x y\" \"&\"", 1, {{SQLTK_AMPTEXT, "&mac"}, {SQLTK_AMPTEXT, "@x y"}, {SQLTK_STRING, "&"}}},
      {"'abc", 1, {{SQLTK_BADCHAR, ""}, {SQLTK_NAME, "abc"}}},
      // Numbers.
      {"0 4294967294 4294967295 4294967296", 1,
       {{SQLTK_INTEGER, "0"}, {SQLTK_INTEGER, "4294967294"}, {SQLTK_REALNUM, ""}, {SQLTK_REALNUM, ""}}},
      {"1.5 .5 1e3 2.E-1 7.", 1,
       {{SQLTK_REALNUM, ""}, {SQLTK_REALNUM, ""}, {SQLTK_REALNUM, ""}, {SQLTK_REALNUM, ""}, {SQLTK_REALNUM, ""}}},
      {"0x10x20x30x40x50x60x70x80x90xA0xB0xC0xD0xE0xF0x0", 1, {{SQLTK_HEXBITS, ""}}},
      {"0x1F", 1, {{SQLTK_INTEGER, "0"}, {SQLTK_NAME, "x1F"}}},
      // Control characters: dropped outside quotes without separating tokens, kept in single quotes.
      {"SELECT a\nFROM t;", 1,
       {{SQLTK_SELECT, ""}, {SQLTK_NAME, "aFROM"}, {SQLTK_NAME, "t"}, {SQLTK_SEMICOLON, ""}}},
      {"SEL\x01\x02" "ECT x", 1, {{SQLTK_SELECT, ""}, {SQLTK_NAME, "x"}}},
      {"'a\rb' \"a\rb\"", 1, {{SQLTK_STRING, "a\rb"}, {SQLTK_STRING, "ab"}}},
      {"'a'\r;", 1, {{SQLTK_STRING, "a"}, {SQLTK_SEMICOLON, ""}}},
      {"'01JAN2000'd\r;", 1, {{SQLTK_DATELIT, "01JAN2000"}, {SQLTK_SEMICOLON, ""}}},
      {"a \x7f", 1, {{SQLTK_NAME, "a"}, {SQLTK_BADCHAR, ""}}},
      // NULL: refused only in a select list (below); here it is a keyword.
      {"UPDATE t SET a = NULL;", 1,
       {{SQLTK_UPDATE, ""}, {SQLTK_NAME, "t"}, {SQLTK_SET, ""}, {SQLTK_NAME, "a"}, {SQLTK_EQ, ""},
        {SQLTK_NULL, ""}, {SQLTK_SEMICOLON, ""}}},
      {"SELECT a FROM t WHERE a, NULL", 1,
       {{SQLTK_SELECT, ""}, {SQLTK_NAME, "a"}, {SQLTK_FROM, ""}, {SQLTK_NAME, "t"}, {SQLTK_WHERE, ""},
        {SQLTK_NAME, "a"}, {SQLTK_COMMA, ""}, {SQLTK_NULL, ""}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    sqllexst.grammar = c.grammar;
    std::vector<Tok> got;
    ASSERT_EQ(scan(c.text, &got), 0);
    // Stops the test on a different count, because the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].tok, c.want[i].tok) << "token " << i;
      // An empty expected text skips the comparison, so for '' and a lone dot this checks just the
      // token number.
      if (!c.want[i].text.empty()) { EXPECT_EQ(got[i].text, c.want[i].text) << "token " << i; }
    }
  }
}

TEST_F(SqlLex, NumberAndMissingValues) {
  std::vector<Tok> got;
  sqllexbegin("4294967295 1.5e2");
  EXPECT_EQ(yylex(), SQLTK_REALNUM);
  // 4294967295 is the largest unsigned 32-bit value but is already returned as a real; 4294967294
  // is the last one returned as an integer.
  EXPECT_EQ(sqllexval.num.d, 4294967295.0);
  EXPECT_EQ(yylex(), SQLTK_REALNUM);
  EXPECT_EQ(sqllexval.num.d, 150.0);
  // Missing values are NaNs, which compare unequal even to themselves, so they are compared as
  // their 64 raw bits.
  auto bits = [](double d) {
    uint64_t u;
    memcpy(&u, &d, 8);
    return u;
  };
  EXPECT_EQ(bits(sqlmissval(0)), 0xFFFFD10000000000u);
  // For a letter, the third byte is the complement of its upper-case ASCII code: 'A' is 0x41 and
  // gives 0xBE, 'Z' is 0x5A and gives 0xA5. Lower case gives the same value. The underscore has
  // its own byte 0xD2, and '-' falls back to the plain missing value.
  EXPECT_EQ(bits(sqlmissval('A')), 0xFFFFBE0000000000u);
  EXPECT_EQ(bits(sqlmissval('a')), 0xFFFFBE0000000000u);
  EXPECT_EQ(bits(sqlmissval('z')), 0xFFFFA50000000000u);
  EXPECT_EQ(bits(sqlmissval('_')), 0xFFFFD20000000000u);
  EXPECT_EQ(bits(sqlmissval('-')), 0xFFFFD10000000000u);
}

struct RefuseCase {
  const char *text;
  int longnames;
  hs_rc_t rc;
  const char *message;
  size_t before;  // tokens returned before the refusal
};

TEST_F(SqlLex, RefusalsGiveTheirCodeAndMessage) {
  // Lengths one past a limit or right on it: 33 against the 32 characters of ordinary names, 48
  // and 49 against the 48 of long names. These strings must outlive the case tables, which keep
  // their c_str() pointers.
  const std::string n33(33, 'n'), n48(48, 'n'), n49(49, 'n');
  const std::string s33 = "SELECT " + n33 + ";", s48 = "SELECT " + n48 + ";", s49 = "SELECT " + n49 + ";";
  const std::string f33 = n33 + ".c", c33 = "t." + n33, d33 = "dictionary." + n33;
  const RefuseCase cases[] = {
      {"SELECT a, NULL FROM t;", 0, SQL_RC_SYNTAX, "NULL not allowed in this context", 3},
      {"SELECT (NULL) FROM t;", 0, SQL_RC_SYNTAX, "NULL not allowed in this context", 2},
      {s33.c_str(), 0, SQL_RC_NAMELONG, "identifier name too long", 1},
      {s49.c_str(), 1, SQL_RC_NAMELONG, "identifier too long", 1},
      {f33.c_str(), 0, SQL_RC_NAMELONG, "first name too long in two-part identifier", 0},
      {c33.c_str(), 0, SQL_RC_NAMELONG, "second name too long in two-part identifier", 0},
      {"dictionary.*", 0, SQL_RC_SYNTAX, "dictionary.* not allowed", 0},
      {"1e999", 0, SQL_RC_BADREAL, "invalid real number", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Two rows expect the same message, so lines left from the row before would let a silent
    // refusal pass.
    lines_.clear();
    std::vector<Tok> got;
    EXPECT_EQ(scan(c.text, &got, c.longnames), c.rc);
    EXPECT_EQ(got.size(), c.before);
    EXPECT_TRUE(said(c.message));
  }
  // Long names pass while long names are allowed; a DICTIONARY member is not held to 32 characters.
  const char *pass[] = {s48.c_str(), f33.c_str(), c33.c_str()};
  for (const char *t : pass) {
    std::vector<Tok> got;
    EXPECT_EQ(scan(t, &got, 1), 0) << t;
  }
  std::vector<Tok> got;
  // Scanned with longnames 0: the 33-character member that fails behind "t." passes behind
  // "dictionary.".
  EXPECT_EQ(scan(d33.c_str(), &got), 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, d33);
}

TEST_F(SqlLex, ErrorPositionsAndLongTexts) {
  // An unsupported word records its own position at once.
  sqllexbegin("SELECT * FROM a NATURAL JOIN b;");
  // The assertion in the loop ends the test at token 0, should NATURAL never turn up, instead of
  // looping on.
  int t;
  while ((t = yylex()) != SQLTK_NATURAL) ASSERT_NE(t, 0);
  // Positions count from 0: SELECT takes 0 to 5, the star is at 7, FROM starts at 9, a is at 14
  // and NATURAL starts at 16.
  EXPECT_EQ(sqllexst.errpos, 16);
  EXPECT_EQ(sqllexst.tokoff, 16);
  EXPECT_EQ(sqllexst.toklen, 7);

  // A string longer than 48 characters is kept whole in the pool; the record keeps its first 48.
  std::string longs(100, 'x');
  // The odd character lies beyond the first 48, so the comparison of the whole text also proves
  // that the tail was copied in place.
  longs[60] = 'y';
  const std::string text = "'" + longs + "' next";
  sqllexbegin(text.c_str());
  ASSERT_EQ(yylex(), SQLTK_STRING);
  // The length leaves out the quotes. ptr leads to the pool copy here and not to the record's own
  // buffer, and it ends in a null, as the next comparison needs.
  EXPECT_EQ(sqllexval.len, 100);
  EXPECT_NE(sqllexval.ptr, sqllexval.text);
  EXPECT_EQ(std::string(sqllexval.ptr), longs);
  EXPECT_EQ(std::string(sqllexval.text, 48), longs.substr(0, 48));
  ASSERT_EQ(yylex(), SQLTK_NAME);
  // Opening quote at 0, the text at 1 to 100, closing quote at 101, a blank at 102, so the next
  // word starts at 103.
  EXPECT_EQ(sqllexst.tokoff, 103);

  // A token of 40,000 characters fails the statement instead of the process; the next one scans.
  const std::string big = "SELECT '" + std::string(40000, 'q') + "' FROM t; SELECT b;";
  lines_.clear();
  std::vector<Tok> got;
  EXPECT_EQ(scan(big.c_str(), &got), SQL_RC_SYNTAX);
  EXPECT_TRUE(said("Input string too long, limit 32770"));
  // The offset of the opening quote, behind the six letters of SELECT and a blank.
  EXPECT_EQ(sqllexst.errpos, 7);
  got.clear();
  // The refusal left the scan in the middle of its text, so this proves that sqllexbegin starts
  // afresh.
  EXPECT_EQ(scan("SELECT b;", &got), 0);
  EXPECT_EQ(got.size(), 3u);
  // A token of exactly 32770 characters is scanned.
  const std::string edge = "'" + std::string(32768, 'e') + "';";
  got.clear();
  // The limit counts the quotes: 32768 characters plus 2 make 32770, while the value keeps 32768.
  EXPECT_EQ(scan(edge.c_str(), &got), 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text.size(), 32768u);
}

TEST_F(SqlLex, KeywordTableIsSortedAndIndexed) {
  EXPECT_STREQ(sqlkeywords[0].word, "--");
  int names = 0, unsupported = 0;
  for (int i = 1; i < SQL_NKEYWORDS; i++) {
    // Strictly less, so a duplicate word fails as well as one out of order.
    if (i > 1) { EXPECT_LT(strcmp(sqlkeywords[i - 1].word, sqlkeywords[i].word), 0) << sqlkeywords[i].word; }
    names += sqlkeywords[i].idgrammars == 3;
    unsupported += sqlkeywords[i].unsupported;
  }
  EXPECT_EQ(names, 18);
  EXPECT_EQ(unsupported, 5);
  const sql_kwindex_t *idx = sqlkwindex();
  EXPECT_EQ(idx['a'].first, 1);
  EXPECT_STREQ(sqlkeywords[idx['y'].first].word, "yes");
  EXPECT_EQ(idx['y'].first, SQL_NKEYWORDS - 1);
  // No keyword starts with k. Index 0 can mark this because entry 0 is "--", which belongs to no
  // letter.
  EXPECT_EQ(idx['k'].first, 0);
  // Every word is found by the lookup, in any case, under a grammar that keeps its keywords.
  sqllexbegin("");
  // Under this grammar words such as data and descending are keywords, while SQL_GRAMMAR_VORN
  // reads them as names; the loop below would fail for them there.
  sqllexst.grammar = SQL_GRAMMAR_TESB;
  for (int i = 1; i < SQL_NKEYWORDS; i++) {
    std::string up = sqlkeywords[i].word;
    for (auto &ch : up) ch = static_cast<char>(toupper(ch));
    EXPECT_EQ(sqlkwlook(up.c_str(), 0), sqlkeywords[i].token) << up;
    // With second argument 1 a word is looked up as an escaped one: \select is a plain name, but
    // \dictionary stays DICTIONARY.
    EXPECT_EQ(sqlkwlook(up.c_str(), 1), up == "DICTIONARY" ? SQLTK_DICTIONARY : SQLTK_NAME) << up;
  }
  // With nokeyword set, even select comes back as a name.
  sqllexst.nokeyword = 1;
  EXPECT_EQ(sqlkwlook("select", 0), SQLTK_NAME);
}

// kind is 1 for a date, 2 for a time and 3 for both together; rc 0 means success, and value is
// checked in that case alone.
struct DtCase {
  const char *text;
  int32_t kind;
  int32_t rc;
  double value;
};

TEST_F(SqlLex, DateAndTimeLiterals) {
  // Dates count days from 01JAN1960, times count seconds from midnight, and kind 3 counts seconds
  // from the start of 1960. 01JAN2000 is 40 * 365 + 10 leap days = 14610. Two-digit years fall in
  // 1920 to 2019, hence 19 is 2019 and 20 is 1920. 10:30PM is 22 * 3600 + 1800 = 81000. 29
  // February is refused in 1900 and also in 4000, though 2000 has one. An empty text and an
  // unknown kind share code 1.
  const DtCase cases[] = {
      {"01JAN1960", 1, 0, 0},
      {"01-jan-2000", 1, 0, 14610},
      {"31dec1959", 1, 0, -1},
      {"29FEB2000", 1, 0, 14669},
      {"29FEB1900", 1, 5, 0},
      {"29FEB4000", 1, 5, 0},
      {"31APR2000", 1, 5, 0},
      {"01JAN1581", 1, 5, 0},
      {"01JAN19", 1, 0, 21550},  // 2019
      {"01JAN20", 1, 0, -14610},  // 1920
      {"32JAN2000", 1, 2, 0},
      {"01", 1, 3, 0},
      {"01XYZ2000", 1, 4, 0},
      {"10:30PM", 2, 0, 81000},
      {"10:30", 2, 0, 37800},
      {"12:00PM", 2, 0, 43200},
      {"10:30:15.5", 2, 0, 37815.5},
      {"13:00AM", 2, 10, 0},
      {"24:00", 2, 6, 0},
      {"10:60", 2, 8, 0},
      {"10", 2, 7, 0},
      {"10:30:60", 2, 9, 0},
      {"02JAN1960:01:00PM", 3, 0, 86400 + 3600 + 43200},
      {"", 1, 1, 0},
      {"01JAN1960", 0, 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects -99, so a conversion that reports success without storing a value fails the
    // comparison.
    double v = -99;
    EXPECT_EQ(sqldtlit(c.text, static_cast<int32_t>(strlen(c.text)), c.kind, &v), c.rc);
    if (c.rc == 0) { EXPECT_EQ(v, c.value); }
  }
}

}  // namespace sqllex_test
