// Member information of an open member (slot 54): one attribute read or set by a numeric code, the sort
// information sent to the server for a member open for input, the grid cluster members; and the order in
// which the server is to deliver the rows (slot 58).
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxmrec_t;

constexpr int32_t HPX_M_SORT = 88, HPX_M_ORDER = 22;
constexpr hs_rc_t HPX_RC_BADCODE = hs_rc(0x8000080B);  // an information code the member does not answer
constexpr hs_rc_t HPX_RC_NOORDER = hs_rc(0x8041F865);  // the library cannot deliver rows in an order

hs_rc_t hpxmeminfo(hpxmrec_t *rec, int32_t code, void *io);
hs_rc_t hpxoeord(hpxmrec_t *rec, int32_t flags, int32_t n, const int32_t *keys, int32_t *io);
