// The group-by merge: every WHERE thread's tree of groups and every spill bin merged in key order, the
// partial records of one group combined, its distinct statistics computed, and the finished groups handed
// to the caller's deliver routine in group order or through a sort by the requested order.
#pragma once

#include <cstdint>

#include "hsrc.h"


#include "whgs.h"

// The caller's deliver routine (whgs_deliver_t).
using whgs_dlvfn_t = whgs_deliver_t;

// Produces the group-by result through `deliver` (once per state, after every whgsgetr has returned, on one
// thread). A query without group columns over no rows and without HAVING still yields its one row. 0 or the
// first failure (of the merge, the sort, the HAVING evaluation or the deliver routine).
hs_rc_t whgsmerge(whgs_t *gs, whgs_dlvfn_t deliver, void *arg);

// The run reader of the merge: the next record of a bin (tree bin or spill bin) with its key turned back into
// byte order; the record size, 0 at the end of the bin, or a negative status.
int32_t whgsreadbin(void *bin, void **record);

// Combines the aggregate area `rec` of a record into the current group's aggregate area `cur` (same key).
// 0, or 0x80000603 for a statistic code outside the table.
hs_rc_t whgscombine(whgs_t *gs, char *cur, const char *rec);

// Adds the distinct values of a merged record (its key in byte order) to the current group's distinct
// trees. 0, or 0x8000051e when no node can be had.
hs_rc_t whgsdistinct(whgs_t *gs, const char *record);

// Clears the distinct-value nodes of the finished group in one step (the memory is kept for the next).
void whgsdistreset(whgs_t *gs);
