// Summary accumulators: one accumulator per aggregate argument, filled row by row with shifted sums, and the
// finishing pass that turns them into the 17 statistics of the aggregate functions with every sum and
// square guarded against overflow; DISTINCT arguments feed only values not seen before, through a keyed
// work table each.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "sqlctx.h"
#include "sqxdtab.h"
#include "sqxsort.h"
#include "sqxstep.h"

// Requested statistics of an accumulator (the accumulator bits of the aggregate codes, sqlaggrbits).
constexpr int32_t SQX_ACC_ROWS = 0x1;    // count of rows
constexpr int32_t SQX_ACC_N = 0x2;       // count of non-missing values
constexpr int32_t SQX_ACC_NMISS = 0x4;   // count of missing values
constexpr int32_t SQX_ACC_MAX = 0x8;
constexpr int32_t SQX_ACC_MIN = 0x10;
constexpr int32_t SQX_ACC_CNT = 0x20;    // count for the mean
constexpr int32_t SQX_ACC_SHIFT = 0x40;  // the first value, from which deviations are taken
constexpr int32_t SQX_ACC_DEV = 0x80;    // sum of deviations from the shift
constexpr int32_t SQX_ACC_SQ = 0x100;    // sum of squared deviations
constexpr int32_t SQX_ACC_SUM = 0x200;   // plain sum
// First flags of a reset accumulator: the statistics still waiting for their first value.
constexpr int32_t SQX_ACC_FIRST = 0x3F8;
constexpr int32_t SQX_ACC_FIRSTD = 0x1F8;

// Aggregate codes (the low byte of a code word).
enum sqx_aggcode_t : int32_t {
  SQX_AGG_COUNTROWS = 0, SQX_AGG_N = 1, SQX_AGG_NMISS = 2, SQX_AGG_MEAN = 3, SQX_AGG_STD = 4,
  SQX_AGG_MAX = 5, SQX_AGG_MIN = 6, SQX_AGG_RANGE = 7, SQX_AGG_SUM = 8, SQX_AGG_VAR = 9, SQX_AGG_USS = 10,
  SQX_AGG_CSS = 11, SQX_AGG_CV = 12, SQX_AGG_STDERR = 13, SQX_AGG_T = 14, SQX_AGG_PRT = 15,
  SQX_AGG_SUMWGT = 16,
};

// The accumulator of one argument.
struct sqx_acc_t {
  int64_t offset;          // of the value in its input record
  int32_t rec;             // the input record slot it is read from (1 the first input)
  int32_t width;           // bytes of the value (numbers 1 to 8 high-order bytes)
  int32_t type;            // 1 numeric, 2 character
  int32_t stats;           // requested statistics (SQX_ACC_*)
  int32_t ovfl;            // SQX_ACC_DEV, SQX_ACC_SQ, SQX_ACC_SUM: that sum overflowed and stopped
  int32_t first;           // statistics still waiting for their first value
  int32_t missext;         // SQX_ACC_MAX, SQX_ACC_MIN: the extreme holds a missing value
  int32_t reserved;
  int64_t rows;
  int64_t nonmiss;         // N
  int64_t nmiss;           // NMISS
  double max, min;         // missing until set
  double n;                // count for the mean
  double shift;
  double dev, sqdev;       // sums of (x - shift) and (x - shift) squared
  double sum;              // plain sum
  unsigned char *cmax;     // character arguments asking for MAX or MIN: buffers of the width
  unsigned char *cmin;
};

// The DISTINCT entry of one DISTINCT accumulator (24 bytes): its key length, the key buffer and the keyed
// work table of the values seen.
struct sqx_dent_t {
  int32_t keylen;
  int32_t reserved;
  unsigned char *key;
  sqx_dtab_t *tab;
};
static_assert(sizeof(sqx_dent_t) == 24, "a DISTINCT entry is 24 bytes");

// The plan item of an accumulator: one bound entry of the summary's plain or DISTINCT argument list.
struct sqx_accitem_t {
  int64_t offset;          // of the value in its input record
  int32_t rec;             // input record slot
  int32_t width;
  int32_t type;            // 1 numeric, 2 character
  int32_t stats;           // the accumulator bits of every aggregate over the argument
};

// The plan item of an aggregate: one bound entry of the summary's aggregate list.
struct sqx_aggitem_t {
  int32_t code;            // code word: the aggregate code in the low byte, its spelling in the second
  int32_t distinct;        // 1: its accumulator is in the DISTINCT array
  int32_t index;           // of its accumulator in that array
  int32_t width;           // of the result (8 for numbers; a character MAX or MIN the argument's width)
  int64_t outoff;          // of the result in the output record
};

// Aggregate descriptor: one per aggregate output, filled by sqxaggdesc.
struct sqx_aggdesc_t {
  int32_t code;
  int32_t distinct;
  int32_t index;
  int32_t width;
  int64_t outoff;
};

// The part of a summary step's state that its accumulators use. The summary method fills the plan items,
// the group columns (when it keeps DISTINCT values per group), the record slots and the output record;
// sqxaccinit with the set-up flag makes the rest.
struct sqx_summst_t {
  sql_stmtctx_t *ctx;
  const sqx_aggitem_t *aggitems;
  int32_t naggs;
  int32_t nplain;
  const sqx_accitem_t *plainitems;
  const sqx_accitem_t *distitems;
  int32_t ndist;
  // DISTINCT values kept per group: every key begins with the group columns of the row (in slot 1).
  int32_t pergroup;
  const sqx_sortkey_t *gkeys;
  int32_t ngkeys;
  int32_t gkeylen;         // the sum of the group columns' widths (sqxaccinit)
  unsigned char *const *recs;  // the input record slots the values are read from
  unsigned char *outrec;       // the output record the statistics are written to
  // Made by sqxaccinit.
  sqx_aggdesc_t *descs;
  sqx_acc_t *accs;         // plain accumulators
  sqx_acc_t *daccs;        // DISTINCT accumulators
  sqx_dent_t *dents;       // one per DISTINCT accumulator
};

// Sets up (flag 1: the arrays, character buffers, descriptors and DISTINCT tables from the statement pool)
// and resets every accumulator for a new group. 0; -3 after message (3, 501) when a DISTINCT table cannot be
// made; -4 without memory; -1 when an aggregate names an accumulator its array does not have.
hs_rc_t sqxaccinit(sqx_summst_t *st, sqx_step_t *step, int32_t setup);
// The same set-up and reset for one array: plain (first flags 0x3F8) or DISTINCT (0x1F8). With the flag *accs
// gets a new array of count accumulators. 0, or -4 without memory.
hs_rc_t sqxaccinitp(sql_stmtctx_t *ctx, const sqx_accitem_t *items, sqx_acc_t **accs, int32_t count,
                    int32_t setup);
hs_rc_t sqxaccinitd(sql_stmtctx_t *ctx, const sqx_accitem_t *items, sqx_acc_t **accs, int32_t count,
                    int32_t setup);
// Fills the descriptors of count aggregates from their plan items.
void sqxaggdesc(const sqx_aggitem_t *items, sqx_aggdesc_t *descs, int32_t count);
// Adds the current row of the record slots to every accumulator; a DISTINCT one only a value its table has
// not seen. 0, or -3 after message (3, 502) when its table cannot be asked or added to.
hs_rc_t sqxaccadd(sqx_summst_t *st);
// Adds one value (of the type, requested statistics and width given) to an accumulator.
void sqxaccval(sqx_acc_t *a, int32_t type, int32_t stats, int32_t width, const unsigned char *value);
// Writes every aggregate's statistic into the output record. A statistic that leaves the range of numbers
// is missing after message (3, 500) with the aggregate's spelling. 0, or -1 after message (3, 503) (PRT
// outside 0 to 1) or (3, 504) (an unknown aggregate code, with the code).
hs_rc_t sqxaccfin(sqx_summst_t *st);
// Empties every DISTINCT table for a new group: the code, or -3 after message (3, 505).
hs_rc_t sqxaccreset(sql_stmtctx_t *ctx, sqx_summst_t *st, hs_rc_t code);
// Drops the DISTINCT tables of count entries: 0, or -3 after message (3, 506) when one did not close cleanly
// (all are dropped either way).
hs_rc_t sqxaccfree(sql_stmtctx_t *ctx, int32_t count, sqx_dent_t *dents);
