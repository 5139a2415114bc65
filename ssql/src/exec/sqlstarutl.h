// Utilities of the star join shared with the statement normalisation: the rewrite of chained comparisons.
#pragma once

#include "sqlctx.h"

struct sql_node_t;

// Rewrites a comparison node with more than two children in place: a op1 b, c2 ... ck (each chained node
// holding its own right operand as child 0) becomes the AND node (a op1 b) AND (b op2 c) ... with each
// middle operand deep-copied into the comparison after it. A node of two children or fewer stays.
void sqlbinop(sql_stmtctx_t *ctx, sql_node_t *node);
