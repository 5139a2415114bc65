// Member methods of a domain: existence (YDEXIS), listings in batches (YDEDOP, YDEDRD, YDECLS), delete
// (YDEDEL) and rename (YDERNM).
#pragma once

#include <cstdint>

#include "hpgcb.h"
#include "hsrc.h"

struct hp_ydehdl_t;

constexpr hs_rc_t HP_RC_LISTEND = 518;                       // the listing has no more members
constexpr hs_rc_t HP_RC_NOSUCHMEM = 784;                     // delete or rename of a missing member
constexpr hs_rc_t HP_RC_DELNOALTER = hs_rc(0x8000031a);
constexpr hs_rc_t HP_RC_RENNOALTER = hs_rc(0x80000320);
constexpr hs_rc_t HP_RC_CLUSTERDEL = hs_rc(0x8000039c);      // a cluster table that cannot be deleted as a whole
constexpr int32_t HP_LIST_MAX = 65536;                       // entries one listing read may ask for
constexpr int32_t HP_LIST_FAILMAX = 100;                     // failing members in a row that end a read

void hpdexis(hp_methcall_t *call);
void hpdedop(hp_methcall_t *call);
void hpdedrd(hp_methcall_t *call);
void hpdecls(hp_methcall_t *call);
void hpdedel(hp_methcall_t *call);
void hpdernm(hp_methcall_t *call);
// Ends a listing and frees it with its ID (a listing still open when its domain goes); the library's status.
hs_rc_t hpfrdir(hp_ydehdl_t *d);
