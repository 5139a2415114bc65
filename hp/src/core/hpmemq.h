// Member and owner queries of a library for the request methods: whether a member exists, its owner token
// (an older short owner field made whole), its flags; owner names from owner fields; member type codes.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct da_lib_t;

constexpr hs_rc_t HP_RC_NOMEMBER = hs_rc(0x80000225);
constexpr hs_rc_t HP_RC_NAMELOCKED = hs_rc(0x8000039B);
constexpr hs_rc_t HP_RC_BADOWNER = hs_rc(0x8000000F);

// The library is a library object: a shared library of the record-level proxy answers through its own
// member query (under its library lock), any other is table storage's.
// Queries member `name` (blank-padded or not, at most 32 characters) of `type` (8 characters). With an
// owner buffer (28 bytes) it receives the member's full owner token.
hs_rc_t hpdaexs(void *lib, const char *name, int32_t namelen, const char type[8], char *owner);
// The same over the library's member lookup.
hs_rc_t hpdaown(void *lib, const char *name, int32_t namelen, const char type[8], char *owner);
// The member query with the member flags: 0x80000225 on a locked name (flag 8) becomes 0x8000039b.
hs_rc_t hpdaexs2(void *lib, const char *name, int32_t namelen, const char type[8], char *owner);
// The same, with the member flags returned (null: not wanted); 0x80000225 on a locked name (flag 8) becomes
// 0x8000039b.
hs_rc_t hpdaexs3(void *lib, const char *name, int32_t namelen, const char type[8], char *owner, uint32_t *flags);
// The owner name of an owner field: decoded, at most min(*namelen, decoded length, 8) characters, upper-cased,
// stopping at the first blank, `name` blank-filled to its given *namelen; *namelen becomes that minimum.
hs_rc_t hpownname(const char *field, int32_t fieldlen, char *name, int32_t *namelen);
// "DATA    " 1, "CATALOG " 2, "VIEW    " and "TESB    " 8, any other type 4.
int32_t hpmemtyp(const char type[8]);
// A member type from a request in the spelling the member listing gives it (upper case): the library names
// a member's files in lower case, so every spelling of a type reaches the same files, and the rights that
// go with the type (its access kind and resource key) must be those of that member.
void hptypeup(char type[8]);
