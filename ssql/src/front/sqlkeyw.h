// The SQL keyword table, its first-letter index and the word classifier of the lexer: a word is a keyword
// token, a plain NAME (always when escaped, and for some keywords under some grammars) or DICTIONARY.
#pragma once

#include <cstdint>

#include "sqltoken.h"

struct sql_keyword_t {
  const char *word;     // lower case
  int32_t token;        // token number
  int32_t unsupported;  // 1: a construct the engine refuses; the word's position becomes the error position
  int32_t idgrammars;   // grammar bits (sql_grammar_t) under which the word reads as a NAME
};

constexpr int32_t SQL_NKEYWORDS = 168;
// Sorted by word; entry 0 ("--") is never looked up.
extern const sql_keyword_t sqlkeywords[SQL_NKEYWORDS];

// The first and last entry (1-based, 0 when none) of the words that begin with each 7-bit character; built
// once, on the first lookup, under the parser lock.
struct sql_kwindex_t {
  int16_t first, last;
};
const sql_kwindex_t *sqlkwindex(void);

// Classifies a NUL-terminated word of the statement being scanned: a keyword token, SQLTK_NAME or
// SQLTK_DICTIONARY. With `nolookup` (or the lexer's no-keyword flag) the table is not consulted. A word of
// more than 48 characters is refused ("identifier too long") unless errors are suppressed. Runs inside a
// parse: refusals end it through sqlperror.
int32_t sqlkwlook(const char *word, int nolookup);
