// The star join: the planner's record of an accepted star join, the run-time state with its dimension
// records, and the executor method of the XSTJ step, which hands the rows a method thread joins to the
// statement thread through a result queue.
#pragma once

#include <atomic>
#include <cstdint>

#include "pllq.h"
#include "sqlctx.h"
#include "sqxstep.h"
#include "xikobtn.h"
#include "xpprint.h"

struct sql_sym_t;
struct wh_node_t;
struct vn_stream_t;
struct stj_state_t;
struct stj_dim_t;

// Dimension flags.
constexpr int32_t STJ_PHASE1 = 0x1;     // joined in phase 1
constexpr int32_t STJ_PHASE2 = 0x2;     // looked up in phase 2
constexpr int32_t STJ_SEQREAD = 0x10;   // read straight from its table, stored in join-column order
constexpr int32_t STJ_THREAD = 0x20;    // read by a dimension thread
constexpr int32_t STJ_UNIQUE = 0x40;    // join keys known unique
constexpr int32_t STJ_NOLOOKUP = 0x80;  // no phase-2 lookup needed
constexpr int32_t STJ_HASH = 0x100;     // phase-2 lookup in an in-memory hash tree
constexpr int32_t STJ_ONECOL = 0x200;   // its select list is the join column alone
constexpr int32_t STJ_INSET = 0x400;    // an IN-set condition was built from it
constexpr int32_t STJ_BSEARCH = 0x800;  // phase-2 lookup by binary search in an in-memory sorted array

constexpr hs_rc_t STJ_RC_TREE = hs_rc(0x80040070);    // an inconsistent tree or plan
constexpr hs_rc_t STJ_RC_THREAD = hs_rc(0x80040079);  // a thread could not be started, or a bad mode
constexpr hs_rc_t STJ_RC_NOCOL = hs_rc(0x8001000f);   // a column of the rewrite found in no source
constexpr hs_rc_t STJ_RC_STOP = 1025;                 // an orderly stop (cancel or the stop flag)
constexpr hs_rc_t STJ_RC_EOD = 65537;                 // end of rows
constexpr hs_rc_t STJ_RC_NOMEM = hs_rc(0x80010003);

// The planner's record of one star join (copied into statement memory when accepted).
struct stj_plan_t {
  sql_stmtctx_t *ctx;
  sql_node_t *join;       // after the rewrite: the XSTJ node
  sql_node_t *from;
  sql_node_t *land;
  sql_node_t *factsrc;
  sql_node_t *facttabl;
  sql_node_t *factwhere;  // may be null
  stj_state_t *state;
  int64_t getrecs;        // getrec calls served
  int32_t nfiltered;
  int32_t nunfiltered;
  int32_t ncomputed;      // computed select items
};

// A library as a worker thread assigns it: its name, the assignment's options text and the temporary path.
struct stj_lib_t {
  char name[8];
  const char *options;
  const char *path;
  int32_t pathlen;
};

// The row operations of a dimension: the next row (its current row set; 65537 at the end) and a rewind.
using stj_rowfn_t = hs_rc_t (*)(stj_dim_t *dim);

struct stj_dim_t {
  hs_rc_t (*start)(stj_dim_t *dim, int32_t mode);
  hs_rc_t (*close)(stj_dim_t *dim, int32_t mode);
  stj_state_t *state;
  hs_thread_t *thread;
  sql_node_t *src, *tabl, *where;
  wh_node_t *whtree;      // the WHERE clause over the member's record, null when unfiltered
  sql_tabref_t *tabref;
  sql_node_t *dimsymnode;
  sql_sym_t *dimsym;
  sql_node_t *factsymnode;
  sql_sym_t *factsym;
  sqx_step_t *step;       // the source's step: its column map is the dimension's row layout
  int32_t joinent;        // the column-map entry of the join column, -1 none
  stj_lib_t lib;
  xo_member_t *member;
  void *getplan;
  int64_t nrows;
  stj_rowfn_t next, rewind;
  int32_t noutcols;
  int32_t flags;
  int32_t order;          // position in the recursion order
  hs_rc_t status;         // the reader's final status
  std::atomic<int32_t> *stop;  // the state's stop flag
  // Rows read into memory: the block, its use, and the spill stream for rows beyond one block.
  vn_stream_t *spill;
  char *cur;              // the current row
  char *block;
  int64_t used;           // bytes used in the block
  int64_t served;         // rows served from the block
  int64_t inblock;        // rows in the block
  int64_t blocksize;
  int64_t rowlen;
  int64_t perblock;
  int64_t spilled;        // blocks written to the spill stream
  xik_key_t *primary;     // the primary index: its first column is the join column
  xik_key_t *keyed;       // the index in keyed use
  char *keybuf;
  char *stage;            // the row being read
  int64_t distinct;
  double avgrows;
  int64_t dups;
  int64_t lookups, found;
  xik_key_t *factindex;   // the simple fact index on its join column (IN-SET)
  // In-memory lookup tables (IN-SET): a hash tree of entries and a sorted array of rows.
  void *hashroot;
  char *hashmem;
  int64_t hashsize;
  char *sorted;
  int64_t nsorted;
  int64_t sortedsize;     // bytes of the sorted array's block
  wh_node_t *factname;    // the fact-side join column as a WHERE name (IN-SET), made by stj_init
  char *keys;             // the key list of its IN-set
  int64_t nkeys;
};

// One entry of the lookup map: the dimension at a depth and the fact row's column-map entry of its key.
struct stj_lmap_t {
  stj_dim_t *dim;
  const sqx_colent_t *ent;
};

// One output column: the source, its column-map entry, and the dimension (null for the fact table).
struct stj_outcol_t {
  sql_node_t *tabl;
  const sqx_colent_t *ent;
  stj_dim_t *dim;
};

// The method a star join runs in its method thread: it fills the result queue through stj_emit and ends
// with a status (0 or 65537 at the end of rows; 1025 an orderly stop).
using stj_method_t = hs_rc_t (*)(stj_state_t *st);

struct stj_state_t {
  hs_rc_t (*init)(stj_state_t *st, sql_node_t *xstj);
  hs_rc_t (*open)(stj_state_t *st, sql_node_t *xstj);
  hs_rc_t (*getrec)(stj_state_t *st, sql_node_t *xstj);
  hs_rc_t (*term)(stj_state_t *st, sql_node_t *xstj);
  stj_plan_t *plan;
  stj_lib_t deflib;
  // Tuning values.
  int32_t rowsperbuf;     // 1000
  int32_t nbufs;          // 2
  int64_t dimblock;       // 4 MiB
  double fullread;        // the phase-1 full-read threshold in rows
  int64_t sortsize;
  int32_t threadbudget;
  sql_stmtctx_t *ctx;
  stj_dim_t *dims;        // n records
  sql_node_t **factsyms;  // n fact-side SYM nodes, in dimension order
  sql_node_t **dimsyms;   // n dimension-side SYM nodes
  stj_dim_t **phase1;     // the dimension records in recursion order
  stj_lmap_t *lmap;       // one pair per lookup depth
  stj_outcol_t *outcols;
  int32_t noutcols;
  stj_lib_t factlib;
  xo_member_t *factmember;
  void *factplan;
  wh_node_t *factwh;      // the fact table's WHERE clause over its record
  sqx_step_t *factstep;   // the fact source's step: the fact row layout
  pllq_t *queue;
  pllq_buf_t *outbuf;     // the buffer being filled (method thread)
  pllq_buf_t *inbuf;      // the buffer being read (statement thread)
  char *factrow;
  int64_t rowlen;         // bytes of a result row (the XSTJ step's)
  sqx_step_t *xstep;
  int32_t n, nphase1, nphase2, nsimple, nrunning, nprimary;
  double phase1rows;      // the sum of the phase-1 dimensions' row counts
  int64_t probes, hits, produced, sorted;
  std::atomic<int32_t> stop;   // set by term: every worker loop ends with 1025
  hs_holder_t lock;
  int32_t lockmade;
  xp_sink_t sink;
  void *sinkuser;
  hs_thread_t *thread;
  stj_method_t method;
  hs_rc_t methodrc;       // the method thread's final status
  int32_t strategy;       // 0 none, 1 IN-SET, 2 COMPOSITE
  xik_key_t *bestindex;
  int32_t bestprefix;
  xik_key_t *probeindex;
  void *libbuf;
  int32_t libbuflen;
  // COMPOSITE: the key range of the fact index in use (index key length each) and the key definition.
  char *lokey, *hikey, *prevkey, *lofill, *hifill;
  const void *keydef;
  int32_t probed;
  // IN-SET: the memory limit of the in-memory lookup tables and the memory they took.
  double memlimit;
  int64_t memtaken;
};

// Strategies.
constexpr int32_t STJ_INSETSTRAT = 1;
constexpr int32_t STJ_COMPOSITE = 2;

// The executor method of the XSTJ step (its operator state: the plan record).
hs_rc_t sqxxstj(int32_t action, sql_node_t *node, hs_rc_t last);

// The state's four operations.
hs_rc_t stj_init(stj_state_t *st, sql_node_t *xstj);
hs_rc_t stj_open(stj_state_t *st, sql_node_t *xstj);
hs_rc_t stj_getrec(stj_state_t *st, sql_node_t *xstj);
hs_rc_t stj_term(stj_state_t *st, sql_node_t *xstj);

// Dimension readers.
hs_rc_t stj_dimstart(stj_dim_t *dim, int32_t mode);
hs_rc_t stj_dimclose(stj_dim_t *dim, int32_t mode);
// Rows of a dimension read into memory: the block alone, or blocks written to a spill stream.
hs_rc_t stj_memnext(stj_dim_t *dim);
hs_rc_t stj_memrewind(stj_dim_t *dim);
hs_rc_t stj_spillnext(stj_dim_t *dim);
hs_rc_t stj_spillrewind(stj_dim_t *dim);
// Readies a dimension's row block for rows of `rowlen` bytes (rows per block = max(block bytes, row
// length) / row length). 0, or 0x80010003.
hs_rc_t stj_dimblock(stj_dim_t *dim, int64_t rowlen, int64_t blockbytes);
// Keeps one row in the dimension's block, writing the full block to the spill stream (opened on first use)
// first when the row does not fit. 0, or the stream's failure.
hs_rc_t stj_dimkeep(stj_dim_t *dim, const void *row);
// Ends the reading: the last block goes to the stream when one is open, the row operations become those
// of the stream or of the block, and the rows are rewound. 0 or the stream's failure.
hs_rc_t stj_dimdone(stj_dim_t *dim);
// Frees the dimension's spill stream (its file is gone).
void stj_dimspillfree(stj_dim_t *dim);

// The method of a strategy: COMPOSITE or IN-SET. A test may put a method in place for both; null restores
// the built ones.
void stj_settestmethod(stj_method_t method);
stj_method_t stj_methodof(int32_t strategy);

// The fact table's rows for a method: back to the first row, and the next row that passes the fact
// table's WHERE clause into the fact row buffer (65537 at the end, 1025 on a stop).
hs_rc_t stj_factrewind(stj_state_t *st);
hs_rc_t stj_factnext(stj_state_t *st);
// Builds the in-memory lookup of a dimension whose rows were read (by stj_dimstart mode 1): a sorted array
// for a numeric join key (flag 0x800), a hash tree for a character one (0x100). 0; 1 when a join key repeats
// (nothing set: the dimension is then looked up through its index); or a failure.
hs_rc_t stj_dimlookups(stj_dim_t *d);
// Waits for the reader threads of the first `count` dimensions in recursion order: the first negative final
// status is returned and *product gets the product of the rows read of those with a status of 0 or more.
// Under trace each dimension's line is printed.
hs_rc_t stj_dimwait(stj_state_t *st, int32_t count, double *product);

// The COMPOSITE method: the fact table probed through its composite index with every combination of the
// phase-1 dimensions' join keys. stj_cartnext runs one level (depth 1 to F-1) of the combinations, stj_probe
// reads the fact rows of the current key range.
hs_rc_t stj_composite(stj_state_t *st);
hs_rc_t stj_cartnext(stj_state_t *st, int32_t depth);
hs_rc_t stj_probe(stj_state_t *st);
// The IN-SET method: the phase-1 dimensions' join keys as IN-sets on the fact table's join columns, the fact
// rows that pass them completed by lookups in memory or through the dimensions' indexes.
hs_rc_t stj_inset(stj_state_t *st);
