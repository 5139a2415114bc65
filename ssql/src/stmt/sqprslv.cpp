// Resolution of a pass-through source: refused, since no pass-through module can be loaded.
#include "sqprslv.h"

hs_rc_t sqprslv(sql_stmtctx_t *, sql_node_t *) { return SQL_RC_NOPASSTHRU; }
