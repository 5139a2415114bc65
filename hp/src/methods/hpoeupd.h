// Row update with index maintenance: method 33 replaces one row of an open table (or appends one with row
// number -1) and keeps every index in step, undoing its own index changes when a later index or the row
// write fails; the same replacement serves the append engine's add-or-replace.
#pragma once

#include <cstdint>

#include "hpgcb.h"
#include "hsrc.h"

struct hp_yoehdl_t;
struct hp_reader_t;

constexpr hs_rc_t HP_RC_ROWLEN = hs_rc(0x8000032A);     // the row length is not the table's
constexpr hs_rc_t HP_RC_CHGFAIL = hs_rc(0x80000331);    // a row delete (or its index opens) failed
constexpr hs_rc_t HP_RC_HDLDAMAGED = hs_rc(0x80000345); // the open's indexes are in doubt: no more changes
constexpr hs_rc_t HP_RC_ROWUNLOCKED = hs_rc(0x80000371); // the client does not hold the row's lock
constexpr hs_rc_t HP_RC_ROWRANGE = hs_rc(0x80000220);   // a row number outside the table's rows

// Method 33 (YOEUPD).
void hpoeupd(hp_methcall_t *call);

// Replaces row `row` by `newrow` (the table's row length) with index maintenance, or with row -1 appends it
// as the new last row; *count receives the indexes whose flush answered 1286. A failure after index keys
// changed puts the keys back; an undo that fails marks the handle damaged (state 0x20, the undo's status in
// msg_arg), so every later change is refused with 0x80000345.
hs_rc_t UpdateIndexes(hp_yoehdl_t *t, int64_t row, const uint8_t *newrow, int32_t *count);
// The replacement of add-or-replace: `cursor` holds one row; `row` is the row that the unique key found.
// A replacement may not change a unique key (0x80000523). With `loader` (the append's keys go through the
// parallel loader) an index whose keys end before the row is left alone. Nothing is flushed.
hs_rc_t ReplaceRow(hp_yoehdl_t *t, hp_reader_t *cursor, int64_t row, const uint8_t *newrow, bool loader = false);

// Opens what a row change needs when it is not there yet: the row cursor (one row) and the index handles of
// a table that has indexes. 0 or the failure.
hs_rc_t hpchgready(hp_yoehdl_t *t);
// Reads row `row` into the cursor's image: 0, 0x80000220 outside the table's rows, or the read's failure
// (a deleted row reads as 0x8000023b).
hs_rc_t hprowread(hp_yoehdl_t *t, hp_reader_t *r, int64_t row);
// Writes the cursor's image at row `row`; `extra` cursor flags are set for this call only. Only a cursor of
// an update open writes a row in place: the cursors of every other open that may write add their rows after
// the last one, so their writes are refused with 0x8000022e, as an input open's are.
hs_rc_t hprowwrite(hp_yoehdl_t *t, hp_reader_t *r, int64_t row, uint32_t extra);
// The cursor's row image.
uint8_t *hprowimg(hp_reader_t *r);
