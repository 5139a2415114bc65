// Whether an operator delivers a column: the question the WHERE pull-down asks when it checks a GROUP BY
// item, and that the join-graph pass of planning asks of the producers of join columns.
#pragma once

#include "sqtnode.h"

// 1 when the leaf is a SYM whose table bits lie within the operator's table set and the operator's select
// list holds an item that is a SYM of a symbol with the same table bits, ordinal and kind, or whose first
// operand is one (the name of an ASGN pair); else 0.
int pjdhascol(const sql_node_t *op, const sql_node_t *leaf);
