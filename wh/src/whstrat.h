// Index cost counters and strategy choice: what the INDEX tree holds (conditions, single-column conditions
// and equalities, values, segment-list and nearly-unique marks), the pruning of all but the most selective
// nearly-unique condition under costing, the strategy bits, and the key-probe decision.
#pragma once

#include <cstdint>

#include "whnode.h"

// The caller's key-probe descriptor.
constexpr uint32_t WH_PROBE_ASKED = 0x40, WH_PROBE_POSSIBLE = 0x80, WH_PROBE_CHOSEN = 0x100,
                   WH_PROBE_REFUSED = 0x200, WH_PROBE_DECIDED = 0x2000;
struct wh_probe_t;
// The caller's own test of a probe the planner is about to choose (the INDEX root), or none: nonzero keeps
// the choice, 0 leaves probing undecided for this plan.
typedef int (*wh_probeok_t)(const wh_probe_t *probe, const wh_node_t *root);
struct wh_probe_t {
  uint32_t flags;
  int32_t column;  // the probe column's number
  int32_t count;   // must be 0
  wh_probeok_t ok = nullptr;
  const void *arg = nullptr;  // the caller's, for `ok`
};

// Planning-record flags of the counting.
constexpr uint32_t WH_PF_SEGLIST = WH_PF_REFINE, WH_PF_NEARUNIQUE = WH_PF_UNIQUE;

// Counts the INDEX tree bottom up. 0x80000603 for a leaf without usability, a chosen index without an IDX
// component (flag 0x40) or an unknown key class.
hs_rc_t whcount(wh_plan_t *plan, wh_node_t *node, int costing);

// Chooses the strategy of plan->idxtree: sets EVAL1, EVAL3, EVAL4 or EVAL5 with WH_IDXPLAN (and WH_SEGLIST)
// on plan->flags, possibly the probe node; with costing (request bit 0x8) a nearly-unique INDEX AND keeps
// only its most selective nearly-unique child, the rest moving to the residual tree plan->root.
hs_rc_t whstrategy(wh_plan_t *plan, uint32_t *request, wh_probe_t *probe);

// Moves child i of the INDEX root (an AND) to the residual tree plan->root and empties its slot; a composite
// head takes the further conditions its key covers along. The caller packs the INDEX root afterwards.
hs_rc_t whmoveback(wh_plan_t *plan, int32_t i);
// Appends a condition to the residual tree (it becomes the root, with EVAL2, when there is none; otherwise
// the root becomes or stays an AND).
hs_rc_t whtoresidual(wh_plan_t *plan, wh_node_t *cond);

// 1 when key probing was chosen or refused before or is chosen now (EVAL5 set on the plan), else 0.
int whprobedec(wh_probe_t *probe, wh_plan_t *plan);
