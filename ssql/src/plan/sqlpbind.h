// The planner's last pass: executor steps numbered in tree order and linked to their parents, every column
// reference bound to the place where the step producing the column keeps it, and the run-time buffers of
// concatenation, LIKE, CASE and function nodes; and the hook of CREATE VIEW statements.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqlsym.h"
#include "sqxstep.h"

// SQL message of a column that no step produces.
constexpr int32_t SQLP_MSG_UNBOUND = 195;
// The status a CREATE VIEW statement records while it is planned.
constexpr hs_rc_t SQLP_RC_VIEW = hs_rc(0x80040008);

// Run-time buffer of a concatenation: capacity (the result length), current length, and the text
// (capacity + 1 bytes).
struct sqlp_concbuf_t {
  int16_t cap;
  int16_t len;
  char *text;
};
// Run-time buffer of LIKE and NOT LIKE: the pattern and its length; a literal pattern is constant and its
// own text, any other gets a buffer of the pattern operand's length (cap) into which the interpreter copies
// the pattern it last compiled (compiled: the pattern slot of sqxlike).
struct sqlp_likebuf_t {
  const char *text;
  int32_t length;
  int32_t isconst;
  int32_t cap;
  void *compiled;
};
// Run-time state of a CASE: four words, zero until the interpreter runs it.
struct sqlp_casebuf_t {
  int64_t w[4];
};

// Numbers the steps, binds every column reference and gives the expression buffers. 0, or non-zero when
// some column reference found no location (SQL message 195 for each).
int32_t sqlpbind(sql_stmtctx_t *ctx);
// Binds the column references and sub-query arguments of the tree to the output column table of the node's
// step. 0, or 1 when one was not in the table (message 195).
int32_t sqlpbindmap(sql_stmtctx_t *ctx, sql_node_t *node, sql_node_t *tree);
// The location of a column for a step, searched in the step's carried columns (source 0), then in the
// output columns of the input's sources in order (a FROM list, or one source; source n the n-th). 0 with
// *location filled in (symbol, mark, length, type, source, the offset in the source's record), or 1 after
// SQL message 195. Symbols of row counts and calculated items need no location (0, *location untouched).
int32_t sqlpbindcol(sql_stmtctx_t *ctx, sql_sym_t *sym, sql_node_t *input, sqx_step_t *step,
                    sqx_colent_t *location);
// CREATE VIEW: records 0x80040008 as the statement's pending status; 0.
int32_t sqlpsvwrc(sql_stmtctx_t *ctx);
