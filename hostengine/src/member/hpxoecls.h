// Slot 27, the member close: a distributed output member finished on the grid, deferred indexes waited
// for, buffered rows forced, the handle's buffers freed, the close request with the sort word, keys,
// attribute and label, and the server's close statistics (compression gain, duplicate keys).
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxmrec_t;

constexpr int32_t HPX_M_IDXSTATUS = 19;

// Slot 27: closes the member of the host member record (close mode: its bit value 1 travels as the close
// flag). The handle is released whatever the server answers and the record no longer holds it. 0; 4 after
// duplicate keys were reported; 0x80000803; 0x80000805 (reason reported); 0x80403809; 0x8041f831.
hs_rc_t hpxoecls(hpxmrec_t *rec, int32_t mode);
