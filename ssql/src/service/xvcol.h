// Column lookup of the SQL layers on an open member: a column's descriptor by number and a column's number
// by name, over the member's column name table.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct xo_member_t;

// Column n's descriptor (1 <= n <= the column count, a descriptor present). Otherwise "$n" blank padded to
// 32 characters and the member's identification are printed: 0x80040027.
hs_rc_t xvname(xo_member_t *member, int32_t n, void **descriptor);
// The 1-based number of the column of that name (letter case and trailing blanks ignored). No such column:
// *number 0, the name blank padded to 32 characters and the identification printed, 0x80040027. No member:
// 0x80040027 without a message.
hs_rc_t xvfind(xo_member_t *member, const char *name, int32_t length, int32_t *number);
