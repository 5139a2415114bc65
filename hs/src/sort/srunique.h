// In-memory sort of entries whose compared bytes are unique (the key builder places a row number among them):
// with no two entries equal, any correct sort leaves them in the one order a heapsort gives, so an
// introsort over whole entries serves in place of the heapsort kernels at a fraction of their cost. Entries
// whose row number ends the compared bytes and rises through them (a bin filled in row order) are sorted by
// the bytes before it alone, stably, by a radix sort that skips the bits (the bytes, for keys longer than
// 8 bytes) all entries share.
#pragma once

#include <cstdint>

#include "hskeybld.h"
#include "sorheap.h"

// The routine for entries of `entlen` bytes built by `kd`, or null when the entries may compare equal (no
// row number among the compared bytes, a comparison other than plain bytes) or the width has no routine.
sor_heapfn_t srpickunique(const hs_keybld_t *kd, int32_t entlen);
// The same sorts with a scratch area given by the caller (room for n entries, or null to allocate one for the
// call), for a caller that sorts many bins of the same size. With `out` null the sorted entries end at `first`;
// otherwise *out tells where they are: at `first`, or in the caller's scratch area when the radix sort's last
// pass left them there (the entries at `first` are then scratch), so that they are not moved once more.
using sr_uniqfn_t = hs_rc_t (*)(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stop, void *scratch,
                                void **out);
sr_uniqfn_t srpickuniquein(const hs_keybld_t *kd, int32_t entlen);
