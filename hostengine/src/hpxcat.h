// Host catalogs on a libref, in the least form the library operations need until the catalog layer comes:
// the catalog handle's list links and name, the search of a library's open catalogs, the close of one
// catalog handle, and the catalog directory path below a library path.
#pragma once

#include <cstdint>

#include "hpxrc.h"

// A catalog handle open on a libref: the library's list of open catalogs links them.
struct hpxcat_t {
  hpxcat_t *next;
  char name[32];  // blank-padded
};

// The first catalog of the list (from `first`) whose 32-byte name equals `name32`; null for none. No catalog
// opens yet, so every list is empty.
hpxcat_t *hpxcatfind(hpxcat_t *first, const char *name32);
// Closes a catalog handle (null: nothing). 0.
hs_rc_t hpxcatclose(hpxcat_t *cat, int32_t unused);
// The catalog directory path of a catalog below a library path: the path, "." after a path ending in "/"
// else "/.", then the name up to its first blank (at most 32 characters), NUL-terminated, in a zero-filled
// block of path length + 35 bytes from the host pool. *outlen counts the characters and the NUL; *out is
// null when the block cannot be had.
void hpxcatpath(const char *path, int32_t pathlen, const char *name32, int32_t *outlen, char **out);
