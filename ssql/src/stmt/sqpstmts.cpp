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

SQP_LEAST(sqpdrop)
SQP_LEAST(sqpdesc)
SQP_LEAST(sqpfilen)
SQP_LEAST(sqpload)
SQP_LEAST(sqpcopy)
SQP_LEAST(sqptrnc)
SQP_LEAST(sqpblkld)
SQP_LEAST(sqpclcre)
SQP_LEAST(sqpcladd)
SQP_LEAST(sqpclund)
SQP_LEAST(sqpclrem)
SQP_LEAST(sqpclrep)
SQP_LEAST(sqpdclcre)
SQP_LEAST(sqpdcladd)
SQP_LEAST(sqpdclund)
SQP_LEAST(sqpdclrem)

hs_rc_t sqplibr(sql_stmtctx_t *ctx, hp_sqlsess_t *, const char *, const char *, int32_t, char *) {
  return least(ctx);
}

int32_t sqlrwprep(sql_stmtctx_t *ctx, uint32_t flags) {
  ctx->rwallow = 1;
  return sqlprep(ctx, flags);
}
