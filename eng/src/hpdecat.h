// Catalogs: named containers of entries kept on the data server in a catalog file (a header and one slot
// per entry) and a hidden sub-library holding each entry's data as a utility file. The client keeps an
// index of the entries and of their aliases in memory and reloads it when the header's generation moved.
#pragma once

#include <cstdint>

#include "hpcce.h"
#include "hpdeentry.h"
#include "hsrc.h"

constexpr hs_rc_t HPDE_RC_CATOPEN = hs_rc(0x80040019);    // a catalog open on the library
constexpr hs_rc_t HPDE_RC_NONAME = hs_rc(0x8004001C);     // no such name in the catalog
constexpr hs_rc_t HPDE_RC_NAMEUSED = hs_rc(0x8004001E);   // the new name is there already
constexpr hs_rc_t HPDE_RC_LISTEND = hs_rc(0x0004001B);    // the end of a listing
constexpr hs_rc_t HPDE_RC_DATAEND = hs_rc(0x0004001D);    // the end of an entry's data
constexpr hs_rc_t HPDE_RC_BADLAYOUT = hs_rc(0x8001000B);  // neither slot size fits the catalog file

constexpr int32_t HPDE_CATHDR = 292;   // header bytes
constexpr int32_t HPDE_CATSLOT = 712;  // slot bytes (704 in the older layout)
constexpr int32_t HPDE_CATSLOT_OLD = 704;
constexpr int32_t HPDE_CATGROW = 20;   // free slots a catalog gains at a time

struct hpde_cat_t;

// An entry index of a catalog or of a listing.
struct hpde_catidx_t {
  hpde_cat_t *cat;
  int64_t pos;        // listing position, -1 before the first
  char ftype[8];      // filter type
  int32_t fkind;      // -2 none, -1 skip hidden names, positive: entries of the filter type
  char *entries;      // slot copies sorted by type and name
  int64_t capacity;   // bytes of each array
  int32_t nentries;
  char *aliases;      // slot copies with an alias, sorted by type and alias
  int32_t naliases;
  int32_t generation;
  int32_t aliasstep;  // the next name to deliver is the alias of the current entry
};

// An open entry.
struct hpde_catent_t {
  hpde_catent_t *next;
  hpde_cat_t *cat;
  hpde_ce_t *data;
  char slot[HPDE_CATSLOT];
  int64_t slotpos;
  char *recbuf;
  int32_t reccap;
  int32_t reclen;
  int32_t mode;
  int32_t isnew;
};

// A catalog handle, shared by the opens of one catalog on a library (not read-only ones).
struct hpde_cat_t {
  hpde_cat_t *next;  // the library's open catalogs
  hpde_lib_t *lib;
  hpde_lib_t *sublib;  // the "CAT00001" sub-library
  hpde_anchor_t *anchor;
  hpde_ce_t *file;
  int32_t nnames;
  char name[8];
  int32_t readonly;
  int32_t refs;
  int32_t header[HPDE_CATHDR / 4];
  char slot[HPDE_CATSLOT];
  hpde_catent_t *entries;
  hpde_catidx_t *index;
  int32_t mode;
  char libref[8];
  char catname[8];
  int32_t swap;  // the file's integers are of the other byte order
  int32_t old;   // 704-byte slots
};

// The open catalog of that 8-character name in a library's list, or null.
hpde_cat_t *hpdecatfind(hpde_cat_t *list, const char *name8);
// The path of a catalog's (or member's) directory: the library path, "." when it ends in "/" else "/.",
// then the name up to its first blank (at most 32 characters), NUL-terminated, in a new process-pool block
// (*len counts the NUL). HPDE_RC_NOMEM, or HPDE_RC_FAILED (pending text) for a name that is empty or holds
// "/", a NUL or "..", so that no name reaches a directory outside the library.
hs_rc_t hpdemkpath(const char *path, int32_t pathlen, const char *name, int32_t *len, char **out);
// Slot 72: one reference less; the last closes the catalog file and deassigns the sub-library.
hs_rc_t hpdecatclose(hpde_cat_t *cat);
// Closes every catalog still open on a library, whatever its reference count (the library's deassign).
void hpdecatcloseall(hpde_lib_t *lib);

// A listing of a catalog's names.
using hpde_catlist_t = hpde_catidx_t;

// Slot 71: opens (kind 4: creating when missing; 1: read-only) or shares the catalog `name8` of the library
// the libref record names.
hs_rc_t hpdecatopen(hpde_anchor_t *anchor, const void *librec, const char *name8, int32_t kind, int16_t unused,
                    hpde_cat_t **out);
// Slot 73: opens an entry by its 40-byte key (type, name); mode 1 read, 2 update, 4 create.
hs_rc_t hpdecatentopen(hpde_cat_t *cat, const char *key40, int16_t user, int32_t mode, const char *desc40,
                       int32_t flags, hpde_catent_t **out);
// Slot 74: closes an entry (discard: drop a new entry or the update of an existing one).
hs_rc_t hpdecatentclose(hpde_catent_t *ent, int32_t discard, int32_t word1 = 0, int32_t word2 = 0);
// Slot 75: the next record into `buffer`; HPDE_RC_DATAEND at the end.
hs_rc_t hpdecatrdrec(hpde_catent_t *ent, void *buffer, int32_t *length, int16_t *user);
// Slot 76: writes a record at the data position.
hs_rc_t hpdecatwrrec(hpde_catent_t *ent, const void *data, int32_t length, int16_t user);
// Slots 78 to 80: a listing (filter kind -2 all, -1 no hidden names, positive: entries of the type).
hs_rc_t hpdecatlistopen(hpde_cat_t *cat, int32_t kind, const char *type8, hpde_catlist_t **out);
hs_rc_t hpdecatlistclose(hpde_catlist_t *list);
hs_rc_t hpdecatlistnext(hpde_catlist_t *list, char *name32, char *type8);
// Slot 87: the names in use (header word 1).
hs_rc_t hpdecatcount(hpde_cat_t *cat, int32_t *count);
// Slot 88: deletes a name (the entry's data too when asked).
hs_rc_t hpdecatdel(hpde_cat_t *cat, const char *key40, int32_t deldata);
// Slot 92: 0 when the name exists.
hs_rc_t hpdecatexist(hpde_cat_t *cat, const char *key40);
// Slot 96: gives an entry an alias.
hs_rc_t hpdecataddalias(hpde_cat_t *cat, const char *name8, const char *alias8, const char *type8);
// Slot 97: the other name of an entry (its alias, or its name when given the alias).
hs_rc_t hpdecatothername(hpde_cat_t *cat, const char *name8, char *out8, const char *type8);
