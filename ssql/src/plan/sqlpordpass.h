// The sort reuse pass: hash join admission of inner merge joins and removal of sorts the input orders make unnecessary.
#pragma once

#include <cstdint>

#include "sqlplan.h"

// 0, or non-zero when the pass failed.
int32_t sqlpordpass(sqlp_plan_t *plan);
