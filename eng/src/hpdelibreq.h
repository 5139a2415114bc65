// Library-level requests on one member by name (exists, delete, rename, truncate), the library information
// listing, libraries assigned on a path below an assigned library over the same connection, and the
// lookup of a library handle by libref in a list of handles.
#pragma once

#include <cstdint>

#include "hpcce.h"
#include "hpdeentry.h"
#include "hsrc.h"

constexpr hs_rc_t HPDE_RC_NOMEMBER = hs_rc(0x00040011);  // the member does not exist
constexpr hs_rc_t HPDE_RC_WARNED = hs_rc(0x80040013);    // the server answered with a warning

// The library information listing (process pool, zeroed): 6 to 9 entries of name and value texts (not
// NUL-terminated); the values point into the library or into the listing's own text buffer.
struct hpde_libinfo_t {
  int64_t count;
  struct {
    const char *name;
    int32_t namelen;
    const char *value;
    int32_t valuelen;
  } entry[12];
  char text[500];  // the listing's texts: "N/A", the port, the free space
};

// The host's libref record: the 8-character libref and the library handle.
struct hpde_libref_t {
  char libref[8];
  hpde_lib_t *lib;
};

// Slot 16: 0 when the member exists, HPDE_RC_NOMEMBER when not. `desc` is the member descriptor.
hs_rc_t hpcdexis(void *engine, const hpde_ceopen_t *desc);
// Slot 11: deletes a member (a catalog's or multidimensional member's directory with it).
hs_rc_t hpcdedel(void *engine, const hpde_ceopen_t *desc);
// Slot 12: renames a member (a catalog's directory with it); the new descriptor's library is used.
hs_rc_t hpcdernm(void *engine, const hpde_ceopen_t *olddesc, const hpde_ceopen_t *newdesc);
// Slot 121: truncates a member.
hs_rc_t hpchetrunc(void *engine, const hpde_ceopen_t *desc);
// Slot 100: the library information listing.
hs_rc_t hpdelibinfo(void *engine, const hpde_libref_t *rec, hpde_libinfo_t **out);
// Slots 101 and 103: frees a block the engine made from the process pool (null: nothing).
hs_rc_t hpdefreeobj(void *block);
// Slot 119: a library on the path of a member below `lib`, on the same connection; the path (owned by the
// new handle, without its NUL) goes to *path and *pathlen.
hs_rc_t hpdepathasgn(hpde_lib_t *lib, const char *libref8, const char *member32, char **path, int32_t *pathlen,
                     int32_t create, hpde_lib_t **out);
// A catalog's sub-library on a ready-made path below `lib`, on the same connection.
hs_rc_t hpdecatasgn(hpde_lib_t *lib, const char *libref8, const char *path, int32_t pathlen, int32_t create,
                    hpde_lib_t **out);
// The handle whose libref equals the 8 characters, following the list links from `first`; null for none.
hpde_lib_t *hpdefindlib(hpde_lib_t *first, const char *libref8);
