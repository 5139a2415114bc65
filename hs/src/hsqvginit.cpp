// Code generator start-up of host services: the code generator and launch service handles of the thread
// kernel record are filled when the kernel offers those services; until then they stay null.
#include "hsglobal.h"

hs_rc_t hsqvginit(void) { return 0; }
