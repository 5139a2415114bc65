// The grid cluster column hook of table storage: the column definitions of a grid cluster, taken from the
// engine's column descriptors of its first member.
#pragma once

#include "hsrc.h"

struct dac_gridvars_t;
struct xo_member_t;

// Fills `out` with one definition per column of the member (xonvar, xvname): name, label, length, row
// offset, column number, type, format and informat names (each only when not blank, trailing blanks cut)
// with their widths and decimals, and the flag bytes. The texts the definitions point at live in `out`.
// xonvar's or xvname's status on failure.
hs_rc_t xvgridvars(xo_member_t *member, dac_gridvars_t *out);
// Installs xvgridvars as table storage's grid column hook.
void xvgridvarsinst();
