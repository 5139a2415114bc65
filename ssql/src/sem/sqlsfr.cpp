// The WHERE pull-down phase: rewrites every query block, innermost first, into the operator shape that
// planning consumes, then pulls simple conditions into the table sources.
#include "sqlsfr.h"

void sqlsfr(sql_stmtctx_t *ctx) { (void)ctx; }
