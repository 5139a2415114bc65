// Positioning and direct reads of an open member: repositioning (slot 44 and the host's reposition slot),
// the read of a row at a given place (slot 39), the direct get of a row by number (YOEGER) and the index
// point that turns the member's reads into an index-point read (YIEPNT).
#pragma once

#include <cstdint>

#include "hpdevec.h"
#include "hsrc.h"

struct hpde_mem_t;
struct hpde_posrec_t;
struct hpde_index_t;

// Methods of positioning.
enum : int32_t { HPDE_M_IXPOINT = 29, HPDE_M_GETBYNUM = 37 };

// Slot 44 and the host's reposition slot: positions the member as the host's request says (its letter and
// row number; the request carries no lock field). No row is delivered: the next read delivers it. 0,
// 0x0001000D (before the first row), 0x80040024, or a failure of forcing pending rows out.
hs_rc_t hpdeobsio(void *member, hpde_req_t *request);
// Slot 39: reads the row the host's request names. '#' reads a row by number, '&' n the row n + 1 rows
// after the current one, 'd' rewinds and reads; any other letter positions and reads. 0 with *row at the
// row (valid until the next read), 0x00010001, or a read status.
hs_rc_t hpcoeger(void *member, hpde_req_t *request, void **row);

// The same for a whole position record (kind, row number, skip value, lock field), as the readers build it:
// a record whose lock field is set makes the direct get lock the row with the member's point lock field as
// its move kind.
hs_rc_t hpdesetpos(hpde_mem_t *m, const hpde_posrec_t *pos);
hs_rc_t hpdegetpos(hpde_mem_t *m, const hpde_posrec_t *pos, void **row);
// Rewinds the member's reads: the next read starts the member from its beginning (or from its index
// point). 0 or 0x80040024.
hs_rc_t hpderewind(hpde_mem_t *m);

// Points the member's reads at every key of an attached index: on the local path through the bridge, else
// with YIEPNT on the data connection while a stream holds it, or on the request connection. The further
// arguments of its callers are not used. 0 or a failure after a message.
hs_rc_t hpciepnt(hpde_index_t *ix, void *a = nullptr, void *b = nullptr, void *c = nullptr, void *d = nullptr);
// Points the member's reads at a key range of an index: each key (null: that end open) is key-length bytes
// in the form hpdeixkey builds, HPDE_IXINCL includes its bound, any other operator excludes it. The local
// path reads the range through the bridge; the server's path sends it with YIEPNT and detaches a ranged
// index from the member, so that a reposition does not widen the range again. A range no key can lie in
// reads no row on either path (the server is sent the range strictly between the low key and itself). 0 or a failure after a message (0x80010005 for the bridge's).
hs_rc_t hpdeixrange(hpde_index_t *ix, const void *lokey, int32_t loop, const void *hikey, int32_t hiop);
// Opens the member's local index of this handle through the bridge, closing a local index of another name
// first (the local cursor would read that index's rows). 0 when it is open, 1 when the local path does not
// serve it (no local cursor; local reads off), or 0x80010005 after "Error from vnixopen-%s".
hs_rc_t hpdeixlocal(hpde_mem_t *m, const hpde_index_t *ix);
