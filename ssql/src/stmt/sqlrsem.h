// The statement normalisation walk that name resolution, DESCRIBE and CREATE VIEW run on a statement tree.
#pragma once

#include "sqlctx.h"

struct sql_node_t;

// Brings the tree into its normal form in place: NOT over EXISTS, IN, BETWEEN, LIKE and CONTAINS (and their
// negated forms) becomes the other form, the negation of a number literal is folded into the literal (a
// missing value keeps its value), comparisons of more than two operands become an AND of two-operand
// comparisons, an INTO clause in a view is dropped with a warning (SQL_ST_WARN) and an INSERT without
// column list gets "*". Nodes that drop out go back to the free list. 0.
hs_rc_t sqlrsem(sql_stmtctx_t *ctx, sql_node_t *root);
