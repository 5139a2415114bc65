// Host file methods: rename a file (YFILRNM) and ask whether a path exists (YFILEXS), both limited to the
// directories of the connection's domains.
#pragma once

#include "hpgcb.h"
#include "hsrc.h"

constexpr hs_rc_t HP_RC_FILRNM = hs_rc(0x80000332);  // a path is absent, outside the domains, or the rename failed

void hpfilrnm(hp_methcall_t *call);
void hpfilexs(hp_methcall_t *call);
