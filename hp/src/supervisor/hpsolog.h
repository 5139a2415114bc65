// Operator request 'y' (VORNLOG): one line of an operator's text written into the supervisor log.
#pragma once

#include <cstdint>

#include "hpsoper.h"

constexpr int32_t HPSO_LOGREPLY = 141;

// Logs "VORNLOG '<text>'" and answers with the 24-byte reply. The text ends at its first NUL and its control
// characters become blanks, so that one request writes exactly one line.
hs_rc_t hpsolog(hps_ocb_t *ocb, const hps_operreq_t *req);
