// The do-nothing operation of the index layer's operation tables, which engine vectors also use for their
// slots that have nothing to do.
#pragma once

#include "hsrc.h"

hs_rc_t ixnoop();
