// Read positioning of an open member: the position routine the host calls directly and slot 59, the direct
// get of one row by number (YOEGER), the index point re-armed without keys, slot 92 (end the stream, arm an
// index point) and slot 89 (the current row's listed columns).
#pragma once

#include <cstddef>
#include <cstdint>

#include "hpxrc.h"

struct hpxmem_t;
struct hpxmrec_t;
struct hpxfreq_t;

// The host's index-point record of slot 92: +12 the 32-character index name, +72 the member's handle.
struct hpxixrec_t {
  uint8_t res0[12];
  char name[32];
  uint8_t res44[28];
  hpxmem_t *mem;
};
static_assert(sizeof(void *) != 8 || (offsetof(hpxixrec_t, name) == 12 && offsetof(hpxixrec_t, mem) == 72),
              "index-point record layout");
// The host's column fetch record of slot 89: +56 the number of columns, +72 the member's handle, from +88
// one column number (from 1) per 8-byte slot.
struct hpxcolreq_t {
  uint8_t res0[56];
  int32_t ncols;
  uint8_t res60[12];
  hpxmem_t *mem;
  uint8_t res80[8];
  int64_t cols[1];
};
static_assert(sizeof(void *) != 8 || (offsetof(hpxcolreq_t, ncols) == 56 && offsetof(hpxcolreq_t, mem) == 72 &&
                                      offsetof(hpxcolreq_t, cols) == 88),
              "column fetch record layout");

// Positions without reading: inside the block in hand when it holds the row, else a pending positioned
// start. 0, HPX_RC_BEFORE1, HPX_RC_REARM, a negative host value, or a force failure.
hs_rc_t hpxsetpos(hpxmrec_t *rec, const uint8_t *pos);
// Slot 59: the request type as a position kind (any other type is the current row again), then hpxsetpos.
hs_rc_t hpxpoint(hpxfreq_t *req);
// One row by position: kind 102 by YOEGER (or from the row kept in xscr), the other kinds through hpxsetpos
// and a stream read. *row is the row delivered.
hs_rc_t hpxoeger(hpxmrec_t *rec, const uint8_t *pos, char **row);
// The index point of the record sent again without keys (YIEPNT, operators 69).
hs_rc_t hpxiepnt2(hpxixrec_t *ixrec);
// An index point (YIEPNT) on the index of a 32-byte name: a low and a high key of keylen bytes each (either
// may be null, sent as length 0) with their operators; on the data connection while a stream runs, else
// on the library's. The read state is reset for the reads that follow.
hs_rc_t hpxiepntx(hpxmem_t *m, const char *name32, const void *lo, int32_t loop, const void *hi, int32_t hiop,
                  int32_t keylen);
// Slot 92: the stream ended, ORDER and WHERE dropped, the index point of the record (or none) armed.
hs_rc_t hpxrdreset(hpxmrec_t *rec, hpxixrec_t *ixrec);
// Slot 89: the current row read again and its listed columns copied one after another into dest (character
// columns through the host's conversion); the position answer into *pos.
hs_rc_t hpxfetch2(hpxcolreq_t *req, char *dest, uint8_t *pos);
