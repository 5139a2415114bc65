// The statement handlers in their least form: each answers that its statement is not there yet, and
// marks the statement failed with that status. The prepare wrapper runs the pipeline and, when query
// rewrite split the statement, has the rewrite group materialise its work tables and plans the rewritten tree.
#include "sqpstmts.h"

#include "sqlprep.h"
#include "sqlqrw.h"
#include "sqlrwe.h"
#include "xpprint.h"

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
  ctx->rwallow = (flags & 2) != 0 ? 0 : 1;
  const int32_t st = sqlprep(ctx, flags);
  if ((st & SQL_ST_REWRITTEN) == 0) return st;
  ctx->status = 0;
  if (sqlrwtracing(ctx)) xpprintf("%3zRWE STARTED AFTER SQLPREP");
  auto *group = static_cast<sqlrw_group_t *>(ctx->rwgroup);
  const hs_rc_t rc = group != nullptr ? group->exec(group) : SQLRW_RC_FAIL;
  if (rc >= 0) return sqlprep(ctx, SQL_PREP_PLAN);
  xpprintf("%1zError materializing RWE context");
  const char *text = nullptr;
  int32_t len = 0;
  if (group != nullptr) (void)group->errtxt(group, &text, &len);
  if (text != nullptr) xpprintf("%1z%.*s", static_cast<int>(len), text);
  ctx->lastrc = rc;
  ctx->status |= SQL_ST_EXECFAIL;
  return ctx->status;
}
