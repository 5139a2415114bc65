// The plan simplifications that run before join planning.
#pragma once

#include <cstdint>

#include "sqlplan.h"

// 0, or non-zero when a simplification failed (the result joins the planner's result).
int32_t sqlpsimp(sqlp_plan_t *plan);
