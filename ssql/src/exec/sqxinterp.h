// The expression interpreter: evaluates an expression tree of a step on the statement's value stack without
// recursion, suspending itself when it needs a sub-query's value and resuming where it stopped once the
// sub-query has run.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxstep.h"
#include "sqxvcmp.h"

// Answers of sqxinterp and sqxinterpres.
constexpr int32_t SQXI_TRUE = 0;
constexpr int32_t SQXI_FALSE = 2;
constexpr int32_t SQXI_SUBQ = 3;     // a sub-query must run: subqr and sub_x are pushed
constexpr int32_t SQXI_UNKNOWN = -1;  // a node code not handled
constexpr int32_t SQXI_FUNC = -3;     // a function failed

// Status flag of a step suspended for a sub-query.
constexpr int32_t SQX_ST_SUSPENDED = 0x40;

// The value stack in use (the context's; ten entries made at the first use when execution did not make it).
sqx_val_t *sqxvstack(sql_stmtctx_t *ctx);

// Evaluates `expr` for the step on the context's value stack from entry `pos` on; *depth gets the entries
// in use (the value is entry *depth - 1). 0 when the value is true, 2 when false, 3 when a sub-query must
// run first (the step is suspended: the method returns 3 and resumes with sqxinterpres when called with
// subqr), -1 for a node it cannot evaluate (message 360), -3 for a failing function. Without an expression
// a missing value is pushed and the answer is 0. `resume` is 0 (a resumed walk goes through sqxinterpres).
int32_t sqxinterp(sqx_step_t *step, sql_node_t *expr, int32_t pos, int32_t *depth, int32_t resume);
// Resumes a suspended step after its sub-query ran: the sub-query's row (or, when it delivered none below a
// comparison, a missing value) stands for the sub-query node, and the walk goes on. Answers as sqxinterp;
// *depth as there (may be null).
int32_t sqxinterpres(sqx_step_t *step, int32_t *depth = nullptr);
// The value on top of a suspended step's saved stack: the left operand of an IN whose list is the sub-query
// the step waits for. True and *out set when the step is suspended in the interpreter with a value.
bool sqxinterpinval(const sqx_step_t *step, sqx_val_t *out);
