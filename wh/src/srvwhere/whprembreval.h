// Range pre-evaluation of the members of a value-partitioned cluster: a WHERE clause decided for a whole
// member from its stored low and high bounds per partition column, and for the default member from the gaps
// between the other members' ranges.
#pragma once

#include <cstdint>
#include <cstdio>

#include "whnode.h"
#include "whpkfree.h"

struct qv_nlssm_t;

// Low-bound flag of a range entry: the member holds the single value of its low bound.
constexpr int32_t WH_PV_SINGLE = 0x8;

// Decides member `member` of the holder's cluster: *result 0x200 (always false), 0x100 (always true) or 0
// (potentially true). A null holder returns 0 and leaves *result alone. 0x80000601 for missing descriptors
// or ranges or a negative member; a member with its own range returns whmbrrange's failure. With a trace
// stream the member's range text and the outcome are written.
hs_rc_t whprembreval(const wh_rangekeys_t *holder, FILE *trace, int32_t member, uint32_t *result);
// Evaluates node against one member's range entries (columns entries, or one synthetic gap entry):
// *result 0x1000 (no row of the range satisfies it), 0x4000 (every row does) or 0x2000 (undecided).
// 0, or 0x80000603 for a missing child.
hs_rc_t whmbrrange(da_fid_t *table, wh_node_t *node, int32_t columns, const void *cols, const void *ranges,
                   uint32_t *result);
// Compares a stored bound (width bytes; type 1 numeric: the high-order bytes of a double) with a literal
// (numeric: an 8-byte double; character: text of litlen bytes, blank padded through sm when given): -1, 0
// or 1. Missing numbers compare below every number and equal to each other.
int whmbrcmp(const qv_nlssm_t *sm, const void *value, int32_t width, const void *literal, int32_t litlen,
             int32_t type);
