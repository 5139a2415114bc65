// The statement's work-page manager: started at the first execute and ended at statement end.
#pragma once

#include "sqlctx.h"

// Starts the work-page manager (no work pages exist yet): 0.
hs_rc_t sqxminit(sql_stmtctx_t *ctx);
// Ends it with the statement's result (nothing to end yet): 0.
hs_rc_t sqxmterm(sql_stmtctx_t *ctx, hs_rc_t rc);
