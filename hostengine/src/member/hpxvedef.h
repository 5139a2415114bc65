// The column set of an open member: the definitions of a new member's columns (begin, add, end) sent one
// request a column, a changed column, the columns described to the host, the kept columns and an index
// looked up by name.
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxcol_t;
struct hpxmrec_t;

constexpr int32_t HPX_M_VEDEF = 9, HPX_M_VENMU = 32, HPX_M_VEKEEP = 87, HPX_M_RANGE = 92;
constexpr hs_rc_t HPX_RC_VEBEGIN = 129146;  // the column definitions begun
constexpr hs_rc_t HPX_RC_GRIDSETUP = hs_rc(0x8013189B);  // the grid table set-up failed (code in griderr)

// One entry of the host's column array.
struct hpxhcol_t {
  int32_t pos;        // -1 for a column slot 45 drops
  int32_t len;
  uint8_t res8[2];
  uint8_t type;
  uint8_t flag;       // 8: the host keeps this column
};
static_assert(sizeof(hpxhcol_t) == 12, "a host column entry is 12 bytes");

// The host's answer record of slot 93.
struct hpxidxans_t {
  uint8_t res0[16];
  char *a;            // the index's first variable part (at most 8 bytes)
  char *b;            // its second
  int32_t value;
};

hs_rc_t hpxvebegin(hpxmrec_t *rec, void *hostvalue);
hs_rc_t hpxveadd(hpxmrec_t *rec, const hpxcol_t *def);
hs_rc_t hpxveend(hpxmrec_t *rec, void *, void *, void *);
// Sends the definitions of `count` columns from `first` (one request each) and reads their replies; with
// ALIGN=YES on a server of version 50 or above the server's positions and row length come back.
hs_rc_t hpxvedef(hpxmrec_t *rec, hpxcol_t *first, int32_t count, int32_t rowlen);
hs_rc_t hpxvenmu(hpxmrec_t *rec, int32_t col);
hs_rc_t hpxforcols(hpxmrec_t *rec, int32_t (*filter)(void *, const char *, int32_t, hpxhcol_t *, int32_t),
                   void *user);
hs_rc_t hpxvekeep(hpxmrec_t *rec, int32_t *rowlen);
hs_rc_t hpxidxfind(hpxmrec_t *rec, const char *namerec, hpxidxans_t *ans);

// The host column array and the host column pointer array of a member record.
hpxhcol_t *hpxhcols(const hpxmrec_t *rec);
hpxcol_t **hpxhcolptrs(const hpxmrec_t *rec);
