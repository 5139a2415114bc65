// The executor's dispatcher: the pending action frames of a statement run one at a time through the methods
// of their plan nodes' steps; the frame push and frame blocks, the method slots and their registration,
// and the close of a pass-through result table at statement end.
#pragma once

#include "sqlctx.h"
#include "sqxstep.h"

// Action codes of the frame protocol (a positive code is a pre call, its negative the post call).
enum sqx_action_t : int16_t {
  SQX_INIT = 1,
  SQX_OPEN = 2,
  SQX_GETREC = 3,
  SQX_CLOSE = 4,
  SQX_TERM = 5,
  SQX_EARLY = 6,
  SQX_WHERE = 7,
  SQX_OBJEVAL = 8,
  SQX_REOPN = 9,
  SQX_SUBQR = 10,
  SQX_SUB_X = 11,
  SQX_REWIND = 12,
  SQX_UREOPN = 13,
  SQX_UOPEN = 14,
  SQX_UPOINT = 15,
  SQX_UNOTE = 16,
  SQX_URID2N = 17,
  SQX_UN2RID = 18,
  SQX_UPDATE = 19,
  SQX_ADD = 20,
  SQX_DELETE = 21,
};

// Results of a method between methods (the dispatcher looks only at negative ones).
constexpr hs_rc_t SQX_RC_OK = 0;          // done; for getrec a row is ready
constexpr hs_rc_t SQX_RC_EOF = 1;         // no more rows
constexpr hs_rc_t SQX_RC_SUBQ = 3;        // a sub-query must run first; the step is resumed by subqr
constexpr hs_rc_t SQX_RC_BUG = -1;        // internal inconsistency (also -2)
constexpr hs_rc_t SQX_RC_FAIL = -3;
constexpr hs_rc_t SQX_RC_NOMEM = -4;
constexpr hs_rc_t SQX_RC_REPORTED = -5;   // failure reported by the method itself

// Results of xdisp.
constexpr hs_rc_t SQX_DISP_EMPTY = 0;     // the pending stack ran empty
constexpr hs_rc_t SQX_DISP_STOPPED = 3;   // stopped early: cancel, LOOPS, a failing or missing method

// Runs the pending action stack of the statement until it is empty or a stop; *lastrc (may be null) gets
// the last method's answer, -1 when a node had no method, 0 when none ran. SQX_DISP_EMPTY or
// SQX_DISP_STOPPED; a stop drops the remaining frames and marks the statement stopped, so that later runs
// (close, term) are neither cancelled nor limited by LOOPS.
hs_rc_t xdisp(sql_stmtctx_t *ctx, hs_rc_t *lastrc);

// A new block of ten frames from the statement pool chained in address order; answers the first (out of
// memory aborts the statement).
sqx_frame_t *sqxfrblk(sql_stmtctx_t *ctx);

// Puts an action for a node on top of the pending stack (the last pushed runs first), taking a free frame
// or a new block's first frame (the other nine become the free list).
inline void sqxpush(sql_stmtctx_t *ctx, sql_node_t *node, int16_t action) {
  sqx_frame_t *f = ctx->freeframes;
  if (f == nullptr) f = sqxfrblk(ctx);
  ctx->freeframes = f->link;
  f->node = node;
  f->action = action;
  f->link = ctx->frames;
  ctx->frames = f;
}

// The trace name of an action code (by its absolute value): 7 characters blank padded, "????   " for
// codes outside the table.
const char *sqxactname(int32_t action);

// Registers an operator method for a slot (161 to 190) at start, before statements run; the slots 171,
// 188 and 189 stay empty. 0, or -1 for a slot outside the range or one that stays empty.
int sqxsetm(int32_t slot, sqx_method_t method);
// Stores the registered operator methods into the context's method slots (run once per context).
hs_rc_t sqxregm(sql_stmtctx_t *ctx);
// The method of a slot of the context, null for an empty slot or a number outside 161 to 190.
sqx_method_t sqxslot(const sql_stmtctx_t *ctx, int32_t slot);

// A pass-through result table: its engine module's close operation and the table's cursor handle.
struct sqx_ptab_t {
  hs_rc_t (*close)(void *cursor);
  void *cursor;
};
// Closes a pass-through result table (a work-file entry of kind 4): a non-zero answer of the close is
// printed as its status message and sets status bit 2 when negative, else bit 1. 0 (the answer is
// reported here).
hs_rc_t sqxocls(sql_stmtctx_t *ctx, void *table);
