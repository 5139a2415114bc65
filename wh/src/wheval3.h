// Index evaluation in key order (EVAL3): the key ranges of the plan's current index node scanned through its
// index's pointer retrieval, row numbers handed out in batches.
#pragma once

#include <cstdint>

#include "whnode.h"

// Fills up to *count row numbers of the plan's current EVAL3 node (plan->probe) into rows, in key order,
// and gives the number filled in *count (0 once the node's key ranges are used up). restart begins again
// at the first key range; otherwise the scan continues where the last call stopped. range (may be null)
// limits the rows to [range[0], range[1]]. 0x80000601 without plan, node or arguments, or when the plan
// holds neither EVAL3 nor EVAL4; 0x8000060a when the node has no open index; 0x80000603 for a not-equal
// condition (no key range expresses it); 0x80000605 a failing index operation (logged).
hs_rc_t wheval3(wh_plan_t *plan, int restart, int64_t *rows, const int64_t *range, int32_t *count);

constexpr hs_rc_t WH_RC_NOSTRAT = hs_rc(0x8000060a);  // the plan holds no such strategy, or no open index
