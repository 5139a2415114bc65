// Pass-through connections of a statement's pass-through state.
#pragma once

#include <cstdint>

#include "sqlexec.h"

// Ends one connection of a pass-through module (and the module with its last connection). No module is
// loaded yet: 0.
hs_rc_t sqpcfree(sqpstate_t *state, void *module, void *connection, int32_t flag);

struct hp_sqlsess_t;
// The pass-through CONNECT statement, in its least form: the statement fails with SQL_RC_NODISP.
hs_rc_t sqpconn(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
