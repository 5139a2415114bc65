// The parallel loader: a producer hands rows to a loader object whose own threads write them to one table and
// build the keys of the table's indexes (key bins sorted into runs, merged at the end into each index in key
// order). A value-partitioned cluster gets the range-checking loader, which routes every row to a plain
// loader of the member whose key range holds it. Both kinds answer through the same seven operations.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dacpbv.h"
#include "hsrc.h"
#include "hsthread.h"
#include "srbatch.h"
#include "srunique.h"

struct da_fid_t;
struct da_lib_t;
struct da_iocb_t;
struct da_dshdr_t;
struct da_icbpub_t;
struct da_iovec_t;
struct da_rngacc_t;
struct ix_upd_t;
struct hs_list_t;

// ---- statuses --------------------------------------------------------------------------------------------
constexpr hs_rc_t PL_RC_BADCALL = hs_rc(0x80000406);   // a bad buffer hand-back; a set-up in an unknown mode
constexpr hs_rc_t PL_RC_NOMEM = hs_rc(0x80000407);     // no memory for the loader, its buffers, bins or slots
constexpr hs_rc_t PL_RC_THREAD = hs_rc(0x80000408);    // a thread could not be started
constexpr hs_rc_t PL_RC_COND = hs_rc(0x8000038a);      // a condition wait failed
constexpr hs_rc_t PL_RC_RUNFILE = hs_rc(0x8000040b);   // a key run could not be saved
constexpr hs_rc_t PL_RC_MERGE = hs_rc(0x8000040c);     // the merge of an index's runs could not be opened
constexpr hs_rc_t PL_RC_BADID = hs_rc(0x8000032c);     // an unknown task number
constexpr hs_rc_t PL_RC_DUPKEY = hs_rc(0x80000523);    // a unique index refused a key
constexpr hs_rc_t PL_RC_STOPPED = 1025;                // work ended by the stop word (not a failure)
constexpr hs_rc_t PL_RC_END = 1028;                    // a loader thread's normal end of input

// Loader modes.
constexpr int32_t PL_MODE_LOAD = 1, PL_MODE_APPEND = 2;

// One index handed to an append-mode loader: its update handle and its descriptor.
struct pl_ixpair_t {
  ix_upd_t *h = nullptr;
  da_icbpub_t *desc = nullptr;
};

// The set-up record (zero unless set).
struct pl_parms_t {
  uint32_t flags = 0;              // bit 0 quick sort, bit 1 heap sort; neither: the option SORT_ALGORITHM
  const char *member = nullptr;    // kept for messages
  int32_t memlen = 0;
  da_fid_t *table = nullptr;       // opened for update by the caller
  pl_ixpair_t *indexes = nullptr;  // append mode: one pair per index of the table
  int32_t nindexes = -1;           // pairs in `indexes`; -1: the table header's index count
  int32_t nbufs = 0;
  int32_t batchrows = 0;           // rows routed per batch (range-checking loader only)
  int32_t workers = 0;
  int32_t ixthreads = 0;
  std::atomic<int32_t> *stop = nullptr;
  double ixsortsize = 0;           // bytes; 0: the option INDEX_SORTSIZE (33554432)
  double maxiobuf = 0;             // bytes; 0: the option MAXIOBUF (33554432)
  int32_t segperbin = 0;           // 0: the option APPMAXSEGBIN (32)
};

// One row buffer: a 40-byte record in front of the data areas.
struct plbuf_t {
  plbuf_t *next = nullptr, *prev = nullptr;
  int32_t used = 0;
  int32_t rows = 0;       // -1 marks the end of input
  int64_t firstrow = 0;   // set when the workers take the buffer
  uint8_t *data = nullptr;
};
static_assert(sizeof(plbuf_t) == 40, "buffer record");

// What plinfo reports.
struct plstats_t {
  int64_t rows = 0;
  int32_t ncols = 0, nidx = 0;
  int32_t nbufs = 0;
  int32_t maxinuse = 0;   // buffer count minus the lowest free count
  int32_t queued = 0;
  int32_t pwaits = 0;     // producer waits for a free buffer
  int32_t cwaits = 0;     // consumer waits for a queued buffer (indexes: buffers that found the window empty)
  int32_t bufbytes = 0;
  int32_t rowsperbuf = 0;
};

struct pl_loader_t;
// The seven operations, in slot order.
struct pl_ops_t {
  hs_rc_t (*term)(pl_loader_t *l, int32_t abandon);
  hs_rc_t (*add)(pl_loader_t *l, const void *rows, int32_t count);
  hs_rc_t (*start)(pl_loader_t *l);
  hs_rc_t (*stop)(pl_loader_t *l);
  hs_rc_t (*info)(pl_loader_t *l, plstats_t *out);
  hs_rc_t (*getbuf)(pl_loader_t *l, void **data, int32_t *bytes);
  hs_rc_t (*putbuf)(pl_loader_t *l, int32_t bytes);
};

// What every loader object starts with: its operation table.
struct pl_loader_t {
  const pl_ops_t *ops = nullptr;
};

// One index of the plain loader: its name, descriptor and handle, its key bin, its runs and run file, the
// bin sort routine and the sorter request that names the run file and the merge.
struct plidx_t {
  hs_rc_t status = 0;              // the index's first failure
  uint16_t namelen = 0;
  char name[32] = {};
  da_icbpub_t *desc = nullptr;
  ix_upd_t *h = nullptr;
  bool keyed = false;              // flags 0x20 or 0x200: the loader builds its keys
  bool opened = false;             // opened by the loader (load mode)
  int32_t keybytes = 0, entlen = 0;
  int32_t nkeys = 0;               // keys in the bin
  uint8_t *bin = nullptr;
  hs_list_t *runs = nullptr;
  sor_bin_t *file = nullptr;
  sr_sortfn_t sortfn = nullptr;
  sr_uniqfn_t uniqfn = nullptr;    // entries that carry their row number among the compared bytes: introsort
  uint8_t *scratch = nullptr;      // the sort's scratch area of one bin (made at the first sort), or null
  size_t scratchsize = 0;
  bool scratchinbins = false;      // the scratch area is one of the bin areas (two bins): not freed alone
  sor_req_t req;
  int32_t nruns = 0;               // runs saved so far (the merge's last one included)
  int64_t merged = 0;              // keys handed to IXADDSRT
  // Beside the key task, when the index sort size holds two bins per index: a full bin goes to the index's
  // sorter thread, which sorts it and hands the sorted keys to the index's saver thread, which saves them as the
  // next run while the sorter sorts the bin after it and the key task fills another. The index has four areas of
  // a bin's size (three when its sort needs no scratch area); the ones nobody holds wait in `idle`, where the
  // key task takes its next bin and the sorter the scratch area of a sort. The area a sort leaves free (the full
  // bin when the sorted keys went to the scratch area, else the scratch area) is idle at once and the area of
  // the sorted keys once they are saved: the key task waits for a sort, never for a save, and no sorted keys
  // are moved back. A bin sorted without the threads (the merge thread's, or every bin when they could not be
  // started) takes an idle area as `scratch`.
  bool twobins = false;
  uint8_t *idle[3] = {};
  int32_t nidle = 0;
  hs_thread_t *sorter = nullptr, *saver = nullptr;
  std::mutex sortlock;
  std::condition_variable sortcond;
  uint8_t *sortbin = nullptr;      // the full bin handed to the sorter, until the sorter takes it
  int32_t sortkeys = 0;
  bool sorting = false;            // the sorter sorts a bin or hands its keys to the saver
  uint8_t *savebin = nullptr;      // sorted keys handed to the saver, until the saver takes them
  int32_t savekeys = 0;
  bool saving = false;             // the saver saves sorted keys
  bool sortquit = false;
  hs_rc_t sortrc = 0;              // the first failure of the sorter or the saver
};

// A thread slot of the workers and merge threads.
struct pl_slot_t {
  hs_thread_t *thread = nullptr;
  struct pl_t *owner = nullptr;
  hs_rc_t status = 0;
  int32_t index = 0;
};

// One task's way through the workers' buffers: the window position of its next buffer, and whether a worker
// runs it now.
struct pl_stream_t {
  int64_t pos = 0;
  bool busy = false;
};

// The plain loader.
struct pl_t : pl_loader_t {
  std::atomic<hs_rc_t> status{0};
  int32_t mode = 0;
  std::atomic<int32_t> *stop = nullptr;
  std::string member;
  da_lib_t *lib = nullptr;
  da_fid_t *table = nullptr;
  da_iocb_t *cb = nullptr;
  da_dshdr_t *hdr = nullptr;
  da_iovec_t *vec = nullptr;
  int32_t rowlen = 0;
  // Buffers.
  uint8_t *area = nullptr;
  size_t areasize = 0;
  int32_t nbufs = 0, rowsperbuf = 0, bufbytes = 0, queued = 0;
  // Free list.
  std::mutex freelock;
  std::condition_variable freecond;
  plbuf_t *freehead = nullptr, *freetail = nullptr;
  int32_t pwaiting = 0, pwaits = 0, nfree = 0, lowfree = 0;
  std::atomic<int64_t> freegen{0};  // buffers given back so far (changed under the free list's lock)
  // Full queue.
  std::mutex fulllock;
  std::condition_variable fullcond;
  plbuf_t *fullhead = nullptr, *fulltail = nullptr;
  int32_t cwaiting = 0, cwaits = 0;  // with indexes cwaits (and queued) count the window's buffers, under blk
  std::atomic<int64_t> fullgen{0};  // buffers queued so far (changed under the full queue's lock)
  plbuf_t *cur = nullptr;
  int64_t startrows = 0;
  // Indexes.
  int32_t nidx = 0;
  plidx_t *idx = nullptr;
  uint8_t *binarea = nullptr;
  size_t binsize = 0;
  int32_t ixthreads = 0, tasks = 0, keysperbin = 0, algorithm = 0, started = 0;
  // Threads: the DataSaver or Scheduler, the workers asked for, the slots of workers and merge threads.
  hs_thread_t *consumer = nullptr;
  int32_t workers = 0;
  pl_slot_t *slots = nullptr;
  int32_t nslots = 0;
  // The workers' buffers (index mode), under the barrier lock. The buffers the producer hands over form a
  // window in the order it handed them over; each task (the write, one key task per index) is a stream that
  // goes through the window's buffers in order, one buffer at a time, so that the write and each index's
  // keys see the rows in input order while the streams of different tasks work on different buffers. A
  // buffer goes back to the free list once every stream has passed it.
  int32_t wstarted = 0, warrived = 0;
  bool startdone = false;
  plbuf_t **win = nullptr;       // nbufs entries: the buffer of window position k at win[k % nbufs]
  pl_stream_t *streams = nullptr;  // tasks entries: task 0 writes, task i builds the keys of index i-1
  int64_t wtaken = 0, wdone = 0;   // buffers put into the window; buffers given back from its front
  int64_t wend = -1;             // window position of the end marker, once taken
  int64_t nextrow = 0;           // the first row number of the next buffer put into the window
  bool wclosed = false;          // the Scheduler gave the window's buffers back: no more come in
  std::atomic<int64_t> gen{0};   // changes of the window (changed under the barrier lock)
  std::mutex blk;
  std::condition_variable bcond;
  int32_t sleepers = 0;          // workers waiting on the barrier condition
};

// The range-checking loader of a value-partitioned cluster.
struct pv_slot_t {
  int32_t member = 0;
  da_fid_t *table = nullptr;     // the member table
  int64_t first = 0, last = 0;   // its rows within the cluster when the loader was made
  pl_t *loader = nullptr;
  ix_upd_t **handles = nullptr;  // one member index handle per index
  pl_ixpair_t *pairs = nullptr;
};
struct pv_tester_t {
  hs_thread_t *thread = nullptr;
  struct pv_t *owner = nullptr;
  hs_rc_t status = 0;
  int32_t index = 0;
  int32_t member = -1;
};
struct pv_t : pl_loader_t {
  da_lib_t *lib = nullptr;
  da_fid_t *table = nullptr;
  da_dshdr_t *hdr = nullptr;
  da_pvcol_t keycol;                    // the member key column and every member's range
  std::vector<da_pvrange_t> ranges;
  da_rngacc_t *rng = nullptr;
  plidx_t *idx = nullptr;
  pv_slot_t *mem = nullptr;
  uint8_t *privbuf = nullptr;
  int64_t rows = 0;
  std::string member;
  int32_t mode = 0, privsize = 0, nidx = 0, nmem = 0, nkeycols = 0;
  std::atomic<hs_rc_t> status{0};
  std::atomic<int32_t> *stop = nullptr;
  int32_t rowlen = 0;
  pl_parms_t parms;              // the per-member set-up record
  // Testers.
  pv_tester_t *testers = nullptr;
  std::mutex lock;
  std::condition_variable work, done;
  // The batch being routed.
  const uint8_t *batch = nullptr;
  std::atomic<uint8_t> *marks = nullptr;
  int32_t markcap = 0, count = 0, matched = 0;
  int32_t ntesters = 0, tstarted = 0, next = -1, pending = 0;
  int32_t busy = 0;              // testers testing a member against the batch
  bool active = false;
  int64_t batches = 0;           // batches published so far
};

// Set-up: append mode with the caller's indexes, or load mode with the table's own indexes (one index append
// thread); a cluster of kind 5 gets the range-checking loader. 0 and the loader, or the set-up failure (the
// out pointer null then).
hs_rc_t plinit2(const char *member, int32_t memlen, da_fid_t *table, pl_ixpair_t *indexes, int32_t nbufs,
                int32_t batchrows, int32_t workers, int32_t ixthreads, std::atomic<int32_t> *stop,
                pl_loader_t **out);
hs_rc_t plinit(const char *member, int32_t memlen, da_fid_t *table, int32_t nbufs, int32_t batchrows,
               int32_t workers, std::atomic<int32_t> *stop, pl_loader_t **out);
// The common set-up from a whole set-up record in a given mode.
hs_rc_t plsetup(const pl_parms_t *parms, int32_t mode, pl_loader_t **out);
// The plain loader alone (the range-checking loader builds one per member with it).
hs_rc_t plnew(const pl_parms_t *parms, int32_t mode, pl_t **out);

// The plain loader's operations.
hs_rc_t plterm(pl_loader_t *l, int32_t abandon);
hs_rc_t pladd(pl_loader_t *l, const void *rows, int32_t count);
hs_rc_t plstart(pl_loader_t *l);
hs_rc_t plstop(pl_loader_t *l);
hs_rc_t plinfo(pl_loader_t *l, plstats_t *out);
hs_rc_t plgetbuf(pl_loader_t *l, void **data, int32_t *bytes);
hs_rc_t plputbuf(pl_loader_t *l, int32_t bytes);

// The range-checking loader's operations and its set-up.
hs_rc_t pvnew(const pl_parms_t *parms, int32_t mode, pv_t **out);
hs_rc_t pvterm(pl_loader_t *l, int32_t abandon);
hs_rc_t pvadd(pl_loader_t *l, const void *rows, int32_t count);
hs_rc_t pvstart(pl_loader_t *l);
hs_rc_t pvstop(pl_loader_t *l);
hs_rc_t pvinfo(pl_loader_t *l, plstats_t *out);
hs_rc_t pvgetbuf(pl_loader_t *l, void **data, int32_t *bytes);
hs_rc_t pvputbuf(pl_loader_t *l, int32_t bytes);

// ---- inside the library (the key bins, merge and index finish) ---------------------------------------------
// Records a failure: the first one stays in the status word, the stop word is set (not for `nostop`), and every
// thread waiting on the loader's conditions wakes. Callers hold the barrier lock while workers may wait on it.
void plfail(pl_t *p, hs_rc_t rc, bool nostop = false);
// 1 when the loader's status word or stop word is set.
bool plstopped(const pl_t *p);
// Index records: load mode takes the table's indexes and opens them for appending, append mode the caller's.
hs_rc_t plidxopen(pl_t *p, const pl_parms_t *parms);
// Sizes and creates the key bins, the run files and the bin sort routines.
hs_rc_t plbinsinit(pl_t *p, const pl_parms_t *parms);
// The key task of one index for one buffer.
hs_rc_t plkeytask(pl_t *p, plidx_t *x, const plbuf_t *b);
// The key task of one index at the end of the input: the keys left in a bin of an index whose sorter runs go to
// the sorter as the last run.
hs_rc_t plkeyend(plidx_t *x);
// Waits for the index's sorter and saver to save the bins they have and ends the threads; their failure, or 0.
hs_rc_t plsortend(plidx_t *x);
// The two-pass merge into the indexes, then the run structures go; run by the Scheduler.
void plmerge(pl_t *p);
// Frees the run lists and run files that are left.
void plrunsfree(pl_t *p);
// Load mode: finishes (or with `abandon` abandons) every index still open and stores its statistics;
// `who` names the routine in the messages. The last failing index's status, or 0.
hs_rc_t plixfinish(da_fid_t *table, const std::string &member, plidx_t *idx, int32_t nidx, int32_t abandon,
                   int64_t rows, const char *who);
// Frees the index records.
void plidxfree(plidx_t *idx, int32_t nidx);

// The index build of a sorted COPY's filled target (member name for the failure lines): the keys of every
// index sorted in one pass and appended in key order; a failed index is dropped. 0, 515 when an index's keys
// differ in number from the table's rows, or the first failure.
hs_rc_t sqpmaki(const char *member, int32_t memlen, da_fid_t *fid, std::atomic<int32_t> *cancel);
// The options of the loader.
double ploptdbl(const char *name, double dflt);
int32_t ploptint(const char *name, int32_t dflt, bool *present = nullptr);
