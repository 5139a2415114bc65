// The step-loop join: a block nested loop over two arbitrary inputs, the whole outer input kept in work
// pages and paired with the inner input one page of rows at a time, with the unmatched rows of one or both
// sides kept and padded with a row of missing values.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxstep.h"

// The executor method of a step-loop join (slot 169). Plan node: child 1 the input pair (outer, inner),
// child 2 the WHERE, child 3 the join condition, child 5 the early list, child 6 the assignment list. The
// step's flag word: 8 missing values make comparisons unknown; the rest gives the kind (0 inner, 1 keep
// unmatched inner rows, 2 keep the unmatched rows of both sides).
hs_rc_t sqxjsl(int32_t action, sql_node_t *node, hs_rc_t last);
