// The message catalog: numbered message texts loaded from the message files found along MSGPATH.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct xk_catalog_t;

// Loads the catalog once; returns it, or null when loading failed.
xk_catalog_t *xkinit(void);

// Text of message `number` of `group`: 0 with the text, -1 with a fallback text, HS_RC_WNOMEM when the
// catalog cannot be loaded.
hs_rc_t xkgmsg(int32_t group, int32_t number, const char **text, int32_t *length);
