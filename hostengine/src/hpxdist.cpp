// Distribution options of grid members: no distribution setting is known yet, so each is refused as an
// unknown option and the data set option parser reports it under its own name.
#include "hpxdist.h"

#include "hpxopts.h"

hs_rc_t hpxdistopts(void *, hpxdsopt_t *, void *, int32_t *count) {
  if (count != nullptr) *count = 0;
  return HPX_RC_UNKNOWN;
}
