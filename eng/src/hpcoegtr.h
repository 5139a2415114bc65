// Read streams of an open member: the routine that starts a stream (slot 38 and the host's read slot), the
// readers that take the following rows from the current block without a request, the readers that fetch
// the next block of a stream, the local readers of the in-process bridge, and the read with row number
// (slot 124 and the host's read-next slot).
#pragma once

#include <cstdint>

#include "hpdeblk.h"
#include "hpdememb.h"
#include "hsrc.h"

// Statuses of the reads.
constexpr hs_rc_t HPDE_RC_EOD = hs_rc(0x00010001);        // end of data
constexpr hs_rc_t HPDE_RC_BEFORE1 = hs_rc(0x0001000D);    // moved before the first row
constexpr hs_rc_t HPDE_RC_LOCKWARN = hs_rc(0x00040008);   // row delivered, locked elsewhere (a warning)
constexpr hs_rc_t HPDE_RC_NOROW = hs_rc(0x80040014);      // the row at that number is not available
constexpr hs_rc_t HPDE_RC_BADROW = hs_rc(0x80040018);     // a row number before the first row
constexpr hs_rc_t HPDE_RC_PRINTED = hs_rc(0x40000000);    // added when the conflict message was written

// Host operation slots the readers replace each other in.
constexpr int HPDE_HS_READ = 0, HPDE_HS_READNEXT = 5;

// Methods of the read streams.
enum : int32_t { HPDE_M_GETTERM = 16, HPDE_M_GETSTART = 17, HPDE_M_POINT = 36, HPDE_M_IXNEXT = 30 };

typedef hs_rc_t (*hpde_rdfn_t)(void *member, void **row);
typedef hs_rc_t (*hpde_rdnfn_t)(void *member, void **row, int64_t *rownum);

// Slot 38 and the host's first read routine: starts streams, sends pending points, reads the first block
// and delivers its first row (valid until the next read). 0, HPDE_RC_EOD or a read status.
hs_rc_t hpcoegtr(void *member, void **row);
// Slot 124 and the host's first read-next routine: the next row and its number. A row number of 79 on entry
// turns local reads off for the member first.
hs_rc_t hpdereadnext(void *member, void **row, int64_t *rownum);

// In-block readers: rows without numbers, with numbers, with numbers handed back.
hs_rc_t hpdenextp(void *member, void **row);
hs_rc_t hpdenextr(void *member, void **row);
hs_rc_t hpdenextn(void *member, void **row, int64_t *rownum);
// Block-fetch readers: rows without numbers, with numbers, with numbers handed back.
hs_rc_t hpderdblk2(void *member, void **row);
hs_rc_t hpderdblk3(void *member, void **row);
hs_rc_t hpderdblk(void *member, void **row, int64_t *rownum);
// Local readers over the bridge's vector reads 1 and 2: with the row-number list (deleted rows present) or
// counting.
hs_rc_t hpdelrdlist(void *member, void **row);
hs_rc_t hpdelrdseq(void *member, void **row);
hs_rc_t hpdelrdlist2(void *member, void **row);
hs_rc_t hpdelrdseq2(void *member, void **row);

// Installs a routine in host slot n of the member (and keeps it as the member's current routine there).
void hpdesetread(hpde_mem_t *m, int n, hpde_fn_t routine);
// Ends the current stream: the stop byte (synchronous reads, once) or the data connection closed, the
// host's read slot back to hpcoegtr, the stream state cleared and the stop request sent. 0 or
// HPDE_RC_FAILED when the stop request could not be sent.
hs_rc_t hpdeendstream(hpde_mem_t *m);
