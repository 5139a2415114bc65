// Pass-through connections, in the least form until pass-through modules are loaded.
#include "sqpconn.h"

hs_rc_t sqpcfree(sqpstate_t *, void *, void *, int32_t) { return 0; }
