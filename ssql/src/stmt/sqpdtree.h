// The SQL text writer: a statement, query or expression tree written back as SQL text into the print line
// (the FEEDBACK listing of a prepared statement).
#pragma once

#include "sqlctx.h"

struct sql_node_t;

// Writes the SQL text of the tree into the current print line. Not built yet: writes nothing.
void sqpdtree(sql_stmtctx_t *ctx, sql_node_t *node);
