// DROP TABLE, DROP VIEW and DROP INDEX, and TRUNCATE TABLE: statement handlers that always answer 0 and leave
// each object's outcome in the statement status word (0x1 warning, 0x2 error) and its messages.
#pragma once

#include "sqldisp.h"

hs_rc_t sqpdrop(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
hs_rc_t sqptrnc(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
