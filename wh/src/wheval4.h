// Index evaluation over the whole table (EVAL4): the INDEX tree answered once into one row-id set.
#pragma once

#include "whnode.h"

// The rows of the whole table the plan's INDEX tree selects: each index node scanned in key order (wheval3
// in batches of 100, which moves the plan's current EVAL3 node), not-equal and NOT IN conditions as the
// complement of their keys' rows over the table, combined through the tree's ANDs and ORs; deleted rows
// removed. *out gets the set rewound (the caller frees it with ixslfree). 0x80000601 for missing arguments;
// 0x8000060a when the plan lacks EVAL4 or its INDEX root is neither an AND, an OR nor an index node;
// the statuses of wheval3. On failure *out is null.
hs_rc_t wheval4(wh_plan_t *plan, ix_rowset_t **out);
