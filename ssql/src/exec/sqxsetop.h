// The set operators of the executor: UNION (ALL) and OUTER UNION return the rows of their first input and
// then those of their second; INTERSECT and EXCEPT (and their ALL forms) merge two inputs that arrive in the
// same ascending order of the output columns and return the rows of the first input that have, or have
// not, an equal row in the second. Removing duplicates for the forms without ALL is the plan's (a unique
// step below or above).
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxstep.h"

// Every operator: child 1 a pair node (child 0 the first input, child 1 the second), 2 WHERE, 5 early
// list, 6 assignment list. The step records in its set count which input delivered the current row (0 the
// first, 1 the second).

// UNION and UNION ALL.
hs_rc_t sqxuall(int32_t action, sql_node_t *node, hs_rc_t last);
// OUTER UNION: the columns of the input a row did not come from are missing.
hs_rc_t sqxotru(int32_t action, sql_node_t *node, hs_rc_t last);
// INTERSECT and INTERSECT ALL: each row of the second input cancels at most one equal row of the first.
hs_rc_t sqxnsct(int32_t action, sql_node_t *node, hs_rc_t last);
// EXCEPT and EXCEPT ALL: each row of the second input removes at most one equal row of the first.
hs_rc_t sqxxcpt(int32_t action, sql_node_t *node, hs_rc_t last);
