// The SQL text generator for rewritten statements: writes a statement tree back as SQL text that the parser
// reads again, quoting every literal so that no value can change what the statement does.
#pragma once

#include <cstdint>

#include "sqlctx.h"

struct sql_node_t;
struct sql_sym_t;

// A tree that cannot be written faithfully: no text is handed out.
constexpr hs_rc_t SQLTXT_RC_FAIL = hs_rc(0x8001000f);
constexpr hs_rc_t SQLTXT_RC_LITKIND = hs_rc(0x8001000e);

// One operator row: text, node code, placement (0 infix, 1 postfix, 2 prefix, 3 special), parenthesis flag.
struct sqltxtop_t {
  char text[15];
  int16_t code;
  int16_t place;
  int16_t paren;
};
extern const sqltxtop_t sqltreetxtop[];

// The state of one text generation.
struct sqltxt_state_t {
  sql_stmtctx_t *ctx;
  void *pool;                // the generation's own pool (the output buffer lives there)
  char *out;                 // output buffer: text written so far (not terminated while writing)
  int32_t outlen;            // bytes written
  int32_t outfree;           // bytes free (one byte more is kept for the closing NUL)
  int32_t outcap;            // capacity
  hs_rc_t outrc;             // 0, or the failure of an append (the text is then not handed out)
  int32_t flags;             // 0x1 function-name mode
  int32_t lastkind;          // 1 number, 2 name or text, 3 date/time literal, 4 function call
  int64_t datefmt;           // the DATE format's code, -1 until its first use
  int32_t level;             // select nesting level
  int32_t top;               // 1 while writing a statement's own select
  int32_t pendnot;           // a negated form writes " not" after its first operand
  int32_t sublevel;          // -1 outside any sub-query
  sql_node_t *substack[15];
  const sql_node_t *dicttab[32];  // the DICTIONARY table leaves of the tree by table number
  char *scratch;             // every piece is formatted here first (xpfmt), then appended
  int32_t scratchlen;
  int32_t linestart;         // offset of the current line of the output
  int64_t timefmt;           // the TIME and DATETIME formats' codes, -1 until their first use
  int64_t dtfmt;
  // The in-line views that stay separate queries in a FROM list: written as derived tables, their columns
  // referred to outside them as alias.name.
  struct derived_t {
    sql_node_t *node;
    const sql_node_t *list;  // its select list: the symbols it hands out
    const char *alias;
    int32_t aliaslen;
  } derived[32];
  int32_t nderived;
  uint32_t openderived;      // bit i: derived table i is being written
  int32_t initem;            // above 0 while a select item's expression is written
  int32_t corr;              // above 0 while a reference to an enclosing query's table is written
};

// Writes the text of the tree into memory of `pool` (NUL-terminated) with its length; flags 0x1 appends ";".
// 0, SQL_RC_NOMEM, or SQLTXT_RC_FAIL / SQLTXT_RC_LITKIND for a tree that cannot be written (no text then).
hs_rc_t sqltreetxt(sql_stmtctx_t *ctx, sql_node_t *tree, void *pool, int32_t flags, char **text, int32_t *len);
// Writes a node; depth counts the enclosing operators whose parenthesis flag is set.
hs_rc_t sqltxtexpr(sqltxt_state_t *st, sql_node_t *node, int32_t depth);
hs_rc_t say_special(sqltxt_state_t *st, sql_node_t *node, sql_node_t *order, int32_t distinct);
hs_rc_t sqltxtleaf(sqltxt_state_t *st, sql_node_t *leaf);
hs_rc_t sqltxtqname(sqltxt_state_t *st, const char *name, int32_t len, const sql_tabref_t *tab, int32_t nflags);
// An aggregate call: its name, "distinct " when asked, its argument (or "*").
hs_rc_t sqltxtaggr(sqltxt_state_t *st, const sql_sym_t *sym);
hs_rc_t sqltxtstr(sqltxt_state_t *st, const char *text, int32_t len);
// The index of the first child of node whose table mask holds every bit of mask, or -1.
int32_t sqltxtmaskidx(int64_t mask, const sql_node_t *node);
