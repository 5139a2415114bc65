// Distribution options of grid members: the data set options that a distributed domain's libref passes on.
// Until the grid tables are built every such option is unknown.
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxdsopt_t;

// Parses the distribution option at the stream's position with the engine's grid context into the record.
// *count receives the tokens taken. 0 or a status; for now always HPX_RC_UNKNOWN with count 0.
hs_rc_t hpxdistopts(void *gridctx, hpxdsopt_t *rec, void *stream, int32_t *count);
