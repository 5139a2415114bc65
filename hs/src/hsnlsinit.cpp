// Start-up of the language services (interim form: nothing to start yet).
#include "hsnls.h"

hs_rc_t hsnlsinit(void) { return 0; }
