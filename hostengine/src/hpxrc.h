// Status codes of the host engine module: the host reads them, so they keep the host's numbering.
#pragma once

#include "hsrc.h"

constexpr hs_rc_t HPX_RC_NOMEM = hs_rc(0x80000803);   // no memory
constexpr hs_rc_t HPX_RC_FAILED = hs_rc(0x80000805);  // failed; the reason was already reported to the host
constexpr hs_rc_t HPX_RC_BROKEN = hs_rc(0x801);       // end of data, or the connection is broken
constexpr hs_rc_t HPX_RC_TRUNC = hs_rc(0x1009);       // the reply did not fit the output buffer
