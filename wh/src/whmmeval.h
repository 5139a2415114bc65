// Minimum and maximum pruning: a condition decided against a column's minimum and maximum (whmmeval), the
// residual tree decided before any row is read (constants and column minimum/maximum), and the INDEX tree's
// leaves decided against the lowest and highest key of their index, which removes what it decides.
#pragma once

#include <cstdint>

#include "whnode.h"

// Outcomes (the plan flag values): always true, always false, not decided.
constexpr int32_t WH_POTENTIAL_TRUE = 0;

// Decides the condition `kind` (WH_CEQ..WH_CGE) of a column with the value node `val` (a literal, a range or a
// value set) against the column's minimum and maximum: doubles for a numeric value node, texts of collen
// bytes for a character one, compared under ctx's WHERE encoding. *outcome gets WH_ALWAYS_TRUE,
// WH_ALWAYS_FALSE or WH_POTENTIAL_TRUE. 0x80000603 for a range or set with a missing child.
hs_rc_t whmmeval(const wh_ctx_t *ctx, int32_t kind, const wh_node_t *val, const void *min, const void *max,
                 int32_t collen, int32_t *outcome);

// Decides the tree from constants and the table's column minimum and maximum (read under the table's
// minimum/maximum lock): *answer 0 not decided, 1 always false, 2 always true. Trace lines go to the plan's
// trace stream. 0x80000603 for a missing child.
hs_rc_t whpreeval(wh_plan_t *plan, wh_node_t *node, int32_t *answer);

// Decides the usable nodes of the INDEX tree at *at against their index's lowest and highest key (the
// index's key statistics): decided leaves are freed, an AND or OR loses the children it no longer needs (and
// is replaced by its only child), and a decided node is freed whole (*at then null). *outcome as whmmeval's.
hs_rc_t whidxstat(wh_plan_t *plan, wh_node_t **at, int32_t *outcome);

// Squeezes the empty slots out of an operator's children; chain nodes no longer needed go back to the pool.
hs_rc_t whpackkids(wh_node_t *node);
// Frees an operator node and its chain nodes but not its children.
void whfreeshell(wh_node_t *node);
