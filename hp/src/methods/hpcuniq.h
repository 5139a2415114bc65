// The unique-key filter of appended batches: before a batch is written, every row whose key a unique index
// already holds, or that an earlier row of the same batch carries, is taken out of the batch, counted on the
// open table and (when the append keeps them) saved in the rejects table; the kept rows close up in order.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct hp_yoehdl_t;

// The batch buffer of one unique index handle (hp_ixhdl_t::uniq): one allocation, this header and the slot
// array right behind it. A slot is a threaded-tree node header with the key behind it; the tree holds the
// keys the rows kept so far in the current batch.
struct hp_uniqbuf_t {
  void *root;        // the batch tree (zavl), null when empty
  uint8_t *slots;    // the slot array, right behind the header
  int64_t used;      // bytes of the slot array taken in the current batch
  int64_t slotsize;  // (key length + 38) with the low three bits cleared
  int32_t capacity;  // slots in the array: the most rows one batch holds
  int32_t freeslots; // slots still free in the current batch
  int32_t keylen;    // key bytes kept in a slot
};

constexpr int32_t HP_UNIQ_NODE = 24;  // bytes of the node header at the start of a slot

// Filters the batch of *count rows (the table's row length each, from `rows`) whose first row will be row
// `first`: rows a unique index refuses are dropped, the kept rows stand in order at the start of `rows`, and
// *count becomes their number. 0, or the failing probe's status (the rows moved so far stay moved and *count
// is left as it was), or 0x8000032c for an internal inconsistency.
hs_rc_t hpcuniq(hp_yoehdl_t *t, int64_t first, uint8_t *rows, int32_t *count);
// Gives every unique index handle of the table its batch buffer for batches of up to `capacity` rows;
// 0x8000034c when memory runs out (the buffers made are freed again).
hs_rc_t hpuniqalloc(hp_yoehdl_t *t, int32_t capacity);
// Frees the batch buffer of every unique index handle and clears its pointer.
void hpuniqfree(hp_yoehdl_t *t);
