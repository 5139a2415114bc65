// The making of a row reader pair (see hprdfree.h).
#pragma once

#include <cstdint>

#include "hprdfree.h"

constexpr hs_rc_t HP_RC_RDNOMEM = hs_rc(0x8000034C);

// Makes the pair of an open table for blocks of `rows` rows (flags HP_RP_*): the read transcoder first when
// the open asks for one and has none, the area, the record reader and, with a kept-column list, the gather.
// On failure nothing is left made and the status is returned.
hs_rc_t hprdnew(hp_yoehdl_t *t, int32_t rows, int32_t flags, hp_rdpair_t **out);

// Reads up to read_rows rows from row `pos` on (deleted rows skipped) into the reader's buffer under the
// table's read share: *got rows, *nums their row numbers (null: they count up from pos). 0, 518 at the end of
// the data, or a failure.
hs_rc_t hprdread(hp_rdpair_t *p, int64_t pos, int32_t *got, const int64_t **nums);
// Row i of the last read.
unsigned char *hprdrow(hp_rdpair_t *p, int32_t i);
// Transcodes one read row in place for the client (when the open transcodes reads).
hs_rc_t hprdxlate(hp_rdpair_t *p, unsigned char *row);
// Puts one read row at dst as the client receives it: columns the access checks hide overwritten, then
// the kept columns gathered (at their kept offsets) or the whole row copied.
void hprdput(hp_rdpair_t *p, unsigned char *row, unsigned char *dst);
// Bytes of a delivered row.
int32_t hprddlvlen(const hp_rdpair_t *p);
