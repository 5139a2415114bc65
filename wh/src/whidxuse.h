// Index usability: every node of a WHERE tree gets its key class, its usability and the indexes of its
// column that can serve it; an AND node then serves several equality conditions with one composite index.
#pragma once

#include <cstdint>

#include "whnode.h"

// Bits of the planner's working request word that classification changes: a value list in an IN set turns
// the probe request (0x2) into costing (0x8).
constexpr uint32_t WH_REQ_PROBE = 0x2, WH_REQ_COST = 0x8;

// Classifies node and its subtree against the indexes of the plan's table (plan->table, the excluded list,
// plan->notordered). 0; 0x80000603 a missing child or a value list in the wrong place; 0x80000601 an AND
// with fewer than two children; 0x80000602 the table cannot list a column's indexes; 0x80000608 no memory.
hs_rc_t whclassify(wh_plan_t *plan, wh_node_t *node, uint32_t *request);
