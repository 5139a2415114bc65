// The sort-key descriptor of an ordering list (it carries the statement's engine name, sqlengname).
#pragma once

#include "sqlplansup.h"
#include "sqlrslv.h"
#include "sqtnode.h"

// The descriptor (statement pool) of an ordering list whose entries are ASC or DESC nodes over their key
// (any other entry is an ascending key): the statement's engine name, flags 0, one key a column, plus the
// column's number ascending and minus it descending. Null when the list is empty or a key is not a column of
// a table (a SYM of a column symbol with a column number).
sql_sortinfo_t *sqlsortspec(sql_stmtctx_t *ctx, const sql_node_t *list);
