// Member open (slot 18): the open request, its reply and the lists that follow it, and the member handle
// built from them.
#include "hpdememb.h"

hs_rc_t hpcoeopn(void *, hpde_mem_t **, xo_openrec_t *, void *) { return hpdenotyet(); }
