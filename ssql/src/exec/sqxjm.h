// The merge join: two inputs sorted on the join keys walked in key order, each run of equal keys (a group)
// buffered in work pages and paired, with the unmatched rows of the inner side or of both sides padded
// with a row of missing values.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxstep.h"

// The executor method of a merge join (slot 167). Plan node: child 1 the input pair (outer, inner), child
// 2 the WHERE, child 3 the join condition (an equality of an outer and an inner column, or an AND of them:
// the keys, in order), child 5 the early list, child 6 the assignment list. Flag word: 8 missing values
// make comparisons unknown; the rest the kind (0 inner, 1 keep unmatched inner rows, 2 both sides).
hs_rc_t sqxjm(int32_t action, sql_node_t *node, hs_rc_t last);
