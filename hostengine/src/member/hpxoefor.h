// The request core of an open member and the small member slots built on it: buffered rows pushed one a
// request, or at a force sent as the last block of the append stream with its end marker, the member's
// status and its force; slot 52 (force), slot 70 (row buffer position or force and count) and slot 57 (the
// current row's position). The single-row add and the block send live here for the write slots too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hpxrc.h"

struct hpxmem_t;
struct hpxmrec_t;

constexpr int32_t HPX_M_FORCE = 13, HPX_M_STATUS = 14, HPX_M_UPDATE = 33, HPX_M_REOPEN = 25;

constexpr hs_rc_t HPX_RC_ROWREFUSED = hs_rc(0x8001F83A);  // the server refused the row (a unique index)
constexpr hs_rc_t HPX_RC_BUFINUSE = hs_rc(0x8000080B);    // the row buffer is not the host's to fill now
constexpr hs_rc_t HPX_RC_NOROW = hs_rc(0x8001C801);       // no current row
constexpr hs_rc_t HPX_RC_HOSTWHERE = hs_rc(0x00040002);   // the member's WHERE request: the host filters the rows

// The host request record of slot 70: +0 the host member record, +8 flags (1 buffer position, 2 force),
// +16 the count written back.
struct hpxbufreq_t {
  hpxmrec_t *rec;
  int32_t flags, pad;
  int64_t count;
};
static_assert(sizeof(void *) != 8 || offsetof(hpxbufreq_t, flags) == 8, "slot 70 request layout");
static_assert(sizeof(void *) != 8 || offsetof(hpxbufreq_t, count) == 16, "slot 70 request layout");
// The host request record of slot 57: +0 the host member record, +16 the 48-byte position record, +32 the
// row number written back.
struct hpxnotereq_t {
  hpxmrec_t *rec;
  uint8_t res8[8];
  uint8_t *pos;
  uint8_t res24[8];
  int64_t row;
};
static_assert(sizeof(void *) != 8 || (offsetof(hpxnotereq_t, pos) == 16 && offsetof(hpxnotereq_t, row) == 32),
              "slot 57 request layout");

// The request core: buffered rows one by one (streamend clear) or as one block ending the append stream,
// then the member's status and its force (streamend set). `flags` travels in the force request.
hs_rc_t hpxoefor(hpxmem_t *m, int32_t flags);
// Slot 52: the member forced.
hs_rc_t hpxoeflush(hpxmrec_t *rec);
// Slot 70: the host's next row straight into the row buffer, or a force with the rows it did not take.
hs_rc_t hpxoebuf(hpxbufreq_t *req);
// Slots 33 and 242: the member reopened in the mode of the host's flags word (the third and fourth
// arguments are the grid's: not read here).
hs_rc_t hpxoerop(hpxmrec_t *rec, uint32_t newflags, void *unused, void *gridvalue);
// Slot 57: the position of the current row.
hs_rc_t hpxoenote(hpxnotereq_t *req);

// One row added (row number -1) or written over (a row number) by a single request on the libref's
// connection: 0; HPX_RC_ROWREFUSED after the server's text and the member name as three inserts; the
// exchange's status otherwise.
hs_rc_t hpxoeupdsend(hpxmem_t *m, int64_t rownum, const char *row);
// The npend buffered rows as one block of the given kind on the data connection, coded when that is
// shorter. 0; 1 when the write failed (the data connection is marked lost); a status when the data
// connection was lost before or a transcoding member's rows cannot be converted.
hs_rc_t hpxoeblock(hpxmem_t *m, int32_t kind);
// Request 14, the member's status: nobs := the server's count; (611, 81) with that count less `base`
// always (after a failed block write) or for an error reply. 0, or the reply's status.
hs_rc_t hpxoestatus(hpxmem_t *m, int64_t base, bool always);
// A reply's note: (611, 77) when its severity has bit value 1, else (611, 78) when it is not 0.
void hpxoenotes(int32_t severity, const char *text, int32_t len);
// The int32 text length, the text and an int64 that follow in a reply body: false for a body short of them.
bool hpxoetextcount(const char *body, int64_t len, const char **text, int32_t *tlen, int64_t *count);
