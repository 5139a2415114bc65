// The group-by inside the WHERE threads: the state shared by the set-up, the per-thread accumulation into
// threaded AVL trees of groups, the spill bins, the merge and the delivery; its records and entry points.
#pragma once

#include <cstdint>

#include "hskeybld.h"
#include "hsrc.h"
#include "zavl.h"

struct da_fid_t;
struct da_fd_t;
struct da_fdparm_t;
struct da_namestr_t;
struct hs_nlsenc_t;
struct wh_node_t;
struct wh_stored_t;
struct whgs_t;
struct whgs_slot_t;
struct whgs_rowop_t;

// ---- statistics keywords ----------------------------------------------------------------------------------

// One entry of the keyword table: 8-character blank-padded keyword, code, canonical keyword of an alias
// (empty text for a keyword that is no alias).
struct whgs_statent_t {
  const char *keyword;
  int32_t code;
  const char *alias;
};
constexpr int WHGS_NSTATS = 25;
extern const whgs_statent_t whgs_stattab[WHGS_NSTATS];

// Statistic codes.
enum : int32_t {
  WHGS_PLAIN = 0, WHGS_AVG = 1, WHGS_COUNT = 2, WHGS_N = 3, WHGS_MIN = 4, WHGS_MAX = 5, WHGS_SUM = 6,
  WHGS_CSS = 7, WHGS_NMISS = 8, WHGS_RANGE = 9, WHGS_STD = 10, WHGS_STDERR = 11, WHGS_USS = 12, WHGS_VAR = 13,
  WHGS_UWSUM = 15, WHGS_COUNTD = 16, WHGS_SUMD = 17, WHGS_AVGD = 18, WHGS_USSD = 19, WHGS_VARD = 20,
  WHGS_CSSD = 21, WHGS_STDD = 22, WHGS_STDERRD = 23,
};

// Keyword lookup. Mode bit 0 or 2: the entry whose keyword equals the 8 characters at `keyword` gives *code
// (1: no entry). Mode bit 1: the first entry with *code writes its keyword to `keyword` (2: no entry has the
// code, 3: no code given). Mode bit 2 then replaces an alias by its canonical keyword. 0 on success.
int whgsstat(char *keyword, int32_t *code, int32_t mode);

// ---- request ------------------------------------------------------------------------------------------------

// The request record: seven signed 32-bit values filled by the caller.
struct whgs_req_t {
  int32_t nsel;      // select entries
  int32_t second;    // the caller's; not read here
  int32_t ndeliver;  // leading select entries that form the output row
  int32_t outlen;    // bytes of one output row
  int32_t ngroup;    // group columns (0: one group of all rows)
  int32_t norder;    // order entries (0: group order)
  int32_t flags;     // WHGS_RQ_*
};
constexpr uint32_t WHGS_RQ_FMTGRP = 0x2,  // group columns may be grouped by their formatted value
    WHGS_RQ_HAVING = 0x8,                 // a HAVING tree is present
    WHGS_RQ_SHARED = 0x10,                // all threads share one node budget
    WHGS_RQ_META = 0x20,                  // try stored column statistics
    WHGS_RQ_READY = 0x40,                 // the HAVING tree is given ready-made
    WHGS_RQ_CALLER = 0x80,                // recorded as state flag 0x800
    WHGS_RQ_POISON = 0x100;               // missing-poison mode

// One select entry (one output column).
struct whgs_sel_t {
  char keyword[8];     // blank padded
  int32_t col1;        // first column number, 1-based, 0 none
  int32_t col2;        // multiplier column number, 0 none
  int32_t outoff;      // offset of the value in the output row
  int32_t outlen;      // its length (8 for numeric statistics)
  int32_t outtype;     // low byte: 1 numeric, 2 character
  int16_t fmtlen;      // length of the format name
  char fmtname[32];    // blank padded
  int16_t fmtwidth;    // 0 means 128
  int16_t value6;      // not read here
};

// ---- layout -------------------------------------------------------------------------------------------------

// Key descriptor: one per group column, then one per distinct statistic.
constexpr uint32_t WHGS_KD_DESC = 0x1, WHGS_KD_PLACE = 0x2, WHGS_KD_FMT = 0x4;
struct whgs_keyd_t {
  int32_t rowoff;  // value in the row
  int32_t len;     // its length in the row
  int32_t keyoff;  // segment start in the group key
  int32_t type;    // 1 numeric, 2 character
  uint32_t flags;  // WHGS_KD_*
  int64_t fmt;     // format code of a formatted segment
  int32_t width;   // segment width of a formatted segment
};

// Item: one per select entry in select order, then the appended helpers.
constexpr int WHGS_H_SUM = 0, WHGS_H_COUNT = 1, WHGS_H_USS = 2, WHGS_H_MIN = 3, WHGS_H_MAX = 4;
struct whgs_item_t {
  whgs_sel_t sel;
  int32_t code;
  const da_namestr_t *col;     // first column, or null
  const da_namestr_t *mulcol;  // multiplier column, or null
  uint8_t ovfnoted;            // set (atomically, by any thread) when a group's value could not be computed
  uint8_t reported;            // the overflow warning was written
  uint8_t derived;             // computed from helpers at output
  int32_t ovfoff;              // per-group overflow byte in the aggregate area (-1 none)
  int32_t valoff;              // accumulator or value in the aggregate area (-1 none)
  void *stored;                // stored statistics (metascan)
  whgs_keyd_t *keyval;         // value taken from this unformatted key segment
  whgs_keyd_t *fmtkey;         // character column grouped by this formatted segment
  whgs_item_t *helpers[5];     // WHGS_H_*
};

// Distinct descriptor: one per distinct statistic, in select order.
struct whgs_dist_t {
  void *tree;         // the current group's tree of distinct values
  void *spare;        // node taken but not inserted
  uint32_t code;      // 16..23
  double count;
  double sum;
  uint8_t sumovf;
  double sumsq;
  uint8_t sqovf;
  int32_t alen;       // column length rounded up to a multiple of 4
  int32_t outoff;     // the select entry's output offset
  int32_t selidx;     // 0-based select entry
  whgs_keyd_t *keyd;  // the distinct value inside the group key
};

// One per-row update of an item that rows change, in item order: the item and, for the common numeric forms,
// what its update needs without a look at the item (kind WHGS_OP_ITEM: the item's general update).
enum : uint8_t {
  WHGS_OP_ITEM = 0,    // the general update of the item
  WHGS_OP_COUNT1,      // COUNT or N without a column
  WHGS_OP_COUNT8,      // COUNT or N of an 8-byte numeric column
  WHGS_OP_SUM8,        // SUM or UWSUM of an 8-byte numeric column, no multiplier
  WHGS_OP_MIN8,        // MIN of an 8-byte numeric column, numeric output
  WHGS_OP_MAX8,        // MAX likewise
};
struct whgs_rowop_t {
  uint8_t kind;        // WHGS_OP_*
  int32_t src;         // the column's offset in the row (numeric kinds)
  int32_t valoff;      // the accumulator in the aggregate area
  int32_t ovfoff;      // its overflow byte (SUM)
  whgs_item_t *item;
};

// A block of node memory. The first block's header lives in the slot; further blocks start with theirs.
struct whgs_blk_t {
  char *base;
  char *cut;
  int32_t cap;
  int32_t used;
  whgs_blk_t *next;
};

// A sorted run of group records in a slot's spill file (or the tree bin the merge adds: inmem 1).
struct whgs_bin_t {
  whgs_slot_t *owner;
  int64_t start;    // position of the first record, as the spill file's read operation takes it
  int32_t inmem;
  int64_t cur;      // records already read by the merge
  int64_t nrec;
  void *rbuf;       // read buffer, the merge's
  int64_t rcap;     // records that fit it
  int64_t ridx;     // next record in it
  whgs_bin_t *next;
};

// A group node: the tree links, then the group record (key, aggregate area) from WHGS_KEYOFF.
constexpr int32_t WHGS_KEYOFF = static_cast<int32_t>(sizeof(zavl_node_t));
static_assert(WHGS_KEYOFF % 8 == 0, "group records start 8-aligned");
// The buffer a slot writes bins through, and the largest group record set-up accepts.
constexpr int32_t WHGS_OUTBUF = 65536;

// One per WHERE thread; nothing of it is shared with other threads.
struct whgs_slot_t {
  whgs_t *owner;
  void *tree;              // group tree root; the walk cursor while it is written out or merged
  int32_t quota;           // pool blocks this slot may hold besides its first
  int32_t held;            // pool blocks held now
  whgs_blk_t first;        // the 64 KB block taken at the first node
  whgs_blk_t *last;        // nodes are cut from it
  void *spare;             // node taken but not inserted
  int32_t ngroups;         // nodes in the tree
  int32_t nbins;           // bins written
  da_fd_t *spill;          // temporary file, made at the first flush
  da_fdparm_t *spillreq;   // its open parameters
  int64_t wpos;            // where the next bin starts
  whgs_bin_t *firstbin, *lastbin;
  char *outbuf;            // 64 KB for writing bins
  int32_t recsperbuf;      // 65536 / record size
  char *aggscratch;        // zeroed, aggregate size
  uint8_t init;
  int32_t idx;
  double counted;          // rows counted while the query is resolved by metascan
  uint32_t fileno;         // random base + thread index: picks the work directory
  uint64_t rows;           // rows given to this slot
  uint64_t written;        // groups written to bins (and taken from the tree by the merge)
  uint64_t poisons;        // rows that poisoned a group
  void **gcache;           // gcachesize nodes of the tree by a hash of their keys (null slots: none); null
                           // when it could not be allocated. Emptied whenever the tree is.
  uint32_t gcachesize;     // its entries: a power of two
  whgs_rowop_t *rowops;    // the per-row updates of the items, made at first use (whgsthrinit)
  int32_t nrowops;
};
// Entries of a slot's group cache: the group a row's key last led to, found again without a tree descent. The
// cache has about four entries for every node the slot's tree can hold, within these bounds.
constexpr uint32_t WHGS_GCACHE = 8192, WHGS_GCACHEMAX = 262144;

// State flags.
constexpr uint32_t WHGS_F_OVF = 0x1, WHGS_F_FIRST = 0x2, WHGS_F_FMTKEY = 0x4, WHGS_F_SORT = 0x8,
                   WHGS_F_XCODE = 0x10, WHGS_F_CMP = 0x20, WHGS_F_META40 = 0x40, WHGS_F_META80 = 0x80,
                   WHGS_F_PROBE = 0x100, WHGS_F_NOPROBE = 0x200, WHGS_F_METADONE = 0x400, WHGS_F_CALLER = 0x800,
                   WHGS_F_BORROWED = 0x1000, WHGS_F_PROBED = 0x2000, WHGS_F_POISON = 0x4000;
// WHGS_F_PROBE, WHGS_F_NOPROBE and WHGS_F_PROBED are the key-probe decision of the clause planned for the
// state (the planner's chosen, refused and decided bits, whmeta.h): chosen while every member planned so
// far answers its clause by key probing, refused once one does not.


// The deliver routine of the merge: `count` records, each holding an output row at layout[0] of layout[1]
// bytes, records layout[0] + layout[1] bytes apart; 0 or a status that ends the merge.
typedef hs_rc_t (*whgs_deliver_t)(const void *records, int32_t count, const int32_t layout[2], void *arg);

// A stored-statistics record of the metascan, in the state's list: its two buffers and the metascan's own
// data (each a block of hsmemget; whgsfree releases them with the record).
struct whgs_meta_t {
  whgs_meta_t *next;
  void *bufs[2];
  void *data;
};

// The group-by state: one zeroed allocation, this header followed by `nthreads` slots.
struct whgs_t {
  da_fid_t *table;             // null for SQL
  double missing;              // bit pattern 0xFFFFD10000000000
  char *curgrp;                // one group record (the merge's current group)
  char *outscratch;            // same size, output rows with hidden entries
  char *notes;                 // 64 KB notes text
  int32_t nkeyd;
  whgs_keyd_t *keyd;
  int32_t ndist;
  whgs_dist_t *dist;
  void *distpool;              // the merge's pool of distinct-value nodes (xmkpoolcr; whgsfree deletes it)
  int32_t itemcap;
  int32_t nitems;
  int32_t nsel;
  int32_t ndeliver;
  whgs_item_t *items;
  int32_t nderived;
  whgs_item_t **derived;
  wh_node_t *having;
  void *lock;                  // guards rowsseen and blocksused
  void *pool;                  // group node blocks (xmkpoolcr)
  int32_t blocklimit, blocksused;
  uint32_t blocksize;
  uint8_t shared;
  int32_t keysize;             // multiple of 4
  int32_t grpkeysize;          // segments of the group columns alone
  int32_t aggsize;
  int32_t poisonoff;           // -1 outside missing-poison mode
  uint32_t outlen;
  whgs_deliver_t deliver;
  void *deliverarg;
  int32_t delivered;
  uint32_t flags;              // WHGS_F_*; WHGS_F_OVF is set atomically by the threads
  int32_t nthreads;
  whgs_slot_t *slots;
  hs_nlsenc_t *enc;
  hs_keybld_t outcmp;          // output sort keys (WHGS_F_CMP)
  whgs_meta_t *metalist;       // stored-statistics records
  uint64_t rowsseen;
  uint64_t merged;
};

// Bytes of one group record, and of a node holding one (rounded up to 8).
inline int32_t whgsreclen(const whgs_t *gs) { return gs->keysize + gs->aggsize; }
inline int32_t whgsnodelen(const whgs_t *gs) { return (WHGS_KEYOFF + gs->keysize + gs->aggsize + 7) & ~7; }
// The record of a group node.
inline char *whgsrec(void *node) { return static_cast<char *>(node) + WHGS_KEYOFF; }

// ---- set-up and release -------------------------------------------------------------------------------------

// Creates the state of a server request. `table` is the open table; `groupcols` and `order` hold
// req->ngroup and req->norder entries; `having` is the stored HAVING tree (request flag 0x8 without 0x40);
// option bit 0 allows the metascan set-up. On the two user errors (0x80000601) *msg is a text of at most
// 128 bytes the caller frees (hsmemfre). Any failure leaves nothing.
hs_rc_t whgsinit(hs_nlsenc_t *enc, da_fid_t *table, const whgs_req_t *req, const whgs_sel_t *sel,
                 const int32_t *groupcols, const int32_t *order, const wh_stored_t *having, int32_t nthreads,
                 whgs_t **out, char **msg, uint32_t options);
// The same for the SQL executor: columns from the caller's descriptor array (`ncols` entries, column n at
// index n - 1); a HAVING tree only ready-made (request flag 0x40), borrowed.
hs_rc_t whgsinitsq(hs_nlsenc_t *enc, const whgs_req_t *req, const whgs_sel_t *sel, int32_t ncols,
                   const da_namestr_t *cols, const int32_t *groupcols, const int32_t *order, wh_node_t *having,
                   int32_t nthreads, whgs_t **out, char **msg);
// whgsfree (release of everything, the state included) is declared in whgsfree.h.
// 1 in missing-poison mode, else 0 (0 for null).
int whgspoison(const whgs_t *gs);
// Creates the process-wide thread-local key that records the slot in use (once); 0x80000608 when it
// cannot be created.
hs_rc_t whgskeyinit(void);

// ---- accumulation -------------------------------------------------------------------------------------------

// Adds `count` rows from `rows` (`stride` bytes apart) to the tree of thread `thread`. 0 or a status.
hs_rc_t whgsgetr(whgs_t *gs, int32_t thread, const void *rows, int64_t stride, int64_t count);
// Node memory of the state: block size, limit, pool, lock, each slot's quota and first block.
hs_rc_t whgsztpoolinit(whgs_t *gs, uint8_t reqflags);
// First use of a slot: aggregate scratch, output buffer.
hs_rc_t whgsthrinit(whgs_t *gs, whgs_slot_t *slot, int32_t thread);
// Writes the slot's tree as one bin of its spill file and empties the tree.
hs_rc_t whgsflush(whgs_t *gs, whgs_slot_t *slot);
// Builds a group key of `keysize` bytes at `dst` (word-reversed form); a failing key format's status.
hs_rc_t whgsmkkey(whgs_t *gs, int pad, const whgs_keyd_t *kd, int32_t nkd, const void *row, int32_t keysize,
                  void *dst);
// Min/max update of one item (also a plain item of a column grouped by format).
void whgsminmax(whgs_t *gs, whgs_item_t *item, const void *value, int32_t len, void *acc, int first);
// True when a * b would leave the double range (too large or too small); false when either is 0.
bool whgsmulovf(double a, double b);
// A node of the slot's memory, or null when its quota is used up.
void *whgsnodealloc(whgs_t *gs, whgs_slot_t *slot);
// Returns the slot's node memory after a flush, keeping only the first block.
void whgsnodereset(whgs_t *gs, whgs_slot_t *slot);
// The slot the calling thread recorded (whgsgetr, whgsmerge), or null.
whgs_slot_t *whgscurslot(void);
