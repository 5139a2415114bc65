// Slot 234, the grid cluster create. The request itself comes with the grid cluster requests; until then
// every call answers that it is not served, and the member close logs each member it could not register.
#include "hpxcrtclgrd.h"

hs_rc_t hpxcrtclgrd(hpxoper_t *, hpxmrec_t *, const char *, int32_t, int32_t, const char *, int32_t, int32_t,
                    const char *, const char *) {
  return HPX_RC_NOGRIDCL;
}
