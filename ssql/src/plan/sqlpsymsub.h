// The WHERE symbolic substitution check of the planner, run first over the whole tree.
#pragma once

#include <cstdint>

#include "sqlplan.h"

// 0 when the statement may be planned, -3 when the substitution check refuses it.
int32_t sqlpsymsub(sqlp_plan_t *plan);
