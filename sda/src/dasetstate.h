// The state word of an index component (the SQL service's B-tree work files record in it whether the file
// was flushed): set through the component's handle, and the index record written when it changes.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct da_ixh_t;

// The status of a failed index record write.
constexpr hs_rc_t DA_RC_STATEWRITE = hs_rc(0x8000023c);

// Stores `state` in the state word of the handle's component and, when it changed and the table has a
// metadata file, writes the index record at once (logging "dasetstate(...): daflicb failed ..." and
// answering 0x8000023c when that fails; the new state stays in memory). A handle without a component, or
// the state already stored, changes and writes nothing.
hs_rc_t dasetstate(da_ixh_t *ix, int32_t state);
