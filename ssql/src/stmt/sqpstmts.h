// The statement handlers the dispatcher routes to, each in its least form until its statement is built:
// it answers SQL_RC_NODISP and leaves the statement context as it was. And the prepare with query rewrite.
#pragma once

#include <cstdint>

#include "sqldisp.h"

hs_rc_t sqpdesc(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
hs_rc_t sqpload(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
hs_rc_t sqpcopy(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
hs_rc_t sqpblkld(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);

// Prepares a statement with query rewrite allowed: sqlprep with the flags; the status word.
int32_t sqlrwprep(sql_stmtctx_t *ctx, uint32_t flags);
