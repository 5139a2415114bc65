// The sort work-file library: an external sort of fixed-width entries. A caller feeds entries in batches into
// one memory area; each full area is sorted in memory (move mode: the entries move; pointer mode: an array of
// entry addresses is sorted); when more than one area is needed the sorted areas are written as runs to a work
// file in one of the work directories, and at the end the runs are merged and the entries handed back in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "daio.h"
#include "hskeybld.h"
#include "hslist.h"
#include "hsrc.h"
#include "sorheap.h"
#include "sormerge.h"

// Statuses of the sort.
constexpr hs_rc_t SOR_RC_ALGORITHM = hs_rc(0x80000409);  // algorithm code or option value not known
constexpr hs_rc_t SOR_RC_INMEM = hs_rc(0x8000040A);      // the in-memory sort failed
constexpr hs_rc_t SOR_RC_FILE = hs_rc(0x8000040B);       // the work file could not be made, written or kept consistent
constexpr hs_rc_t SOR_RC_MERGE = hs_rc(0x8000040C);      // the merge could not be started
constexpr hs_rc_t SOR_RC_CANCEL = hs_rc(0x8000040D);     // cancelled
constexpr hs_rc_t SOR_RC_FEED = hs_rc(0x80000419);       // a feed answered an unknown status without entries

// Request flags.
constexpr int32_t SOR_F_EXACT = 0x80;   // take exactly the memory size asked (no SORTSIZE cap, no halving)
constexpr int32_t SOR_F_PATH = 0x100;   // the work-path number is valid
// Modes and algorithms.
constexpr int32_t SOR_MODE_OPTION = 0, SOR_MODE_MOVE = 1, SOR_MODE_POINTER = 2;
constexpr int32_t SOR_ALG_OPTION = 0, SOR_ALG_HEAP = 1, SOR_ALG_QUICK = 57;

// The caller's sort request.
struct sor_req_t {
  int32_t keylen = 0;      // bytes of key at the start of an entry (without a key descriptor)
  int32_t datalen = 0;     // bytes after the key
  uint64_t memsize = 0;    // bytes of sort memory (pointer mode: counts entries, see sorinit); 0: SORTSIZE
  int32_t algorithm = 0;   // SOR_ALG_*
  uint64_t mergesize = 0;  // bytes of merge buffer; 0: MERGEBUFSIZE
  int32_t mode = 0;        // SOR_MODE_*
  int32_t flags = 0;       // SOR_F_*
  const hs_keybld_t *keydesc = nullptr;  // the entries' key (comparison, compared length, entry length), or null
  int32_t pathno = 0;      // with SOR_F_PATH: the work path (modulo the number of paths)
  uint64_t user[2] = {};   // carried, never read
};

// The delivery record: the entries of one pull. Its first part is the merge's read request.
struct sor_dlv_t {
  sor_readreq_t rq = {};   // entry length, capacity (entries), buffer, merge state
  int64_t count = 0;       // entries held in memory (delivered from memory)
  void **ptrs = nullptr;   // pointer mode: the array of entry addresses handed out
  int32_t pointer = 0;     // pointer mode
  int32_t done = 0;        // the memory pull has handed out its entries
  hs_rc_t status = 0;      // the first failure a pull met (a run that could not be read): the sort fails with
                           // it even when the delivery function ends quietly on it
};

// Pull function: yields the next batch of ordered entries (pointer mode: an array of entry addresses) and its
// count, count 0 at the end; 0 or a failure.
using sor_pull_t = hs_rc_t (*)(void **entries, int64_t *count, sor_dlv_t *dlv);
// Delivery function: calls the pull function until it yields 0 entries; its answer is the sort's answer.
using sor_dlvfn_t = hs_rc_t (*)(sor_pull_t pull, sor_dlv_t *dlv, void *arg);
// Feed function: writes at most *count entries at the start of `area`, sets *count to the number written and
// answers 0 (more follows) or 1 (end); any other answer is a failure.
using sor_feedfn_t = hs_rc_t (*)(void *area, int32_t *count, void *arg);

// The work file.
struct sor_bin_t {
  da_fdparm_t req;             // work paths, chosen path and the file's name
  da_fd_t *fd = nullptr;
  int32_t entlen = 0;
  int32_t runbufsize = 0;      // bytes of a run's read buffer (whole entries, at least one)
  int32_t runbufents = 0;
  unsigned char *xbuf = nullptr;  // transfer buffer, or null when transfers are off
  int32_t xsize = 0, xquantum = 0;
  int32_t xfill = 0;           // bytes waiting in the transfer buffer
  int64_t lend = 0;            // logical end of the file's data
  int64_t cstart = -1;         // data offset of the block cached in the transfer buffer, -1 none
  int32_t clen = 0;
  std::mutex rdlock;           // the merge's reader threads share the file and the cached block
  std::atomic<bool> readonce{false};  // sor_bin_readonce: readers give back the pieces they have read
  struct sor_giveback_t *giveback = nullptr;  // the thread that gives them back, or null: each reader does
};

// One run written to the work file, and its reader; its read buffer follows it in the same allocation.
struct sor_binrun_t {
  sor_bin_t *bin;
  int64_t pos;          // next data offset to read
  int64_t freed;        // with a read-once file: the data offset up to which the run's bytes were given back
  uint64_t left;        // bytes of the run not yet read
  int32_t bufleft;      // bytes left in the buffer
  unsigned char *next;  // next entry in the buffer
  unsigned char *buf;
};

struct sor_ctx_t;
struct sr_out_t;
// Output reader of a finished sorter: the next block of ordered entries laid end to end (count 0 at the end);
// 0, 1025 when stopped, or a failure.
using sr_outrd_t = hs_rc_t (*)(sr_out_t *out, unsigned char **block, int64_t *count);

// The output record of a sorter whose input has ended (srfinish): read entry by entry with srnextrec, or block
// by block through its reader. A read failure is kept in `status`, so that a caller that saw the end of the
// entries can tell a complete stream from a cut one.
struct sr_out_t {
  int32_t entlen = 0;          // entry size
  int64_t avail = 0;           // entries left in the current block
  unsigned char *next = nullptr;  // the next entry of the current block
  sor_readreq_t rq = {};       // the merge's read request (buffer, capacity, merge state); memory: the area
  sr_outrd_t reader = nullptr;
  sor_ctx_t *ctx = nullptr;
  int32_t memdone = 0;         // the memory run was handed out
  hs_rc_t status = 0;          // first failure (or 1025) of a read; 0 while the stream is whole
};

// The sort context.
struct sor_ctx_t {
  sor_req_t req;
  hs_keybld_t ownkd;            // the descriptor of a request without one
  const hs_keybld_t *kd = nullptr;
  int32_t keylen = 0, entlen = 0;
  unsigned char *area = nullptr;
  uint64_t areasize = 0;
  int64_t capacity = 0;         // entries that fit the area
  int32_t mode = 0;
  int32_t algorithm = 0;
  sor_heapfn_t heapfn = nullptr;  // move mode; pointer mode uses sorheapptr
  int64_t total = 0;            // entries added
  int32_t waiting = 0;          // entries sorted in memory and not yet written
  int32_t unsorted = 0;         // entries a caller placed at the start of the area without soradd
  int32_t batches = 0;
  hs_list_t *runs = nullptr;    // newest first
  sor_bin_t *bin = nullptr;
  void **ptrs = nullptr;        // pointer mode: behind the entries in the area
  sor_dlvfn_t dlvfn = nullptr;
  void *dlvarg = nullptr;
  sor_dlv_t dlv;
  const int32_t *cancel = nullptr;
  sr_out_t out;                 // the output record of srfinish
};

hs_rc_t sorinit(const sor_req_t *req, sor_ctx_t **out);
// Sorts a batch of n entries at the start of the area and accounts for it; the batch is written as a run from
// the second batch on, and always in pointer mode.
hs_rc_t soradd(sor_ctx_t *ctx, void *area, int32_t n, const int32_t *cancel);
// Writes the entries sorted in memory as one run.
hs_rc_t sorspill(sor_ctx_t *ctx);
// Hands every entry back in order through the delivery function.
hs_rc_t sorfinish(sor_ctx_t *ctx, sor_dlvfn_t dlvfn, void *dlvarg);
// Frees the merge state, the work file (which is removed), the runs, the area and the context; null accepted.
hs_rc_t sorterm(sor_ctx_t *ctx);
// The whole sort: feed, sort, spill, merge, deliver; everything is freed (and the work file removed) on every
// path. A cancel flag set before a feed answers 0x8000040d.
hs_rc_t sorrun(const sor_req_t *req, sor_feedfn_t feed, void *feedarg, sor_dlvfn_t dlvfn, void *dlvarg,
               const int32_t *cancel);

// The sort area of a context (internal to the library): allocated to `size` bytes (exactly, or halved until
// it can be had), freed, and laid out (capacity and pointer array for the context's mode).
hs_rc_t sor_area_alloc(sor_ctx_t *ctx, uint64_t size, bool exact);
void sor_area_free(sor_ctx_t *ctx);
void sor_area_layout(sor_ctx_t *ctx);

// The work file of a context: created exclusively (never an existing name, never through a link) with
// mode 0600 as "vornsr_<pid>.<sequence>" in a WORKPATH directory (the temporary directory without one), and
// removed when it is closed. Null on failure.
sor_bin_t *sr_file_init(sor_ctx_t *ctx);
// Writes one run: `count` entries laid end to end, or the entries the pointer array names in its order.
sor_binrun_t *sor_bin_save(sor_bin_t *bin, const void *entries, int64_t count, int32_t entlen);
sor_binrun_t *sor_bin_save_ptr(sor_bin_t *bin, int64_t count, int32_t entlen, void *const *ptrs);
// From now on the file's runs are only read, each once (by one merge): the bytes of each run its reader has read
// go back to the file system as the merge goes, in steps of 2 MiB and at the run's end, so that the merge
// frees the file's storage (and its pages) while it runs instead of all at once when the file is removed. Only
// a run's own bytes are given back, never those of the pages it shares with its neighbours. Not with transfer
// blocks, which runs share; a file system that cannot do it leaves the file whole, as without the call.
// A thread of the file's own gives the pieces back, beside the merge's readers: freeing a file's pages costs the
// kernel about as much as copying them, and several readers of one file freeing their pieces at once wait for
// each other on the file. When the thread cannot be had, or its queue is full, a reader gives back its piece
// itself.
void sor_bin_readonce(sor_bin_t *bin);
// The run reader of the merge: the next entry of a run (its length), 0 at its end, -1 on a read failure.
int32_t sor_bin_read(void *run, void **entry);
// The run reader's read buffer, for the merge's stretches (sor_runspan_t): the entries after the one handed
// out last that the buffer holds, and passing the first of them.
extern const sor_runspan_t sor_bin_span;
// Writes the filled part of the transfer buffer as one whole transfer block.
hs_rc_t sor_bin_flush(sor_bin_t *bin);
// Frees the transfer buffer, closes and removes the work file and frees the bin; null accepted.
void sor_bin_term(sor_bin_t *bin);
// The pull function of a sort that wrote nothing: the memory area's entries once, then count 0.
hs_rc_t sormemfeed(void **entries, int64_t *count, sor_dlv_t *dlv);
