// The filter and the select output of the executor: the filter applies its step's WHERE to the rows of its
// input and builds each qualifying output row; the select output drives a query run without a fetch to its
// end, printing every row as a TUPLE block on standard output and counting rows against OUTOBS. The way the
// filter finishes a row is shared by the sort, unique and later operators.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxstep.h"

// Where the row-finishing steps start, and the resume markers that remember it across a sub-query.
constexpr int32_t SQX_FIN_EARLY = 1;   // marker '1': the early list
constexpr int32_t SQX_FIN_WHERE = 2;   // marker '2': the WHERE (its answer given, after sqxcgparm)
constexpr int32_t SQX_FIN_ASSIGN = 3;  // marker '3': the assignment list

// Answers of sqxfinrow.
constexpr int32_t SQX_FIN_DONE = 0;    // the row is built in the target
constexpr int32_t SQX_FIN_DROP = 2;    // the WHERE is false: the row is dropped
constexpr int32_t SQX_FIN_SUBQ = 3;    // a sub-query must run first: *marker says where to resume

// Runs the row-finishing steps of a node (early list child 5, WHERE child 2, assignment list child 6, then
// the move into `target`) on the current input row, starting at `from`; at SQX_FIN_WHERE `whererc` is the
// WHERE's answer when it is not negative (a resumed evaluation), else the WHERE is evaluated. DONE, DROP,
// SUBQ, or a negative failure.
int32_t sqxfinrow(sqx_step_t *step, sql_node_t *node, int32_t from, int32_t whererc, char *target,
                  char *marker);

// The filter (SQL_FIL: child 1 input, 2 WHERE, 5 early list, 6 assignment list).
hs_rc_t sqxfil(int32_t action, sql_node_t *node, hs_rc_t last);
// The select output (SQL_SLCT run without a fetch: child 0 input).
hs_rc_t sqxslct(int32_t action, sql_node_t *node, hs_rc_t last);
