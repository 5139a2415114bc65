// Pass-through query sources of a FROM list (CONNECTION TO name (query) [AS t [(columns)]]): the rewrite of
// a source into its pass-through leaf, and its resolution into a table of described columns.
#pragma once

#include "sqlctx.h"

struct sql_node_t;

// Rewrites the source's query child into a pass-through leaf (SQL_EXTL) with the DBMS name, the alias,
// the connection of that alias when there is one and the query text; child 0 becomes the SQL_OBJ node
// that later receives the column symbols. A source rewritten before is left alone. 1.
int32_t sqprsem(sql_stmtctx_t *ctx, sql_node_t *extr);

// Resolves the source: gets or makes its connection, prepares and describes its query through the engine
// module, makes the pass-through table and one column symbol per described column. Failures are reported
// here and set SQL_ST_ERROR and SQL_ST_STOPRSLV; the answer is always 0.
hs_rc_t sqprslv(sql_stmtctx_t *ctx, sql_node_t *extr);

// The sources of one statement: the 17th and later are refused.
constexpr int32_t SQP_MAXSRC = 16;
