// Special names resolved from the session's user token: VORNUSR, VORNGRP and VORNSPEC.
#include "whspecname.h"

#include <cctype>
#include <cstring>

#include "hpgcb.h"
#include "hptok.h"

namespace {

enum which_t { kNone, kUser, kGroup, kSpecial };

which_t lookup(const char *name, int32_t len) {
  if (name == nullptr) return kNone;
  if (len == 7 && std::memcmp(name, "VORNUSR", 7) == 0) return kUser;
  if (len == 7 && std::memcmp(name, "VORNGRP", 7) == 0) return kGroup;
  if (len == 8 && std::memcmp(name, "VORNSPEC", 8) == 0) return kSpecial;
  return kNone;
}

}  // namespace

hs_rc_t whspecname(const char *name, int32_t len, char *out, int32_t *outlen, const hp_usertok_t *token) {
  const which_t w = lookup(name, len);
  if (w == kNone) return 1;
  const int32_t need = w == kSpecial ? 5 : 8;
  if (out == nullptr || outlen == nullptr || *outlen < need) return WH_RC_SPECROOM;
  uint8_t plain[HP_TOKPLAIN];
  if (token == nullptr || hptokplain(token, plain) != 0) return HP_RC_BADTOKEN;
  if (w == kSpecial) {
    const bool special = (plain[16] & HP_TOKCLS_SPECIAL) != 0;
    std::memcpy(out, special ? "TRUE" : "FALSE", special ? 4 : 5);
    *outlen = special ? 4 : 5;
    return 0;
  }
  const uint8_t *src = plain + (w == kUser ? 0 : 8);
  int32_t n = 0;
  while (n < 8 && src[n] != ' ' && src[n] != 0) {
    out[n] = static_cast<char>(std::toupper(src[n]));
    ++n;
  }
  *outlen = n;
  return 0;
}

hs_rc_t whspecnamegcb(const char *name, int32_t len, char *out, int32_t *outlen, const HPDGCB *gcb) {
  if (gcb == nullptr) return 1;
  hp_usertok_t tok;
  std::memcpy(tok.b, gcb->token, HP_TOKLEN);
  return whspecname(name, len, out, outlen, &tok);
}
