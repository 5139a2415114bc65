// Special names a WHERE clause or a statement may use in place of a value: the session's user name, its
// group name and whether it holds the special privilege, resolved from the session's user token.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct HPDGCB;
struct hp_usertok_t;

// Status of a buffer too small for a special name's value.
constexpr hs_rc_t WH_RC_SPECROOM = hs_rc(0x8000034c);

// Resolves the name (len bytes, compared exactly) from the user token: "VORNUSR" the user name and "VORNGRP"
// the group name (upper-cased, up to the first blank, at most 8 bytes; needs 8 bytes of room), "VORNSPEC"
// "TRUE" or "FALSE" by the token's special class bit (needs 5 bytes). The value goes into out (not
// NUL-terminated) and its length into *outlen, which gives the room on entry. 0 resolved; 1 not a special
// name; 0x8000034c too little room; 0x8000000f a token that cannot be decoded (out unchanged).
hs_rc_t whspecname(const char *name, int32_t len, char *out, int32_t *outlen, const hp_usertok_t *token);
// The same with the token of a connection block; 1 without a block.
hs_rc_t whspecnamegcb(const char *name, int32_t len, char *out, int32_t *outlen, const HPDGCB *gcb);
