// The read side of an open member: the fetch entry (slot 53), the stream start, the block readers of the
// member's data connection and the in-block steppers that the host finds in its routine cell, and the
// helpers the positioning routines share with them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hpxrc.h"

struct hpxmem_t;
struct hpxmrec_t;

// The host's fetch request: the argument of slot 53 and of every routine in the host's cell.
struct hpxfreq_t {
  hpxmrec_t *rec;
  uint8_t *pos;       // a caller's 48-byte position record (types 2 and 102)
  uint8_t *answer;    // out: the position answer
  char *row;          // out: the delivered row
  int64_t rownum;     // in: a row number (types 4 and 6); out: the current row number
  int32_t res40;
  uint32_t flags;     // bit 0 at or after the number, bit 1 at or before it
  uint32_t type;
};
static_assert(sizeof(void *) != 8 || (offsetof(hpxfreq_t, rownum) == 32 && offsetof(hpxfreq_t, flags) == 44 &&
                                      offsetof(hpxfreq_t, type) == 48),
              "fetch request layout");

constexpr int32_t HPX_M_GETSTART = 17, HPX_M_GETSTOP = 16, HPX_M_POINT = 36, HPX_M_GETROW = 37,
                  HPX_M_IXPOINT = 29, HPX_M_NEXTBLK = 30;

constexpr hs_rc_t HPX_RC_EOF = hs_rc(0x801);           // no row in that direction
constexpr hs_rc_t HPX_RC_BEFORE1 = hs_rc(0x1C801);     // no row before the first
constexpr hs_rc_t HPX_RC_PT1510 = hs_rc(0x8041F80F);   // server status 1510 to a positioned start
constexpr hs_rc_t HPX_RC_NOSUCHROW = hs_rc(0x8041F831);  // no row with that number
constexpr hs_rc_t HPX_RC_LOCKED = hs_rc(0x8081F835);     // a row of a stream held by another user
constexpr hs_rc_t HPX_RC_LOCKEDW = hs_rc(0x81F836);      // the same, as a warning (first row)
constexpr hs_rc_t HPX_RC_LOCKEDLW = hs_rc(0xC1F836);     // the same, as a warning (a later row)
constexpr hs_rc_t HPX_RC_GOTLOCKED = hs_rc(0x8881F835);  // a row got by position, held by another user
constexpr hs_rc_t HPX_RC_GOTLOCKEDW = hs_rc(0x881F836);  // the same, as a warning
constexpr hs_rc_t HPX_RC_REARM = hs_rc(0x80403827);      // the index point could not be re-armed

// Slot 53 and the routines of the host's cell: 0 with the row, its number and the position answer set in
// the request, or a host return code.
hs_rc_t hpxfetch(void *req);
hs_rc_t hpxoegtr(void *req);
hs_rc_t hpxrdblk(void *req);
hs_rc_t hpxrdblk2(void *req);
hs_rc_t hpxrowstep(void *req);
hs_rc_t hpxobsstep(void *req);

// The open's read-routine words of a handle.
void hpxrdinit(hpxmem_t *m);
// Puts a routine into the host's cell (and the handle's own copy of it).
void hpxrdcell(hpxmem_t *m, hs_rc_t (*routine)(void *));
// Fills the position answer from the current row: kind 2 and currow.
void hpxrdanswer(hpxmem_t *m, hpxfreq_t *req);
// The handle's position answer filled from the current row (kind 2 and currow), which reads and writes hand
// the host: the answer.
uint8_t *hpxrdretpos(hpxmem_t *m);
// Closes and forgets the member's data connection.
void hpxrddrop(hpxmem_t *m);
// The holder of a locked row handed to the host: "%1z%8b(%8b connection id %d) is using this observation"
// (the "%2z" form with lockwarn) from two 8-byte names in that order and the connection number.
void hpxrdholder(const hpxmem_t *m, const char *first, const char *second, int32_t conn);
// The pending position record: kind, row number, and the kind-6 value or the YOEGER direction.
void hpxrdpend(hpxmem_t *m, uint8_t kind, int64_t row);
int64_t hpxrdpendrow(const hpxmem_t *m);
// A 12-byte method header in the server's byte order, for a frame written straight on a connection.
void hpxrdhead(const hpxmem_t *m, unsigned char *h, int32_t method, int32_t total);
// The position record a fetch request's type asks for (`point`: as slot 59 maps the types).
void hpxrdtypepos(const hpxfreq_t *req, bool point, uint8_t *pos);
