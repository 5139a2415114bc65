// Requests of the engine's row operations that the host builds without a call into the engine.
#include "hpdevec.h"

#include <cstring>

hs_rc_t hpdekeyreq(void *, int64_t key, hpde_req_t *request) {
  std::memset(request, 0, sizeof *request);
  request->value = key;
  return 0;
}
