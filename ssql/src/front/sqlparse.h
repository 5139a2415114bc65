// The parse entry of the SQL front end: the parser lock, the grammar selection, the parse of one statement
// text with its marked error text, the error reporters with the statement-kind context, and the escape that
// ends a failed parse. The scanner and parser state is process-wide and used only under the lock.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct sql_stmtctx_t;
struct sql_node_t;

// Grammar selection, one bit each.
enum sql_grammar_t : int32_t {
  SQL_GRAMMAR_VORN = 1,
  SQL_GRAMMAR_ODBC = 2,
  SQL_GRAMMAR_TESB = 4,
  SQL_GRAMMAR_DPGM = 8,
};

constexpr hs_rc_t SQL_RC_INTERNAL = hs_rc(0x80030084);  // node and child errors, bad raw stop token
constexpr hs_rc_t SQL_RC_NAMELONG = hs_rc(0x80030086);  // a name too long
constexpr hs_rc_t SQL_RC_NOINIT = hs_rc(0x80030087);    // the parser was never initialised
constexpr hs_rc_t SQL_RC_NOSPACE = hs_rc(0x80030088);   // allocation failed, raw text too long
constexpr hs_rc_t SQL_RC_SYNTAX = hs_rc(0x80030089);    // syntax error and refused constructs
constexpr hs_rc_t SQL_RC_BADREAL = hs_rc(0x8003008A);   // a number out of a double's range

// Statement kinds of the error context (pushed by the grammar when it enters a statement).
constexpr int32_t SQL_KIND_MAX = 26;
constexpr int32_t SQL_KIND_OVERFLOW = 25;

// Thrown by sqlperror to end the parse; caught by sqlparse inside the locked region.
struct sql_parse_escape {
  hs_rc_t rc;
};

// The parser the parse entry runs over the scanner: returns 0 when the statement was accepted. The grammar
// installs itself here.
typedef int (*sql_parser_t)(void);
void sqlparserset(sql_parser_t parser);
// The server's SQL grammar, the parser sqlparse runs unless another is set: 0 when the statement was accepted.
int yyparse(void);

// Parser state of the statement being parsed.
struct sql_parsestate_t {
  sql_stmtctx_t *ctx;   // context of the current parse: every node and text comes from its statement pool
  sql_node_t *tree;     // result tree
  int32_t present;      // 1 when the text holds a statement, 0 when it is empty
  hs_rc_t rc;           // result code
  int32_t textlen;      // length of the statement text from its start
  int32_t kinds[SQL_KIND_MAX];
  int32_t depth;        // kind-stack depth
  int32_t kind;         // the first kind pushed in this statement
};
extern sql_parsestate_t sqlpst;

// Memory of the current parse (long token texts, the marked text): `len` bytes from the statement pool of the
// current context, zero-filled; null only when `flags` has 1 and the pool has no room.
void *sqlpalloc(int64_t len, int32_t flags);
// The allocator behind sqlpalloc (the statement pool of the context); a parse without one takes none.
typedef void *(*sql_pallocfn_t)(sql_stmtctx_t *ctx, int64_t len, int32_t flags);
void sqlpallocset(sql_pallocfn_t fn);

// Makes ctx the current context; the first call of the process creates the parser lock. Returns 0.
int32_t sqlparseinit(sql_stmtctx_t *ctx);
// Selects the grammar named by word ("vorn", "odbc", "dpgm", "tesb", any case) for the statements the
// calling thread parses next, and writes its code when code is given: 0. An unknown word: 1, nothing changed.
int32_t sqlgrammar(const char *word, int32_t *code);
// The grammar the calling thread's next parse uses.
int32_t sqlgrammarcur(void);
// Parses one statement under the parser lock (a null text goes on after the previous statement of the same
// text). Each output may be null. The marked text, the text with "#" at the error position, is null when no
// position was recorded.
hs_rc_t sqlparse(sql_stmtctx_t *ctx, const char *text, sql_node_t **tree, int32_t *present, char **marked,
                 int32_t *errpos);

// Reports a parse error (message 707 with text), records the position of the current token when none is
// recorded, puts out the context messages, skips the rest of the statement and ends the parse: never returns.
[[noreturn]] void sqlperror(hs_rc_t rc, const char *text);
// The parser's syntax-error report: records the position of the current token (at the end of the text when
// the statement lacks its ";"), puts out the context messages and skips the rest of the statement; returns.
void yyerror(const char *text);
// The statement-kind stack of the error context.
void sqlkpush(int32_t kind);
void sqlkpop(int32_t kind);
// Puts out the context messages of the kind stack (message 708 with a kind's name, then its own message).
void sqlkindmsgs(void);

// Parses into the context: on success the tree becomes its parsetree (printed under the parse trace). A
// caller that asks for the marked text receives it (statement pool); otherwise a failed non-empty text's
// marked text is shown with message 707 and freed.
void sqlparsetxt(sql_stmtctx_t *ctx, const char *text, int32_t *present, hs_rc_t *rc, char **marked);

// A raw text handed on unparsed (pass-through queries and statements, table options).
struct sql_rawslot_t {
  int32_t len;
  char text[16385];
};
extern sql_rawslot_t sqlrawslot[1];
// Reads a raw text up to the stop token (SQLTK_RPAREN or SQLTK_RBRACKET, not consumed) into the slot.
void rawstring(int32_t slot, int32_t stoptoken);

// Writes "Unsupported function: <file> at line <line>" to standard output and raises error 1025.
[[noreturn]] void sqlunsupported(const char *file, int32_t line);
