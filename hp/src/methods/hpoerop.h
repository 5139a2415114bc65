// Reopen (YOEROP): an open table changes its access mode or its kind of member lock in place and keeps its
// handle ID; a table written as an output takes its member's place first.
#pragma once

#include "hpgcb.h"
#include "hsrc.h"

// The access mode's name in messages: "INPUT", "UPDATE", "UTILITY", "?????" for any other open mode.
const char *hpopmode(int32_t open_mode);

void hpoerop(hp_methcall_t *call);
