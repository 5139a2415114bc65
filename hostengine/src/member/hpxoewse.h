// The WHERE clause of an open member (slot 66): dropped on the server, or refused when the module cannot
// pack the host's clause record for it.
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxmrec_t;

constexpr int32_t HPX_M_WHERE = 23;

// `clause` null: the member's WHERE clause dropped on the server (YOEWSE without a clause), `where` and
// `hostwhere` cleared; 0 or the exchange's failure. A clause record: "Not supported" and HPX_RC_FAILED,
// nothing sent.
hs_rc_t hpcoewse(hpxmrec_t *rec, void *clause);
