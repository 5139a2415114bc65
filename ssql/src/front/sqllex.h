// The SQL lexer: the process-wide scanner state that the parse entry sets up for each statement, the
// token value it leaves for the parser, and the raw-text reader of pass-through texts. Everything here runs
// under the parser lock.
#pragma once

#include <cstdint>

#include "sqltoken.h"

// A single token longer than this is refused ("Input string too long").
constexpr int32_t SQLLEX_MAXTOK = 32770;
// A raw text longer than this is refused ("passthru string length exceeded").
constexpr int32_t SQLLEX_MAXRAW = 16384;

struct sqllex_state_t {
  const char *start;  // start of the statement text, for positions
  const char *inp;    // input pointer: the next character to read
  int32_t inquote;    // a single quote was read and no STRING (or literal, or raw text) has ended since
  int32_t longnames;  // names of up to 48 characters allowed (RESET, SET OPTION)
  int32_t suppress;   // errors suppressed while the rest of a failed statement is skipped
  int32_t nokeyword;  // the next word is read as a name
  int32_t selects;    // open SELECT count
  int32_t prevtok;    // last token returned, HEXBITS excepted; -1 before the first statement
  int32_t lasttok;    // last token returned (the parser's look-ahead)
  int32_t lastc;      // last character read
  int32_t errpos;     // error position (offset in the text), -1 when none
  int32_t tokoff;     // offset of the current token in the text
  int32_t toklen;     // length of the current token (characters from the text, dropped ones included)
  int32_t grammar;    // the grammar (sql_grammar_t bits) of the statement being parsed
  int32_t ateof;      // the end of the text was returned
};
extern sqllex_state_t sqllexst;

// The value of the token yylex returned last.
extern sql_tokval_t sqllexval;
// The text of the current token (NUL-terminated), and of the last raw text.
extern char sqllextext[];
extern int32_t sqllexleng;

// Resets the scanner for a statement that starts at `text` (the position base). The flags of the
// statement (long names, no keyword, in quote, open SELECTs) are cleared; the grammar is the caller's.
void sqllexbegin(const char *text);
// The next token, 0 at the end of the text; its value is in sqllexval.
int yylex(void);
// The input routine: the next character of the text (0 at its end), control characters outside quotes
// dropped; a single quote sets the in-quote flag.
int sqllexin(void);
// Gives the character read last back to the text.
void sqllexback(void);
// Reads a raw text up to the close character `close` at nesting level 0 (given back to the input); quoted
// parts do not count. The text is in sqllextext, its length in sqllexleng. Refuses a text not closed before
// the end of the statement and stops storing at SQLLEX_MAXRAW + 1 characters.
void sqlrawscan(int open, int close);
