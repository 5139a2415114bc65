// The first entry of a list whose table set covers given table bits: how the semantic phases find the FROM
// entry that supplies a column or can evaluate a condition.
#pragma once

#include <cstdint>

#include "sqtnode.h"

// The position of the first non-empty child of the list whose table set holds every one of the bits (the
// bits taken as a sign-extended 32-bit value), or -1 when none does or there is no list.
int32_t sqltfindc(int64_t bits, const sql_node_t *list);
