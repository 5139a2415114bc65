// The spooling step: its input's rows kept in work pages as they are read, replayed from the first on
// rewind, and the input read on once the replay has caught up.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxstep.h"

// The spooling step (SQL_STJ, slot 176): child 1 the input.
hs_rc_t sqxstj(int32_t action, sql_node_t *node, hs_rc_t last);
// Rows the step has spooled since its last start; -1 before its post-open.
int64_t sqxstjrows(const sql_node_t *node);
