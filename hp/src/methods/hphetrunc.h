// Table truncate (method YHETRUNC): a member of an assigned domain is emptied by recreating it with the old
// member's columns, sort information, indexes and integrity constraint under a temporary name, moving the old
// member aside under a "$" name, giving the new member the name and deleting the old one. A failing step
// undoes the earlier ones, so the old member keeps its name and rows.
#pragma once

#include <cstdint>

#include "hpgcb.h"
#include "hsrc.h"

constexpr hs_rc_t HP_RC_TRCLUSTER = hs_rc(0x80000397);  // the member is a cluster
constexpr hs_rc_t HP_RC_TRNOALTER = hs_rc(0x8000031F);  // the user may not alter the member
constexpr hs_rc_t HP_RC_TRSTRONG = hs_rc(0x8000022E);   // a member under a binary key is not recreated here
// The index flags a recreated index takes over from the old index's description.
constexpr uint32_t HP_TR_IXFLAGS = 0x37B;

// Reply kind 110, 24 bytes: header (the positive status of the create, else of the old member's open, else 0)
// and a zero length word.
void hphetrunc(hp_methcall_t *call);
