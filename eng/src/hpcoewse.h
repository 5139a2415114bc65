// WHERE requests of an open member: the host's clause, in the stored WHERE form, handed to the server so
// that it filters the rows it delivers (slot 48), and the request that drops the clause the server holds.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct hpde_mem_t;
struct wh_node_t;

// The request succeeded but the host filters the rows itself.
constexpr hs_rc_t HPDE_RC_HOSTWHERE = hs_rc(0x00040002);

// Slot 48: hands the clause (null: none) to the server. 0 when the server filters (or no row qualifies),
// HPDE_RC_HOSTWHERE when the host must evaluate the clause, else the failure of the request exchange.
hs_rc_t hpcoewse(hpde_mem_t *m, const wh_node_t *where);
// Sends the member's WHERE request again without a clause of the host's: the server drops the clause it
// holds. 0 or the failure of the request exchange.
hs_rc_t hpdewhsend(hpde_mem_t *m);
