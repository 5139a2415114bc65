// Slot 30, the member open: the open request on the libref's connection, the open reply and its descriptor
// streams (columns, indexes, generations, a fourth list) into the open-member handle hpxmem_t, the row
// buffers and transcoder sets, the host's member record; and the member close in the least form the open's
// failure path needs.
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxmem_t;
struct hpxmemreq_t;
struct hpxmrec_t;
struct hpxxchg_t;

constexpr int32_t HPX_M_OPEN = 118, HPX_M_OPENOLD = 8, HPX_M_CLOSE = 12;

constexpr hs_rc_t HPX_RC_NOLIBREF = hs_rc(0x80403808);   // no library handle for the libref
constexpr hs_rc_t HPX_RC_MEMUSE = hs_rc(0x8001F835);     // the member is in use
constexpr hs_rc_t HPX_RC_COLORDER = hs_rc(0x8041F80D);   // a column entry out of order
constexpr hs_rc_t HPX_RC_GRIDOUT = hs_rc(0x8013189C), HPX_RC_GRIDIN = hs_rc(0x8013189D);  // no grid nodes

// Bounds of the open reply's counts: a count beyond them is a damaged reply.
constexpr int32_t HPX_OE_MAXCOLS = 32767, HPX_OE_MAXIDX = 32767, HPX_OE_MAXLIST = 1 << 20;
constexpr int64_t HPX_OE_MAXBUF = int64_t{64} << 20;  // a row block: the server's own request limit

// Slot 30: opens the member the open request names (engine context: the library lookup's context when the
// request carries no library handle). 0 with the handle in the member record, or a status with nothing left.
hs_rc_t hpxoeopn(void *engctx, hpxmrec_t *rec, hpxmemreq_t *req);
// Closes an open member on the server (close flags) and frees the handle with everything on it.
hs_rc_t hpxoecls2(hpxmem_t *m, int32_t flags);
// Frees the handle with everything that hangs on it (its data connection, buffers, lists, transcoder sets).
void hpxmemfree(hpxmem_t *m);
// A member held by another user (reply status 2550, 2548 or 2551): its three inserts, HPX_RC_MEMUSE.
hs_rc_t hpxoeinuse(const hpxmem_t *m, const hpxxchg_t &x);
// The read routines of an open member until the read paths are built: each answers HPX_RC_FAILED.
hs_rc_t hpxrdnone(void *);
