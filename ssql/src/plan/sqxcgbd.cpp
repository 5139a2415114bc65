// Binding and release of generated code, in the least form until code generation exists.
#include "sqxcgbd.h"

hs_rc_t sqxcgbd(sql_stmtctx_t *) { return 0; }

void sqlcgfree(sql_stmtctx_t *ctx) { ctx->cgstate = nullptr; }
