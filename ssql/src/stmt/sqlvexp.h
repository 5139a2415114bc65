// Expansion of a view reference of a FROM list.
#pragma once

#include "sqlctx.h"

struct sql_node_t;
struct sql_tabref_t;
struct xm_pool_t;

// "Not a view": the member named by the reference is no view (the low 24 bits are what callers test).
constexpr hs_rc_t SQL_RC_NOTVIEW = hs_rc(0x4000A);

// Expands the view that the FROM item names in place: 0 when it was a view and the item now holds the
// view's tree; a positive result or SQL_RC_NOTVIEW (low 24 bits) when the member is no view; another
// negative status on failure. Stored views cannot be read yet, so every member answers SQL_RC_NOTVIEW.
hs_rc_t sqlvexp(sql_stmtctx_t *ctx, sql_node_t *item, sql_tabref_t *ref, xm_pool_t *pool, void **slot,
                int32_t flag);
