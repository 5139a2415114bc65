// Member directory requests of the SQL layers: truncate and rename a member, and list a library's members,
// each through the library's engine.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "xomem.h"

// Truncates the member of the request (engine operations 16, then 121).
hs_rc_t xdtrunc(xo_openreq_t *request, int32_t value);
// Renames the member of the request to the new name record (operations 16, then 12).
hs_rc_t xdrename(xo_openreq_t *request, const xo_openreq_t *newname, int32_t value);
// Gives a new member the old member's name once the old member is gone (operation 12: the new member is
// renamed to the old one's name); value is the engine's (callers pass 0).
hs_rc_t xdmemop(xo_openreq_t *newmember, const xo_openreq_t *oldmember, int32_t value);
// Opens a listing of the library's members (operation 13); a failure leaves *dir null.
hs_rc_t xddopen(xh_libinfo_t *library, void **dir);
// The next member's 32-character name and 8-character type (operation 14): 0, or 65537 at the end.
hs_rc_t xddread(xh_libent_t *library, void *dir, char *name32, char *type8);
// Closes the listing (operation 15).
hs_rc_t xddclose(xh_libent_t *library, void *dir);
