// Catalogs: named containers of entries kept on the data server in a catalog file (a header and one slot
// per entry) and a hidden sub-library holding each entry's data as a utility file. The client keeps an
// index of the entries and of their aliases in memory and reloads it when the header's generation moved.
#pragma once

#include <cstdint>

#include "hpcce.h"
#include "hpdecatfmt.h"
#include "hpdeentry.h"
#include "hsrc.h"

constexpr hs_rc_t HPDE_RC_CATOPEN = hs_rc(0x80040019);    // a catalog open on the library
constexpr hs_rc_t HPDE_RC_NONAME = hs_rc(0x8004001C);     // no such name in the catalog
constexpr hs_rc_t HPDE_RC_NAMEUSED = hs_rc(0x8004001E);   // the new name is there already
constexpr hs_rc_t HPDE_RC_LISTEND = hs_rc(0x0004001B);    // the end of a listing
constexpr hs_rc_t HPDE_RC_DATAEND = hs_rc(0x0004001D);    // the end of an entry's data
constexpr hs_rc_t HPDE_RC_BADLAYOUT = hs_rc(0x8001000B);  // neither slot size fits the catalog file

constexpr int32_t HPDE_CATSLOT_OLD = 704;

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

// A saved listing position (slots 82 and 83): a kind character ('0' saved; a blank restores the start of
// the listing), the listing position and the alias step flag.
struct hpde_catlpos_t {
  char kind;
  int32_t pos;
  int32_t aliasstep;
};

// A saved data position of an open entry (slots 84 and 85): '0' with the position from a tell; for a seek
// '1' goes to the start, '2' to the end, anything else to the position.
struct hpde_catepos_t {
  char kind;
  int32_t pos;
};

// The information listing of a catalog (slot 111): five items of name and value texts (not NUL-terminated),
// the texts in the listing's own buffer.
struct hpde_catinfo_t {
  int64_t count;
  struct {
    const char *name;
    int32_t namelen;
    const char *value;
    int32_t valuelen;
  } item[5];
  char text[160];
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
// Slot 81: the next name with the attributes of the name delivered.
hs_rc_t hpdecatlistnextx(hpde_catlist_t *list, char *name32, char *type8, int32_t *maxreclen, int32_t *flags,
                         char *attrword8, char *desc40, char *attrtext18, int32_t *user);
// Slots 82 and 83: restore and save a listing's position.
hs_rc_t hpdecatlistsetpos(hpde_catlist_t *list, const hpde_catlpos_t *pos);
hs_rc_t hpdecatlistgetpos(hpde_catlist_t *list, hpde_catlpos_t *pos);
// Slots 84 and 85: the data position of an open entry, and a move of it.
hs_rc_t hpdecatenttell(hpde_catent_t *ent, hpde_catepos_t *pos);
hs_rc_t hpdecatentseek(hpde_catent_t *ent, const hpde_catepos_t *pos);
// Slot 86: the attributes of a name (an open entry's copy when the entry is open: it is more recent): the
// largest record length of the entry's data, the name's flags (bit value 1: hidden), attribute word (8),
// description (40), attribute text (18) and user number.
hs_rc_t hpdecatdesc(hpde_cat_t *cat, const char *key40, int32_t *maxreclen, int32_t *flags, char *attrword8,
                    char *desc40, char *attrtext18, int32_t *user);
// Slot 87: the names in use (header word 1).
hs_rc_t hpdecatcount(hpde_cat_t *cat, int32_t *count);
// Slot 88: deletes a name (the entry's data too when asked).
hs_rc_t hpdecatdel(hpde_cat_t *cat, const char *key40, int32_t deldata);
// Slot 89: renames an entry and its data.
hs_rc_t hpdecatren(hpde_cat_t *cat, const char *oldkey40, const char *newkey40);
// Slot 90: changes the attributes of the name the key gives (attribute word and text only when given; the
// hidden bit toggled when asked).
hs_rc_t hpdecatupd(hpde_cat_t *cat, const char *key40, const char *attrword8, const char *desc40,
                   const char *attrtext18, int32_t togglehidden);
// Slots 91 and 93: set, clear or test option bit n (0 to 63) of an open entry; the entry close stores them.
hs_rc_t hpdecatsetbit(hpde_catent_t *ent, int32_t bit, int32_t set);
// Slot 92: 0 when the name exists.
hs_rc_t hpdecatexist(hpde_cat_t *cat, const char *key40);
// Slot 93 (see slot 91).
hs_rc_t hpdecattstbit(hpde_catent_t *ent, int32_t bit, int32_t *out);
// Slot 94: reloads a listing when the catalog changed since it was made; *changed 1 then, else 0.
hs_rc_t hpdecatlistrefresh(hpde_catlist_t *list, int32_t *changed);
// Slot 95: the next record into the entry's own buffer (`recbuf`, grown as needed).
hs_rc_t hpdecatrdrecbuf(hpde_catent_t *ent, int32_t *length, int16_t *user);
// Slot 96: gives an entry an alias.
hs_rc_t hpdecataddalias(hpde_cat_t *cat, const char *name8, const char *alias8, const char *type8);
// Slot 97: the other name of an entry (its alias, or its name when given the alias).
hs_rc_t hpdecatothername(hpde_cat_t *cat, const char *name8, char *out8, const char *type8);
// Slot 111: the information listing of a catalog; slot 112 frees it.
hs_rc_t hpdecatinfo(hpde_cat_t *cat, hpde_catinfo_t **out);
hs_rc_t hpdecatinfofree(hpde_anchor_t *anchor, hpde_catinfo_t *info);
