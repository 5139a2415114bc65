// Index opening and key building: the INDEX tree's usable leaves get their index opened (one open shared by
// the leaves naming the same index), their character literals in the byte form of the keys and one key work
// area per WHERE thread; whmkkey then builds one key, or a low and a high key, from the current values.
#pragma once

#include <cstdint>

#include "whnode.h"

// The open-index table of one planning call.
constexpr int32_t WH_MAXOPENS = 25;
struct wh_openidx_t {
  const da_icbpub_t *ix;
  ix_file_t *file;
};

// Prepares the usable leaves of tree: with opennew, opens their indexes (through the table, shared through
// opens[0..*nopens), at most WH_MAXOPENS entries); makes plan->threads work-area slots per leaf (slot 0's buffers now, the others' on first use) and converts
// character literals to key values. 0; 0x80000605 an index would not open; 0x80000606 no transcoder, or a
// literal that cannot be transcoded into the table's encoding; 0x80000608 no memory; 0x80000603 a missing
// node.
hs_rc_t whidxprep(wh_plan_t *plan, wh_node_t *tree, int opennew, wh_openidx_t *opens, int32_t *nopens);

// The work area of WHERE thread `thread` on a prepared leaf: its buffers are made on first use (slot 0 by
// the preparation). 0; 0x80000606 no such slot; 0x80000608 no memory.
hs_rc_t whkeywork(wh_nodeplan_t *p, int32_t thread);

// Builds the key of an INDEX-tree leaf for WHERE thread `thread` into that thread's key buffer, taking set
// values at the positions of `counters` (pairs of current and last element per value-set column; null: the
// thread's own). *nkeys gets 1, or 2 with the high key at the rounded offset. 0x80000606 a value is missing
// or a range is not on the first key column; 0x80000605 the key-field copier refused a field.
hs_rc_t whmkkey(wh_node_t *node, int32_t thread, int32_t *counters, int32_t *nkeys);

// The rounded key length: the offset of the high key in a key buffer.
inline int32_t whkeyround(int32_t keylen) { return (keylen + 7) & ~7; }
