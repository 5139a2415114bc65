// The operation vector through which the host calls the engine: 243 function pointers at fixed slots.
#pragma once

#include <cstdint>

#include "hpxrc.h"

using hpxfn_t = void (*)(void);

constexpr int32_t HPX_VECSLOTS = 243;
struct hpxvec_t {
  hpxfn_t slot[HPX_VECSLOTS];
};
static_assert(sizeof(hpxvec_t) == 1944, "the vector is 1944 bytes");

// One filled slot: its number, its operation's name and the operation.
struct hpxslot_t {
  int32_t slot;
  const char *name;
  hpxfn_t fn;
};
// The filled slots in slot order, and their count.
const hpxslot_t *hpxvecslots(int32_t *count);
// Fills the filled slots of a zero-filled vector; the others stay null.
void hpxvecfill(hpxvec_t *vec);
// The filler of slots 63, 100, 124 and 126: writes the log line "%2z- Not supported". 0.
hs_rc_t hpxnotsup(...);
