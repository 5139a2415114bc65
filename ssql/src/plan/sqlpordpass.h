// The sort reuse pass: hash join admission of inner merge joins and removal of sorts the input orders make unnecessary.
#pragma once

#include <cstdint>

#include "sqlplan.h"

// 0, or non-zero when the pass failed.
int32_t sqlpordpass(sqlp_plan_t *plan);

// 1 when the step's required order (its second order list) is covered by the input step's order: the input
// is ordered and its first keys are the required ones with the same directions; *k the number of keys.
int32_t sqlpordcmp(sqlp_plan_t *plan, const sqx_step_t *step, const sqx_step_t *in, int32_t *k);
// Removes the sort (child `pos` of the parent), its input taking its place, when it has exactly four
// children and no WHERE (at statement level only when its select list is its input's); otherwise it
// becomes a filter.
void sqlpsortdrop(sqlp_plan_t *plan, sql_node_t *sort, sql_node_t *parent, int32_t pos);
// A UNIQ over an input ordered on exactly its keys (as a set, each with the UNIQ's direction) takes the
// input's key order, so that its duplicate test follows the order the rows arrive in. 1 when reordered.
int32_t sqlpuniqsort(sqlp_plan_t *plan, sql_node_t *uniq, sql_node_t *input);
// A sort over a merge join whose keys are ascending columns of the join's order: dropped when the join
// already delivers that order; otherwise, when both join inputs are sorts, the join's key pairs are put in
// the sort's order (keys, conditions and both input sorts) and the sort goes. 1 when the sort went.
int32_t sqlpooi(sqlp_plan_t *plan, sql_node_t *sort, sql_node_t *join, sql_node_t *parent, int32_t pos);
