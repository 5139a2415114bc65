// The pass-through semantic walk: nothing of a statement needs it yet, so every tree passes.
#include "sqlrsem.h"

hs_rc_t sqlrsem(sql_stmtctx_t *, sql_node_t *) { return 0; }
