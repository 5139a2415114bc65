// Segment planning of the WHERE planner: the segments an EVAL1 plan's WHERE threads read, taken from the
// segment plans of the INDEX tree's indexes (whplan), the yield step under costing (fewer WHERE threads,
// index conditions that cost more than they save handed back to the residual tree) and the pre-evaluation of
// the remaining index conditions inside their indexes.
#pragma once

#include <cstdint>

#include "whnode.h"

// Request bits of the planner read here: cost the INDEX tree; pre-evaluate when no residual tree remains.
constexpr uint32_t WH_REQ_COSTING = 0x8, WH_REQ_PREEVAL = 0x20;
// Planning-record marks of the yield step: a condition whose index needs more than WH_MAXCOSTKEYS keys.
constexpr uint32_t WH_PF_HIGHCOST = 0x1000000;
constexpr int64_t WH_MAXCOSTKEYS = 20000;

// Makes the segment list of plan->idxtree (nothing unless the plan is EVAL1 with its indexes opened in this
// call): plan->seglist, possibly a lower *threads, WH_SEGLIST cleared when no list was made, and under
// costing the yield step and the pre-evaluation. Statuses those of whplan and whpreidx.
hs_rc_t whsegplan(wh_plan_t *plan, uint32_t request, int32_t *threads);

// The segment plan of node: *list gets the segments that can hold rows the node selects, or null with
// *nolist 1 when the node cannot narrow the segments. With costing the node's cost block is filled.
// 0; 0x80000603 a bad node; 0x80000605 two lists could not be combined; 0x80000606 a key could not be built.
hs_rc_t whplan(wh_plan_t *plan, wh_node_t *node, ix_rowset_t **list, int *nolist, int costing);

// Pre-evaluates the usable leaves under node inside their indexes (filtered by the segment list seglist,
// may be null): each leaf keeps its pre-evaluation (prehandle) and is marked pre-evaluated. Leaves whose
// index keeps no pre-evaluation (B-tree indexes) and conditions the pre-evaluation cannot express (not
// equal, NOT IN) stay evaluated segment by segment. 0; 0x80000603 an unusable leaf; 0x80000605 an index
// operation failed; 0x80000606 a key could not be built.
hs_rc_t whpreidx(wh_plan_t *plan, wh_node_t *node, ix_rowset_t *seglist);

// One key of an INDEX-tree leaf (or a low and a high key of a range), built in a thread's key buffer.
struct wh_keyvisit_t {
  int32_t nkeys;           // 1, or 2 for a range
  int32_t code;            // the comparison code of a single key (IX_EQ .. IX_LE)
  int32_t locode, hicode;  // the codes of a range's low and high key
  const void *lo, *hi;     // the key, or the low and the high key
  int32_t keylen;
};
// Called per key: 0 to go on, 1 to stop, or a status that ends the visit.
using wh_keyfn_t = hs_rc_t (*)(void *arg, const wh_keyvisit_t *k);
// Visits every key of a prepared INDEX-tree leaf in WHERE thread `thread`'s work area: a comparison's key,
// each element of a value list, or every combination of the value sets (a NOT IN leaf visits the keys of its
// set; its caller takes the complement). 0x80000603 a bad leaf; 0x80000606 a key could not be built.
hs_rc_t whvisitkeys(wh_node_t *node, int32_t thread, wh_keyfn_t fn, void *arg);

// The comparison code of an index range record for a comparison kind WH_CEQ..WH_CGE (-1 for others).
int32_t whcmpcode(int32_t kind);
