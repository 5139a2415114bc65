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
// Key probing (EVAL5) of a clause for the state: the descriptor the server planner offers the shared planner
// for one member. It is offered only when the state takes statistics from an index (flag 0x80) outside
// missing-poison mode, no member refused probing before, and the member has no deleted rows (the index keys
// of deleted rows would be counted); its column is the first record's, its count the records besides the
// first (the planner refuses a count other than 0: the probe fills the first record alone). Its test keeps
// the planner's choice only for key ranges that share no key (a comparison other than not-equal, IN with one
// value or one range, or IN with numbers of different 8-byte keys: ranges that overlap would add the
// statistics of a key twice) on the record's own single-column hybrid index, whose statistics the probe
// scans. 1 with *probe filled, else 0.
struct wh_probe_t;
int whgsprobedesc(const whgs_t *gs, const da_fid_t *table, wh_probe_t *probe);
// Records the decision for one member planned with result word `status` (no change for a member decided
// without strategy bits: always true, always false, nothing to evaluate).
void whgsprobenote(whgs_t *gs, uint32_t status);
// Forgets the decision: a new clause is being planned.
void whgsprobeclear(whgs_t *gs);
// True when a member with WHERE status `status` is answered by key probing: the member was planned with
// EVAL5, the state chose probing for every member, and the member still has no deleted rows.
bool whgsprobed(const whgs_t *gs, const da_fid_t *table, uint32_t status);
// Whether the metascan answers one member with WHERE status `status`, and when it does, its index scans (or
// the row count of the member). A member whose every row qualifies is answered (when statistics come from an
// index, only without deleted rows); one with row evaluation or a false clause is not; a member planned for
// key probing (whgsprobed) is answered by the index statistics over its clause's key range (wheval5); under
// another index strategy only a count of all rows is answered (whgscountidx), whose rows the delivery's
// workers then count from the index's row ids without reading them. Sets state flag 0x400 when answered. 0
// or the failure of an index scan.
hs_rc_t whprobe(whgs_t *gs, wh_plan_t *plan, da_fid_t *table, uint32_t status, int *answered);
// True when a member under an index strategy answers the group-by by the count of its index's rows: the
// request asks for a count of all rows and nothing else from stored statistics (no statistics of the keys
// an index selects stand for those of the rows), outside missing-poison mode, and the index applies the
// whole clause (WH_SEGALL, no row evaluation) with rows that exclude deleted ones (EVAL1 and EVAL4 sets
// do; EVAL3 hands out the index's rows as they are, so only a table without deleted rows).
bool whgscountidx(const whgs_t *gs, const da_fid_t *table, uint32_t status);
// Takes back what answered members added (accumulators, counted rows, flag 0x400), so that every member is
// read row by row instead.
void whmetareset(whgs_t *gs);
// Builds, tests against the HAVING condition and delivers the one output row from the records. 0,
// 0x80000608 without memory, 0x80000520 for a statistic it cannot produce, or the evaluator's or the
// deliver routine's failure.
hs_rc_t whmetarow(whgs_t *gs, whgs_slot_t *slot);
