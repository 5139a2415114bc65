// The option-string lexer: splits LIBNAME, data set, SQL and supervisor option texts into words, numbers,
// quoted strings and the punctuation "=", "." and ";", with one-token look-ahead and two token slots.
#pragma once

#include <cstdint>

// Token kinds.
constexpr int32_t OPTLEX_PUNCT = 0;   // "=", "." or ";"
constexpr int32_t OPTLEX_END = 1;     // end of the text
constexpr int32_t OPTLEX_WORD = 2;    // a word, upper-cased; "(" and ")" are words
constexpr int32_t OPTLEX_STRING = 3;  // a quoted string, both quote characters included
constexpr int32_t OPTLEX_NUMBER = 4;  // a text that hsnumparse accepts
constexpr int32_t OPTLEX_TEXTSIZE = 2048;

// One token slot.
struct optlex_tok_t {
  int32_t line;      // line and column of the token's first character (words, numbers and strings)
  int32_t column;
  int32_t capacity;  // OPTLEX_TEXTSIZE
  int32_t count;     // characters stored while scanning
  int32_t cflag;     // caller flag, value and mark: cleared by every scan, left to the callers
  int32_t cvalue;
  int32_t cmark;
  int32_t length;    // characters of the token's text
  int32_t kind;      // OPTLEX_*
  char *text;        // the slot's buffer of capacity + 1 bytes: always NUL-terminated
  int32_t endpos;    // the text position just after the token
};

struct optlex_t {
  int32_t line;  // starts at 1
  int32_t column;
  optlex_tok_t *prev;  // the token before the current one
  optlex_tok_t *cur;
  optlex_tok_t slots[2];
  int32_t pos;       // index of the next character to scan
  const char *text;  // the text being scanned (not owned); a static empty text by default
};

// Makes a lexer (null when memory is short) and makes it the calling thread's current lexer.
optlex_t *optlexnew(void);
// The calling thread's current lexer, null when none.
optlex_t *optlexcur(void);
// Scans `text` from its start: 0, or 1 for a null lexer.
int32_t optlexset(optlex_t *lex, const char *text);
// Scans the empty text: 0, or 1 for a null lexer.
int32_t optlexrst(optlex_t *lex);
// optlexrst without a result; nothing for a null lexer.
void optlexclr(optlex_t *lex);
// Frees the lexer and clears the calling thread's current lexer (whichever it was); nothing for a null lexer.
void optlexfree(optlex_t *lex);
// Scans the next token into the current slot and returns it. peek non-zero leaves the position (look-ahead);
// peek 0 consumes the token.
optlex_tok_t *optlextok(optlex_t *lex, int32_t peek);
// Scans the token that follows `after` (from its end position; from the lexer's position when null) and
// leaves the lexer's position unchanged.
optlex_tok_t *optlexback(optlex_t *lex, optlex_tok_t *after);
