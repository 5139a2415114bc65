// Binding of a statement's generated code at its first execute, and the release of its code-generation
// state.
#pragma once

#include "sqlctx.h"

// Binds and compiles the statement's generated code (no code is generated yet): 0.
hs_rc_t sqxcgbd(sql_stmtctx_t *ctx);
// Releases the code-generation state (none is made yet) and clears it.
void sqlcgfree(sql_stmtctx_t *ctx);
