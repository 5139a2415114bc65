// Operator request 'Z': the supervisor reads its libname file again (re-registering the libnames) or its
// parameter file again (republishing the option levels), answering with the messages of that work.
#pragma once

#include <cstdint>

#include "hpsoper.h"

constexpr int32_t HPSO_REFREPLY = 104;
// The largest report text sent; a longer one is replaced by a pointer to the log.
constexpr int64_t HPSO_REFMAX = HPSO_BODYMAX;

hs_rc_t hpslref(hps_ocb_t *ocb, const hps_operreq_t *req);
