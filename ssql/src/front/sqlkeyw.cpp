// The SQL keyword table (168 entries, sorted by word) and the keyword lookup through its first-letter index.
#include "sqlkeyw.h"

#include <cstring>

#include "hsstr.h"
#include "sqllex.h"
#include "sqlparse.h"

// Turns a word of SQL text into its token number by a binary search over just those table entries
// that share its first letter. The letter ranges are built from the table on the first call of
// either public function and serve all later calls. The table must therefore stay sorted and in
// lower case; synonyms such as dec, decimal, float and numeric simply carry the same token.
// Whether a match comes back as a keyword or as a plain name also depends on the lexer state in
// sqllexst, which the lookup reads and in which it records an error position.
const sql_keyword_t sqlkeywords[SQL_NKEYWORDS] = {
    {"--", 0, 0, 0},
    {"add", SQLTK_ADD, 0, 0},
    {"all", SQLTK_ALL, 0, 0},
    {"alter", SQLTK_ALTER, 0, 0},
    {"and", SQLTK_AND, 0, 0},
    {"any", SQLTK_ANY, 0, 0},
    {"append", SQLTK_APPEND, 0, 3},
    {"as", SQLTK_AS, 0, 0},
    {"asc", SQLTK_ASC, 0, 0},
    {"ascending", SQLTK_ASC, 0, 3},
    {"ascformatted", SQLTK_ASCFORMATTED, 0, 3},
    {"async", SQLTK_ASYNC, 0, 0},
    {"begin", SQLTK_BEGIN, 0, 0},
    {"between", SQLTK_BETWEEN, 0, 0},
    {"blockload", SQLTK_BLOCKLOAD, 0, 0},
    {"both", SQLTK_BOTH, 0, 0},
    {"by", SQLTK_BY, 0, 0},
    {"calculated", SQLTK_CALCULATED, 0, 0},
    {"cascade", SQLTK_CASCADE, 0, 0},
    {"case", SQLTK_CASE, 0, 0},
    {"char", SQLTK_CHAR, 0, 0},
    {"character", SQLTK_CHAR, 0, 0},
    {"class", SQLTK_CLASS, 0, 3},
    {"clear", SQLTK_CLEAR, 0, 0},
    {"cluster", SQLTK_CLUSTER, 0, 0},
    {"column", SQLTK_COLUMN, 0, 0},
    {"connect", SQLTK_CONNECT, 0, 0},
    {"connection", SQLTK_CONNECTION, 0, 0},
    {"contains", SQLTK_CONTAINS, 0, 0},
    {"contents", SQLTK_CONTENTS, 0, 0},
    {"copy", SQLTK_COPY, 0, 0},
    {"corr", SQLTK_CORR, 0, 0},
    {"corresponding", SQLTK_CORR, 0, 0},
    {"create", SQLTK_CREATE, 0, 0},
    {"cross", SQLTK_CROSS, 1, 0},
    {"data", SQLTK_DATA, 0, 3},
    {"date", SQLTK_DATE, 0, 0},
    {"dbqopt", SQLTK_DBQOPT, 0, 0},
    {"dec", SQLTK_NUM, 0, 0},
    {"decimal", SQLTK_NUM, 0, 0},
    {"default", SQLTK_DEFAULT, 0, 0},
    {"delete", SQLTK_DELETE, 0, 0},
    {"desc", SQLTK_DESC, 0, 0},
    {"descending", SQLTK_DESC, 0, 3},
    {"describe", SQLTK_DESCRIBE, 0, 0},
    {"desformatted", SQLTK_DESFORMATTED, 0, 3},
    {"dictionary", SQLTK_DICTIONARY, 0, 0},
    {"dimension", SQLTK_DIMENSION, 0, 3},
    {"disconnect", SQLTK_DISCONNECT, 0, 0},
    {"display", SQLTK_DISPLAY, 0, 3},
    {"dist", SQLTK_DIST, 0, 0},
    {"distinct", SQLTK_DISTINCT, 0, 0},
    {"distributed", SQLTK_DISTRIBUTED, 0, 0},
    {"double", SQLTK_DOUBLE, 0, 0},
    {"drop", SQLTK_DROP, 0, 0},
    {"dsorder", SQLTK_DSORDER, 0, 3},
    {"else", SQLTK_ELSE, 0, 0},
    {"end", SQLTK_END, 0, 0},
    {"engname", SQLTK_ENGNAME, 0, 0},
    {"engopt", SQLTK_ENGOPT, 0, 0},
    {"eq", SQLTK_EQ, 0, 0},
    {"except", SQLTK_EXCEPT, 0, 0},
    {"execute", SQLTK_EXECUTE, 0, 0},
    {"exists", SQLTK_EXISTS, 0, 0},
    {"false", SQLTK_FALSE, 0, 0},
    {"fileopts", SQLTK_FILEOPTS, 0, 0},
    {"fileref", SQLTK_FILEREF, 0, 0},
    {"float", SQLTK_NUM, 0, 0},
    {"for", SQLTK_FOR, 0, 0},
    {"format", SQLTK_FORMAT, 0, 0},
    {"formatted", SQLTK_FORMATTED, 0, 0},
    {"from", SQLTK_FROM, 0, 0},
    {"full", SQLTK_FULL, 0, 0},
    {"ge", SQLTK_GE, 0, 0},
    {"grant", SQLTK_GRANT, 0, 0},
    {"gridcluster", SQLTK_GRIDCLUSTER, 0, 0},
    {"group", SQLTK_GROUP, 0, 0},
    {"gt", SQLTK_GT, 0, 0},
    {"having", SQLTK_HAVING, 0, 0},
    {"in", SQLTK_IN, 0, 0},
    {"index", SQLTK_INDEX, 0, 0},
    {"indexes", SQLTK_INDEXES, 0, 0},
    {"informat", SQLTK_INFORMAT, 0, 0},
    {"inner", SQLTK_INNER, 0, 0},
    {"input", SQLTK_INPUT, 0, 3},
    {"insert", SQLTK_INSERT, 0, 0},
    {"int", SQLTK_INT, 0, 0},
    {"integer", SQLTK_INT, 0, 0},
    {"intersect", SQLTK_INTERSECT, 0, 0},
    {"into", SQLTK_INTO, 0, 0},
    {"is", SQLTK_IS, 0, 0},
    {"join", SQLTK_JOIN, 0, 0},
    {"label", SQLTK_LABEL, 0, 0},
    {"le", SQLTK_LE, 0, 0},
    {"leading", SQLTK_LEADING, 0, 0},
    {"left", SQLTK_LEFT, 0, 0},
    {"length", SQLTK_LENGTH, 0, 0},
    {"lib", SQLTK_LIB, 0, 0},
    {"libref", SQLTK_LIBREF, 0, 0},
    {"like", SQLTK_LIKE, 0, 0},
    {"load", SQLTK_LOAD, 0, 0},
    {"lower", SQLTK_LOWER, 0, 0},
    {"lt", SQLTK_LT, 0, 0},
    {"match", SQLTK_MATCH, 1, 0},
    {"materialized", SQLTK_MATERIALIZED, 0, 0},
    {"missing", SQLTK_MISSING, 0, 0},
    {"modify", SQLTK_MODIFY, 0, 0},
    {"natural", SQLTK_NATURAL, 1, 0},
    {"ne", SQLTK_NE, 0, 0},
    {"no", SQLTK_FALSE, 0, 0},
    {"not", SQLTK_NOT, 0, 0},
    {"notin", SQLTK_NOTIN, 0, 0},
    {"null", SQLTK_NULL, 0, 0},
    {"num", SQLTK_NUM, 0, 0},
    {"numeric", SQLTK_NUM, 0, 0},
    {"on", SQLTK_ON, 0, 0},
    {"operation", SQLTK_OPERATION, 0, 0},
    {"option", SQLTK_OPTION, 0, 0},
    {"or", SQLTK_OR, 0, 0},
    {"order", SQLTK_ORDER, 0, 0},
    {"outer", SQLTK_OUTER, 0, 0},
    {"output", SQLTK_OUTPUT, 0, 3},
    {"overlaps", SQLTK_OVERLAPS, 1, 0},
    {"partial", SQLTK_PARTIAL, 1, 0},
    {"pgm", SQLTK_PGM, 0, 3},
    {"precision", SQLTK_PRECISION, 0, 0},
    {"privileges", SQLTK_PRIVILEGES, 0, 0},
    {"public", SQLTK_PUBLIC, 0, 0},
    {"real", SQLTK_REAL, 0, 0},
    {"redirect", SQLTK_REDIRECT, 0, 3},
    {"references", SQLTK_REFERENCES, 0, 0},
    {"remove", SQLTK_REMOVE, 0, 0},
    {"replace", SQLTK_REPLACE, 0, 0},
    {"reset", SQLTK_RESET, 0, 0},
    {"restrict", SQLTK_RESTRICT, 0, 0},
    {"revoke", SQLTK_REVOKE, 0, 0},
    {"right", SQLTK_RIGHT, 0, 0},
    {"select", SQLTK_SELECT, 0, 0},
    {"set", SQLTK_SET, 0, 0},
    {"smallint", SQLTK_INT, 0, 0},
    {"some", SQLTK_SOME, 0, 0},
    {"table", SQLTK_TABLE, 0, 0},
    {"tesb", SQLTK_TESB, 0, 3},
    {"then", SQLTK_THEN, 0, 0},
    {"to", SQLTK_TO, 0, 0},
    {"trailing", SQLTK_TRAILING, 0, 0},
    {"trim", SQLTK_TRIM, 0, 3},
    {"true", SQLTK_TRUE, 0, 0},
    {"truncate", SQLTK_TRUNCATE, 0, 0},
    {"undo", SQLTK_UNDO, 0, 0},
    {"union", SQLTK_UNION, 0, 0},
    {"unique", SQLTK_UNIQUE, 0, 0},
    {"unknown", SQLTK_UNKNOWN, 0, 0},
    {"update", SQLTK_UPDATE, 0, 0},
    {"upper", SQLTK_UPPER, 0, 0},
    {"using", SQLTK_USING, 0, 0},
    {"validate", SQLTK_VALIDATE, 0, 0},
    {"values", SQLTK_VALUES, 0, 0},
    {"var", SQLTK_VAR, 0, 3},
    {"varchar", SQLTK_CHAR, 0, 0},
    {"verbose", SQLTK_VERBOSE, 0, 0},
    {"view", SQLTK_VIEW, 0, 0},
    {"weight", SQLTK_WEIGHT, 0, 3},
    {"when", SQLTK_WHEN, 0, 0},
    {"where", SQLTK_WHERE, 0, 0},
    {"with", SQLTK_WITH, 0, 0},
    {"without", SQLTK_WITHOUT, 0, 0},
    {"yes", SQLTK_TRUE, 0, 0},
};

namespace {

// Indexed by a 7-bit character. Static storage starts at zero, and a first of 0 means that no
// keyword begins with that character.
sql_kwindex_t kwidx[128];
// Set once the index is filled; both public functions test it before they use kwidx.
bool kwbuilt = false;

// One pass over the sorted table: the first word seen for a letter fixes the start of its range,
// and each later one moves the end. The words add to async are entries 1 to 11, so 'a' gets 1 and
// 11; begin to by give 'b' 12 and 16. A word out of order would stretch its letter's range over
// foreign words and break the binary search.
void kwbuild(void) {
  // Starts at 1 to keep the "--" entry out, since its position 0 is the mark of an empty range.
  for (int32_t i = 1; i < SQL_NKEYWORDS; i++) {
    // The cast avoids a negative index where char is signed, and the mask keeps it below 128.
    const int c = static_cast<unsigned char>(sqlkeywords[i].word[0]) & 0x7f;
    if (kwidx[c].first == 0) kwidx[c].first = static_cast<int16_t>(i);
    kwidx[c].last = static_cast<int16_t>(i);
  }
  kwbuilt = true;
}

}  // namespace

// The array stays owned by this module and holds positions in sqlkeywords. A caller must test
// first against 0 before it uses a range.
const sql_kwindex_t *sqlkwindex(void) {
  if (!kwbuilt) kwbuild();
  return kwidx;
}

// With nolookup or sqllexst.nokeyword set, the table search is skipped, but the length check and
// the final test for DICTIONARY still apply, so that word gets its own token even then. A word
// returned as a keyword never reaches the length check.
int32_t sqlkwlook(const char *word, int nolookup) {
  if (!kwbuilt) kwbuild();
  const size_t len = strlen(word);
  // The length test also protects word + 1 below, which for an empty string would point past its
  // NUL.
  if (!nolookup && !sqllexst.nokeyword && len > 0) {
    int c = static_cast<unsigned char>(word[0]) & 0x7f;
    // The index was built from lower-case words, so SELECT has to be looked up under 's'.
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    int32_t lo = kwidx[c].first, hi = kwidx[c].last;
    // For AND the range is 1 to 11: entry 6 (append) is too high, entry 3 (alter) too low, and
    // entry 4 matches. For KEY, first is 0 and the loop is skipped; without the test of lo, both
    // bounds would be 0 and the "--" entry would be probed.
    while (lo != 0 && lo <= hi) {
      const int32_t mid = (lo + hi) / 2;
      const sql_keyword_t &e = sqlkeywords[mid];
      // The range has already settled the first letter, so the comparison starts at the second
      // character.
      const int cmp = hsstricmp(word + 1, e.word + 1);
      if (cmp < 0) {
        hi = mid - 1;
      } else if (cmp > 0) {
        lo = mid + 1;
      } else {
        int32_t tok = e.token;
        // idgrammars is a bit mask of the grammars in which the word is an ordinary identifier: a
        // mask of 3 with grammar 2 gives 2, so the word becomes a name, while a mask of 0 keeps it
        // a keyword under every grammar.
        if (e.idgrammars & sqllexst.grammar) tok = SQLTK_NAME;
        // Records where the word stands and carries on: the token is not changed by this, and the
        // position is set even if the word has just been turned into a name.
        if (e.unsupported) sqllexst.errpos = sqllexst.tokoff;
        if (tok != SQLTK_NAME) return tok;
        // A keyword turned into a name leaves the search here and is then treated like any other
        // identifier, length check included.
        break;
      }
    }
  }
  // A name of exactly SQLTK_INLINE characters still passes; one more is reported. With suppress
  // set, the report is left out and the word goes straight to the last test.
  if (len > static_cast<size_t>(SQLTK_INLINE) && !sqllexst.suppress)
    sqlperror(SQL_RC_NAMELONG, "identifier too long");
  // Only the whole word DICTIONARY names the dictionary tables: "dictionaryx" is a plain name.
  return hsstricmp(word, "dictionary") == 0 ? SQLTK_DICTIONARY : SQLTK_NAME;
}
