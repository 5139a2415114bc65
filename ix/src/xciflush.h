// Publishing an index's B-tree state to the other opens that share its table dynamically: after the index
// layer's flush, the trees' pages and headers reach the component files and the files' sizes reach the
// table's index record, so the next reader that takes the table's share sees the new keys.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct ix_upd_t;

// What a publish wrote: the table row count it was given, and of the B-tree that answers key lookups (the
// global component, else the main one when it is a B-tree) its distinct keys and its file's page count.
struct ix_btstate_t {
  int64_t rows = 0;
  int64_t keys = 0;
  int64_t pages = 0;
};

// Writes out the B-tree state of every component of the update handle (a tree still being created is left
// as it is) and flushes the component files. `state` may be null. 0, or a negative status.
hs_rc_t xciflush(ix_upd_t *h, int64_t rows, ix_btstate_t *state);
