// Member name lists: a library's members of one type (or every member), sorted, with a DATA member's INDEX
// entry folded into a flag, for the dictionary tables.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct xh_libent_t;

// One member: its bytes are the sort key, so the layout is fixed (48 bytes).
struct xd_nameent_t {
  int16_t namelen;
  char name[32];     // no trailing blanks, then zeros
  char type[8];
  char zero[2];
  int32_t flag;      // 1: a DATA member that also has an INDEX entry
};
static_assert(sizeof(xd_nameent_t) == 48, "a member name entry is 48 bytes");

// The header before the first entry (the size of one entry).
struct xd_namehdr_t {
  char tag[4];       // "YDST"
  char libref[8];
  xh_libent_t *lib;
  void *dir;         // the directory listing, open until xdnamefree
  char reserved[16];
};
static_assert(sizeof(xd_namehdr_t) == sizeof(xd_nameent_t), "the header is the size of an entry");

constexpr hs_rc_t XD_RC_NOMEM = hs_rc(0x80010003);

// The members of the library of the selector's type: "ALL     " every member, "DATA    " the DATA members
// (an INDEX entry of the same name sets the member's flag instead of being listed), any other word that
// type. Sorted by name length, name and type. An empty library gives a null list and count 0. A positive
// status other than the end of the listing ends it and is returned with what was read.
hs_rc_t xdname(const char *libref, const char *selector, xd_nameent_t **list, int32_t *count);
// Closes the list's listing and frees it; null accepted. 0.
hs_rc_t xdnamefree(xd_nameent_t *first);
