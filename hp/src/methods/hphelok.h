// Explicit member locks of the record-level proxy (method YHELOK): a process-wide list of lock records that
// keep other connections from deleting or renaming a table, with the checks the member methods make.
#pragma once

#include <cstdint>

#include "hpfryoe.h"
#include "hpgcb.h"
#include "hsrc.h"

struct hp_yhehdl_t;

constexpr hs_rc_t HP_RC_LKNOTRLS = hs_rc(0x80000378);   // YHELOK outside the record-level proxy
constexpr hs_rc_t HP_RC_LKBADTYPE = hs_rc(0x80000377);  // a member type other than "DATA    "
constexpr hs_rc_t HP_RC_LKOTHER = hs_rc(0x80000379);    // another connection holds an explicit lock

// Outcome flags of YHELOK.
constexpr int32_t HP_LK_MINE = 0x4, HP_LK_NONE = 0x8, HP_LK_OTHER = 0x10;

void hphelok(hp_methcall_t *call);
// 0 when no other connection holds an explicit lock on the member (*own: this connection's record or null);
// 0x80000379 with the holder's connection identifier when one does. 0 at once outside the proxy.
hs_rc_t hplkchk(hp_yhehdl_t *h, const char *name, int32_t namelen, const char type[8], int32_t *holder,
                hp_mbrlock_t **own);
// hplkchk for a caller that holds hp_mlkmutex: a table open or repair keeps it until its member lock is
// taken, so that an explicit lock made at that moment is either seen here or meets the member lock.
hs_rc_t hplkfind(hp_yhehdl_t *h, const char *name, int32_t namelen, const char type[8], int32_t *holder,
                 hp_mbrlock_t **own);
// Makes this connection hold an explicit lock on the member (its existing record when it has one);
// 0x80000379 with the holder's identifier, the library lock's status when another process or task holds the
// member, 0x8000034c without memory.
hs_rc_t AddLock(hp_yhehdl_t *h, const char *name, int32_t namelen, const char type[8], int32_t *holder,
                hp_mbrlock_t **out);
// For a caller that holds hp_mlkmutex: whether a connection other than `gcb` holds an explicit lock on the
// member of the library whose directory `ident` names (as rllibident gives it). Always false outside the
// record-level proxy.
bool hplkother(const HPDGCB *gcb, const char *ident, const char *name, int32_t namelen, const char type[8]);
// Unlinks and frees one lock record under hp_mlkmutex.
void hplkdrop(hp_mbrlock_t *rec);
