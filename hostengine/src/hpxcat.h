// Host catalogs kept on the server, as the library and member operations see them: the open catalogs of a
// libref, found by name and closed, and the directory path of a catalog member. Until the catalog
// operations are built no catalog is ever open.
#pragma once

#include <cstdint>

#include "hpxrc.h"

// An open catalog on a libref's list.
struct hpxcat_t {
  hpxcat_t *next;
  char name[32];      // blank-padded
  int32_t opencount;  // opens not yet closed
  int32_t inuse;      // an entry or listing of the catalog is in use
};

// The first open catalog of the list whose name equals the 32 bytes, or null.
hpxcat_t *hpxcatfind(hpxcat_t *list, const char *name32);
// Closes a catalog (mode -1: for good, whatever its open count). 0 or HPX_RC_FAILED.
hs_rc_t hpxcatclose(hpxcat_t *cat, int32_t mode);
// The catalog directory path of a catalog member: the library path, "." after a final "/" else "/.", and
// the name up to its first blank, in a zero-filled block of path length + 35 bytes from the host pool;
// *outlen counts the characters and the terminating zero. Null (and *outlen 0) when memory runs out.
char *hpxcatpath(const char *path, int32_t pathlen, const char *name32, int32_t *outlen);
