// Requests on an open member as a whole: index repair (YOEFIX), bulk-load preparation (YOELOA), the order
// in which the server delivers the rows (YOEORD), and a group-by the server computes over the member
// (YOEGRP with its item frames; the result rows, then the notes of YOESGS).
#pragma once

#include <cstdint>

#include "hsrc.h"

struct hpde_mem_t;
struct hpde_lib_t;
struct xo_openrec_t;
struct wh_node_t;

constexpr hs_rc_t HPDE_RC_NODISK = hs_rc(0x80040025);  // a repair stopped: the server ran out of disk space
constexpr hs_rc_t HPDE_RC_NOSORT = hs_rc(0x80040022);  // an order was asked for and the server may not sort
constexpr hs_rc_t HPDE_RC_ROWEND = hs_rc(0x00010001);  // no more result rows

// One result column of a group-by, as the host lays it out (80 bytes). The client reads the offset (w[2]),
// the length (w[3]) and the type; the rest passes between the host and the server.
struct hpde_grpitem_t {
  char raw[8];
  int32_t w[4];
  uint8_t type;
  uint8_t reserved1;
  int16_t namelen;
  char name[32];
  int16_t v[2];
  char reserved2[16];
};
static_assert(sizeof(hpde_grpitem_t) == 80, "group-by item layout");

// Slot 23: repairs the damaged indexes of the member the open record names and reports each one.
hs_rc_t hpcoefix(void *unused, xo_openrec_t *rec);
// The repair of a member named by library, name and type (the body of slot 23).
hs_rc_t hpdefix(hpde_lib_t *lib, const char *name, int32_t namelen, const char *type8);

// Slot 37: prepares a bulk load: the server names its rows per block and record length, the member's load
// buffers are made for them and *row is the place of the first row (the handle itself for the null member
// and for a member without a record). The host then places rows there and appends them with slot 34.
hs_rc_t hpcoeloa(hpde_mem_t *m, void **row);

// Slot 52: asks for the rows in the order of n keys; *applied the number of keys sent (0 when nothing was
// asked of the server: flag 0x1, no server sort, or keys that begin the order the open reported).
hs_rc_t hpcoeord(hpde_mem_t *m, int32_t flags, int32_t n, const int32_t *keys, int32_t *applied);

// Slot 116: sets up a group-by: seven descriptor words, as many items as desc[0], lists of desc[4] and
// desc[5] words, a WHERE clause for the member and a second tree sent with the request (both may be null).
hs_rc_t hpcoegrp(hpde_mem_t *m, const int32_t *desc, const hpde_grpitem_t *items, const int32_t *list1,
                 const int32_t *list2, const wh_node_t *where, const wh_node_t *tree);

// Slot 117: the next result row of the group-by set up by slot 116 (*row at it, valid until the next call),
// read on a result handle of the member's own; at their end the server's group-by notes are fetched and
// printed and HPDE_RC_ROWEND is returned. Other statuses are those of the row reads.
hs_rc_t hpcoesgs(hpde_mem_t *m, void **row);
// Frees the group-result handle of a member (its data connection, buffers and transcoder), if any.
void hpdegrpfree(hpde_mem_t *m);

// Prints the notes text of a group-by line by line: lines end at line feeds, an empty line is a skipped
// line, a closing NUL is not printed.
void hpdegrpnotes(const char *text, int32_t n);
