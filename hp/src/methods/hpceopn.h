// Utility files of a domain: open (YCEOPN), reopen in another mode (YCEROP), close (YCECLO), read (YCERED),
// write (YCEWRT), force (YCEFOR), truncate (YCETRC) and lock state (YCELOK).
#pragma once

#include <cstdint>

#include "hpgcb.h"
#include "hsrc.h"

constexpr hs_rc_t HP_RC_CENOREAD = hs_rc(0x8000035f);
constexpr hs_rc_t HP_RC_CENOWRITE = hs_rc(0x80000362);
constexpr hs_rc_t HP_RC_CENEWWRITE = hs_rc(0x80000360);
constexpr hs_rc_t HP_RC_CENOALTER = hs_rc(0x80000361);
constexpr hs_rc_t HP_RC_CEEXISTS = hs_rc(0x80000364);
constexpr hs_rc_t HP_RC_CEBADMODE = hs_rc(0x8000032b);
// The transfer unit a client may ask for.
constexpr int32_t HP_CEBUF_MIN = 1, HP_CEBUF_MAX = 16 * 1024 * 1024;

// Open flags.
constexpr uint32_t HP_CO_READ = 0x1, HP_CO_REPLACE = 0x2, HP_CO_CREATE = 0x4, HP_CO_UPDMAKE = 0x8,
                   HP_CO_REWRITE = 0x10, HP_CO_UPDATE = 0x20, HP_CO_NOLOCK = 0x200, HP_CO_NEWNAME = 0x400;

void hpceopn(hp_methcall_t *call);
void hpcerop(hp_methcall_t *call);
void hpceclo(hp_methcall_t *call);
void hpcered(hp_methcall_t *call);
void hpcewrt(hp_methcall_t *call);
void hpcefor(hp_methcall_t *call);
void hpcetrc(hp_methcall_t *call);
void hpcelok(hp_methcall_t *call);
