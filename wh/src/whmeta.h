// The metascan: a group-by without group columns answered from the statistics of indexes (counts, sums,
// sums of squares, minimum and maximum of a key over its values and their row counts) instead of rows.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "ixfile.h"

struct whgs_t;
struct whgs_meta_t;
struct whgs_item_t;
struct whgs_slot_t;
struct wh_plan_t;
struct da_fid_t;
struct da_icbpub_t;

// The statistics wanted of one column, on the state's metascan list: the column, the chosen index, and the
// accumulator that the index's statistics scan fills (its flags are the wanted statistics: 0x1 minimum,
// 0x2 maximum, 0x4 missing count, 0x8 count, 0x20 distinct count, 0x40 sum, 0x80 sum of distinct values,
// 0x100 sum of squares, 0x200 sum of squares of distinct values; minimum and maximum texts of a character
// column are buffers of the larger of the key and output lengths, blank at set-up).
constexpr uint32_t WH_MS_MIN = 0x1, WH_MS_MAX = 0x2, WH_MS_NMISS = 0x4, WH_MS_COUNT = 0x8, WH_MS_DIST = 0x20,
                   WH_MS_SUM = 0x40, WH_MS_SUMD = 0x80, WH_MS_USS = 0x100, WH_MS_USSD = 0x200;
struct whms_t {
  int32_t column;
  const da_icbpub_t *index;
  char name[32];      // the index name and its length (the descriptor belongs to the table)
  int32_t namelen;
  int32_t textlen;    // bytes of each text buffer
  ix_keystats_t acc;  // acc.flags: the wanted statistics, then the scan's state bits
};
// A record of the state's list (whgs_meta_t) carries a whms_t as its data and the minimum and maximum texts
// as its two buffers; whgsfree releases all three with the record.

// Prepares the records of a request (flag 0x20) without group columns over a table with undeleted rows:
// sets state flag 0x40 for a count of all rows and 0x80 when an index serves the statistics. An item no
// index can serve ends the set-up without either flag.
void whmetaplan(whgs_t *gs, uint32_t reqflags);
// The record of the item's column (found or made and appended); 1 with it stored in the item, or 0 when no
// usable index exists or memory runs out.
int whmetaidx(whgs_t *gs, whgs_item_t *item, whms_t **out);
// Whether the metascan answers one member with WHERE status `status` (a member with row evaluation, index
// strategies or a false clause is not answered: its rows are read), and when it does, its index scans (or
// the row count of the member). Sets state flag 0x400 when answered. 0 or the failure of an index scan.
hs_rc_t whprobe(whgs_t *gs, wh_plan_t *plan, da_fid_t *table, uint32_t status, int *answered);
// Takes back what answered members added (accumulators, counted rows, flag 0x400), so that every member is
// read row by row instead.
void whmetareset(whgs_t *gs);
// Builds, tests against the HAVING condition and delivers the one output row from the records. 0,
// 0x80000608 without memory, 0x80000520 for a statistic it cannot produce, or the evaluator's or the
// deliver routine's failure.
hs_rc_t whmetarow(whgs_t *gs, whgs_slot_t *slot);
