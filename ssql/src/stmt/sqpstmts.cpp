// The prepare with query rewrite: the pipeline runs and, when query rewrite split the statement, the rewrite
// group materialises its work tables and the rewritten tree is planned.
#include "sqpstmts.h"

#include "sqlprep.h"
#include "sqlqrw.h"
#include "sqlrwe.h"
#include "xpprint.h"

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
