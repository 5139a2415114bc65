// The work-page manager's start and end, in the least form until work pages exist.
#include "sqxwpage.h"

hs_rc_t sqxminit(sql_stmtctx_t *) { return 0; }

hs_rc_t sqxmterm(sql_stmtctx_t *, hs_rc_t) { return 0; }
