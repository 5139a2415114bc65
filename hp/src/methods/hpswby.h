// Delivery in BY order: the drivers that send an open table's rows in the order of its BY context (through
// an index, by cluster member order, by merging member streams stored in BY order), the send and end routines
// of worker states whose rows go to the worker's sorter, the merge of the workers' sorted runs, and the
// next-record routine of a member stream.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "srfile.h"

struct hp_yoehdl_t;
struct hp_dlvthr_t;
struct hp_dlvslot_t;
struct hp_byctx_t;
struct hp_sunit_t;

constexpr hs_rc_t HP_RC_BYORDER = hs_rc(0x800003a1);  // a member is not stored in BY order
constexpr hs_rc_t HP_RC_BYFLAG = hs_rc(0x8000033d);   // rows by id on a table that cannot be read that way
constexpr hs_rc_t HP_RC_MERGEOPEN = hs_rc(0x8000040c);  // the merge of the sorted runs could not be opened

// Delivery modes of the BY context (hp_byctx_t::dlv_mode).
constexpr int32_t HP_BY_SORT = 2, HP_BY_INDEX = 3;

// Drivers (thread entries, argument the open table; the status is left in the handle).
void *hpswbix(void *handle);  // rows fetched in the order of an index
void *hpswpbv(void *handle);  // members of a partitioned cluster one after the other, each sorted on its own
void *hpswbcm(void *handle);  // one sorted stream per member, merged

// Send routine and end routine of worker states whose rows go to the worker's sorter (state flag 0x80).
hs_rc_t hpdlvsort(hp_dlvthr_t *st);
hs_rc_t hpdlvsortend(hp_dlvthr_t *st);
// Row emitter of hpswbix: `n` table rows by id in BY order, sent as one block.
hs_rc_t hpswordrows(const int64_t *ids, int32_t n, hp_dlvthr_t *st);
// Worker thread body of hpswpbv (argument its slot).
void *hpswpwork(void *slot);
// Merges the sorted runs of the BY context's sorters and sends the rows. 0 or the status.
hs_rc_t hpswsmerge(hp_yoehdl_t *t);
// Next-record routine of a member stream in the merge (a run reader): the record's length with *record set,
// 0 at the stream's end, or a negative status (also kept in the stream): 0x800003a1 for a row whose key is
// lower than the one before it.
int32_t hpsunread(void *stream, void **record);

// Set-up shared by the BY drivers. The entry descriptor of the BY context for the delivered row (kept
// columns mapped, key_aux filled): 0, 0x80000216 for a BY column that is not kept, or a key builder failure.
hs_rc_t hpbyentry(hp_yoehdl_t *t, hp_byctx_t *c);
// Sends the records of sorted sources (merged; or one source read block by block through `singlerd`) as rows
// with their numbers, through a sending state of its own. `runstatus` tells the failure a source kept, which
// fails the delivery even when the merge only saw the source end. 0 or the status.
hs_rc_t hpbysend(hp_yoehdl_t *t, hp_byctx_t *c, void *const *runs, int32_t nruns, sor_runread_t reader,
                 hs_rc_t (*runstatus)(void *run), sr_out_t *single, sr_outrd_t singlerd);
// One sorter per worker (0..workers-1) for the delivery, listed in the BY context and given to the slots.
hs_rc_t hpbysorters(hp_yoehdl_t *t, hp_byctx_t *c, hp_dlvslot_t *slots, int32_t workers);
