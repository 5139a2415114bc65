// Index statistics over the key ranges of the INDEX tree (EVAL5), for a group-by answered from the indexes.
#pragma once

#include "whnode.h"

struct ix_keystats_t;

// Adds the statistics of every index node's key ranges (a comparison's one range, each value of a list as
// [v, v], each combination of a key list) to the accumulator through the indexes' statistics scan; the
// nodes below an AND or OR are scanned one after the other without combining. 0x80000601 without plan or
// accumulator; 0x8000060a without EVAL5; 0x80000603 without an INDEX tree, for a root that is not an index
// node (nor an AND or OR), for a missing child, or for a not-equal or NOT IN condition; 0x80000605 a failing
// scan (logged).
hs_rc_t wheval5(wh_plan_t *plan, ix_keystats_t *acc);
