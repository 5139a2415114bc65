// The prepare pipeline: the semantic phases of one statement in their fixed order, the hand-over to query
// rewrite, planning and code generation, the unresolved-name lists at the end, and the listing of the
// execution methods the planner chose.
#pragma once

#include <cstdint>

#include "sqlctx.h"

struct sql_node_t;

// Flags of sqlprep (callers pass one or none).
constexpr uint32_t SQL_PREP_TYPED = 0x01;    // no first normalisation; stop after typing
constexpr uint32_t SQL_PREP_AGGR = 0x02;     // stop after aggregation (the first call of CREATE VIEW)
constexpr uint32_t SQL_PREP_RESUME = 0x04;   // start at the sub-query phase (the second call of CREATE VIEW)
constexpr uint32_t SQL_PREP_PLAN = 0x08;     // start at planning (after a rewrite was materialised)
constexpr uint32_t SQL_PREP_ANALYSE = 0x10;  // stop after the second normalisation: no rewrite or planning

// Trace switches of optflags read here.
constexpr int64_t SQL_OPT_PLAN = 0x20;
constexpr int64_t SQL_OPT_TRAN = 0x200;
constexpr int64_t SQL_OPT_METHOD = 0x4000;
constexpr int64_t SQL_OPT_QRW = 0x10000;
// Option bits of optflags2 read here.
constexpr int64_t SQL_OPT2_FEEDBACK = 0x4;
constexpr int64_t SQL_OPT2_QRWENABLE = 0x8000;

// The answer of a prepare that was cancelled, or whose name resolution aborted the statement.
constexpr int32_t SQL_PREP_CANCELLED = 4;

// The routines of later rooms that the pipeline calls: query rewrite and the SQL text writer (stmt/),
// planning and code generation (plan/), the source lines of a parallel join (exec/). The room that may
// include them all fills the slots at start (sqlphaseinit). An empty slot behaves as a routine that does
// nothing: no rewrite group, no text, planning refused with SQL_RC_NODISP, no lines.
struct sql_prepvec_t {
  // The query rewrite: negative on a fatal failure; leaves a rewrite group in *group when it rewrote.
  hs_rc_t (*sqlqrw)(sql_stmtctx_t *ctx, void **group);
  // Writes the SQL text of a statement or expression tree into the current print line.
  void (*sqpdtree)(sql_stmtctx_t *ctx, sql_node_t *node);
  // Planning, the last planner pass and code generation: non-zero on failure.
  hs_rc_t (*sqlplan)(sql_stmtctx_t *ctx);
  hs_rc_t (*sqlplanfin)(sql_stmtctx_t *ctx);
  hs_rc_t (*sqlcg)(sql_stmtctx_t *ctx);
  // Prints the two table sources of a parallel join plan node at the column.
  void (*plljlstsrc)(sql_node_t *node, int32_t column, int32_t code);
};
// The process's vector (filled once at start, before statements run).
sql_prepvec_t *sqlprepvec(void);

// Prepares the statement at the context's tree root: the status word, or SQL_PREP_CANCELLED when the
// statement was cancelled during the prepare (or its resolution aborted).
int32_t sqlprep(sql_stmtctx_t *ctx, uint32_t flags);
// Prints the method lines of the node and its subtree, in pre-order; the call with indent 0 prints the
// heading first.
void sqlmethlist(sql_stmtctx_t *ctx, const sql_node_t *node, int32_t indent);
