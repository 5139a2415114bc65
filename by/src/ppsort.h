// The parallel sort object: the rows of one open table (or a row range of it) sorted by several key lists
// in one pass. Worker threads read the table in chunks, build one binary-comparable entry per row and list
// and fill a sorter per (list, worker); one output thread per list merges its workers' sorters and hands the
// ordered entries to a callback in batches. A list whose columns are the table's stored sort order is read in
// row order instead of sorted. A second operation table sorts a cluster table member by member.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "hskeybld.h"
#include "hsrc.h"
#include "srbatch.h"

struct da_dshdr_t;
struct da_fid_t;
struct da_iocb_t;
struct da_iovec_t;
struct hs_nlsenc_t;
struct hs_thread_t;
struct pps_t;
struct pps_keylist_t;
struct pps_parms_t;

constexpr hs_rc_t PPS_RC_NOMEM = hs_rc(0x80000407);
constexpr hs_rc_t PPS_RC_ASSERT = hs_rc(0x80000408);  // an internal check failed (logged with PPSASSERT)
constexpr hs_rc_t PPS_RC_IONOMEM = hs_rc(0x80000227); // no memory for a cursor's read buffer
constexpr hs_rc_t PPS_RC_STOPPED = 1025;               // work ended by the stop word (not a failure)
constexpr hs_rc_t PPS_RC_LOADEND = 1028;               // a loader thread's normal end

// Flags of a key list (ppsaddkey).
constexpr int32_t PPS_K_HOSTROW = 0x1;  // row number in host order after the padded key, not compared
constexpr int32_t PPS_K_NOROW = 0x2;    // no copy of the row (also 0x10)
constexpr int32_t PPS_K_MOVE = 0x4;     // move mode
constexpr int32_t PPS_K_POINTER = 0x8;  // pointer mode
constexpr int32_t PPS_K_NOROW2 = 0x10;
constexpr int32_t PPS_K_DELIVER = 0x40; // deliver the list's entries through the callback
// Flags of the creation record.
constexpr uint64_t PPS_F_MEMBERS = 0x1;  // sort a cluster table member by member

// Output callback: n consecutive entries in order; non-zero stops the list's output with that status.
using pps_outfn_t = hs_rc_t (*)(pps_parms_t *parms, pps_keylist_t *list, const unsigned char *entries, int64_t n,
                                int32_t zero);

// The creation record (all fields zero unless set).
struct pps_parms_t {
  hs_nlsenc_t *enc = nullptr;         // the sort's encoding; null: the table's
  da_fid_t *table = nullptr;
  std::atomic<int32_t> *stop = nullptr;  // non-zero stops the sort; null: a word inside the object
  pps_outfn_t callback = nullptr;
  const uint8_t *xlate = nullptr;     // 256-byte collating table for character keys, or null
  uint64_t memory = 0;                // budget (bytes); 0: SORTSIZE, unlimited without it
  uint32_t iounit = 0;                // bytes of one read; 0: SEQIOBUFMIN, 65536 without it
  int32_t threads = 0;                // below 1: ppsthreads, else the host's processor count
  int32_t capacity = 0;               // most key lists that will be registered
  uint64_t first = 0, last = 0;       // 1-based rows; last 0: the row count at planning
  uint64_t flags = 0;                 // PPS_F_*
};

struct pps_ops_t {
  hs_rc_t (*plan)(pps_t *p, pps_parms_t **out);
  hs_rc_t (*addkey)(pps_t *p, int32_t flags, int32_t ncols, const int32_t *cols, void *data);
  hs_rc_t (*getpart)(pps_t *p, int32_t i, pps_keylist_t **list, sor_req_t **req);
  hs_rc_t (*sort)(pps_t *p);
  hs_rc_t (*count)(pps_t *p, int32_t *count);
  hs_rc_t (*free)(pps_t *p);
};
extern const pps_ops_t ppsops;         // one table or one range
extern const pps_ops_t ppsopsmembers;  // a cluster table member by member

// One worker's sorter of a list.
struct pps_wsorter_t {
  pps_wsorter_t *next;
  sor_ctx_t *sorter;
};

struct pps_keylist_t {
  void *data = nullptr;               // the caller's, handed back with every batch
  int32_t entlen = 0, keybytes = 0, rowidoff = -1, rowoff = -1;
  int32_t member = 0;                 // member-by-member mode: the member being sorted
  hs_keybld_t *kd = nullptr;
  pps_t *owner = nullptr;
  int32_t flags = 0, ncols = 0;
  int32_t *cols = nullptr;            // the signed column numbers
  sor_req_t req;                      // the request of the list's sorters
  int32_t outentlen = 0;
  int64_t outcap = 0;
  unsigned char *mergebuf = nullptr;
  uint64_t mergebytes = 0;
  sor_merge_t *merge = nullptr;
  int32_t nworkers = 0;
  pps_wsorter_t *workers = nullptr;   // one per worker
  int32_t presorted = 0;
  bool kbmade = false;
  hs_keybld_t kb{};
};

// A worker's place in one list: the current buffer of the list's sorter.
struct pps_listbuf_t {
  unsigned char *cur;
  sor_ctx_t *sorter;
  int32_t room;
  int32_t filled;
  int64_t given;
};

struct pps_slot_t {
  pps_t *owner = nullptr;
  da_iocb_t *cursor = nullptr;
  hs_thread_t *thread = nullptr;
  int32_t index = 0;
  hs_rc_t exitstatus = 0;
  pps_listbuf_t *bufs = nullptr;
  da_iovec_t *set = nullptr;         // the cursor's read buffer
  unsigned char *outbuf = nullptr;   // presorted output buffer
};

struct pps_t {
  const pps_ops_t *ops = nullptr;
  pps_parms_t parms;                  // live (planning and the member loop rewrite it)
  pps_parms_t saved;                  // as given
  int32_t members = 0;
  da_dshdr_t *hdr = nullptr;
  int32_t planflags = 0;
  std::mutex lock;                    // guards the status word and every test of the stop word
  std::atomic<int32_t> status{0};
  int32_t rowsperunit = 0;
  int64_t width = 0;                  // total entry width
  int32_t nlists = 0;
  int64_t rows = 0, chunks = 0, chunkrows = 0, memload = 0, perthread = 0;
  int32_t slotcap = 0, started = 0;
  pps_slot_t *slots = nullptr;
  std::atomic<int32_t> ownstop{0};
  int32_t npresorted = 0;
  uint64_t listbudget = 0;
  int32_t nmove = 0;
  int32_t threads0 = 0;               // the thread count fixed at creation
  int32_t threads = 0;                // workers of the plan
  int32_t capacity = 0;
  pps_keylist_t *lists = nullptr;     // behind the header, `capacity` records
};

constexpr int32_t PPS_PLAN_DONE = 0x1, PPS_PLAN_BLOCKS = 0x2, PPS_PLAN_SEGS = 0x4, PPS_PLAN_INMEM = 0x8;

// Makes the object: 0 or 0x80000407.
hs_rc_t ppscreate(const pps_parms_t *parms, pps_t **out);
// The option MAXWHTHREADS, 0 without it.
int32_t ppsthreads(void);
