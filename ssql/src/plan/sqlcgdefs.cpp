// The prologue of the generated module: structures, macros, bound external names and the helper routines the
// expression code calls.
#include "sqlcg.h"

hs_rc_t emitQVGModuleDefs(sql_stmtctx_t *, sqxcg_state_t *) { return 0; }
