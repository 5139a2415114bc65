// User tokens: the 28-byte transform of a user name, a group name and a class byte. A token identifies; it
// proves nothing (there is no secret in it), so one is made only after a checked login, and a data server
// takes a peer's token only on its supervisor's word.
#pragma once

#include <cstdint>

#include "hsrc.h"

constexpr int HP_TOKLEN = 28;    // the transformed token
constexpr int HP_TOKPLAIN = 17;  // user (8), group (8), class byte
struct hp_usertok_t {
  char b[HP_TOKLEN];
};

constexpr uint8_t HP_TOKCLS_SPECIAL = 0x04;  // the ACL-special right
// The guest of a server that turns guest logins on (GUESTLOGIN): read-only where no ACL grants more. A
// checked user's class always carries 0x10, so only a guest token has this bit alone of the two.
constexpr uint8_t HP_TOKCLS_GUEST = 0x08;
constexpr hs_rc_t HP_RC_BADTOKEN = hs_rc(0x8000000f);

// Makes the token of an 8-byte user name and an 8-byte group name (null: 8 blanks), both upper-cased, with
// class byte 0. 0, or 0x8000000f when the transform fails.
hs_rc_t hptokmake(const char *user, const char *group, hp_usertok_t *out);
// As hptokmake, with class byte 4 when `special` is non-zero.
hs_rc_t hptokmkgrp(const char *user, const char *group, int special, hp_usertok_t *out);
// The token of a user and group with any class byte (the login's own class).
hs_rc_t hptokmkcls(const char *user, const char *group, uint8_t cls, hp_usertok_t *out);
// The upper-cased 8-byte user name of a token; the token is not changed. 0x8000000f when it is not a
// valid transform.
hs_rc_t hptokdec(const hp_usertok_t *tok, char name[8]);
// All 17 plain bytes of a token (user, group, class byte); 0x8000000f when it is not a valid transform.
hs_rc_t hptokplain(const hp_usertok_t *tok, uint8_t plain[HP_TOKPLAIN]);
// The class byte of a token; 0x8000000f when it is not a valid transform.
hs_rc_t hptokcls(const hp_usertok_t *tok, uint8_t *cls);
// The second name of a token (its group name), upper-cased; blanks when it has none; 0x8000000f when it is
// not a valid transform.
hs_rc_t hptokuser(const hp_usertok_t *tok, char name[8]);
