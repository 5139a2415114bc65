// The do-nothing operation (ixnoop.h), alone in its file so that a module can take it without the index layer.
#include "ixnoop.h"

hs_rc_t ixnoop() { return 0; }
