// WHERE trees: node kinds and their name table, the node and plan records, the process-wide node pool, child
// chains, tree and plan release, and the session function state that function-call nodes use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsrc.h"

struct da_fid_t;
struct ix_file_t;
struct ix_rowset_t;
struct hs_nlsenc_t;
struct qv_nlsconv_t;
struct da_icbpub_t;
struct wh_callrec_t;

// Statuses of the WHERE module.
constexpr hs_rc_t WH_RC_BADARGS = hs_rc(0x80000601);   // bad arguments to the planner
constexpr hs_rc_t WH_RC_NOCOLS = hs_rc(0x80000602);    // the table has no column list
constexpr hs_rc_t WH_RC_BADTREE = hs_rc(0x80000603);   // inconsistent tree or bad argument
constexpr hs_rc_t WH_RC_BADKIND = hs_rc(0x80000604);   // unknown node kind or damaged stored tree
constexpr hs_rc_t WH_RC_NOINDEX = hs_rc(0x80000605);   // an index could not be opened or combined
constexpr hs_rc_t WH_RC_NOKEY = hs_rc(0x80000606);     // an index key could not be built or looked up
constexpr hs_rc_t WH_RC_NOMEM = hs_rc(0x80000608);     // no memory
constexpr hs_rc_t WH_RC_BADCOL = hs_rc(0x80000609);    // a column reference does not match the table
constexpr hs_rc_t WH_RC_LIKEFAIL = hs_rc(0x80000420);  // the kernel's LIKE operation failed

// The deepest tree the reader builds and the evaluator and binder accept (levels below the root).
constexpr int WH_MAXDEPTH = 1000;

// Node kinds. Below WH_FIRSTOP a node is a leaf (operand); from it on an operator with children.
enum : int16_t {
  WH_NULL = 0, WH_NAME = 1, WH_LITN = 2, WH_LITC = 3, WH_FNAM = 4, WH_STAR = 5, WH_USER = 6, WH_TABL = 7,
  WH_WNAM = 8, WH_ANAM = 9, WH_LABL = 10, WH_HNAM = 11, WH_SUBQ = 12, WH_SUBP = 13, WH_SYM = 14, WH_BYNM = 15,
  WH_JTAG = 16, WH_UNDO = 17, WH_CLR = 18, WH_FMT = 19, WH_NTGR = 20, WH_FUNC = 21, WH_DREF = 22, WH_SOBT = 23,
  WH_SAY = 24, WH_EXTL = 25, WH_XNAM = 26, WH_EXTQ = 27, WH_SETN = 30, WH_SETC = 31,
  WH_FIRSTOP = 36,
  WH_SAME = 70, WH_LOR = 220, WH_LAND = 221, WH_LNOT = 222, WH_INOT = 240, WH_IN = 241, WH_NIN = 242,
  WH_BETW = 243, WH_NBTW = 244, WH_LIKE = 245, WH_NLKE = 246, WH_CONT = 247, WH_NCON = 248, WH_ISNL = 249,
  WH_NTNL = 250, WH_TIN = 251, WH_TNIN = 252, WH_SDX = 255, WH_NSDX = 256,
  WH_CEQ = 260, WH_CNE = 261, WH_CLT = 262, WH_CLE = 263, WH_CGT = 264, WH_CGE = 265,
  WH_CTEQ = 270, WH_CTNE = 271, WH_CTLT = 272, WH_CTLE = 273, WH_CTGT = 274, WH_CTGE = 275,
  WH_AADD = 280, WH_ASUB = 281, WH_AMUL = 282, WH_ADIV = 283, WH_ANEG = 284, WH_APOW = 285, WH_APOS = 286,
  WH_CONC = 300, WH_MIN = 305, WH_MAX = 306, WH_FLST = 320, WH_FTRN = 324,
  WH_RANB = 360, WH_RANL = 361, WH_RANH = 362, WH_RANN = 363, WH_SET = 380, WH_STNX = 383,
};

// One row of the kind-name table: the printed 8-character name (16-byte field) and the kind.
struct wh_kindent_t {
  char name[16];
  int64_t kind;
};
constexpr int WH_NKINDS = 79;
extern const wh_kindent_t wh_kindtab[WH_NKINDS];

// Children per node of an operator's chain.
constexpr int WH_KIDS = 13;
// Bytes of a character literal's text kept inside the node.
constexpr int WH_INLINE = 48;
// Bytes of a name field.
constexpr int WH_NAMELEN = 32;

// Node flags.
constexpr int16_t WH_NF_RAWITEM = 0x1;   // a range or set read with a raw character item
constexpr int16_t WH_NF_SHARED = 0x400;  // the value list is shared and not freed with the node

// Planning record flags.
constexpr uint32_t WH_PF_EQUAL = 0x1, WH_PF_COMPHEAD = 0x2, WH_PF_COMPUSED = 0x4, WH_PF_REFINE = 0x10,
                   WH_PF_UNIQUE = 0x20, WH_PF_OWNIDX = 0x10000, WH_PF_OUTRANGE = 0x1000000,
                   WH_PF_KEPTIDX = 0x20000,  // with WH_PF_OWNIDX: the open index is the table's kept one
                   WH_PF_WASUSED = 0x2000000;

struct wh_node_t;

// Per-thread key work area of a planned node.
struct wh_keywork_t {
  void *fields;
  void *keybuf;
  void *counters;
};

// The planner's record inside every node.
struct wh_nodeplan_t {
  int32_t keyclass;
  int32_t usable;
  uint32_t flags;
  wh_node_t *colnode;
  wh_node_t *valnode;
  da_icbpub_t **cands;
  int32_t ncands;
  da_icbpub_t *chosen;
  da_icbpub_t *composite;
  ix_file_t *openidx;
  int32_t probemode;
  uint8_t probebyte;
  int32_t openseq;
  int32_t preevaluated;
  uint64_t prehandle;
  wh_node_t **keynodes;
  int32_t nkeycols;
  int32_t keylen;
  int32_t setcols;
  int32_t combos;
  int32_t nthreads;
  wh_keywork_t *work;
  int32_t nconds, nsingle, nsingleeq, nvalues;
  int32_t segpct, seglimit;
  int32_t nsegs;
  int64_t nkeys;
  int64_t estrows;
  int32_t rowsperseg;
  int32_t outcome;
  void *valkey;
  int32_t valkeywidth;
};

// Argument descriptor of a prepared function call, made by its first evaluation: one entry per argument
// with its buffer (an 8-byte cell for a number, a text buffer record for a text), the encoding pair of the
// current call (table encoding, WHERE encoding) and the call record WHERE functions receive, whose slots
// point at the same buffers.
struct wh_callarg_t {
  int32_t type;  // 1 numeric, 2 character
  int32_t len;
  void *buf;     // owned buffer (freed with the node)
};
struct wh_callargs_t {
  int32_t count;
  wh_callarg_t *args;   // owned array of count entries
  uint8_t hdrflag;      // 1 once made
  void *pair[2];
  wh_callrec_t *rec;    // owned, with its slots (count entries)
};

// One entry of the session function cache.
constexpr uint32_t WH_FC_INUSE = 0x1;     // in use by a node being evaluated
constexpr uint32_t WH_FC_COMPILED = 0x2;  // a compiled pattern is held
struct wh_fncache_t {
  uint16_t name[32];
  int32_t namelen;
  uint32_t flags;
  void *owner;     // the owning thread
  void *fnobj;     // the kernel function object
  // Releases the compiled pattern held for the entry (the function's own entry); null when none.
  void (*freepat)(wh_fncache_t *e);
  int32_t patlen;
  char *pattern;
  void *argstate;
};

// The session function state of a table handle: the function cache and the instances per function.
struct wh_fnstate_t {
  wh_fncache_t *cache;
  int32_t count;
  int32_t instances;
};

// The function state of an open table (null for a null table).
wh_fnstate_t *whtablefns(da_fid_t *fid);
// Claims a cache entry for thread `me` with an atomic compare-and-swap of its owner: true when the entry was
// free and is now me's (marked in use), or was me's already. Threads decide by the owner alone, so two
// threads never take one entry.
bool whfnclaim(wh_fncache_t *e, void *me);
// Gives a claimed entry back: its in-use mark goes, then its owner (with release order).
void whfnrelease(wh_fncache_t *e);
// The entry's owner, read atomically (null when free).
void *whfnowner(const wh_fncache_t *e);
// Releases a function state's cache (the compiled patterns its entries hold, their argument state and
// patterns, the array) and leaves the state empty.
void whfnstatefree(wh_fnstate_t *fs);

// Function code words.
constexpr uint32_t WH_FC_KERNEL = 0x08000000;  // a kernel-library function; low 16 bits its cache slot
// Bit of the caller's out word of whfree/whfreenode: a freed RANUNI call had a negative seed state.
constexpr uint32_t WH_FREE_RANSEED = 0x1;

// One WHERE node.
struct wh_node_t {
  int16_t kind;
  int16_t vtype;   // < 0 numeric held in -vtype bytes; >= 0 character text of that length
  int16_t flags;
  int16_t pad;
  uint64_t marks;
  wh_nodeplan_t *plan;
  wh_node_t *poollink;
  void *aux;       // compiled LIKE pattern chain, or the concatenation buffer
  union {
    struct {
      int32_t count;
      wh_node_t *kids[WH_KIDS];
      wh_node_t *next;
    } op;
    struct {  // WH_NAME and the other name kinds (name and length only)
      char name[WH_NAMELEN];
      int16_t namelen;
      int16_t collen;
      int32_t colnum;
      int64_t offset;
    } name;
    struct {
      double value;
      uint8_t key[8];
      int32_t dtmark;  // 1 date, 2 time, 3 datetime
    } litn;
    struct {
      char *text;
      int32_t len;
      char buf[WH_INLINE];
    } litc;
    struct {  // WH_SETN (doubles) and WH_SETC (count elements of width bytes)
      int32_t width;
      int32_t count;
      void *list;
    } set;
    struct {
      char name[WH_NAMELEN];
      int16_t namelen;
      int16_t width;
      int16_t decimals;
    } fmt;
    struct {
      char name[WH_NAMELEN];
      int16_t namelen;
      uint32_t code;
      int32_t resclass;
      void *result;
      wh_callargs_t *args;
      int32_t seed;  // the seed state of a random-number call
    } func;
  } u;
  wh_nodeplan_t planarea;
};

// Plan flag bits.
constexpr uint32_t EVAL1 = 0x1, EVAL2 = 0x2, EVAL3 = 0x4, EVAL4 = 0x8, WH_IDXPLAN = 0x20, WH_SEGLIST = 0x40,
                   WH_ALWAYS_TRUE = 0x100, WH_ALWAYS_FALSE = 0x200, WH_CONSTONE = 0x400, WH_SEGNONE = 0x1000,
                   WH_SEGSOME = 0x2000, WH_SEGALL = 0x4000, EVAL5 = 0x8000;

// The evaluation context: the WHERE's encoding object first, the table's second. Either may be null (bytes
// then compare as blank-padded text, and LIKE and CONTAINS use the module's own matchers).
struct wh_ctx_t {
  hs_nlsenc_t *whenc;
  hs_nlsenc_t *tabenc;
};

// A second evaluation object a plan may own.
struct wh_eval2_t {
  void (*release)(wh_eval2_t *e);
};

// Excluded index entry: int16 name length and the name.
struct wh_exclidx_t {
  int16_t namelen;
  char name[32];
};

// The plan made by the planner.
struct wh_plan_t {
  wh_node_t *root;
  char *text;
  wh_eval2_t *eval2;
  wh_node_t *idxtree;
  da_fid_t *table;
  int32_t threads;
  void *trace;  // FILE * of the planner's trace lines, or null
  uint32_t flags;
  uint8_t prefixflag;
  wh_node_t *probe;
  int32_t nexcl;
  wh_exclidx_t *excl;
  ix_rowset_t *seglist;
  int32_t idxopens;
  int32_t whencnum, tabencnum, notordered;
  qv_nlsconv_t *xcoder;
  wh_ctx_t ctx;
  int32_t dblsource, version, word9;  // stored-tree reading state
  int32_t dpf1, dpf2;
  // The EVAL3 scan of the node at `probe` (wheval3): a new key range is needed; the key ranges are used up;
  // the number of the current key range among the node's keys.
  int32_t ev3newrange, ev3done, ev3combo;
  // Set by wheval1 once it has taken a segment's rows from the indexes' pre-evaluations, which give each
  // segment once; wheval1start then gathers them anew for the next pass (atomic: the WHERE threads set it).
  int32_t prespent;
  // The pushdown work path (malloc, owned): set by the server's pushdown gate when the row evaluation of
  // this plan goes to a Hadoop job; the row strategy then reads EVAL6.
  char *pushpath;
};

// Releases a plan's transcoder (set by the layer that makes it); null leaves the transcoder alone.
extern void (*wh_xcoderfree)(qv_nlsconv_t *conv);

hs_rc_t whnewnode(wh_node_t **out);
hs_rc_t whfreenode(wh_node_t *node, uint32_t *outword, wh_fnstate_t *fs);
hs_rc_t whsetkid(wh_node_t *node, int32_t i, wh_node_t *child);
wh_node_t *whgetkid(const wh_node_t *node, int32_t i);
// The number of children of an operator node (0 for a leaf or null).
inline int32_t whkidcount(const wh_node_t *node) {
  return node != nullptr && node->kind >= WH_FIRSTOP ? node->u.op.count : 0;
}
hs_rc_t whfree(wh_node_t **tree, uint32_t *outword, wh_fnstate_t *fs);
void whfreecache(wh_node_t *tree);
hs_rc_t whplanalloc(wh_plan_t **out);
hs_rc_t whplanfree(wh_plan_t *plan);
int32_t whtrimlen(const char *text, int32_t len);

// Pool statistics for checks: blocks made so far and nodes on the free list.
struct wh_poolstat_t {
  int64_t blocks;
  int64_t freenodes;
};
wh_poolstat_t whpoolstat(void);
