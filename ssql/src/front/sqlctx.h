// The SQL statement context: one record per statement that owns its pools, node free list, walk stacks,
// option block, open tables and work files, executor frames and steps, status word and lock; and the small
// services every phase shares (allocation with the out-of-memory abort, trace words, status reports).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hsrc.h"
#include "hsthread.h"

struct sql_node_t;
struct sqx_step_t;
struct xo_member_t;

// The out-of-memory status of a statement: status bit SQL_ST_NOMEM set, the statement aborted with it.
constexpr hs_rc_t SQL_RC_NOMEM = hs_rc(0x80010003);
// Run-time binding of the generated code failed: sqlexec answers this without running a frame.
constexpr hs_rc_t SQL_RC_BIND = -3;

// Status bits of a statement.
constexpr int32_t SQL_ST_WARN = 0x1;       // a row limit was reached, or another warning
constexpr int32_t SQL_ST_ERROR = 0x2;
constexpr int32_t SQL_ST_EXECFAIL = 0x4;   // executor failure, or preparation aborted
constexpr int32_t SQL_ST_CANCEL = 0x8;
constexpr int32_t SQL_ST_NOMEM = 0x10;
constexpr int32_t SQL_ST_BUG = 0x20;       // internal inconsistency
constexpr int32_t SQL_ST_STOPRSLV = 0x40;  // stop after name resolution
constexpr int32_t SQL_ST_REWRITTEN = 0x100;

// Trace switches of optflags.
constexpr int64_t SQL_OPT_PJD = 0x10;
constexpr int64_t SQL_OPT_UTIL = 0x400;
constexpr int64_t SQL_OPT_TRACE = 0x100;
constexpr int64_t SQL_OPT_VERBOSE = 0x800;
constexpr int64_t SQL_OPT_TREE = 0x1000;
constexpr int64_t SQL_OPT_GENERIC = 0x20000;
// Option bits of optflags2.
constexpr int64_t SQL_OPT2_NUMBER = 0x8;  // NUMBER (OBSNO): printed result rows carry their number
constexpr int64_t SQL_OPT2_NOCODEGEN = 0x40;  // NOCODEGEN (CODEGEN=0): no expression is compiled
// Defaults of the option words.
constexpr int64_t SQL_OPTFLAGS_DEFAULT = 0x20000;
constexpr int64_t SQL_OPTFLAGS2_DEFAULT = 0x5ca200;

// sqlalloc flags.
constexpr int32_t SQL_ALLOC_NULLOK = 0x1;  // a null result instead of the abort

// The statement's option block (624 bytes), copied from the connection's saved options or from the calling
// statement. The RESET options fill it.
struct sql_opts_t {
  int64_t inobs;        // rows read from each table, -1 no limit
  int64_t outobs;       // rows written or produced, -1 no limit
  int64_t loops;        // executor action dispatches, -1 no limit
  int64_t optflags;     // trace switches
  int64_t optflags2;    // option bits
  double dvalue;        // -1.0
  char engname[8];      // the statement's engine name
  const unsigned char *colltab;  // collating table of character keys (256 bytes), or null
  int32_t ivalue;       // 1
  char traceopts[201];  // trace words (DETAILS): at most 200 characters, NUL-terminated
  int32_t dialect;
  int32_t reconnect;    // the dialect changed (RESET DIALECT or FORMATXML)
  char dialectopts[344];  // the dialect's connection option text (FORMATXML; NUL-terminated)
};
static_assert(sizeof(sql_opts_t) == 624, "the option block is 624 bytes");

// A sort-key descriptor (24 bytes): an 8-character engine name, a flag byte, the key count and the keys, one
// int32 a key: the key column's number, negative for a descending key. A member's attribute 56 has this
// form; `sqlsortspec` makes one from an ordering list.
struct sql_sortinfo_t {
  char name[8];
  unsigned char flags;
  int32_t nkeys;
  int32_t *keys;
};
static_assert(sizeof(sql_sortinfo_t) == 24, "a sort-key descriptor is 24 bytes");

// Bits of a table reference's flag word: rows come ordered by the sort information's keys, and the two kinds
// of that ordering.
constexpr int64_t SQL_TREF_ORDERED = 0x1;
constexpr int64_t SQL_TREF_ORDKIND4 = 0x4;
constexpr int64_t SQL_TREF_ORDKIND8 = 0x8;

// One table reference of a statement (statement pool), made by name resolution; the opened ones form the
// statement's open-table list.
struct sql_tabref_t {
  sql_tabref_t *next;        // the statement's table list, in the order of opening
  char libref[8];
  char name[32];             // member name
  int16_t namelen;
  char alias[32];
  int16_t aliaslen;          // 0 without an alias
  int64_t openparm[2];       // from the table node, passed into the open request
  xo_member_t *member;       // null while not open
  void *keys;                // the member's index key list
  sql_sortinfo_t *sortinfo;  // member attribute 56
  int64_t maxobs;            // -1 unknown
  int64_t nobs;              // -1 unknown
  char attr8[8];             // member attribute 8
  int64_t ridlen;            // row-identifier length (member attribute 9)
  int64_t flags;             // SQL_TREF_*; later phases add bits
  int32_t openmode;          // 1 read, 0x4008 update
  int32_t tabno;             // 1 to 32
  int32_t tabbit;            // 1 << (tabno - 1)
  char (*passwords)[8];      // read, write, alter; or null
  char *opttext;
  int16_t optlen;
};

using sql_opentab_t = sql_tabref_t;

// Kinds of work-file entries.
constexpr int32_t SQL_FILE_UTIL = 1;   // utility member (xc_cursor_t)
constexpr int32_t SQL_FILE_XCI = 2;    // temporary B-tree index (xci_t)
constexpr int32_t SQL_FILE_FREE = 3;
constexpr int32_t SQL_FILE_WORK = 4;   // work object with its own close operation

// A work-file entry (statement pool).
struct sql_fileent_t {
  sql_fileent_t *next;
  int32_t kind;
  void *handle;
};

// A row-limit record: the rows counted and the limit recorded (0 until first recorded).
struct sql_rowlim_t {
  int64_t count;
  int64_t limit;
};

// An executor action frame: on the pending stack or the free list.
struct sqx_frame_t {
  sqx_frame_t *link;
  sql_node_t *node;
  int16_t action;
};

// An operator method of the executor: (action code, plan node, last result) -> its result.
using sqx_method_t = hs_rc_t (*)(int32_t action, sql_node_t *node, hs_rc_t last);
// The executor's method slots, numbered 161 to 190.
constexpr int32_t SQX_SLOT_FIRST = 161;
constexpr int32_t SQX_SLOT_COUNT = 30;

// Cancel states of a statement: running, cancel asked for by another thread, stopped by the dispatcher.
constexpr int32_t SQL_CANCEL_NONE = 0;
constexpr int32_t SQL_CANCEL_ASKED = 1;
constexpr int32_t SQL_CANCEL_STOPPED = 3;

// Action codes that the statement services push.
constexpr int16_t SQX_ACT_INIT = 1;
constexpr int16_t SQX_ACT_TERM = 5;

// UNDO_POLICY of a statement: whether the rows a failing INSERT or UPDATE changed must, need not, or may
// be taken back.
constexpr int32_t SQL_UNDO_REQUIRED = 0;
constexpr int32_t SQL_UNDO_NONE = 1;
constexpr int32_t SQL_UNDO_OPTIONAL = 2;

// The RESET settings that live outside the option block (the fields of the same names in sql_stmtctx_t).
struct sql_resetvals_t {
  int64_t jtech;
  int64_t starmagic;
  int64_t buffersize;
  int32_t maxpages;
  int32_t concurrency;
  int32_t plljmagic;
  int32_t maxhashjoin;
  int32_t starphs1;
  int32_t hashinset;
  int32_t undopolicy;
  int32_t tmpdomlen;
  char tmpdomain[33];
  char sqlmagic[201];
};

struct sql_stmtctx_t {
  char tag[8];           // "ESPT  " in a connection's context, zero in nested and refresh contexts
  void *treepool;        // node blocks
  sql_node_t *parsetree;
  sql_node_t *nodefree;  // free-node list
  const void *codetab;   // the code-name table while the tree print runs
  void *reserved1;
  char *namebuf;         // a code name or its digits (8 characters, not terminated; 16 bytes)
  char *prtline;         // tree-print line (255 bytes, statement pool)
  int32_t prtcol;
  int32_t nodecount;     // nodes carved from treepool
  int32_t rdfloat;       // float form of a stored tree being read
  sql_opentab_t *opentabs;
  sql_opentab_t *opentabtail;
  int32_t nopentabs;
  int32_t tabcount;      // tables numbered so far (opened members and DICTIONARY tables)
  sql_opts_t opts;
  int32_t undopolicy;    // UNDO_POLICY: SQL_UNDO_REQUIRED, SQL_UNDO_NONE (the default) or SQL_UNDO_OPTIONAL
  sql_node_t **wnodes;   // walk stacks: node of each level,
  sql_node_t **wblocks;  // the block that holds its next child,
  int32_t *wnext;        // and the index of that child (the marker level: the enclosing walk's mode)
  int32_t wcap;
  int32_t wtop;          // -1 empty
  int32_t wmode;
  sql_rowlim_t disp;     // dispatch counter and limit recorded from loops
  int64_t rowcount;
  int64_t actcount;
  void *unresnames;
  void *unrescalc;
  sql_node_t *stmt;      // the statement being prepared or run; after planning the root plan node
  void *symtree;
  void *blocks;
  sql_fileent_t *files;
  void *stmtpool;
  // The SQL text writer's state while it writes one tree: query blocks open, a NOT waiting for the next
  // membership, range or pattern predicate, the innermost open sub-call (-1 none) and the 16 sub-calls.
  int32_t dtdepth;
  int32_t dtnot;
  int32_t dtsub;
  sql_node_t **dtsubs;
  void *workpool;
  sqx_frame_t *frames;      // pending action frames
  sqx_frame_t *freeframes;
  void *subqblk;            // the expression interpreter's value stack: ten entries made at execute start
  sqx_step_t *steps;
  void *cgstate;
  int32_t symcount, tmpcount, namecount;
  int32_t npsrc;            // the statement's pass-through sources resolved so far
  int32_t status;
  // Written by another thread (the connection's cancel: sqlcancelask), read before every action: an atomic
  // with release stores and acquire loads, so the cancel is seen at the next action without a data race.
  std::atomic<int32_t> cancel;
  // The cancel as the sort library's stop word: a plain word that the library polls with atomic loads while
  // a sort runs (its in-memory sorts and merges as well as between batches). Raised with an atomic store by
  // sqlcancelask together with the cancel, and only read or written through atomic operations.
  int32_t sortstop;
  int32_t subqcnt;          // entries of subqblk
  int32_t lastrc;
  void *ppstate;            // pass-through state, or null
  void *usertoken;
  const char *startarg;
  void *session;
  void *rwgroup;            // rewrite group: released through its own first operation
  int32_t rwallow;
  int32_t features;
  void *ilvws, *ilvwtail;
  void *encobj[4];
  hs_holder_t lock;
  char *stmttext;           // pool -1
  int64_t failkind;
  void *conn;
  void *coldescs;
  int32_t live;             // 1 once the pools exist
  int32_t execd;            // set once the executor has run
  sqx_step_t *drvstep, *selstep;
  int64_t outcount, outcheck;
  // Test hook of the context's pools: asked before every block the statement takes from its tree or
  // statement pool (and its walk stacks); a non-zero answer makes that allocation fail.
  int (*allocfail)(void *user);
  void *allocuser;
  char namespace_[16];      // the storage behind namebuf
  sqx_method_t methods[SQX_SLOT_COUNT];  // executor method slots 161 to 190 (sqxregm)
  void *wpctl;              // work-page control (sqxm_ctl_t), made on first use
  unsigned char *wpbitmap;  // dump-page bitmap
  int64_t buffersize;       // BUFFERSIZE (0 unset); the page size once the work pages fixed it
  int32_t xmempages;        // in-memory work pages still allowed, negative no limit
  int32_t cmpmode;          // comparisons of the running step: 0 missing values lowest, 1 missing unknown
  hs_rc_t pendstat;         // a status recorded while preparing, answered when the statement runs
  char sqlmagic[201];       // RESET SQLMAGIC: at most 200 characters, NUL-terminated
  const double *magic;      // the planner's eleven estimate constants while a join-graph pass runs, else null
  // Row-request mode: positioned updates, inserts and deletes served by a table source. The statement
  // services fill the request before they push its action and read the status after the dispatcher returns.
  int32_t rqmode;           // 2 row-request mode
  hs_rc_t rqstatus;         // the answer of the last row request
  char *rqrow;              // the request's row, laid out as the root step's record
  unsigned char rqrid[48];  // the row identifier: the engine's 48-byte row note, a position record at its head
  int64_t rqrownum;         // the row number
  char rqseek;              // the position code of the next positioning
  char rqlock;              // the lock mode a positioning asks for ('n', 'p' or 0)
  int32_t rqrecheck;        // another step of the plan has a WHERE: rows are checked again
  int32_t rqpositioned;     // a position was taken since the last read
  int32_t rqsupplied;       // the request supplies the row the next read answers
  // Settings of the RESET options that live outside the option block (0 unset unless noted).
  int64_t jtech;            // JTECH_PREF and MAGIC: the join-technique preference (sqlp_jtech_t), 0 none
  int64_t starmagic;        // STARMAGIC: the star join's tuning value
  int32_t maxpages;         // MAXPAGES: the page limit
  int32_t concurrency;      // CONCURRENCY
  int32_t plljmagic;        // PLLJMAGIC: the parallel join's tuning value
  int32_t maxhashjoin;      // MAXHASHJOIN: the hash-join limit
  int32_t starphs1;         // STARPHS1FSCANSZ: the star join's first-phase scan size
  int32_t hashinset;        // HASHINSETSIZE: the hash in-set size
  int32_t tmpdomlen;        // TMPDOMAIN: the length of query rewrite's work domain name
  char tmpdomain[33];       // and the name, NUL-terminated
  // The settings above as the last RESET of this statement left them (resetset 1), kept by the session for
  // its later statements; taken as the RESET ends, before work pages overwrite the BUFFERSIZE field.
  int32_t resetset;
  sql_resetvals_t resetvals;
};

// Takes the RESET settings kept outside the option block from a context, and puts them back into one.
inline void sqlresetget(const sql_stmtctx_t *ctx, sql_resetvals_t *v) {
  v->jtech = ctx->jtech;
  v->starmagic = ctx->starmagic;
  v->buffersize = ctx->buffersize;
  v->maxpages = ctx->maxpages;
  v->concurrency = ctx->concurrency;
  v->plljmagic = ctx->plljmagic;
  v->maxhashjoin = ctx->maxhashjoin;
  v->starphs1 = ctx->starphs1;
  v->hashinset = ctx->hashinset;
  v->undopolicy = ctx->undopolicy;
  v->tmpdomlen = ctx->tmpdomlen;
  std::memcpy(v->tmpdomain, ctx->tmpdomain, sizeof v->tmpdomain);
  std::memcpy(v->sqlmagic, ctx->sqlmagic, sizeof v->sqlmagic);
}
inline void sqlresetput(sql_stmtctx_t *ctx, const sql_resetvals_t &v) {
  ctx->jtech = v.jtech;
  ctx->starmagic = v.starmagic;
  ctx->buffersize = v.buffersize;
  ctx->maxpages = v.maxpages;
  ctx->concurrency = v.concurrency;
  ctx->plljmagic = v.plljmagic;
  ctx->maxhashjoin = v.maxhashjoin;
  ctx->starphs1 = v.starphs1;
  ctx->hashinset = v.hashinset;
  ctx->undopolicy = v.undopolicy;
  ctx->tmpdomlen = v.tmpdomlen;
  std::memcpy(ctx->tmpdomain, v.tmpdomain, sizeof ctx->tmpdomain);
  std::memcpy(ctx->sqlmagic, v.sqlmagic, sizeof ctx->sqlmagic);
}

// Asks a running statement to stop at its next action (any thread). A statement the dispatcher has
// already stopped stays stopped, so its close and term still run.
inline void sqlcancelask(sql_stmtctx_t *ctx) {
  int32_t running = SQL_CANCEL_NONE;
  if (ctx->cancel.compare_exchange_strong(running, SQL_CANCEL_ASKED, std::memory_order_release,
                                          std::memory_order_relaxed))
    __atomic_store_n(&ctx->sortstop, 1, __ATOMIC_RELEASE);
}

// The rewrite group's first operation releases it.
struct sql_rwgroup_t {
  void (*release)(sql_rwgroup_t *group);
};

// The routines of later phases that the statement services call. A room that builds them fills its slots
// at start (sqlphaseinit); an empty slot answers 0 (xdisp: no frame runs and the last result is
// SQL_RC_NODISP).
constexpr hs_rc_t SQL_RC_NODISP = hs_rc(0x8000022e);
struct sql_phasevec_t {
  hs_rc_t (*xdisp)(sql_stmtctx_t *ctx, hs_rc_t *lastrc);
  hs_rc_t (*sqxregm)(sql_stmtctx_t *ctx);
  sqx_frame_t *(*sqxfrblk)(sql_stmtctx_t *ctx);
  hs_rc_t (*sqxminit)(sql_stmtctx_t *ctx);
  hs_rc_t (*sqxmterm)(sql_stmtctx_t *ctx, hs_rc_t rc);
  hs_rc_t (*sqxocls)(sql_stmtctx_t *ctx, void *object);
  hs_rc_t (*sqxcgbd)(sql_stmtctx_t *ctx);
  void (*sqlcgfree)(sql_stmtctx_t *ctx);
  void (*sqpcfreeall)(sql_stmtctx_t *ctx);
  // The tree print's view of later phases' records: the name of a resolved object of a NAME leaf (0 with
  // the text and its length), and the whole part of a SYM leaf (generic 1: no addresses).
  int (*objname)(const void *object, const char **text, int32_t *length);
  void (*symprint)(sql_stmtctx_t *ctx, const sql_node_t *leaf, int generic);
  // The column description's view of a symbol (sqlcoldesc.h).
  void (*symsrc)(const void *sym, struct sql_symsrc_t *out);
};
// The process's vector (filled once at start, before statements run).
sql_phasevec_t *sqlphasevec(void);

// Makes the walk stacks (pool -1, 30 entries each), the option defaults and the lock, then fills the
// executor method slots. 0, or 0x80000407 when a stack cannot be allocated (those made are freed).
hs_rc_t sqlctxinit(sql_stmtctx_t *ctx);
// Creates the tree and statement pools and clears the per-statement lists and counters. 0 or 0x80000407.
hs_rc_t sqlctxpools(sql_stmtctx_t *ctx);
// Ends a statement's memory: the rewrite group, the statement text, the code-generation state, the walk
// position and the three pools.
void sqlctxreset(sql_stmtctx_t *ctx);
// Ends the pass-through connections, destroys the lock and frees the walk stacks.
void sqlctxterm(sql_stmtctx_t *ctx);

// A block of the statement pool (zero-filled). Without SQL_ALLOC_NULLOK a failure sets SQL_ST_NOMEM and
// aborts the statement with SQL_RC_NOMEM; with it the answer is null.
void *sqlalloc(sql_stmtctx_t *ctx, size_t length, int32_t flags);
// Sets SQL_ST_NOMEM (ctx may be null) and aborts the statement with SQL_RC_NOMEM. Never returns.
[[noreturn]] void sqlnomem(sql_stmtctx_t *ctx);
// A block of one of the context's pools through the test hook (null when the hook or the pool says no).
void *sqlpoolget(sql_stmtctx_t *ctx, void *pool, size_t length);

// 1 when the trace words are not empty and hold "$all$" or the word, else 0.
int sqltrace(const sql_stmtctx_t *ctx, const char *word);
// The decimal number right after the word in the trace words, or the default.
int64_t sqltraceval(const sql_stmtctx_t *ctx, const char *word, int64_t dflt);
// A negative rc is reported (its message printed) and gives 1; otherwise 0.
int sqlrcmsg(hs_rc_t rc);
// As sqlrcmsg; an rc whose low 24 bits are 0x10003 sets SQL_ST_NOMEM and aborts the statement.
int sqlrcchk(sql_stmtctx_t *ctx, hs_rc_t rc);

// Runs work(ctx, arg) as a statement entry does: with an error exit installed, so that an abort anywhere in
// it comes back here. 0 when the work returned, else the status it was aborted with.
hs_rc_t sqlstmtrun(sql_stmtctx_t *ctx, void (*work)(sql_stmtctx_t *ctx, void *arg), void *arg);
