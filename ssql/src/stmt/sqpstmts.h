// Statement handlers the dispatcher routes to (DESCRIBE, LOAD, COPY, block load), and the prepare with query
// rewrite.
#pragma once

#include <cstdint>

#include "sqldisp.h"

hs_rc_t sqpdesc(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
hs_rc_t sqpload(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
hs_rc_t sqpcopy(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
hs_rc_t sqpblkld(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);

// Prepares a statement with query rewrite allowed: sqlprep with the flags; the status word.
int32_t sqlrwprep(sql_stmtctx_t *ctx, uint32_t flags);
