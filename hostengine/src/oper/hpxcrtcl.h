// The dynamic cluster slots of the operator interface (220 to 228: create, add, undo, list, modify, destroy
// or remove, replace, fix, and the table truncate) and what the requests on a libref's data-server
// connection share: the exchange without a disconnected test, a copied reply text and the member lock
// inserts.
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxlib_t;
struct hpxoper_t;
struct hpxxchg_t;

// One range variable of a verbose listing: its name (upper-cased) and its range values.
struct hpxclmm_t;
struct hpxclvar_t {
  char name[32];
  hpxclmm_t *mm;
};

// The per-member range values of a variable: the type code (1: numeric, 8-character texts), and two blocks
// of one value per member with the width of one value.
struct hpxclmm_t {
  int32_t type;
  int32_t width1;
  char *block1;
  int32_t width2;
  char *block2;
};

constexpr int32_t HPX_CL_NOUNIQUE = 1, HPX_CL_DELETE = 8;  // the cluster option bits that travel
constexpr hs_rc_t HPX_RC_CLLOCK = hs_rc(0x8001F835);       // a member is locked (lock inserts handed over)

// Starts a request on the libref's data-server connection: no disconnected test, a transport failure
// marks this socket state only, replies read with hpxrecvto, error replies left to the caller. The body
// area for the `bodylen` bytes after the body's first word `first` (the library ID, or a member's handle
// ID), or null with *rc.
char *hpxclbegin(hpxlib_t *lib, hpxxchg_t *x, int32_t first, int64_t bodylen, hs_rc_t *rc);
// Copies the reply's text at `at` (a big-endian length, then the bytes, bounded by the body) into a block of
// the result pool with `flags` (plus `extra` zero bytes behind it): 0 with *text and *len (both left as they
// are for an empty text), HPX_RC_NOMEM, or HPX_RC_FAILED after (611, 75) when the length does not fit.
hs_rc_t hpxcltext(const hpxxchg_t *x, int64_t at, char **text, int32_t *len, int32_t flags, int32_t extra);
// The member lock line: "MEMBER  ", the 80-byte member identification of `name32` on the libref, and the
// holder text (611, `number`) with the server's text or "N/A"; HPX_RC_CLLOCK.
hs_rc_t hpxcllock(const hpxlib_t *lib, const hpxxchg_t *x, const char *name32, int32_t number);
// The 80-byte member identification of the lock line (libref, name length, name, "DATA    ").
void hpxclmemid(char *out80, const char *libref8, const char *name32);

hs_rc_t hpxcrtcl(hpxoper_t *op, const char *name32, int32_t count, const char *names, int32_t maxslot,
                 int32_t options);
hs_rc_t hpxaddcl(hpxoper_t *op, const char *name32, int32_t count, const char *names);
hs_rc_t hpxundocl(hpxoper_t *op, const char *name32, char **text, int32_t *textlen);
hs_rc_t hpxlistcl(hpxoper_t *op, const char *name32, char **names, int32_t *count, int32_t *maxslot,
                  int32_t *state, int32_t verbose, int32_t *nvars, hpxclvar_t **vars, hpxclmm_t **mms);
hs_rc_t hpxmodcl(hpxoper_t *op, const char *name32, int32_t count, const char *names, int32_t selector);
hs_rc_t hpxdelcl(hpxoper_t *op, const char *name32, int32_t count, int32_t listlen, const char *list,
                 int32_t *textlen, char **text);
hs_rc_t hpxrepcl(hpxoper_t *op, const char *name32, int32_t pairs, int32_t oldlen, const char *oldlist,
                 int32_t newlen, const char *newlist, int32_t *textlen, char **text);
hs_rc_t hpxfixmem(hpxoper_t *op, const char *name32, int32_t *textlen, char **text);
hs_rc_t hpxhetrunc(hpxoper_t *op, const char *name32);
// Frees what a verbose listing handed back: the value blocks and both arrays.
void hpxclvarfree(int32_t nvars, hpxclvar_t *vars, hpxclmm_t *mms);
