// The parallel join's part of planning: the listing of the two table sources of a parallel join step.
#pragma once

#include <cstdint>

struct sql_node_t;

// Prints the two table sources of a parallel join plan node at the column, one line each (a filter is
// looked through to its source). A parallel join under a parallel group-by (code 165) finds its join in
// the group-by's state, which is not built yet: it prints nothing.
void plljlstsrc(sql_node_t *node, int32_t column, int32_t code);
