// The join-tree method slot: it exists, and every call only reports that it is a stub.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxstep.h"

// Slot 187: prints "ERROR: sqxjtre is a stub." and answers -1.
hs_rc_t sqxjtre(int32_t action, sql_node_t *node, hs_rc_t last);
