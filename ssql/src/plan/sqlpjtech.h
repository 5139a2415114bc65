// The join technique choice of one join: step loop, merge, index, hash or parallel join.
#pragma once

#include <cstdint>

#include "sqlplan.h"

// Chooses the technique of a JOIN or OTRJ node and sets its step's method: 0, or non-zero on failure.
int32_t sqlpjtech(sqlp_plan_t *plan, sql_node_t *node);
