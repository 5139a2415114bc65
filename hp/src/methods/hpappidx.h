// Index maintenance of an append: the index handles a batch of appended rows must reach, and the adding of
// each batch's keys to them, inline one index after the other or spread over index worker threads that take
// the indexes of a batch one by one while the reading thread waits for the whole batch.
#pragma once

#include "hsrc.h"

struct hp_addctx_t;

constexpr hs_rc_t HP_RC_APPCOND = hs_rc(0x8000038A);    // a condition could not be made or a wait failed
constexpr hs_rc_t HP_RC_APPWAIT = hs_rc(0x80000408);    // a worker's wait failed
constexpr hs_rc_t HP_RC_APPTHREAD = hs_rc(0x8000033A);  // a worker could not start
constexpr hs_rc_t HP_RC_APPSTOP = hs_rc(0x8000033E);   // the handle's stop flag ended the batch
constexpr hs_rc_t HP_RC_APPFAULT = hs_rc(0x800003A3);   // a thread ended before its work was done

// Builds the array of every index handle (InitAppend) or of the unique ones (InitAppendUniq), chooses the
// index-append routine and starts the workers. On failure everything the context holds is released and the
// data path closed.
hs_rc_t InitAppend(hp_addctx_t *c);
hs_rc_t InitAppendUniq(hp_addctx_t *c);
// The index-append routines: the keys of the context's current batch to every index of the array; 0 or the
// first failure.
hs_rc_t AppendIndex(hp_addctx_t *c);
hs_rc_t AppendIndexMt(hp_addctx_t *c);
// A worker thread (argument its slot) and its exit routine.
void *AppendIndexWorker(void *slot);
void AppendIndexFault(void *ctx);
// Stops and joins the workers, frees their slots, the index handle array and the synchronisation state.
void hpappstop(hp_addctx_t *c);
// The index segment size in rows the append flushes at.
int64_t hpappseg(hp_addctx_t *c);
