// The hybrid index in memory: the update object of a pass with its pending key records and segment nodes, the
// read context and retrieval cursor of readers, the leaf position the key tree's value lookup hands to its
// put, and the routines of creation, the pass object, the key tree's values and the component operations.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "btree.h"
#include "ixbehind.h"
#include "ixfile.h"
#include "ixhyfmt.h"
#include "zavl.h"

// Pass kinds of the update object.
constexpr int32_t IX_HY_IDLE = 0, IX_HY_APPEND = 1, IX_HY_UPDATE = 2;

// Pending key record flags.
constexpr uint32_t IX_HK_NEW = 0x2, IX_HK_REWRITE = 0x8, IX_HK_REMOVED = 0x20, IX_HK_UPD = 0x40, IX_HK_CHANGED = 0x80,
                   IX_HK_NEWBLK = 0x200, IX_HK_DROPPED = 0x400, IX_HK_TOBLK = 0x800, IX_HK_TOINLINE = 0x1000,
                   IX_HK_BLKEMPTY = 0x2000, IX_HK_TOPGONE = 0x4000, IX_HK_OLDINLINE = 0x8000, IX_HK_REFILLED = 0x10000;
// Flags of pending records: the record of single-key mode; a key value a removal found absent.
constexpr uint32_t IX_HK_SINGLE = 0x4, IX_HK_ABSENT = 0x100;
// Segment node flags: rewrite the data in place at its old offset; ixhycpr chose the stored form already (a
// node of a new key value coded as soon as a sorted load's rows passed its segment, while its bitmap was
// still in the cache; a row added since clears it); the coded node gave its bitmap back to the pass (its code
// is in `code`, the bitmap, cleared, serves the next node that needs one).
constexpr uint32_t IX_HS_INPLACE = 0x1, IX_HS_CODED = 0x2, IX_HS_SHED = 0x4;
// The 8-byte bitmap words a node tracks before it takes its set bits to lie anywhere.
constexpr int32_t IX_HS_TRACK = 24;

// A leaf position of the key tree: the pinned page, the entry, and whether the key is there.
struct ix_hypos_t {
  uint8_t *page = nullptr;
  uint16_t index = 0;
  int32_t exact = 0;
};

// A segment node: the rows of one segment gathered in a pass.
struct ix_hyseg_t {
  ix_slent_t ent;             // segment number and kind, length, data offset (0 while nothing is on disk)
  int64_t *rows;              // C row numbers, unused slots -1
  uint8_t *bitmap;            // B bytes of bitmap then B bytes of work area; null until the node first
                              // holds more than C rows (always in a unique index)
  uint8_t *out;               // the bytes to write for the segment
  uint8_t *code;              // codecap bytes holding the run-length code of a node that shed its bitmap
  int32_t codecap;
  int64_t high, low;          // highest and lowest row (low starts at the largest value)
  int64_t nrows;              // up to C the rows are in `rows`, above C in the bitmap
  uint32_t flags;             // IX_HS_*
  ix_hyseg_t *next;
  // Where the bitmap's set bits lie, so that the coder and the clearing of a reused node read and write
  // only those words: `tw` lists, ascending, the 8-byte words of the bitmap that may hold set bits (a
  // listed word may have lost them); -1 in `ntw` when they may lie anywhere. `workdirty` bytes at the start
  // of the work area may be non-zero.
  int32_t ntw;
  int32_t workdirty;
  uint16_t tw[IX_HS_TRACK];
};

// Notes that the bitmap of node s now holds a set bit `off` bits from its start.
inline void ixhysegtrack(ix_hyseg_t *s, int64_t off) {
  if (s->ntw < 0) return;
  const int64_t w = off / 64;
  int32_t i = s->ntw;
  if (i > 0 && s->tw[i - 1] == w) return;
  if (w > 0xffff || s->ntw == IX_HS_TRACK) {
    s->ntw = -1;
    return;
  }
  while (i > 0 && s->tw[i - 1] > w) --i;
  if (i > 0 && s->tw[i - 1] == w) return;
  for (int32_t j = s->ntw; j > i; --j) s->tw[j] = s->tw[j - 1];
  s->tw[i] = static_cast<uint16_t>(w);
  ++s->ntw;
}

// A block write an update pass keeps pending for a key value.
struct ix_hyblkw_t {
  ix_hyblkw_t *next;
  uint8_t *buf;
  int64_t len;
  int64_t off;
};

struct ix_slpend_t;

// A pending key record: the tree links, the pass's view of one key value, then the key value itself.
struct ix_hykey_t {
  zavl_node_t links;          // the pending key tree
  ix_hyblkw_t *blkw;          // pending block writes (update pass)
  uint32_t flags;             // IX_HK_*
  int32_t nsegs;              // segment nodes in the list
  int64_t added;              // rows added by the pass
  int32_t abandoned;          // bytes of old data and blocks the pass abandoned
  int32_t dropped;            // blocks dropped
  int32_t kept;               // entries the list keeps after an update pass
  int32_t newblks;            // blocks an update pass added to the list
  ix_hyseg_t *first, *last;   // segment nodes in ascending segment order
  ix_hypos_t pos;             // where the value was fetched (single-key mode)
  ix_hyval_t val;             // the value as fetched, then as the pass changes it
  ix_slpend_t *pend;          // block writes an update pass keeps pending, newest first
  uint8_t key[8];             // key length bytes (the record is allocated to hold them)
};
static_assert(offsetof(ix_hykey_t, key) == 128, "the key follows a 128-byte header");
constexpr int32_t IX_HK_HDR = 128;

// The update object of a hybrid index pass.
// A key tree entry of a sorted load waiting for its key value's data to reach the file (ix_hyupd_t::stage):
// where that data begins, and the pass's counters before the key value was written.
struct ix_hywait_t {
  int64_t start = 0;
  int32_t nwritten = 0;
  double freebytes = 0;
  uint64_t nblocks = 0, nvalues = 0, nempty = 0, nblkkeys = 0;
};

struct ix_hyupd_t {
  ix_hyhdr_t hdr;             // written to offset 0 exactly as it stands
  int64_t end = 0;            // where the next segment data or block is appended
  ix_hyseg_t *freelist = nullptr;
  // A clear bitmap and work area (2 B bytes, nothing set) a coded node of a sorted load gave back, taken by
  // the next node that needs one: the nodes of a key value with a few rows in each of many segments then
  // fill one bitmap that stays in the cache instead of one of their own each.
  uint8_t *sparebm = nullptr;
  ix_hykey_t *cur = nullptr;  // the current record (single-key mode)
  // Single-key mode: the first row of a new current key value and its segment, kept here instead of in a
  // node until a second row comes (0: none). Most key values of a sorted load of distinct keys have one row,
  // whose value holds it inline: it is written without a node being made, filled, compressed and freed.
  int64_t onerow = 0, oneseg = 0;
  // Single-key mode: the rows segfirst..seglast form segment segno (seglast 0: none yet), so that entries of
  // one segment after another find theirs without a division.
  int64_t segfirst = 0, seglast = 0, segno = 0;
  void *keys = nullptr;       // the pending key tree (ordered by key)
  da_ixh_t *hyfile = nullptr, *btfile = nullptr;
  bt_tree_t *tree = nullptr;
  da_idxname_t name;
  da_fid_t *fid = nullptr;
  uint8_t *xlate = nullptr;   // points at `table`
  uint8_t restart = 0;        // skip key values up to the checkpoint key
  uint8_t single = 0;         // keys arrive in key order, one record at a time
  // Single-key mode: 1 while every key the key tree holds sorts below the entries still to come (the tree
  // held no key when the sorted adds began and has taken only their ascending key values since), so a new
  // key value is known absent without a lookup; -1 once that is not known.
  int8_t above = 0;
  uint8_t pending = 0;        // keys are pending in this pass
  uint8_t threaded = 0;       // the pending key tree was turned into a list
  uint8_t wfailed = 0;        // a write failed in this pass
  hs_rc_t lastwr = 0;         // status of the last list write
  int32_t bmlen = 0;          // B
  int64_t firstrow = 0, highrow = 0;
  int32_t nwritten = 0;       // key values written in the pass
  int32_t pass = IX_HY_IDLE;
  ix_slent_t *scratch = nullptr;
  int32_t scratchcap = 0;
  uint8_t *ckkey = nullptr;   // the checkpoint key (restart mode)
  std::vector<uint8_t> blockbuf;  // a new block with its nodes' data, gathered for one write
  // Single-key mode: while every row of a new current key value lies in a segment of its own, above the
  // segment of the row before, its rows are kept here as the one-row entries their nodes would become
  // (ascending segments) instead of in nodes; empty otherwise. The first row in an earlier row's segment
  // turns them into nodes.
  std::vector<ix_slent_t> singles;
  // Single-key mode: the run-length code (B bytes) of the rows of one segment of the current key value taken
  // from a run of sorted entries at once, made as the entries are read (ixhyaddrun).
  std::vector<uint8_t> grpcode;
  // Write-behind of a sorted load into a key tree that held no key when it began (`above` 1): the new blocks
  // and data of its key values gather in `stage` (the file's bytes from `stagebase` up to `end`) and their
  // key tree entries wait in `waits` (keys and stored values, in order, in `waitents`) until the stage is
  // written (ixhydrain). The tree never takes a value whose data is not in the file, and a failed write
  // takes the pass back to the first waiting key value, as a failed write of that key value's list would.
  std::vector<uint8_t> stage;
  int64_t stagebase = 0;
  uint8_t staging = 0;      // ixhysegwr appends to the stage
  uint8_t drainfailed = 0;  // a drain failed and took the pass back to a waiting key value
  std::vector<ix_hywait_t> waits;
  std::vector<uint8_t> waitents;
  // A large sorted load of that kind writes behind on a thread of its own (ixhybehind): `wr`, made once the
  // files hold ixbhfrom() bytes, performs the key tree pool's grouped writes and the full stages; `behind`
  // is 1 while it does. A stage handed over (`fstaged`) is `fstage` with the key values that wait for it
  // (`fwaits`, `fwaitents`): they reach the tree once its write came back whole; a failed write takes the
  // pass back to the first of them, as a failed drain does.
  ix_behind_t *wr = nullptr;
  uint8_t behind = 0;
  uint8_t fstaged = 0;
  std::vector<uint8_t> fstage;
  std::vector<ix_hywait_t> fwaits;
  std::vector<uint8_t> fwaitents;
  uint8_t table[256] = {};
};

// Whether a sorted load holds lists or key values back (in its stage, or a stage write in flight).
inline bool ixhyheld(const ix_hyupd_t *u) { return !u->stage.empty() || !u->waits.empty() || u->fstaged != 0; }
// Waits for the writer's write in flight before a component file is used outside it (no writer: nothing).
inline void ixhyidle(const ix_hyupd_t *u) {
  if (u->wr != nullptr) ixbhidle(u->wr);
}

// The retrieval cursor record of a reader's key range.
struct ix_hyrng_t {
  ix_rowset_t *set = nullptr;     // rows of the current key value
  uint8_t *hikey = nullptr;       // the upper bound, null when open upward
  int32_t hikind = 0;             // IX_EQ, IX_LT or IX_LE: keys equal to, below, up to the bound
  int32_t hilen = 0;              // compare length of the bound
  uint8_t *key = nullptr;         // the current key value
  ix_hyval_t val;                 // its value (24-byte form)
  uint8_t positioned = 0;
  uint8_t withempty = 0;          // empty values are delivered too
  uint8_t loaded = 0;             // the current value's rows are in `set`
  uint8_t *prevkey = nullptr;
  uint8_t *lokey = nullptr;       // the lower bound padded to the key length
  uint8_t *bufs = nullptr;        // the one allocation of the four key buffers
  int32_t cmplen = 0;             // compare length of groups and delivered keys (0: the key length)
  int64_t grpfirst = 0, grplast = 0, grpcount = 0;
};

// The read context of a hybrid index.
struct ix_hyrd_t {
  ix_hyhdr_t hdr;
  da_ixh_t *hyfile = nullptr, *btfile = nullptr;
  int32_t bmlen = 0;
  int32_t ratio = 0;
  int32_t workers = 1;
  bt_tree_t **trees = nullptr;    // one per worker, null until first used
  std::atomic<uint8_t> *stale = nullptr;  // per worker: the tree must be resynchronised before use
  std::atomic<uint8_t> changed{0};
  ix_hyrng_t *rng = nullptr;
  int32_t vecmax = 0;
  da_idxname_t name;
  da_fid_t *fid = nullptr;
  ix_slent_t *ents = nullptr;     // entry scratch of the key-range operations (worker 0)
  int64_t entcap = 0;
  ix_hyrng_t **wrng = nullptr;    // per worker: the cursor of the per-segment walks, made on first use
  uint8_t **wbuf = nullptr;       // per worker: 2 B bytes (+ a row list) of segment data read and expanded
  // Per worker: its own handles of the two components (worker 0's are hyfile and btfile), so that workers
  // reading at once never share a handle's read state.
  da_ixh_t **whyfile = nullptr, **wbtfile = nullptr;
  // Serialises the reads of stored segment data through worker 0's handle by pre-evaluation lists that run
  // in several threads at once.
  std::mutex premtx;
  // Worker 0's segment directory of the pre-evaluation tree a gather last left (pretree, its root then): the
  // node of each segment below the directory's size, so that the next key of the same condition finds its
  // segments without a search of the tree. Freeing that tree clears it.
  std::vector<struct ix_prenode_t *> predir;
  void *pretree = nullptr;
};

// A field of a read context's header that the change callback replaces while worker threads read it (the
// segment count, the value counts): read whole, atomically. The prefix (segment size, key length) and the
// unique mark never change while the index is open and are read plainly.
template <class T>
inline T ixhyrdfield(const T &field) {
  return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_acquire);
}

// The hybrid component handle of a read handle's context (null without one): each read operation holds the
// index's reader-writer lock shared over it for the call (ix_hylock_t), so that a writer of the process that
// ends a pass never changes pages, lists or data under a read, and a read after the writer told the readers
// resynchronises first.
inline const da_ixh_t *ixhyrdfile(const ix_file_t *f) {
  const auto *rd = f != nullptr ? static_cast<const ix_hyrd_t *>(f->priv) : nullptr;
  return rd != nullptr ? rd->hyfile : nullptr;
}

// Compares two keys of K bytes as bytes, as memcmp orders them; a key of 8 bytes (a number's key) as one
// big-endian word, without a call per comparison on the paths that compare every key of a sorted load.
inline int ixhykeycmp(const void *a, const void *b, uint32_t K) {
  if (K != 8) return std::memcmp(a, b, K);
  uint64_t x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  if constexpr (std::endian::native == std::endian::little) {
    x = __builtin_bswap64(x);
    y = __builtin_bswap64(y);
  }
  return (x > y) - (x < y);
}

// ---- the key tree's values (bthyput) -----------------------------------------------------------------------
// Looks a key up, trying the append page before a search from the root: 0 found (*value points at the
// stored value inside the pinned page), 1 not found (pos is where the key would go), -1.
hs_rc_t bthylook(bt_tree_t *t, const bt_dbt_t *key, bt_dbt_t *value, ix_hypos_t *pos);
// Stores a key's value: a present key's value is overwritten in place, an absent key inserted. `pos` (or
// null) is a position bthylook gave during the same visit of the append page. 0 or -1.
hs_rc_t bthyput(bt_tree_t *t, const bt_dbt_t *key, const bt_dbt_t *value, ix_hypos_t *pos);
// Stores the value of a key that sorts above every key of the tree (the caller knows it: a sorted load into
// a tree that held no key when it began): at the end of the held append page while that is the last leaf,
// writing what bthyput writes there; a full last leaf, or no last leaf held, goes through bthyput. 0 or -1.
hs_rc_t bthyappend(bt_tree_t *t, const void *key, const void *value);
// The held append page when an entry may go to its end without a split (the last leaf, with room, no
// cursor on it, a tree bthyput writes), else null.
uint8_t *bthyendpage(bt_state_t *st);
// The held append page when it is the last leaf of a tree bthyput writes, with room or not (as bthyendpage
// but for the room), else null.
uint8_t *bthylastleaf(bt_state_t *st);
// Begins the next last leaf after the held full last leaf, for an entry (value, then key: the tree's entry
// size) that sorts above every key of the tree, without a descent: through the parent kept from the search
// that reached the leaf, when that is still the last page of its level, names the leaf last and has room for
// the separator. The new leaf holds the entry alone, is named in the parent as btsplit names it, and is held
// as the append page; the tree's key counts are the caller's. Null when this does not apply (nothing changed:
// the split then takes the descent through bthyput).
uint8_t *bthynewleaf(bt_state_t *st, const uint8_t *item);
// Writes an entry (value of V bytes, key of K) at the end of leaf `pg`, which has room for it, exactly as
// bthyput places it there: the slot after the last one, the bytes just below the free space.
inline void bthyputend(uint8_t *pg, const void *key, uint32_t K, const void *value, uint32_t V) {
  const uint32_t n = btnent(pg);
  bt_put16(pg, BT_PG_LOWER, static_cast<uint16_t>(bt_get16(pg, BT_PG_LOWER) + 2));
  const uint16_t upper = static_cast<uint16_t>(bt_get16(pg, BT_PG_UPPER) - (K + V));
  bt_put16(pg, BT_PG_UPPER, upper);
  btsetslot(pg, n, upper);
  std::memcpy(pg + upper, value, V);
  std::memcpy(pg + upper + V, key, K);
}
// Whether leaf `pg` has room for one more entry of S bytes.
inline bool bthyroom(const uint8_t *pg, uint32_t S) {
  return static_cast<uint32_t>(bt_get16(pg, BT_PG_UPPER) - bt_get16(pg, BT_PG_LOWER)) >= S + 2;
}

// ---- the update object -----------------------------------------------------------------------------------
hs_rc_t ixhyupdnew(const ix_prefix_t *prefix, da_fid_t *fid, const da_idxname_t *name, da_ixh_t *hyfile,
                   ix_hyupd_t **out, int32_t batch);
void ixhyupdreset(ix_hyupd_t *u);
void ixhyupdfree(ix_hyupd_t *u);
hs_rc_t ixhykeynew(ix_hyupd_t *u, const void *key, ix_hykey_t **out);
void ixhykeyclr(ix_hyupd_t *u, ix_hykey_t *k, int keep);
ix_hyseg_t *ixhysegnew(ix_hyupd_t *u, ix_hykey_t *k, int64_t seg);
// Gives node s its bitmap and work area (2 B bytes, clear) unless it has them: 0, IX_RC_NOMEM, or
// IX_RC_UNSUPP in a unique index.
hs_rc_t ixhysegbitmap(ix_hyupd_t *u, ix_hyseg_t *s);
// Clears the bitmap of node s (it has one) and the part of its work area the coder filled: only the words
// its rows may have set when it tracked them.
void ixhysegclear(const ix_hyupd_t *u, ix_hyseg_t *s);
hs_rc_t ixhysegwr(ix_hyupd_t *u, const void *bytes, int64_t len);
// Readies the append object of a new hybrid index (from ixcreat, nothing added yet) for a copy that writes
// its segment data (ixhysegwr, gathered into large writes) and puts its key tree values itself, in key order:
// no pending records, the pass's end syncs the key tree. 0, or IX_RC_UNSUPP for an object that is not a
// new index's first append pass.
hs_rc_t ixhyapreset(ix_hyupd_t *u);
int64_t ixhysegend(const ix_hyupd_t *u);
hs_rc_t ixhyhdrwr(da_ixh_t *hyfile, ix_hyupd_t *u);
hs_rc_t ixhyckput(ix_hyupd_t *u, const void *key);
hs_rc_t ixhyckget(ix_hyupd_t *u);
int ixhyckcmp(ix_hyupd_t *u, const void *key);
// Adds a pending key record to the pass's key tree; the record already there for an equal key, or `k`.
ix_hykey_t *ixhykeyadd(ix_hyupd_t *u, ix_hykey_t *k);
// The pending key record of a key, or null.
ix_hykey_t *ixhykeyfind(ix_hyupd_t *u, const void *key);
void ixhyupdops(ix_comp_t *c);
// Whether the table's index pages are enciphered: its key values must not reach the hybrid component.
bool ixhycrypt(const ix_hyupd_t *u);

// ---- the key tree front and the component operations (ixhybtre) ------------------------------------------
hs_rc_t ixhyvalget(ix_hyupd_t *u, const void *key, int keep, ix_hyval_t *out, ix_hypos_t *pos);
hs_rc_t ixhyvalput(ix_hyupd_t *u, ix_hykey_t *k);
hs_rc_t ixhyvalset(ix_hyupd_t *u, ix_hykey_t *k);
hs_rc_t ixhyvalclr(ix_hyupd_t *u, ix_hykey_t *k);
hs_rc_t ixhyvalclrcur(ix_hyupd_t *u);
hs_rc_t ixhybtsync(ix_hyupd_t *u, uint32_t mode);
// Writes the stage of a sorted load and gives the key tree the entries that waited for it: 0, or the failure
// after the pass was taken back to the first key value the tree did not take (the file cut back to where
// its data began, the counters as they were then, that key value the checkpoint key, the pass failed).
hs_rc_t ixhydrain(ix_hyupd_t *u);
// The full stage of a sorted load that writes behind goes to the writer (after the stage before it came
// back and its key values reached the tree): 0, or the failure of the stage before, which took the pass
// back as ixhydrain does.
hs_rc_t ixhydrainbh(ix_hyupd_t *u);
// Starts writing behind for a large sorted load into a tree that held no key (the writer made on first
// need), or ends it for anything else: 0, or the failure of a stage write that came back (ixhyquiet).
hs_rc_t ixhybehind(ix_hyupd_t *u);
// Ends writing behind: the stage write in flight comes back (its key values to the tree, or the pass taken
// back) and the pool writes inline again. 0, or the failure of that stage write (kept as the pass's last
// write status). The writer stays for a later sorted load.
hs_rc_t ixhyquiet(ix_hyupd_t *u);
// Keeps key value k's stored value waiting for the stage (`w`: where its data began, the counters before).
hs_rc_t ixhywait(ix_hyupd_t *u, const ix_hykey_t *k, const ix_hywait_t &w);
hs_rc_t ixhyseek(ix_hyrd_t *rd, int32_t worker, ix_hyrng_t *r, const void *key, int32_t mode, int32_t *exact);
hs_rc_t ixhynext(ix_hyrd_t *rd, int32_t worker, ix_hyrng_t *r);
hs_rc_t ixhystat(ix_hyupd_t *u, bt_stat_t *stats);
hs_rc_t ixhyuniq(void *obj, const void *key, int64_t row, int64_t *existing);
hs_rc_t ixhyfinish(void *obj, ix_stat_t *stats);
hs_rc_t ixhyflush(ix_prefix_t *prefix, ix_comp_t *self, da_fid_t *fid, const da_idxname_t *name);
hs_rc_t ixhyabort(void *obj);

// ---- the read context (ixhyopen) --------------------------------------------------------------------------
// The key tree of worker w, opened on first use and resynchronised when the change callback marked it stale:
// 0 with *out, 0x80000520 for a worker number outside the context, or the open's or resynchronisation's
// failure.
hs_rc_t ixhytree(ix_hyrd_t *rd, int32_t worker, bt_tree_t **out);
// Resynchronises a key tree opened for reading: 0, 0x8000050e or 0x80000512.
hs_rc_t ixbtrdsync(bt_tree_t *t);
// The change callback of both components of a read context: the header read again, every tree marked stale.
hs_rc_t ixhyrdchg(da_ixh_t *file);
// A retrieval cursor with its row-id set and key buffers (upper bound, current key, previous key, lower
// bound), or 0x8000051e; ixhyrngfree accepts null.
hs_rc_t ixhyrngnew(ix_hyrd_t *rd, ix_hyrng_t **out);
void ixhyrngfree(ix_hyrng_t *r);
// Loads a key value's list into a row-id set (emptied first): the nodes of the segments within the row
// range (every segment when `range` is null), a single row outside it dropped, the set rewound. `ents`
// is the context's entry scratch (grown as needed).
hs_rc_t ixhyload(ix_hyrd_t *rd, const ix_hyval_t *v, const int64_t *range, ix_rowset_t *set);
// One comparison as the two bounds of a walk: kinds 4 and 5 bound from above, 2 and 3 from below, 0 and 1
// give the key value itself (at least and at most the key). 0 or 0x80000519.
struct ix_hybound_t {
  const void *lokey = nullptr, *hikey = nullptr;
  int32_t lokind = IX_GE, hikind = IX_LE, lolen = 0, hilen = 0;
};
hs_rc_t ixhybounds(const ix_range_t *r, ix_hybound_t *out);
// The bounds of a lower and an upper record (a null key is an open bound; a given key needs kind 2 or 3
// below, 4 or 5 above): 0 or 0x80000519.
hs_rc_t ixhybounds2(const ix_range_t *lo, const ix_range_t *hi, ix_hybound_t *out);
// Sets a cursor on the bounds and positions it on the first key value from the lower one in worker w's tree:
// 0 positioned, 1 no key value in the range, or 0x80000517.
hs_rc_t ixhyposit(ix_hyrd_t *rd, int32_t worker, ix_hyrng_t *r, const ix_hybound_t *b);
// The entries of a key value into the context's entry scratch (grown as needed): *n entries.
hs_rc_t ixhyents(ix_hyrd_t *rd, const ix_hyval_t *v, int64_t *n);
// The shape the list readers measure the read context's component against.
ix_hyshape_t ixhyrdshape(const ix_hyrd_t *rd);

// ---- segment lists written by append and creation passes (ixhyslwr) -------------------------------------
// The shape the list checks measure this object's component against (its data ends at the append end).
ix_hyshape_t ixhyshape(const ix_hyupd_t *u);
// Writes the record's pending nodes (free slots of the newest block, then one new block) and stores its
// value; a record whose key value is new or whose inline list is rewritten goes to ixhyslnew. A failure
// leaves the stored list as it was, cuts the file back, stores the key as checkpoint key and is kept as the
// object's last write status (0x80000526 when the list could not be put back or the checkpoint not stored).
hs_rc_t ixhyslwr(ix_hyupd_t *u, ix_hykey_t *k);
// Writes the record's whole list anew: one node inline in the value, several in one new block.
hs_rc_t ixhyslnew(ix_hyupd_t *u, ix_hykey_t *k);
// Writes the current record's one-row entries (u->singles) as a new list: one block, no segment data.
hs_rc_t ixhyslsingles(ix_hyupd_t *u, ix_hykey_t *k);
// The lowest and highest row of a stored list: `bitmap` holds B bytes, `data` B bytes of work area.
hs_rc_t ixhyslrows(da_ixh_t *file, const ix_hyshape_t *shape, const ix_hyval_t *v, uint32_t *bitmap, void *data,
                   int64_t *lo, int64_t *hi);

// ---- adding rows (ixhyadd) ---------------------------------------------------------------------------------
// The pending record of a key value, made (mode 0) or looked up for a removal (mode 1; a key value absent
// from the tree, or empty, is marked absent and gives no record): 0 with *out (or null), 0x80000523 for a
// second row of a unique index, 0x80000517 when the key tree cannot be read.
hs_rc_t ixhykeyfind(ix_hyupd_t *u, const void *key, int32_t mode, ix_hykey_t **out, int32_t *existed);
// Brings the stored segment e of the record's key value back into a new node, so that rows of segment g can
// be added to it (an inline segment that g does not continue is kept by reference).
hs_rc_t ixhysegload(ix_hyupd_t *u, ix_hykey_t *k, int64_t e, int64_t g, ix_hyseg_t **out);
// Chooses a node's stored form: a single row, a row list up to C rows, run-length pairs within B bytes, or
// the raw bitmap; with `reuse` data not longer than the old goes over it, else the old length is abandoned.
hs_rc_t ixhycpr(ix_hyupd_t *u, ix_hykey_t *k, ix_hyseg_t *s, int reuse);
// Fills node s with the rows of the stored entry *e; *count gets their number.
hs_rc_t ixhysegfill(ix_hyupd_t *u, ix_hyseg_t *s, const ix_slent_t *e, int64_t *count);
// Adds row r of segment g to node s: up to C rows in its list, from the (C+1)-th on in its bitmap; 0 or the
// failure to get the bitmap (the row is not added).
hs_rc_t ixhysegadd(ix_hyupd_t *u, ix_hyseg_t *s, int64_t r, int64_t g);
// Widens the index's recorded key range with a key (appends only).
void ixhywiden(ix_hyupd_t *u, const void *key);
hs_rc_t ixhyadd(void *obj, const void *key, int64_t row, int32_t flag);
hs_rc_t ixhyaddnext(void *obj, const void *key, int64_t row, int32_t flag);
hs_rc_t ixhyaddrun(void *obj, const void *entries, int32_t stride, int32_t count, const std::atomic<int32_t> *cancel);

// ---- append passes (ixhyapnd) ------------------------------------------------------------------------------
// Reads the header into `image` and checks it against the prefix and its states: 0x8000051f, 0x80000524,
// 0x80000526 (damaged), 0x80000527 (interrupted, without IX_UPD_RESUME), 0x80000520 (a resume of an index
// that was not interrupted).
hs_rc_t ixhyhdrchk(da_ixh_t *file, ix_hyhdr_t *image, const ix_prefix_t *prefix, uint32_t flags);
// Makes what was written to a component reach its file and records its size (other handles are not told).
hs_rc_t ixhyfsync(da_ixh_t *f);
hs_rc_t ixhypassbeg(ix_hyupd_t *u);
hs_rc_t ixhypassend(ix_hyupd_t *u, int64_t *rows);
hs_rc_t ixhyappchg(da_ixh_t *file);

// ---- the update pass (ixhyupdt) ----------------------------------------------------------------------------
// A row taken out of a key value, a row moved from one key value to another, the end of the update pass that
// writes every touched key value's list and value, and the emptying of a unique index's key values whose row
// lies above a row.
hs_rc_t ixhydelrow(void *obj, const void *key, int64_t row);
hs_rc_t ixhyupdt(void *obj, const void *oldkey, const void *newkey, int64_t row);
hs_rc_t ixhyupdend(ix_hyupd_t *u);
hs_rc_t ixhytrunc(void *obj, int64_t row);
// Releases a list of pending block writes (null accepted).
void ixhyslpendfree(ix_slpend_t *p);
