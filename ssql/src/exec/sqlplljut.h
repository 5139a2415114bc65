// The parallel join's shared records and worker services: the state of one parallel join step, the worker
// and side records, the key comparison, group buffers with their spill files, and the worker merge loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "hsrc.h"
#include "hsthread.h"
#include "pllq.h"
#include "sqlctx.h"

struct sql_node_t;
struct sql_tabref_t;
struct sqx_step_t;
struct xo_member_t;
struct wh_node_t;
struct xv_getplan_t;
struct pllj_state_t;
struct pllj_worker_t;
struct pllj_rng_t;

constexpr int32_t PLLJ_MAXKEYS = 32;
constexpr hs_rc_t PLLJ_RC_NOMEM = hs_rc(0x80010003);
constexpr hs_rc_t PLLJ_RC_FAIL = hs_rc(0x8001000F);

// State flags.
constexpr int32_t PLLJ_COUNT = 0x1;
constexpr int32_t PLLJ_INNER = 0x4;
constexpr int32_t PLLJ_FULL = 0x8;
constexpr int32_t PLLJ_ONESIDED = 0x10;
constexpr int32_t PLLJ_QUIET = 0x80;
constexpr int32_t PLLJ_EMPTY = 0x100;

// Where one key lies in a table's row.
struct pllj_key_t {
  int64_t offset;
  int32_t length;
  int32_t type;  // 1 numeric, 2 character
};

// One column of a table source's record that the join's own threads build: the member's column number and
// the column's place and length in the record.
struct pllj_col_t {
  int32_t ordinal;
  int32_t length;
  int64_t offset;
};

// One table of the join, in the order of the join's pair. Its rows are the records of its table source.
struct pllj_table_t {
  pllj_key_t keys[PLLJ_MAXKEYS];
  int32_t rowlen;
  int64_t rowcount;
  int32_t ordflags;   // 0x1 stored in key order, 0x4 that order is checked
  std::vector<char> rows;  // rowcount rows of rowlen bytes
  std::vector<char> nullrow;  // the row of missing values
  const char *alias;  // for the order message
  int32_t aliaslen;
  const char *libref;
  const char *name;
  int32_t namelen;
  // A table the join's own threads read (each opens its own member of it and builds the source's records):
  // its reference, the record's columns (in the statement pool) and the rows it held at the join's start.
  // Null: the statement thread gathers the source's records into `rows`.
  sql_tabref_t *direct;
  pllj_col_t *cols;
  int32_t ncols;
  int64_t nobs;
  // The table source's WHERE for those threads: its step, one tree of it per thread (the driver's last; in
  // the statement pool, the trees on the heap), built at the join's start; `none` when no row can pass.
  sqx_step_t *srcstep;
  wh_node_t **wheres;
  int32_t nwheres;
  int32_t none;
  // Read and store routines of the merge loop.
  hs_rc_t (*getrow)(pllj_worker_t *w, int32_t t, int32_t *eod);
  hs_rc_t (*putrow)(pllj_worker_t *w, int32_t t);
};

// One side of a worker: its share of a table's rows in key order, the current key group and its spill file.
struct pllj_side_t {
  const char *const *order;  // the rows in key order
  int64_t first, last;       // rows to read: order[first .. last)
  int64_t next;
  int32_t rowlen;
  const char *cur;           // the current row
  char *group;               // the group buffer
  int32_t pergroup;          // rows per group buffer
  int32_t held;              // rows held in the group buffer
  int32_t ingroup;           // rows in the current key group
  int32_t eod;               // 0, 1 at end, 2 once its row of missing values is built
  int fd;                    // spill file, -1 none
  int64_t wpos;              // its write position
  int32_t spilled;           // spilled blocks
  int32_t lastrows;          // rows of the last spilled block
  int64_t reads;
};

struct pllj_worker_t {
  pllj_state_t *st;
  pllq_buf_t *out;           // current output buffer
  hs_thread_t *thread;
  int32_t thrno;
  hs_rc_t status;
  int32_t fileno;
  double pairs;
  pllj_side_t side[2];
  std::vector<const char *> slice;  // the split table's slice, in key order
  std::vector<char> own[2];         // the rows of each table this worker read itself
  std::vector<const char *> picked[2];  // of those, the rows of the current key range, in key order
  char *spare;                      // a block read back from a spill file
  int32_t bufsput, produced, groups, freegot;
};

// One parallel join (see sqlplljoin.cpp for the operator and sqlplljmrg.cpp for the merge method).
struct pllj_state_t {
  hs_rc_t (*setup)(pllj_state_t *st, int32_t threads);
  void *(*driver)(void *node);
  void (*finish)(pllj_state_t *st);
  int32_t method;            // 1 index, 2 merge
  pllj_rng_t *rng = nullptr; // the index method's ranges and range lock (sqlplljrng.h), or null
  sql_stmtctx_t *ctx;
  sql_node_t *node;
  int32_t nkeys;
  std::atomic<int32_t> flags{0};
  int32_t preserved;         // one-sided outer join: the table kept
  std::atomic<int32_t> status{0};  // the first failure of any thread
  std::atomic<int32_t> cancel{0};  // the reader stopped: every thread ends
  int32_t threads;
  int64_t sortmem;
  int32_t bufsperthread;
  pllj_table_t tab[2];
  int32_t readorder[2];
  int32_t streamed, split;
  std::vector<const char *> stream;  // the streamed table in key order
  // Output queue and the reader's position.
  pllq_t *outq;
  int32_t outrowlen;         // the two tables' rows side by side
  int32_t rowsperbuf;
  int32_t bufcount;
  pllq_buf_t *curbuf;
  int32_t bufsgot, bufsback;
  // Threads.
  hs_thread_t *drvthread;
  int32_t started;           // the driver was started for this pass
  int32_t loaded;            // both tables are read into memory (or, read directly, ready to be read)
  int32_t direct;            // both tables are read by the join's own threads
  std::mutex openlock;       // member opens and closes share the library's connection
  std::mutex startlock;
  std::condition_variable startcond;
  int32_t initdone, initcnt;
  std::mutex drvlock;
  std::condition_variable drvcond;
  int32_t drvsignalled;
  std::mutex printlock;
  void (*sink)(void *, int, const char *, int32_t);
  void *sinkuser;
  std::vector<pllj_worker_t> workers;
  double pairs;
  int32_t filebase;
  // A group-by over the join (sqxxpjn): a worker's full output buffer goes to `rowsink` instead of the output
  // queue; a pair `rowtest` rejects (1 keep, 0 drop, negative a failure) is not kept; `onstop` runs before
  // the join's threads are stopped; `grp` is the group-by's own record.
  hs_rc_t (*rowsink)(pllj_state_t *st, pllj_worker_t *w) = nullptr;
  int32_t (*rowtest)(pllj_worker_t *w, const char *row) = nullptr;
  void (*onstop)(pllj_state_t *st) = nullptr;
  void *grp = nullptr;
};

// Logs "PLLJOIN ERROR" for a negative status unless the state is quiet.
void PllJoinErr(pllj_state_t *st, hs_rc_t rc, const char *file, int32_t line);
// Stores the first failure of any thread.
void pllj_fail(pllj_state_t *st, hs_rc_t rc);
// Installs the relay of the calling worker thread's messages to the statement thread's sink.
void PllJoinMsgRelay(pllj_state_t *st);
// Three-way key comparison of two rows of tables ta and tb.
int pllj_keycmp(const pllj_state_t *st, int32_t ta, const char *a, int32_t tb, const char *b);
// The rows a group buffer holds for a row length.
int32_t pllj_grouprows(int32_t rowlen);
// Allocates the side's group buffer (0 or 0x80010003).
hs_rc_t PllJoinAllocBuf(pllj_state_t *st, pllj_side_t *sd, int32_t t);
// The default read routine: the next row of the side's share in key order.
hs_rc_t PllJoinGetRow(pllj_worker_t *w, int32_t t, int32_t *eod);
// The default store routine: appends the current row to the group buffer.
hs_rc_t PllJoinPutRow(pllj_worker_t *w, int32_t t);
// Hands the worker's full output buffer on and takes an empty one (a group-by's sink takes its rows and
// gives it back empty).
hs_rc_t PllJoinFlushBuf(pllj_state_t *st, pllj_worker_t *w);
// Frees the worker's buffers and closes its spill files.
void PllJoinThreadEnd(pllj_worker_t *w);
// Hands on the worker's last output buffer when it holds rows (to the group-by's sink when there is one,
// else to the output queue) and gives back any other: the status after `rc` (a closed queue is no failure;
// a failing hand-on is logged with the file and line).
hs_rc_t PllJoinLastBuf(pllj_state_t *st, pllj_worker_t *w, hs_rc_t rc, const char *file, int32_t line);
// The merge loop of one worker over its share.
hs_rc_t PllJoinMerge(pllj_worker_t *w);
// A directly read table opened on one thread: its own member, the get plan of the source's record and the
// record the plan fills.
struct pllj_tblrd_t {
  xo_member_t *member = nullptr;
  xv_getplan_t *plan = nullptr;
  std::vector<char> record;
};
// Opens table t for the calling thread over rows [first, last) (0-based; last -1: to the end): the member (its
// open under the join's open lock, the row range as STARTOBS/ENDOBS; one read from the local table files, else
// 0x8001000F) and the get plan. 0, or the member layer's status.
hs_rc_t PllJoinOpenTbl(pllj_state_t *st, int32_t t, int64_t first, int64_t last, pllj_tblrd_t *rd);
// Closes the member (with its get plan) under the join's open lock. 0.
hs_rc_t PllJoinCloseTbl(pllj_state_t *st, pllj_tblrd_t *rd);
// Reads rows [first, last) (0-based; last -1: to the end) of a directly read table on the calling thread: its
// own member of the table over that row range, the source's record of every row appended to `rows`. 0, the
// member layer's failure (logged), 0x80010003 when memory runs out, or 0x8001000F when the join is stopped.
// The rows that pass the table source's WHERE, evaluated here with the tree of thread `who` (a worker's
// number; -1 the driver).
hs_rc_t PllJoinReadTbl(pllj_state_t *st, int32_t t, int64_t first, int64_t last, std::vector<char> &rows,
                       int32_t who);
// Builds, on the statement thread, the WHERE trees of the directly read tables for `threads` threads (the
// driver the last) and finds the tables no row of which can pass: 0, or -1 when a tree cannot be made (the
// status reported). pllj_wherefree frees them.
int32_t pllj_wherebuild(pllj_state_t *st, int32_t threads);
void pllj_wherefree(pllj_state_t *st);
// Whether the table under a join input can be read by the join's own threads: a table source (a WHERE of
// its own, on a table without indexes, is evaluated by those threads) without data set options on an
// ordinary table of this machine whose record is made of the table's columns, in a statement that reads
// every row. Fills the table's direct fields when it can (the columns and the place of the trees in the
// statement pool) and answers true.
bool pllj_directok(pllj_state_t *st, sqx_step_t *in, const sql_node_t *input, pllj_table_t *tb);
// Pointers to the rows of a block of rows of `rowlen` bytes, in their order: 0 or 0x80010003.
hs_rc_t pllj_rowptrs(const std::vector<char> &rows, int32_t rowlen, std::vector<const char *> &out);
// Sorts row pointers into key order (stable) for table t; rows already in order are left as they are.
void pllj_sort(const pllj_state_t *st, int32_t t, std::vector<const char *> &rows);

// The merge method.
hs_rc_t PllMrgInit(pllj_state_t *st, int32_t threads);
void *PllMrgDriver(void *node);
void *PllMrgThread(void *worker);
// Slice i of the split table's rows (0-based, [first, last)): rows / threads each, the last to the end.
void PllMrgSlice(int64_t rows, int32_t threads, int32_t i, int64_t *first, int64_t *last);
hs_rc_t PllMrgGetRow(pllj_worker_t *w, int32_t t, int32_t *eod);
hs_rc_t PllMrgPutRow(pllj_worker_t *w, int32_t t);
