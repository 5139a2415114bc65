// Index drop (YIEDRO): the named index of an open table dropped, the open's handle of it released first; an
// index that does not exist is answered with the warning 785 and its text.
#pragma once

#include "hpgcb.h"

constexpr hs_rc_t HP_RC_NOINDEX = 785;  // the index to drop does not exist (a warning)

void hpiedro(hp_methcall_t *call);
