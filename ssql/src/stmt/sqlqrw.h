// The query rewrite: offers a prepared query to the rewrite methods, which turn sub-query shapes into
// statements that fill work tables, kept in the statement's rewrite group.
#pragma once

#include "sqlctx.h"

// Rewrites the statement at the context's root when a method recognises it: negative on a fatal failure;
// a rewrite group in *group when the query was rewritten. No method is built yet: 0 and no group.
hs_rc_t sqlqrw(sql_stmtctx_t *ctx, void **group);
