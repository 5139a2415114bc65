// The statement handlers in their least form: each answers that its statement is not there yet, and
// marks the statement failed with that status. The prepare wrapper allows rewriting and runs the pipeline.
#include "sqpstmts.h"

#include "sqlprep.h"

// The statement fails with SQL_RC_NODISP through the context too, so that a handler whose answer the
// dispatcher does not look at is not taken for a success.
static hs_rc_t least(sql_stmtctx_t *ctx) {
  ctx->lastrc = SQL_RC_NODISP;
  ctx->status |= SQL_ST_ERROR;
  return SQL_RC_NODISP;
}

#define SQP_LEAST(name) \
  hs_rc_t name(sql_stmtctx_t *ctx, hp_sqlsess_t *) { return least(ctx); }

SQP_LEAST(sqpdesc)

int32_t sqlrwprep(sql_stmtctx_t *ctx, uint32_t flags) {
  ctx->rwallow = 1;
  return sqlprep(ctx, flags);
}
