// In-memory heapsorts of the sort work-file library: kernels for entries of 8, 12, 16, 20 and 24 bytes that
// move whole entries, a kernel that orders an array of entry addresses and leaves the entries in place, and
// the general heapsort for entries of any width. All order ascending by the key descriptor's comparison.
#pragma once

#include <cstdint>

#include "hskeybld.h"
#include "hsrc.h"

// The stop flag: when given and set (by any thread) the sort gives up and returns 0, leaving the entries in an
// unspecified order. It is read between steps.

// n entries of kd->reclen bytes laid end to end at `first`. 0 when done or stopped; 0x80000406 (before any
// entry is touched) when the descriptor's entry width is not the kernel's. Equal keys in the final sift-up
// move past their parent.
hs_rc_t sorheap8(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stop);
hs_rc_t sorheap12(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stop);
hs_rc_t sorheap16(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stop);
hs_rc_t sorheap20(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stop);
hs_rc_t sorheap24(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stop);

// Fills `ptrs` (room for n addresses) with the addresses of the n entries at `first` (entry i at first plus
// i x kd->reclen) and orders the addresses; the entries do not move. Returns 0.
hs_rc_t sorheapptr(const hs_keybld_t *kd, void *first, int64_t n, void **ptrs, const int32_t *stop);

// The general heapsort: `count` records of kd->reclen bytes in place, exchanged through one scratch record
// from the C heap. 0 (also when stopped), or 0x80000407 when the scratch record cannot be allocated.
hs_rc_t hsheapsort(const hs_keybld_t *kd, void *records, int64_t count, const int32_t *cancel);
// The sort library's name for the general heapsort.
hs_rc_t sorheap(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stop);

// The in-memory sort routine of a move-mode sort (pointer mode uses sorheapptr).
using sor_heapfn_t = hs_rc_t (*)(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stop);
