// Collating sequences of the SQL sort: the two 256-byte translation tables of a named sequence.
#pragma once

#include <cstdint>

#include "hsrc.h"

constexpr hs_rc_t ZG_RC_NOSEQ = hs_rc(0x80000406);  // no collating sequence of that name

// Fills each non-null table (256 bytes) with the translation of the 8-character blank-padded sequence `name`.
// Only the plain sequence (a blank name or "ASCII   ", the identity) is known: any other name is refused with
// 0x80000406, so that a sort never runs in an order other than the one asked for.
hs_rc_t zgetttb(const char name[8], uint8_t *table1, uint8_t *table2);
