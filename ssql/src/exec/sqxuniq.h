// The sort and unique operators of the executor: ORDER BY (and the sorted inputs of other operators) and
// DISTINCT. Both gather their input's rows into work pages through a one-slot page buffer, or let the sort
// read a table source itself, sort them with the executor sort, and serve the sorted rows one getrec at a
// time; DISTINCT builds its output rows first and sorts them with duplicate rows removed.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxsort.h"
#include "sqxstep.h"

// The private record of both steps (opstate) begins with its sort record (sqx_sort_t).

// Step flag of a sort that removes duplicate rows.
constexpr int64_t SQX_SORT_FLAG_NODUP = 0x100;

// The sort (SQL_SORT: child 1 input, 2 WHERE, 3 key list of SQL_ASC / SQL_DESC items, 5 early list,
// 6 assignment list). A key item is a column (SQL_SYM) of the input row, or a number (SQL_LITN) naming a
// column of the step's own column list by its 1-based position.
hs_rc_t sqxsort(int32_t action, sql_node_t *node, hs_rc_t last);
// The unique step (SQL_UNIQ: children as the sort's; the keys are columns of its own output row).
hs_rc_t sqxuniq(int32_t action, sql_node_t *node, hs_rc_t last);

// The sort record of a sort step whose rows are sorted and whose output row is the sorted row itself (no
// WHERE, early list or assignment list, and its column list laid out as its input's), so that a reader may
// take the sorted rows straight from it (sqxsortnext) in place of getrec; null otherwise.
sqx_sort_t *sqxsortdirect(sql_node_t *sortnode);

// The next row of a sort step that has sorted its rows, taken straight from its result without the action
// stack: the sort's early list, WHERE and assignment list run on it and it is moved into the sort's output
// record; a row failing the WHERE is skipped. 0, 1 at the end, 3 when a sub-query must run first (the sort
// resumes its row at its subqr action, whose answer is this one's; *at, when not null, gets where: 0 the
// early list, 1 the WHERE, 2 the assignment list), or a failure (-1 when not yet sorted).
hs_rc_t sqxsortread(sql_node_t *sortnode, int32_t *at);
