// The summaries of the executor: GROUP BY over an input sorted by the group keys, and the summary of a
// whole input into one row; both can remerge, outputting every input row again with the summary values of
// its group. The accumulators are those of sqxacc.h; this module decides when rows are added, when a group
// ends and which rows are output.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxacc.h"
#include "sqxstep.h"

// Step flags read by the summaries.
constexpr int64_t SQX_SUM_REMERGE = 0x1;   // every input row is output again with its group's values
constexpr int64_t SQX_SUM_EMPTYROW = 0x10; // the whole-input summary gives one row even for an empty input

// Both: child 1 input, 2 the WHERE of the output rows (HAVING), 3 the group keys (grouped only), 5 early
// list, 6 assignment list, 7 the aggregate list (one SYM leaf a result: its symbol's code word and DISTINCT
// flag, the leaf's first attribute the index of its argument, the second 1 for the DISTINCT arguments), 8
// the plain arguments and 9 the DISTINCT arguments (SYM leaves of star symbols: the argument and the
// accumulator bits). Results go to the step's work buffer at their carried columns.

// Fills the accumulator and aggregate plan items of a summary node from its lists, arguments located in
// the input's record by the column binding, results at the step's carried columns. 0, or -1 after message
// (3, 195) for an argument or result without a place. The arrays come from the statement pool.
hs_rc_t sqxsumitems(sqx_step_t *step, sql_node_t *node, sqx_summst_t *st);

// GROUP BY.
hs_rc_t sqxsumg(int32_t action, sql_node_t *node, hs_rc_t last);
// The summary of the whole input.
hs_rc_t sqxsumn(int32_t action, sql_node_t *node, hs_rc_t last);
