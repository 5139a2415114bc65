// National language support: encoding handles, case tables, locale files and transcoding.
#pragma once

#include "hsrc.h"

// Starts the language services of the process (called once by host services start-up).
hs_rc_t hsnlsinit(void);
