// The cluster statements (CLUSTER CREATE, ADD, UNDO, REMOVE, REPLACE) and the distributed-cluster statements
// (CREATE, ADD, UNDO, REMOVE): one cluster operation each on the engine of the cluster's library. Each
// answers 0 or the failure's status, which also becomes the context's last status with the error bit.
#pragma once

#include "sqldisp.h"

hs_rc_t sqpclcre(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
hs_rc_t sqpcladd(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
hs_rc_t sqpclund(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
hs_rc_t sqpclrem(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
hs_rc_t sqpclrep(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
hs_rc_t sqpdclcre(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
hs_rc_t sqpdcladd(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
hs_rc_t sqpdclund(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
hs_rc_t sqpdclrem(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
