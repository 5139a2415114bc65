// The parallel join's part of planning: the eligibility check, the choice that makes a join step a
// parallel join step, and the listing of the two table sources of a parallel join step.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct sql_node_t;
struct sql_stmtctx_t;
struct sqlp_plan_t;
struct pllj_state_t;

// Whether the join can run as a parallel join: 0 with *out the new state (accepted), 0 with *out null
// (refused; under _PLAN or "pllj$" the failing test's number and reason are printed), or 0x80010003 when
// the state cannot be allocated. Parallel joins switched off (NOPLLJOIN) refuse silently.
hs_rc_t SQLpllj_check(sql_stmtctx_t *ctx, sql_node_t *node, pllj_state_t **out);
// Makes the join's step a "sqxjpll" step when the check accepts it: 1, else 0 (the plan is unchanged).
int32_t plljchoose(sqlp_plan_t *plan, sql_node_t *node);
// The index method's setup: threads, sort memory per table open and the range WHERE templates.
hs_rc_t PllRngInit(pllj_state_t *st, int32_t threads);
// Prints the two table sources of a parallel join plan node at the column, one line each (a filter is
// looked through to its source). A parallel join under a parallel group-by (code 165) finds its join in
// the group-by's state, which is not built yet: it prints nothing.
void plljlstsrc(sql_node_t *node, int32_t column, int32_t code);
// The executor method of a parallel join step (slot 190).
hs_rc_t sqxjpll(int32_t action, sql_node_t *node, hs_rc_t last);
