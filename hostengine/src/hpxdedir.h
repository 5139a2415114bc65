// Member delete (slot 19, hpxdedel, with the catalog files of a catalog member) and the member directory
// read (slot 21, hpxdedrd: one entry a call from blocks of 40-byte entries), over the libref's connection
// with method requests in the server's header byte order.
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxlib_t;
struct hpxlibrec_t;
struct hpxmemreq_t;

// A member directory listing: made by the listing open, read by hpxdedrd.
struct hpxdir_t {
  hpxlib_t *lib;
  int32_t id;        // the listing's id on the server
  int32_t capacity;  // entries of one block
  char *entries;     // capacity x 40 bytes
  char *next;        // the next entry to hand out; null when the block is used up
  char *end;         // the end of the block's entries
  int32_t last;      // the server marked the block as the listing's last
};

constexpr int32_t HPX_YDEDRD = 4, HPX_YDEDEL = 6, HPX_YHERMD = 67, HPX_DIRENT = 40;
constexpr int64_t HPX_REPLYMAX = int64_t{256} << 20;  // the longest reply believed

// Statuses the host reads.
constexpr hs_rc_t HPX_RC_INUSE = hs_rc(0x80403809), HPX_RC_S2549 = hs_rc(0x8041f831),
                  HPX_RC_WARNED = hs_rc(0x80403808), HPX_RC_CONFLICT = hs_rc(0x8001f835),
                  HPX_RC_PROCESS = hs_rc(0x80131a58), HPX_RC_CATOPEN = hs_rc(0x8001c004);

constexpr int32_t HPX_YDEDOP = 3, HPX_YDECLS = 5, HPX_DIRCAP = 100;  // a block of the listing: 100 entries
constexpr hs_rc_t HPX_RC_DIROPEN = hs_rc(0x0004001A);                  // the listing is open

// Slot 20: opens a listing of the library's members on the server (request 3): HPX_RC_DIROPEN with the
// handle in *out, or a status.
hs_rc_t hpxdedop(void *desc, hpxlibrec_t *librec, hpxdir_t **out);
// Slot 18: closes the listing on the server (request 5) and frees the handle: 0, or a status (the handle
// kept).
hs_rc_t hpxdecls(hpxdir_t *dir);
// Slot 19: deletes the member the request names (for a CATALOG member also its catalog files). 0 or a status.
hs_rc_t hpxdedel(void *desc, hpxmemreq_t *req);
// Slot 21: the next entry of the listing: 0 with the name (int16 length, then the text without trailing
// blanks) and the entry's 8-byte value; HPX_RC_BROKEN when the listing is exhausted; or a status. *extra,
// when given, is cleared.
hs_rc_t hpxdedrd(hpxdir_t *dir, char *name, char *value8, void **extra);
