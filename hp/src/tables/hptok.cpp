// User tokens: made from a name, a group and a class byte through the protocol body transform, and read
// back from a copy.
#include "hptok.h"

#include <cctype>
#include <cstring>

#include "hsenc64.h"

static_assert(hsenc64len(HP_TOKPLAIN) == HP_TOKLEN, "17 plain bytes give the 28-byte token");

hs_rc_t hptokmkcls(const char *user, const char *group, uint8_t cls, hp_usertok_t *out) {
  if (user == nullptr || out == nullptr) return HP_RC_BADTOKEN;
  char buf[HP_TOKLEN];
  std::memset(buf, ' ', sizeof buf);
  for (int i = 0; i < 8; ++i) {
    buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(user[i])));
    if (group != nullptr) buf[8 + i] = static_cast<char>(std::toupper(static_cast<unsigned char>(group[i])));
  }
  buf[16] = static_cast<char>(cls);
  if (hsenc64k(buf, HP_TOKPLAIN, HP_TOKLEN) != 0) return HP_RC_BADTOKEN;
  std::memcpy(out->b, buf, HP_TOKLEN);
  return 0;
}

hs_rc_t hptokmake(const char *user, const char *group, hp_usertok_t *out) {
  return hptokmkcls(user, group, 0, out);
}

hs_rc_t hptokmkgrp(const char *user, const char *group, int special, hp_usertok_t *out) {
  return hptokmkcls(user, group, special != 0 ? HP_TOKCLS_SPECIAL : 0, out);
}

hs_rc_t hptokplain(const hp_usertok_t *tok, uint8_t plain[HP_TOKPLAIN]) {
  char buf[HP_TOKLEN];
  std::memcpy(buf, tok->b, HP_TOKLEN);
  if (hsdec64k(buf, HP_TOKLEN, HP_TOKPLAIN) != 0) return HP_RC_BADTOKEN;
  std::memcpy(plain, buf, HP_TOKPLAIN);
  return 0;
}

hs_rc_t hptokdec(const hp_usertok_t *tok, char name[8]) {
  uint8_t plain[HP_TOKPLAIN];
  hs_rc_t rc = hptokplain(tok, plain);
  if (rc != 0) return rc;
  for (int i = 0; i < 8; ++i) name[i] = static_cast<char>(std::toupper(plain[i]));
  return 0;
}

hs_rc_t hptokcls(const hp_usertok_t *tok, uint8_t *cls) {
  uint8_t plain[HP_TOKPLAIN];
  hs_rc_t rc = hptokplain(tok, plain);
  if (rc != 0) return rc;
  *cls = plain[16];
  return 0;
}

hs_rc_t hptokuser(const hp_usertok_t *tok, char name[8]) {
  uint8_t plain[HP_TOKPLAIN];
  hs_rc_t rc = hptokplain(tok, plain);
  if (rc != 0) return rc;
  for (int i = 0; i < 8; ++i) {
    const unsigned char c = plain[8 + i];
    name[i] = c == 0 ? ' ' : static_cast<char>(std::toupper(c));
  }
  return 0;
}
