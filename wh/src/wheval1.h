// Index evaluation of one segment (EVAL1): the INDEX tree of a plan answered through its indexes into the
// row-id set of one segment's qualifying rows, and the two set helpers it stands on.
#pragma once

#include <cstdint>

#include "whnode.h"

// The qualifying rows of segment seg (rows seg * S + 1 .. min(N, (seg + 1) * S)) by the plan's INDEX tree,
// evaluated with WHERE thread slot `slot` (its own key buffers; the index operations get it as the worker);
// without an INDEX tree every row of the segment. Deleted rows are never in the result. *out gets a new set
// the caller frees with ixslfree, or null when no row qualifies. 0x80000601 without plan or out;
// 0x80000603 an INDEX tree of other nodes; 0x80000605 a failing index operation (logged with the WHERE error
// trap line).
hs_rc_t wheval1(wh_plan_t *plan, int64_t seg, int32_t slot, ix_rowset_t **out);
// Makes the plan ready for a new pass of wheval1 over the table's segments (a new delivery): a segment's
// pre-evaluated rows are handed out once, so when a pass has taken any, every pre-evaluation of the INDEX
// tree is released and gathered again with the plan's segment list. Runs while no wheval1 of the plan runs.
// 0; 0x80000601 without a plan; the statuses of the pre-evaluation (its nodes are then evaluated segment by
// segment).
hs_rc_t wheval1start(wh_plan_t *plan);
// Puts rows first .. first + count - 1 (inside one segment) into the set: a whole segment by one fill of its
// bitmap. 0; 1 without a set or for a bad row.
hs_rc_t whsegfill(ix_rowset_t *set, int64_t first, int64_t count, int64_t segsize);
// Clears the table's deleted rows from the set (its segment size must be the table's: else 0x80000522).
hs_rc_t whsegdel(da_fid_t *table, ix_rowset_t *set);

// The shared helpers of the index strategies.
// A node the index strategies answer: a condition bound to an open index by the planner.
bool whisidxnode(const wh_node_t *n);
// Makes the set's node of segment seg exist (empty) so that a complement within the segment has a place.
hs_rc_t whsegnode(ix_rowset_t *set, int64_t seg, int64_t segsize);
