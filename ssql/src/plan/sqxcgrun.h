// Running a step's expressions and row moves: the four entry points through which the operators evaluate
// conditions, resume after a sub-query, evaluate select lists and move columns. No code is generated yet, so
// every one of them falls back to the expression interpreter of the executor, reached through a hook.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxstep.h"

// Answers of sqxcgeval and sqxcgparm (the interpreter's): 0 true, 2 false, 3 a sub-query must run first.
constexpr int32_t SQXOK = 0;
constexpr int32_t SQXFALSE = 2;
constexpr int32_t SQXSUBQ = 3;

// The interpreter the entry points fall back to (the executor fills it at start): evaluate an expression
// of a step, and resume a step suspended for a sub-query; both answer 0, 2, 3 or a negative failure with
// *depth the value stack entries in use.
struct sqx_cginterp_t {
  int32_t (*eval)(sqx_step_t *step, sql_node_t *expr, int32_t pos, int32_t *depth, int32_t resume);
  int32_t (*resume)(sqx_step_t *step, int32_t *depth);
};
sqx_cginterp_t *sqxcginterp(void);

// Evaluates one condition or value of the step (a null expression is true): SQXOK, SQXFALSE, SQXSUBQ or a
// negative status (-1 without an interpreter).
int32_t sqxcgeval(sqx_step_t *step, sql_node_t *expr);
// Resumes the step's suspended evaluation once its sub-query delivered its row: answers as sqxcgeval.
int32_t sqxcgparm(sqx_step_t *step);
// Evaluates a select list (items SQL_ASGN: target column, value) into the step's columns: each value is
// stored at its column in the output record (or, for a carried column, the work buffer). 0, 3 when a
// sub-query must run first (called again with the step suspended, it resumes at the waiting item), -3 on
// an interpreter failure. A null list does nothing.
int32_t sqxcgobjv(sqx_step_t *step, sql_node_t *list);
// Moves the step's columns whose values come from one of its inputs into `target` (the output record
// layout): 1 when the move failed, else 0.
int32_t sqxcgmove(sqx_step_t *step, char *target);
