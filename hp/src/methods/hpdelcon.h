// Integrity constraints of a member by name (methods YDELCON and YLSTCON): the stored clause of a member of an
// assigned domain deleted, or listed as WHERE text, under the member's lock.
#pragma once

#include "hpgcb.h"

// Reply kind 118: the delete's status (0, or the note that nothing was stored) and its message text.
void hpdelcon(hp_methcall_t *call);
// Reply kind 119: the member name, the clause as WHERE text, the status (0x20000261 when nothing is stored)
// and its message text.
void hplstcon(hp_methcall_t *call);
