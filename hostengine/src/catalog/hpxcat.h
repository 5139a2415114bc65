// Host catalogs on the data server: the catalog handle, the host's catalog open request, the directory
// cache (every in-use directory slot of the catalog file, sorted by type and name and by type and alias),
// the catalog slots (open, close, header values, information listing) and the helpers the entry, listing
// and library operations share. The file layout is the engine client's (hpdecatfmt.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "hpdecatfmt.h"
#include "hpxrc.h"

struct hpxce_t;
struct hpxlib_t;
struct hpxlibrec_t;
struct hpxcatent_t;
struct hpxcatdir_t;

constexpr hs_rc_t HPX_RC_CATNEW = hs_rc(0x1C013);        // the open created the catalog (a note)
constexpr hs_rc_t HPX_RC_CATHKIND = hs_rc(0x8001C803);   // a header kind that has no value
constexpr hs_rc_t HPX_RC_NOENTRY = hs_rc(0x8001C006);    // no entry of that name or alias
constexpr hs_rc_t HPX_RC_CATREAD = hs_rc(0x8001C007);    // a change asked of a catalog opened for input
constexpr hs_rc_t HPX_RC_ENTBUSY = hs_rc(0x8001C004);    // the entry's content is held by another user
constexpr hs_rc_t HPX_RC_ENTEND = hs_rc(0x1C00A);        // the end of an entry's content (a note)
constexpr hs_rc_t HPX_RC_KEYSTOP = hs_rc(0x1C03C);       // a keyed read stopped on a record (a note)
constexpr hs_rc_t HPX_RC_RECLONG = hs_rc(0x8001C008);    // a record longer than the caller's buffer
constexpr hs_rc_t HPX_RC_RECLEN = hs_rc(0x8001C00D);     // a replacement of another length
constexpr hs_rc_t HPX_RC_LISTDONE = hs_rc(0x1C00F);      // no more rows in a listing (a note)
constexpr hs_rc_t HPX_RC_NOTSERVED = hs_rc(0x8000080B);  // an information kind not served

// The host's catalog open request (host-owned).
struct hpxcatreq_t {
  char res0[8];
  int16_t namelen;
  char name[32];
  char res42[2];
  char label[258];
  char res302[10];
  int32_t mode;       // 1 input, 8 create or open, other update
  char res316[28];
  void *hostlib;      // the host's library record
  hpxlibrec_t *librec;
};
static_assert(offsetof(hpxcatreq_t, namelen) == 8 && offsetof(hpxcatreq_t, label) == 44 &&
              offsetof(hpxcatreq_t, mode) == 312 && offsetof(hpxcatreq_t, hostlib) == 344 &&
              offsetof(hpxcatreq_t, librec) == 352);

// The directory cache of an open catalog, and in the same shape a directory listing.
struct hpxcatdir_t {
  struct hpxcat_t *cat;
  int32_t pos;         // a listing's current row, -1 before the first
  int32_t mode;        // -1: the selector "ALL     " (hidden names skipped); -2 any other
  char *recs;          // in-use slot copies sorted by type and name; each keeps its file offset at 376
  int32_t cap;         // bytes of recs and of aliases
  int32_t count;
  char *aliases;       // the copies with an alias, sorted by type and alias
  int32_t nalias;
  int32_t aliasphase;  // 1: the next row is the current record's alias
};

// A catalog open on a libref.
struct hpxcat_t {
  hpxcat_t *next;      // the library's next open catalog
  hpxlib_t *lib;
  hpxlib_t *catlib;    // the catalog directory, assigned as "CAT00001"
  int32_t locking;     // 1: every change is bracketed by a lock of the catalog file
  void *hostlib;       // the host's library record
  hpxce_t *file;       // the catalog file
  char name[32];       // blank-padded
  int32_t readonly;
  int32_t opencount;
  char hdr[HPDE_CATHDR];  // the header last read
  char cur[HPDE_CATSLOT]; // the slot last found
  hpxcatent_t *entries;   // the catalog's open entries
  hpxcatdir_t *dir;
  char key[40];        // libref and catalog name, for messages
};

// Slot 123: opens (mode 8: creates when missing) the catalog the request names. 0, HPX_RC_CATNEW, or a status.
hs_rc_t hpxcatopen(hpxcatreq_t *req, hpxcat_t **out);
// Slot 97: one open less; the last releases the catalog directory, the file and the handle.
hs_rc_t hpxcatclose(hpxcat_t *cat, int32_t unused);
// Slot 105: header values by kind (1, 4, 7, 9) into `area`.
hs_rc_t hpxcathdrinfo(hpxcat_t *cat, int32_t kind, void *area, void *unused);
// Slots 138/139: the catalog's information listing (784 bytes from the host pool) and its release.
hs_rc_t hpxcatinfo(hpxcat_t *cat, void **out);
hs_rc_t hpxcatinfofree(void *unused, void *info);

// The first catalog of the list (from `first`) whose 32-byte name equals `name32`; null for none.
hpxcat_t *hpxcatfind(hpxcat_t *first, const char *name32);
// The catalog directory path of a catalog below a library path: the path, "." after a path ending in "/"
// else "/.", then the name up to its first blank (at most 32 characters), NUL-terminated, in a zero-filled
// block of path length + 35 bytes from the host pool. *outlen counts the characters and the NUL; *out is
// null when the block cannot be had or the name could lead out of the library (hpxcatnameok).
void hpxcatpath(const char *path, int32_t pathlen, const char *name32, int32_t *outlen, char **out);
// False for a catalog name (n bytes) that holds "/", "\", ".." or a control character, or is empty.
bool hpxcatnameok(const char *name, int32_t n);

// What the entry and listing operations share.
// The level test: the connection's server level above 0, else (611,229) handed over and HPX_RC_FAILED.
hs_rc_t hpxcatlevel(const hpxcat_t *cat);
// Reads the directory into a cache: the header into the catalog's hdr, every in-use slot sorted.
hs_rc_t hpxcatload(hpxcat_t *cat, hpxcatdir_t *dir);
// Reloads the catalog's cache and searches it by a 40-byte key (type and name), then by type and the
// name's first 8 characters as an alias. The slot copy, or null (*rc the reload's failure, else 0).
char *hpxcatsearch(hpxcat_t *cat, const char *key40, hs_rc_t *rc);
// Reload and search; a hit is copied into cur with its offset in *pos; a miss hands the four inserts
// (name, type, libref, catalog name) over and answers HPX_RC_NOENTRY.
hs_rc_t hpxcatentfind(hpxcat_t *cat, const char *key40, int32_t *pos);
// The four inserts of a name that is not in the catalog.
void hpxcatmissing(const hpxcat_t *cat, const char *key40);
// The catalog file's lock (with `locking`), and its release with the flush, on every path.
hs_rc_t hpxcatlock(hpxcat_t *cat);
hs_rc_t hpxcatunlock(hpxcat_t *cat, hs_rc_t rc);
// Bytes at a position of the catalog file; a short read is HPX_RC_FAILED after (611,75).
hs_rc_t hpxcatreadat(hpxcat_t *cat, int32_t pos, void *buf, int32_t n);
hs_rc_t hpxcatwriteat(hpxcat_t *cat, int32_t pos, const void *buf, int32_t n);
// The header changed by adding to the slot count, entry counter and change counter, and written. It is read
// again first with `reread`; without, the header of the directory load just made (under the same lock) is
// the one changed.
hs_rc_t hpxcatbump(hpxcat_t *cat, int32_t slots, int32_t names, int32_t changes, bool reread = false);
// A free slot (flag word 1, the rest zero) into 712 bytes.
void hpxcatfreeslot(char *slot);
