// Server operations of the sort work-file library: a sorter filled in place a batch at a time, its runs ended
// explicitly, its input finished with a chosen merge and its output read entry by entry (so that the outputs
// of several sorters can be merged again); the choice of sort mode and in-memory routine, buffer sizes, the
// memory budget and run-file numbering; and sorters that deliver through a callback.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "srfile.h"

constexpr hs_rc_t SR_RC_OVERFLOW = hs_rc(0x80000406);  // more entries accounted than the batch holds

// Request flag: the low four bits hold the merge type of the sorter's run merge (SOR_MERGE_*).
constexpr int32_t SR_F_MERGEMASK = 0xF;

// Where the caller writes the next entries: the write position and the free capacity of the current batch. A
// memory run still held in the area is first written to the run file. 0 or a run-file failure.
hs_rc_t srflushbin(sor_ctx_t *s, unsigned char **pos, int32_t *room, sor_ctx_t **out);
// Accounts n entries written at the write position; a full batch is sorted and becomes a run. 0, 1025 when
// the stop word (the sorter's cancel word) was set during the sort, 0x80000406 (the batch unchanged),
// 0x8000040a, 0x8000040b.
hs_rc_t sradd(sor_ctx_t *s, int32_t n);
// Ends the current run; flag bit 0 also writes a lone memory run to the run file and frees the area.
hs_rc_t srendrun(sor_ctx_t *s, int32_t flags);
// Ends the input and prepares the output record: from memory when no run was written, else a merge of the
// runs (merge type from the request's low flag bits). 0, 0x80000407, 0x8000040a, 0x8000040b, 0x8000040c.
hs_rc_t srfinish(sor_ctx_t *s);
// The next entry of a finished sorter: its size, or 0 at the end. A failed read ends the stream with the
// failure kept in the output record (out->status) and returned as a negative value, so that a merge reading
// several outputs fails with it instead of losing the entries after it. Fits sor_runread_t.
int32_t srnextrec(void *out, void **entry);
// The sorter's output record and its block reader.
void srgetcmp(sor_ctx_t *s, sr_out_t **out, sr_outrd_t *reader);
// Entries given to the sorter in total.
int64_t srcount(const sor_ctx_t *s);
// Sets the request's sort mode from the option SORTMODE ("POINTER", "MOVE"), else by entry size.
void srsortmode(sor_req_t *req);

// In-memory sort of a batch: n entries at `first`; pointer mode fills `ptrs` in order instead of moving.
using sr_sortfn_t = hs_rc_t (*)(const hs_keybld_t *kd, void *first, int64_t n, void **ptrs, const int32_t *stop);
// The batch sort routine for a mode, key bytes and entry size.
sr_sortfn_t srpickmove(int32_t mode, int32_t keybytes, int32_t entlen);
// Buffer bytes for that many entries (doubled for a threaded merge).
uint64_t srmemneed(const sor_req_t *req, int64_t entries);
// Entries per merge buffer half.
int64_t srmtsplit(int32_t mergetype, uint64_t bytes, int32_t entlen);
// The memory budget of a sort: the option SORTSIZE, 16777216 without it.
uint64_t srsortsize(void);
// Next run-file sequence number of the request (random start, then one up).
void srfileseq(sor_req_t *req);

// Callback sorters: entries fed in batches of the capacity and delivered through the callback at the end.
hs_rc_t srcreate(const sor_req_t *req, sor_dlvfn_t dlvfn, void *arg, sor_ctx_t **out, int32_t *capacity,
                 unsigned char **buffer);
// n entries at the start of the buffer; n = 0 finishes, delivers and ends the sorter (*ended set to 1 then).
hs_rc_t srfeed(sor_ctx_t *s, int32_t n, const unsigned char *buffer, int32_t *ended);
hs_rc_t srtermcb(sor_ctx_t *s);
