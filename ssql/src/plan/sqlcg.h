// The code generation driver: the expressions and column moves of every executor step of a planned
// statement turned into one generated C module.
#pragma once

#include "sqlctx.h"

// Generates the statement's code: 0 or a status. No code is generated yet: 0.
hs_rc_t sqlcg(sql_stmtctx_t *ctx);
