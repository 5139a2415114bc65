// The planner driver: the methods, executor steps and orders of a prepared statement tree, and the last
// planner pass, which tries the ordered reads once more for the sorts planning left.
#pragma once

#include "sqlctx.h"

// Plans the tree at the context's root: 0 planned, otherwise the statement fails. Planning is not built
// yet: every statement is refused with SQL_RC_NODISP and no step is made.
hs_rc_t sqlplan(sql_stmtctx_t *ctx);
// Offers every sort of the tree, in a depth-first walk, to the ordered read of the WHERE pull-down
// (sqldfrsort), then clears bit 0x20 of the node's leaf flags. Always 0.
hs_rc_t sqlplanfin(sql_stmtctx_t *ctx);
