// The order of a table source: the order its rows come out in, from its sorted read or its index.
#pragma once

#include <cstdint>

#include "sqlplan.h"

// Records the order of the SRC node's step: 0, or non-zero on failure.
int32_t sqlpadornsrc(sqlp_plan_t *plan, sql_node_t *node);
