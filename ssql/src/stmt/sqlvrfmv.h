// The refresh of a materialized view: the argument a reader that found a source changed hands to the
// refresh thread, the thread's start, and the thread that rebuilds the "." table and its indexes in the
// background and marks the view current again.
#pragma once

#include <cstdint>

#include "sqlctx.h"

struct sql_tabref_t;
struct sqlvrf_arg_t;

// Makes the refresh argument for the view the table reference names: 0, or 0x80000407 when memory runs
// out (nothing is left allocated).
hs_rc_t sqlvrfarg(sql_stmtctx_t *ctx, const sql_tabref_t *ref, sqlvrf_arg_t **out);
// Starts RefreshThread on the argument, which the thread owns and frees: 0, or the start's status (the
// argument freed).
hs_rc_t sqlvrfstart(sqlvrf_arg_t *arg);
// The refresh threads of the process still running, and the rebuilds they have begun so far.
void sqlvrfstats(int32_t *running, int32_t *rebuilds);
// The thread's routine: the argument pointer.
void *RefreshThread(void *arg);
