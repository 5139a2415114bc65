// Clause check of an integrity constraint (method YVFYCON): the client's options are read with the option
// lexer and only options of a fixed list pass; the clause itself is checked by preparing it as a query of the
// table through the server's own SQL service, which the connection's statement interface does not offer yet,
// so a request that passes the checks here is answered 0x8000022e.
#pragma once

#include <cstdint>
#include <string>

#include "hpgcb.h"
#include "hsrc.h"

constexpr hs_rc_t HP_RC_VFYOPTION = hs_rc(0x80000220);  // an option that is not on the list, or not NAME=VALUE
constexpr hs_rc_t HP_RC_VFYNOSQL = hs_rc(0x8000022E);   // the SQL service is not there to prepare the clause
constexpr hs_rc_t HP_RC_VFYNOTONE = hs_rc(0x800003B4);  // the clause is not one WHERE expression of one query

// Checks the option bytes: NAME=VALUE pairs whose names are on the list and whose values are words or numbers.
// 0 with the options rebuilt from the checked tokens in *out (one blank between pairs); 0x80000220 else.
hs_rc_t hpvfyopts(const char *bytes, int32_t len, std::string *out);

// Reply kind 145 once the SQL service is there; until then the checks above and 0x8000022e.
void hpvfycon(hp_methcall_t *call);
