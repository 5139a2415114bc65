// One member stream of a BY delivery that merges the members of a cluster stored each in BY order: the
// member's own cursor and read buffer, the window of its current read, the keys of its last two rows; and
// its release.
#pragma once

#include <cstdint>

#include "hpdlvinit.h"
#include "hsrc.h"

struct hp_yoehdl_t;
struct da_fid_t;
struct da_iocb_t;
struct da_iovec_t;
struct xg_plan_t;

// Stream flags (hp_sunit_t::flags): the member's WHERE status; bit 0x100 (its rows are all delivered) makes
// the stream deliver rows; HP_SU_MADE when the delivery made the WHERE contexts.
constexpr int32_t HP_SU_TRUE = 0x100;
constexpr int32_t HP_SU_MADE = 0x100;
// Sort flags of the member's recorded sort order: its order needs no check.
constexpr int32_t HP_SU_NOCHECK = 0x2;

struct hp_sunit_t {
  hp_yoehdl_t *handle;
  da_fid_t *member;
  da_iocb_t *cursor;       // the member's own cursor (closed by hpsunfree)
  unsigned char *buf;      // read buffer: row-number array (when the member has deleted rows), rows, key area
  da_iovec_t *vec;         // the transfer element attaching the rows to the cursor
  hp_dlvwin_t window;      // rows, row numbers, first row (-1 at start), rows filled
  xg_plan_t *keepplan;     // the kept-columns plan, null when every column goes
  int64_t first_row, last_row;  // the member's observation range (member-local)
  int64_t base;            // table-wide number of the row before the member's first
  int32_t member_no;
  int32_t rdbuf_rows, rdbuf_bytes;
  int32_t flags;
  int32_t sort_flags;
  int32_t key_slot;        // half of the key area holding the current key (0 or 1)
  unsigned char *prev_key; // key of the row delivered before, null before the first
  int32_t rows_read, bytes_read;  // position inside the window
  unsigned char *keys;     // the key area: two sort records (one with HP_SU_NOCHECK)
  int64_t next;            // next sequential member-local row number
  hs_rc_t status;          // first failure of a read (the merge fails with it, never ends early)
};

// Frees a member stream: its kept-columns plan, its read buffer, its cursor, the record. 0, or the status of
// a failed cursor close (the stream is freed all the same). Null accepted.
hs_rc_t hpsunfree(hp_sunit_t *unit);
