// Star-join planning: the shape test of a join, the dimension and index analysis that picks a strategy,
// and the rewrite of an accepted JOIN into an XSTJ step run by the star-join operator.
#pragma once

#include <cstdint>

#include "sqxxstj.h"

// The planner's hook: offers one JOIN node. *skip is 1 when the join became a star join, else 0. A
// non-zero status is an error of the statement (status bit SQL_ST_ERROR set).
int32_t stj_plan(sql_stmtctx_t *ctx, sql_node_t *join, int32_t *skip);
// The shape test: fills the plan record (its context set) and sets *ok to 1 when the join is accepted;
// a rejection is traced with its number and reason. Always 0.
int32_t stj_check(stj_plan_t *plan, sql_node_t *join, int32_t *ok);
// The dimension and index analysis: *state the new state, or null when the join is rejected. A failure
// is returned (the state then freed).
hs_rc_t stj_analyze(stj_plan_t *plan, sql_node_t *join, stj_state_t **state);
// 1 when no child subtree of the node holds a SUBQ leaf or a SUBC node, else 0.
int32_t stj_nosubq(const sql_node_t *node);
// The rewrite of a join whose select list holds computed items: a new XSTJ node (`code`) with its own
// select list of every plain column needed and an EXTL child; the JOIN node becomes a FIL over it whose
// child 6 lists the computed items' definitions. 0, or 0x8001000f for a column or definition not found.
hs_rc_t stj_mkxstj(sql_stmtctx_t *ctx, sql_node_t *join, sql_node_t *from, int32_t code, sql_node_t **xstj);
