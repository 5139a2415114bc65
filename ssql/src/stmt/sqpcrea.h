// CREATE: the statement handler (sqpcrea, declared with the other handlers in sqpstmts.h) and its CREATE
// TABLE branch. CREATE TABLE ... AS query becomes a query whose root step writes the rows into the new table.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqtnode.h"

// CREATE TABLE (a SQL_CTBL node, the context's root): 2 when the statement became the query of a CREATE
// TABLE AS, which the dispatcher prepares and runs; -1 after message (3, 165) when the query comes with
// other items. A table from column definitions or LIKE is not built here yet: SQL_RC_NODISP.
int32_t sqpctab(sql_stmtctx_t *ctx, sql_node_t *node);
