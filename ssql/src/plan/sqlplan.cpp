// The planner driver and the last planner pass. Planning is not built yet: a statement that reaches it is
// refused, so a full prepare ends with the error bit and never runs without a plan.
#include "sqlplan.h"

hs_rc_t sqlplan(sql_stmtctx_t *ctx) {
  (void)ctx;
  return SQL_RC_NODISP;
}
