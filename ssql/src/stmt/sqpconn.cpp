// Pass-through connections, in the least form until pass-through modules are loaded.
#include "sqpconn.h"

hs_rc_t sqpcfree(sqpstate_t *, void *, void *, int32_t) { return 0; }

hs_rc_t sqpconn(sql_stmtctx_t *ctx, hp_sqlsess_t *) {
  ctx->lastrc = SQL_RC_NODISP;
  ctx->status |= SQL_ST_ERROR;
  return SQL_RC_NODISP;
}
