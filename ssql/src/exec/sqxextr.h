// The pass-through extract: the rows of a query prepared on another database engine, fetched through its
// pass-through module into the step's output record.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "sqlctx.h"
#include "sqxstep.h"

// The fetch's answer at the end of the rows (its low 24 bits).
constexpr int32_t SQX_PT_EOF = 65537;
// The fetch's warning that a value was cut to its column (the columns say which): the row is delivered.
constexpr hs_rc_t SQX_PT_TRUNC = hs_rc(0x8000041B);

// The extract node (SQL_EXTR, slot 186): child 0 its columns, child 1 the pass-through leaf that holds the
// prepared table (sqp_table_t); a child 2 (a WHERE) is refused. The module's fetch fills the selected
// columns of each row in place (a column selected twice is copied to its second place); every other
// negative answer of the fetch fails the step (-3, the status kept as the statement's last return code).
hs_rc_t sqxextr(int32_t action, sql_node_t *node, hs_rc_t last);
// Rows the step has fetched since its open; -1 before.
int64_t sqxextrrows(const sql_node_t *node);
