// Computed join keys and condition pushdown: a join comparison whose operand is an expression over one
// input's columns makes that input compute the expression as a "#TEMJnnn" temporary, so that the join
// compares two columns; a condition on one input of an inner join moves into that input; the conditions of
// an outer join stay at the join.
#pragma once

#include <cstdint>

#include "sqlctx.h"

struct sql_node_t;

// The computed-key step for operand i (0 left, 1 right) of the comparison under a join whose source list
// is `sources`: an expression covered by one source becomes a temporary that source computes.
void pjdkeystep(sql_stmtctx_t *ctx, sql_node_t *cmp, int32_t i, sql_node_t *sources);
// Processes child `index` of the container (an AND, OR or NOT node, or the join itself for its condition
// slots) under a join with that source list. `andonly`: every node from the join's condition down to the
// container is an AND node; `outer`: the join is an outer join.
void pjdkeys(sql_stmtctx_t *ctx, sql_node_t *container, int32_t index, sql_node_t *sources, int32_t andonly,
             int32_t outer);
// The computed keys and pushdown of a join's condition slots (children 2 and 3), then the slots' AND nodes
// simplified and the trailing empty children trimmed. An outer join pushes nothing into its inputs.
void pjdjoinkeys(sql_stmtctx_t *ctx, sql_node_t *join);
