// The executor's dispatcher and its frame and method services as far as the statement services need them:
// the dispatch of pending action frames, the method slots of a context, blocks of free frames and the close
// of a work object at statement end.
#pragma once

#include "sqlctx.h"

// Runs the pending action frames; the last method result goes to *lastrc. No operator method exists yet:
// no frame runs, the pending frames go back to the free list and the last result is SQL_RC_NODISP.
hs_rc_t xdisp(sql_stmtctx_t *ctx, hs_rc_t *lastrc);
// Fills the executor method slots of the context (no operator method exists yet): 0.
hs_rc_t sqxregm(sql_stmtctx_t *ctx);
// Adds ten free action frames from the statement pool to the context's free list; out of memory aborts the
// statement. 0.
hs_rc_t sqxfrblk(sql_stmtctx_t *ctx);
// Closes a work object of kind 4 (no kind of work object exists yet): 0.
hs_rc_t sqxocls(sql_stmtctx_t *ctx, void *object);
