// The join graph pass: join order, the star-join attempt and the steps of the joins' inputs.
#pragma once

#include <cstdint>

#include "sqlplan.h"

// 0, or non-zero when the pass failed.
int32_t sqlpjd(sqlp_plan_t *plan);
