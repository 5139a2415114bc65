// Resolution of a pass-through source (an EXTR node of a FROM list).
#pragma once

#include "sqlctx.h"

struct sql_node_t;

// A pass-through source cannot be resolved: no pass-through module is loaded.
constexpr hs_rc_t SQL_RC_NOPASSTHRU = hs_rc(0x8000022e);

// Resolves the source, leaving its record with its name and column entries: 0, or a failure status. No
// pass-through module can be loaded yet, so every source is refused with SQL_RC_NOPASSTHRU.
hs_rc_t sqprslv(sql_stmtctx_t *ctx, sql_node_t *extr);
