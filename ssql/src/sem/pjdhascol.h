// Whether an operator delivers a column: the question the WHERE pull-down asks when it checks a GROUP BY
// item, and that the join-graph pass of planning asks of the producers of join columns.
#pragma once

#include "sqtnode.h"

// 1 when the leaf is a SYM whose table bits lie within the operator's table set and the operator's select
// list holds a SYM entry (directly or as the name of an ASGN pair) of a symbol with the same table bits,
// ordinal and kind; else 0.
int pjdhascol(const sql_node_t *op, const sql_node_t *leaf);
