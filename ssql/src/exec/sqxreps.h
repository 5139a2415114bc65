// Row replication: a row returned as many times as the FROM sources it names have rows in combination,
// without building their product; a table source of known row count with no WHERE is not even read.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxstep.h"

// Actions of the replication besides the common ones: count the next source, and a row of it counted.
constexpr int32_t SQX_ACT_REPSCOUNT = 29;
constexpr int32_t SQX_ACT_REPSROW = 30;

// The replication node (SQL_REPS, slot 173): child 1 an optional input, child 3 a FROM list of sources or
// one source, child 2 a WHERE (refused), children 5 and 6 the early and assignment lists.
hs_rc_t sqxreps(int32_t action, sql_node_t *node, hs_rc_t last);
// Rows to return for each input row once every source is counted; -1 before.
int64_t sqxrepstotal(const sql_node_t *node);
