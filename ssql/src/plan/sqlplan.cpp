// The planner driver and the last planner pass. Planning is not built yet: a statement that reaches it is
// refused, so a full prepare ends with the error bit and never runs without a plan.
#include "sqlplan.h"

#include "sqldfrpull.h"
#include "sqtwalk.h"

hs_rc_t sqlplan(sql_stmtctx_t *ctx) {
  (void)ctx;
  return SQL_RC_NODISP;
}

hs_rc_t sqlplanfin(sql_stmtctx_t *ctx) {
  if (ctx->stmt == nullptr) return 0;
  sqt_walk_t w{ctx, ctx->stmt, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (n->code != SQL_SORT) continue;
    // An ordered read copies the table source over the sort node, which the walk then goes on below.
    sqldfrsort(ctx, n);
    n->lflags = static_cast<int16_t>(n->lflags & ~SQL_LF_ORDERED);
  }
  return 0;
}
