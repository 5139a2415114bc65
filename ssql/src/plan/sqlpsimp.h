// The plan simplifications that run before join planning: IN and NOT IN over a one-column sub-query of an
// indexed table become index lookups, sorts whose order nobody sees go, constant sort and group keys are
// dropped, and FROM items from which no column is needed stop being joined and only repeat the rows.
#pragma once

#include <cstdint>

#include "sqlplan.h"

// SQL messages of the simplifications (group 3).
constexpr int32_t SQLP_MSG_NOTOPEN = 181;    // a table source whose table is not open: its position
constexpr int32_t SQLP_MSG_IDXSKIP = 585;    // an index that cannot answer lookups: its name

// Index flag of an index that cannot answer lookups (it leaves missing values out).
constexpr int16_t SQLP_IDX_NOLOOKUP = 0x4;

// Walks the statement tree in pre-order and rewrites it: 0, or -1 after an error (message 181, or the
// status message of a failing member-attribute request), the walk then abandoned.
int32_t sqlpsimp(sqlp_plan_t *plan);
// Removes the sort that is child `index` of `parent`, or reduces it to a filter: under the SELECT statement
// a sort that selects exactly its input's columns gives its place to the input and is freed; any other
// becomes a FIL without its ordering list. The node now in the sort's place.
sql_node_t *sqlpunsort(sql_stmtctx_t *ctx, sql_node_t *parent, int32_t index, sql_node_t *sort);
