// The WHERE delivery driver: plans for every member of the open table how its rows are found (index row-id
// sets per unit or per block, row-id batches in key order, or a row scan with row evaluation), runs a pool
// of worker threads that take units of work one at a time and hand the qualifying rows to their delivery
// thread state, and ends the stream with the end-of-data word.
#pragma once

#include <atomic>
#include <cstdint>

#include "hsrc.h"

struct hp_yoehdl_t;
struct hp_whctx_t;
struct hp_dlvthr_t;
struct hs_thread_t;
struct ix_rowset_t;

constexpr hs_rc_t HP_RC_EV1STOP = hs_rc(0x8000033b);  // the index evaluation of a unit was stopped (0x502)
constexpr hs_rc_t HP_RC_GRPBAD = hs_rc(0x8000032c);  // a group-by context without its state
constexpr hs_rc_t HP_RC_BYNOTKEPT = hs_rc(0x80000216);  // a BY column that is not among the kept columns

// Work kinds of a member (hp_whctx_t::workkind).
constexpr int32_t HP_WK_UNIT = 1, HP_WK_BLOCK = 2, HP_WK_EVAL3 = 3, HP_WK_EVAL4 = 4;
// Batch states of row-id batch members (hp_whctx_t::batchstate).
constexpr int32_t HP_BS_NEW = 0, HP_BS_RUNNING = 1, HP_BS_DONE = 2;
// Cursor-mode bits of a member (hp_whctx_t::cursormode): 0x20 reads every row in its place (deleted rows
// too), 0x80 rows go to the workers' sorters.
constexpr int32_t HP_CM_ALLROWS = 0x20, HP_CM_SORT = 0x80;
// Row-tree flags (hp_whctx_t::rowtreeflags): those of whgetrowtree.
constexpr int32_t HP_RTF_COPY = 0x2000, HP_RTF_INDEX = 0x800;

// One worker of a delivery (in the handle's worker array).
struct hp_dlvslot_t {
  hs_thread_t *thread;       // joined by DriveEval
  hp_yoehdl_t *handle;
  int32_t index;             // worker index, from 0
  std::atomic<int32_t> status;  // -1 before the worker runs, then its final status
  void *sorter;              // the worker's sorter when rows are sorted for BY
};

// Driver thread entry (argument: the open table). Leaves its status in the handle's delivery status word.
void *DriveEval(void *handle);
// The worker thread body (argument: its slot).
void *hpswwork(void *slot);
// The worker array grown to `workers` fresh slots. 0 or 0x8000034c.
hs_rc_t hpswslots(hp_yoehdl_t *t, int32_t workers);
// Starts `workers` threads of `entry` on the slots in index order and joins them in index order: the first
// failure of a start (0x8000035e, the others stopped), else the first worker status that is neither 0 nor
// 0x80000391.
hs_rc_t hpswrun(hp_yoehdl_t *t, int32_t workers, void *(*entry)(void *));
// The body of a worker: a state prepared with `flags`, units from NextUnit until none is left, the last
// partial block and the end routine. Its status (also in the slot). With HP_DT_NOEXIT (a worker run on the
// driver's own thread) the state is released before it returns; with HP_DT_EODNEXT the end-of-data word follows
// its last block at once (the block goes out with it).
hs_rc_t hpswworker(hp_dlvslot_t *slot, uint32_t flags);
// Plans one member for a delivery: its work kind, unit driver, row emitter, cursor mode and row-tree flags,
// and its thread demand in *demand. A member no row of which qualifies counts in *falsecount. 0 or a
// status.
hs_rc_t hpswmplan(hp_yoehdl_t *t, hp_whctx_t *m, int32_t *demand, int32_t *falsecount);
// Hands the state its next unit of work (and switches its cursor, read buffer and WHERE tree to the unit's
// member): 0 with a unit, 1 when none is left or the worker must stop.
int32_t NextUnit(hp_dlvthr_t *st);

// Unit drivers: run the state's current unit of work. 0 or the status that ends the worker.
hs_rc_t hpswu1set(hp_dlvthr_t *st);    // index evaluation of one unit
hs_rc_t hpswb1set(hp_dlvthr_t *st);    // index evaluation of the units of one block
hs_rc_t hpswuscan(hp_dlvthr_t *st);    // one unit read in full
hs_rc_t hpswbscan(hp_dlvthr_t *st);    // one block read in full
hs_rc_t hpswidbatch(hp_dlvthr_t *st);  // one batch of row ids

// Row emitters: turn the rows or row ids of a unit into appended rows.
using hp_swsetemit_t = hs_rc_t (*)(hp_dlvthr_t *st, ix_rowset_t *set);
using hp_swidemit_t = hs_rc_t (*)(const int64_t *ids, int32_t n, hp_dlvthr_t *st);
using hp_swwinemit_t = hs_rc_t (*)(hp_dlvthr_t *st, int64_t first, int32_t skip);
using hp_swunit_t = hs_rc_t (*)(hp_dlvthr_t *st);
// The rows of a row-id set (read by runs that fit the read buffer); the set is freed.
hs_rc_t hpswsetrows(hp_dlvthr_t *st, ix_rowset_t *set);
// Only the number of rows of the set (a group-by answered by its probe); the set is freed.
hs_rc_t hpswsetcnt(hp_dlvthr_t *st, ix_rowset_t *set);
// The rows of ascending row ids (member-local), evaluated when the member's plan asks for row evaluation.
hs_rc_t hpswidrows(const int64_t *ids, int32_t n, hp_dlvthr_t *st);
hs_rc_t hpswidcnt(const int64_t *ids, int32_t n, hp_dlvthr_t *st);
// The rows of the state's cursor window (its first `skip` rows left out), the first with row number `first`
// unless the window carries row numbers: every row evaluated (hpswevrows) or every row taken (hpswcprows).
hs_rc_t hpswevrows(hp_dlvthr_t *st, int64_t first, int32_t skip);
hs_rc_t hpswcprows(hp_dlvthr_t *st, int64_t first, int32_t skip);

// Removes from a unit's row-id set the rows outside [range[0], range[1]] (member-local rows; rows = the
// member's row count, unit size `unitrows`).
void hpswobsclip(int64_t rows, int64_t unitrows, const int64_t range[2], int64_t unit, ix_rowset_t *set);

// Group-by inside the WHERE threads. hpdlvgrp is the send routine of worker states prepared with a group-by
// context: it gives the pending rows to the group-by accumulation (whgsgetr) with the worker's index and
// empties the send area. hpswgbrows receives merged group-by results: `count` records whose output row lies
// at geometry[0] with geometry[1] bytes, records one after the other.
hs_rc_t hpdlvgrp(hp_dlvthr_t *st);
// Whole table rows of a read window (`n` rows `stride` bytes apart) that need no copy (no transcoder, no
// kept-column plan) go straight from the window to the accumulation, after any pending rows, so that every
// worker accumulates its rows in the same order as through the send area. 1 when the rows were taken (the
// status in *rc), 0 when the state is no such group-by worker state and the rows must be appended.
int hpdlvgrpdirect(hp_dlvthr_t *st, const unsigned char *rows, int32_t stride, int32_t n, hs_rc_t *rc);
hs_rc_t hpswgbrows(const void *records, int32_t count, const int32_t geometry[2], hp_dlvthr_t *st);
// A member of a group-by whose probe answered it with the count of its index's rows (hpswgbprobe's 2): its
// row emitters become the count-only ones; a member the probe counted whole hands out nothing (demand 0).
void hpswgbcount(hp_whctx_t *m, int32_t *demand);
// Before the members are planned: whether stored index statistics answer the whole delivery: *answered 1
// when every member is read whole (no clause, or one true for every row) and the statistics answer it, 2
// when a count of all rows is also taken from the row ids of members under an index strategy
// (whgscountidx), which are then planned with the count-only emitters (hpswgbcount); when they do not,
// nothing of them is kept. 0 or the failure of an index scan.
hs_rc_t hpswgbprobe(hp_yoehdl_t *t, int *answered);
// After the workers: the merged groups sent in transfer blocks of result records.
hs_rc_t hpswgbdeliver(hp_yoehdl_t *t);
