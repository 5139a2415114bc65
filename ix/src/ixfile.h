// The index front end: the 24-byte prefix of every index component file, the read handle ix_file_t and the
// update handle ix_upd_t with their operation slots, the operations record of one component opened for
// update (ix_comp_t), the records their operations take, the entry points ixopen, ixclose, ixcreat and
// ixappnd, reading and writing component bytes, and the entry points of the index kinds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "daidx.h"
#include "hsrc.h"
#include "ixrc.h"
#include "ixrowset.h"

struct da_fid_t;
struct hs_keybld_t;
struct hs_nlsenc_t;
struct qv_ext_t;
struct qv_nlsconv_t;

// ---- the prefix of every index component file ----------------------------------------------------------
constexpr uint32_t IX_MAGIC = 1000;
// Index kinds: segmented B-tree, global B-tree, hybrid; 6 marks in memory an index without a global part.
constexpr uint32_t IX_KIND_BTREE = 1, IX_KIND_GLOBAL = 4, IX_KIND_HYBRID = 5, IX_KIND_NONE = 6;
// File states: being built or appended to, finished cleanly.
constexpr uint32_t IX_STATE_BUILD = 13, IX_STATE_CLEAN = 7;
constexpr int64_t IX_PREFIX_LEN = 24, IX_PREFIX_STATE = 20;

// The first 24 bytes of a component file, in the byte order of the host that wrote it; read and written as
// these bytes.
struct ix_prefix_t {
  uint32_t magic = IX_MAGIC;
  uint32_t kind = 0;
  int64_t segsize = 0;  // rows per segment of the table when the index was created
  uint32_t keylen = 0;
  uint32_t state = 0;
};
static_assert(sizeof(ix_prefix_t) == 24 && offsetof(ix_prefix_t, kind) == 4 && offsetof(ix_prefix_t, segsize) == 8 &&
              offsetof(ix_prefix_t, keylen) == 16 && offsetof(ix_prefix_t, state) == 20);

// ---- records the operations take -----------------------------------------------------------------------
// Comparison kinds: equal, not equal, greater than, greater or equal, less than, less or equal.
constexpr int32_t IX_EQ = 0, IX_NE = 1, IX_GT = 2, IX_GE = 3, IX_LT = 4, IX_LE = 5;

// One comparison handed to the per-segment, plan and pre-evaluation operations.
struct ix_range_t {
  ix_rowset_t *set = nullptr;   // the result set (initseg, pnt, preevallist) or the segment-plan filter
  const void *key = nullptr;    // null: an open bound
  int32_t kind = 0;             // IX_EQ .. IX_LE
  int64_t start = 0;            // first row of the segment to evaluate
  int32_t keylen = 0;
  ix_rowset_t *plan = nullptr;  // the segment plan preseg and prepnt return (in the first record)
  void *preeval = nullptr;      // what preeval and preevalpnt build
};

// What a segment plan reports, kept by the caller across calls.
struct ix_planinfo_t {
  int32_t percent = 0;  // of segments marked
  int32_t ratio = 0;    // the read context's segment ratio limit
  int32_t marked = 0;   // segments marked
  int64_t values = 0;   // key values met
  int64_t rows = 0;     // rows of those key values
};

// Summary statistics of a one-column key over a key range (keystats); the caller sets the requests and the
// buffers, the operation adds to the rest.
constexpr uint32_t IX_KS_MIN = 0x1, IX_KS_MAX = 0x2, IX_KS_SUM = 0x40, IX_KS_SUMDIST = 0x80, IX_KS_SUMSQ = 0x100,
                   IX_KS_SUMSQDIST = 0x200, IX_KS_HASMIN = 0x1000, IX_KS_HASMAX = 0x2000;
struct ix_keystats_t {
  uint32_t flags = 0;
  void *minkey = nullptr, *maxkey = nullptr;  // character keys: key length bytes each
  double min = 0, max = 0;                    // numeric keys
  double missrows = 0, rows = 0, distinct = 0;
  double sum = 0;
  uint8_t sumovf = 0;
  double sumdist = 0;
  uint8_t sumdistovf = 0;
  double sumsq = 0;
  uint8_t sumsqovf = 0;
  double sumsqdist = 0;
  uint8_t sumsqdistovf = 0;
};

// The close statistics of a B-tree: smallest and largest key buffers, rows, entries (distinct key values).
struct bt_stat_t {
  void *low = nullptr, *high = nullptr;
  int64_t rows = 0;
  int64_t entries = 0;
};
// The statistics record of IXFINISH, which components fill: the B-tree close statistics, a further value
// carried with the distinct-value count, the status, and flags the caller gives.
struct ix_stat_t {
  bt_stat_t bt;
  int64_t further = 0;
  int32_t status = 0;
  uint32_t flags = 0;
};

// ---- the read handle -----------------------------------------------------------------------------------
// A handle of an index open for reading. Slots an index kind does not provide hold the unsupported
// operation (0x80000520, nothing done). The kind's IXCLOSE frees the handle (made with new).
struct ix_file_t {
  void *priv = nullptr;     // the kind's object: the B-tree, the hybrid read context, a cluster's fan-out
  da_fid_t *fid = nullptr;  // the owning table
  hs_rc_t (*IXCLOSE)(ix_file_t *f) = nullptr;
  hs_rc_t (*count)(ix_file_t *f, const void *key, int64_t row, int32_t *count) = nullptr;
  hs_rc_t (*initseg)(ix_file_t *f, ix_range_t *r, int32_t worker, int32_t reserved) = nullptr;
  // The distinct key values in one buffer the caller frees (null when none): *n values of *keylen bytes.
  // *rc (when not null) says whether the list is whole: 0, or the status of the read that failed, so that an
  // index that cannot be read never answers as one without values.
  void *(*vallist)(ix_file_t *f, int32_t order, int64_t *n, int32_t *keylen, hs_rc_t *rc) = nullptr;
  hs_rc_t (*misscount)(ix_file_t *f, void *key, int32_t keylen, int64_t *rows, int64_t *values) = nullptr;
  hs_rc_t (*statval)(ix_file_t *f, const void *key, int32_t keylen, void *out) = nullptr;
  hs_rc_t (*pnt)(ix_file_t *f, ix_range_t *lo, ix_range_t *hi, int32_t worker) = nullptr;
  hs_rc_t (*trntbl)(ix_file_t *f, uint8_t *table) = nullptr;
  hs_rc_t (*IXGSETPNT)(ix_file_t *f, const void *lokey, int32_t lokind, int32_t lolen, const void *hikey,
                       int32_t hikind, int32_t hilen, int64_t rowbound) = nullptr;
  // range: null, or the first and the last row (inclusive) to deliver.
  hs_rc_t (*IXGGETPNT)(ix_file_t *f, const int64_t *range, void *keys, int64_t *rows, int32_t *count) = nullptr;
  hs_rc_t (*resynch)(ix_file_t *f) = nullptr;
  hs_rc_t (*preseg)(ix_file_t *f, ix_range_t *r, int32_t n, ix_planinfo_t *info) = nullptr;
  hs_rc_t (*prepnt)(ix_file_t *f, ix_range_t *lo, ix_range_t *hi, int32_t n, ix_planinfo_t *info) = nullptr;
  hs_rc_t (*preeval)(ix_file_t *f, ix_range_t *r) = nullptr;
  hs_rc_t (*preevalpnt)(ix_file_t *f, ix_range_t *lo, ix_range_t *hi) = nullptr;
  hs_rc_t (*preevallist)(ix_file_t *f, ix_range_t *r) = nullptr;
  hs_rc_t (*preevalcln)(ix_file_t *f, void *pre) = nullptr;
  hs_rc_t (*rngcount)(ix_file_t *f, ix_range_t *lo, ix_range_t *hi, int32_t *count) = nullptr;
  hs_rc_t (*valrowset)(ix_file_t *f, const int64_t *range, ix_rowset_t **out, void *key, int32_t r1,
                       int32_t r2) = nullptr;
  hs_rc_t (*grpset)(ix_file_t *f, const void *lokey, int32_t lokind, const void *hikey, int32_t hikind,
                    int32_t cmplen) = nullptr;
  hs_rc_t (*grpnext)(ix_file_t *f, int32_t exact, void *key, int64_t *first, int64_t *last, int64_t *count) = nullptr;
  hs_rc_t (*keystats)(ix_file_t *f, ix_range_t *lo, ix_range_t *hi, ix_keystats_t *stats) = nullptr;
  hs_nlsenc_t *xlctx = nullptr;        // the caller's translation context (may be null)
  hs_keybld_t *keydesc = nullptr;      // the index key descriptor
  int32_t transcode = 0;               // 1: bounds given by the caller are transcoded before use
  qv_ext_t *xcnls = nullptr;           // the key transcoder and the service that made it (null until made)
  qv_nlsconv_t *xcoder = nullptr;
};

// Fills every slot of a read handle with the front end's defaults: vallist and resynch answer 0, pnt is the
// generic two-bound evaluation, trntbl gives the identity table, preseg and prepnt make no plan, every other
// slot is unsupported.
void ixfiledefaults(ix_file_t *f);
// The generic pnt: the rows of one segment between two bounds, through the handle's own initseg (each bound
// a range record whose key is null when the bound is absent): the low bound into the low record's set, the
// high bound into a fresh set, ANDed into the first. With one bound only that one; with none, 0.
hs_rc_t ixpnt(ix_file_t *f, ix_range_t *lo, ix_range_t *hi, int32_t worker);

// ---- the update handle ---------------------------------------------------------------------------------
struct ix_comp_t;
struct ix_upd_t;
struct ix_updctx_t;

// The operations record of one component opened for update. Null operations are absent. A null key is a
// row whose key is missing while missing keys are not indexed: the component only counts the row.
struct ix_comp_t {
  void *obj = nullptr;  // the B-tree or the hybrid append object
  hs_rc_t (*add)(void *obj, const void *key, int64_t row, int32_t flag) = nullptr;
  hs_rc_t (*addran)(void *obj, const void *key, int64_t row, int32_t flag) = nullptr;
  hs_rc_t (*addsrt)(void *obj, const void *entry, int64_t row, int32_t flag) = nullptr;
  hs_rc_t (*finish)(void *obj, ix_stat_t *stats) = nullptr;
  hs_rc_t (*abort)(void *obj) = nullptr;
  hs_rc_t (*del)(void *obj, const void *key, int64_t row) = nullptr;  // the component's delete
  hs_rc_t (*update)(void *obj, const void *oldkey, const void *newkey, int64_t row) = nullptr;
  hs_rc_t (*flush)(ix_prefix_t *prefix, ix_comp_t *self, da_fid_t *fid, const da_idxname_t *name) = nullptr;
  hs_rc_t (*xlate)(void *obj, uint8_t *table, int32_t mode) = nullptr;  // mode 0 store, 1 load
  hs_rc_t (*lookup)(void *obj, const void *key, int64_t row, int64_t *existing) = nullptr;
  hs_rc_t (*truncate)(void *obj, int64_t row) = nullptr;
  // A batch of key-sorted entries (key, big-endian row) `stride` bytes apart, as `addran` takes them one by
  // one: the first status that stops the batch, else 0. Absent when the component takes them one by one.
  hs_rc_t (*addrun)(void *obj, const void *entries, int32_t stride, int32_t count,
                    const std::atomic<int32_t> *cancel) = nullptr;
};

// Update flags.
constexpr uint32_t IX_UPD_UNIQUE = 0x1, IX_UPD_GLOBAL = 0x2, IX_UPD_APPEND = 0x4, IX_UPD_RESUME = 0x20,
                   IX_UPD_NOMISS = 0x80;

// The private state of an update handle.
struct ix_updctx_t {
  ix_comp_t main;
  ix_comp_t global;
  hs_keybld_t *keydesc = nullptr;
  uint8_t *xlate = nullptr;          // points at `table` below
  da_fid_t *fid = nullptr;
  da_ixh_t *mainfile = nullptr;      // null when absent
  da_ixh_t *globalfile = nullptr;
  da_idxname_t name;
  uint8_t *keybuf = nullptr;         // batch key entries of the descriptor's entry length (key + 8-byte row)
  int32_t rowlen = 0;
  int64_t segsize = 0;
  uint32_t flags = 0;                // IX_UPD_*
  const std::atomic<int32_t> *cancel = nullptr;  // non-zero stops the next add with 0x8000051a
  int64_t firstrow = 1;              // 1 for a new index, the table's row count at ixappnd
  uint32_t globalkind = IX_KIND_NONE;
  int32_t append = 0;                // 1 for handles made by ixappnd
  uint8_t hybrid = 0;                // 1 when the main component is a hybrid index
  uint8_t table[256] = {};
};

// The parameter block of IXADDSRT.
struct ix_addsrt_t {
  ix_upd_t *h = nullptr;
  int32_t unique = 0;                // check keys against the global component first
  hs_keybld_t *keydesc = nullptr;    // replaces the handle's descriptor when not null
};

// A handle of an index open for building or changing. Unsupported slots answer 0x80000520.
struct ix_upd_t {
  ix_updctx_t *ctx = nullptr;
  hs_rc_t (*IXADD)(ix_upd_t *h, const void *rows, int64_t first, int32_t *count) = nullptr;
  hs_rc_t (*IXFINISH)(ix_upd_t *h, int64_t rows, ix_stat_t *stats) = nullptr;
  hs_rc_t (*IXABORT)(ix_upd_t *h) = nullptr;
  hs_rc_t (*IXDELETE)(ix_upd_t *h, const void *row, int64_t rownum) = nullptr;
  hs_rc_t (*addran)(ix_upd_t *h, const void *rows, const int64_t *rownums, int32_t *count) = nullptr;
  hs_rc_t (*IXUPDATE)(ix_upd_t *h, const void *oldrow, const void *newrow, int64_t rownum) = nullptr;
  hs_rc_t (*IXFLUSH)(ix_upd_t *h, uint32_t flags) = nullptr;
  hs_rc_t (*dupcheck)(ix_upd_t *h, const void *row, int64_t rownum, int64_t *existing) = nullptr;
  hs_rc_t (*IXADDSRT)(ix_addsrt_t *p, const void *entries, int64_t first, int32_t count) = nullptr;
  hs_rc_t (*btaddsrt)(ix_upd_t *h, const void *entries, int32_t stride, int32_t flag, int32_t *count) = nullptr;
  ix_upd_t *(*updself)(ix_upd_t *h, int32_t slot) = nullptr;
  hs_rc_t (*keyget)(ix_upd_t *h, const void *row, void *out) = nullptr;
  hs_rc_t (*truncate)(ix_upd_t *h, int64_t rownum) = nullptr;
  void *(*keybuf)(ix_upd_t *h) = nullptr;
};

// Frees an update handle with its state and key buffer (the component files are the caller's to close).
void ixupdfree(ix_upd_t *h);

// ---- the entry points ----------------------------------------------------------------------------------
// ixopen flags: bit 0 goes to the table's open of the component; IX_OPEN_GLOBAL opens the global component
// instead of the main one; IX_OPEN_COUNT opens a hybrid index for counting and scanning only.
constexpr uint32_t IX_OPEN_PASS = 0x1, IX_OPEN_GLOBAL = 0x2, IX_OPEN_COUNT = 0x4;
// Opens an index for reading. `workers`: threads that will call the per-segment operations at once (below 2
// counts as 1). 1282 when the file was not finished cleanly (the handle is usable).
hs_rc_t ixopen(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t workers, hs_nlsenc_t *ctx,
               ix_file_t **out);
// Releases the key transcoder, then the handle's IXCLOSE.
hs_rc_t ixclose(ix_file_t *f);

// ixcreat flags.
constexpr uint32_t IX_CR_UNIQUE = 0x1, IX_CR_NOMISS = 0x2, IX_CR_TABLE8 = 0x8, IX_CR_BTREE = 0x10, IX_CR_GLOBAL = 0x20,
                   IX_CR_MAIN = 0x40, IX_CR_TABLE100 = 0x100, IX_CR_HYBRID = 0x200;
// Creates an index: the table defines it and makes its files, the components are created and an update
// handle returned. `xlate` is a 256-byte translation table or null (identity); `cancel` may be null;
// `batch` is the most rows one add passes.
hs_rc_t ixcreat(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t ncols, const int32_t *cols,
                const uint8_t *xlate, const std::atomic<int32_t> *cancel, int32_t batch, ix_upd_t **out);
// ixappnd flags: IX_AP_RESUME resumes an interrupted hybrid append.
constexpr uint32_t IX_AP_RESUME = 0x1;
// Opens an existing index to add, delete and change rows. 1282 when a file was not finished cleanly.
hs_rc_t ixappnd(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, const std::atomic<int32_t> *cancel,
                int32_t batch, ix_upd_t **out);

// ---- component bytes and keys --------------------------------------------------------------------------
// Reads from the component's mapped image when it holds the range, else through its read operation; the
// bytes read (fewer at the end of the file), or -1.
int32_t ixfread(da_ixh_t *file, void *buf, int32_t len, int64_t off);
// Writes through the component's write operation; the bytes written, or -1.
int32_t ixfwrite(da_ixh_t *file, const void *buf, int32_t len, int64_t off);
// Reads the prefix of a component: 0, 0x8000051f for a short read.
hs_rc_t ixpfxread(da_ixh_t *file, ix_prefix_t *out);

// A key field for ixkeyfld: code 0 copies it, code 1 copies 8 bytes and turns them into an order-preserving
// key of a double.
struct ix_keyfld_t {
  const void *data = nullptr;
  int32_t len = 0;
  int32_t code = 0;
};
// Copies the fields one after another into `buf`; stops at a field of another code. The fields copied.
int32_t ixkeyfld(const ix_keyfld_t *fields, int32_t n, void *buf);
// Replaces each of the `len` bytes of `buf` by the table entry it indexes.
void ixxlat(const uint8_t *table, void *buf, int32_t len);

// ---- entry points of the index kinds -------------------------------------------------------------------
// Opens the B-tree of a component for reading into a read handle and fills the B-tree read operations.
// `vallen`: the value length the index kind stores (a row, 8 bytes, in a B-tree index); a tree whose header
// gives another is damaged (0x80000512).
hs_rc_t ixbtopen(ix_file_t *f, const ix_prefix_t *prefix, da_ixh_t *file, uint32_t vallen = 8);
// Resynchronises the B-tree that owns a component file (a change callback).
hs_rc_t btresync(da_ixh_t *file);
// Opens a hybrid index for reading into a read handle.
hs_rc_t ixhyopen(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, ix_file_t *f, const ix_prefix_t *prefix,
                 da_ixh_t *file, int32_t workers);
// Creates the B-tree of a new component and fills its operations record.
hs_rc_t ixbtupdopen(ix_prefix_t *prefix, da_fid_t *fid, da_ixh_t *file, uint32_t buildflags, uint32_t vallen,
                    ix_comp_t *out);
// Creates a hybrid index on its hybrid component.
hs_rc_t ixhycret(ix_prefix_t *prefix, da_fid_t *fid, const da_idxname_t *name, da_ixh_t *file, uint32_t flags,
                 ix_comp_t *out, int32_t batch);
// Opens a B-tree component for appending.
hs_rc_t ixbtappopen(ix_prefix_t *prefix, da_ixh_t *file, ix_comp_t *out, da_fid_t *fid, const da_idxname_t *name,
                    uint32_t flags);
// The B-tree component operations that ixbtupdopen and ixbtappopen install (the object is the tree): the
// key of a given row (rows only go forward; rows skipped are counted without a key), a key entry that
// carries its big-endian row after the key (the tree's next row is counted), finish (counts the table's
// rows at creation, closes with statistics, frees), abort (frees without writing), the duplicate lookup
// (0x80000523 with the row holding the key), the delete of one row's entry (global trees), the change of one
// row's key, and the end of the load state (the flush).
hs_rc_t ixbtaddrow(void *obj, const void *key, int64_t row, int32_t flag);
hs_rc_t ixbtaddnext(void *obj, const void *entry, int64_t row, int32_t flag);
hs_rc_t ixbtfinish(void *obj, ix_stat_t *stats);
hs_rc_t ixbtabort(void *obj);
hs_rc_t ixbtdupchk(void *obj, const void *key, int64_t row, int64_t *existing);
hs_rc_t ixbtdelrow(void *obj, const void *key, int64_t row);
hs_rc_t ixbtupdate(void *obj, const void *oldkey, const void *newkey, int64_t row);
hs_rc_t ixbtflush(ix_prefix_t *prefix, ix_comp_t *self, da_fid_t *fid, const da_idxname_t *name);
// Opens a hybrid main component for appending.
hs_rc_t ixhyapnd(ix_prefix_t *prefix, da_ixh_t *file, ix_comp_t *out, da_fid_t *fid, const da_idxname_t *name,
                 uint32_t flags, int32_t batch);

// The fourteen operations of the update handle, as ixcreat and ixappnd install them.
hs_rc_t ixadd(ix_upd_t *h, const void *rows, int64_t first, int32_t *count);
hs_rc_t ixfinish(ix_upd_t *h, int64_t rows, ix_stat_t *stats);
hs_rc_t ixabort(ix_upd_t *h);
hs_rc_t ixdelete(ix_upd_t *h, const void *row, int64_t rownum);
hs_rc_t ixaddran(ix_upd_t *h, const void *rows, const int64_t *rownums, int32_t *count);
hs_rc_t ixupdate(ix_upd_t *h, const void *oldrow, const void *newrow, int64_t rownum);
hs_rc_t ixflush(ix_upd_t *h, uint32_t flags);
hs_rc_t ixdupcheck(ix_upd_t *h, const void *row, int64_t rownum, int64_t *existing);
hs_rc_t ixaddsrt(ix_addsrt_t *p, const void *entries, int64_t first, int32_t count);
hs_rc_t ixbtaddsrt(ix_upd_t *h, const void *entries, int32_t stride, int32_t flag, int32_t *count);
ix_upd_t *ixupdself(ix_upd_t *h, int32_t slot);
hs_rc_t ixkeyget(ix_upd_t *h, const void *row, void *out);
hs_rc_t ixtruncate(ix_upd_t *h, int64_t rownum);
void *ixkeybuf(ix_upd_t *h);

// The index's reader-writer lock (da_icb_t::ixrw) over a component handle: held shared by one read of a read
// context, exclusively by a writer from a pass's end through the telling of the readers. A handle without a
// control block holds nothing.
class ix_hylock_t {
 public:
  ix_hylock_t(const da_ixh_t *file, bool exclusive)
      : l_(file != nullptr && file->icb != nullptr ? &file->icb->ixrw : nullptr), x_(exclusive) {
    if (l_ == nullptr) return;
    if (x_)
      l_->lock();
    else
      l_->lock_shared();
  }
  ~ix_hylock_t() {
    if (l_ == nullptr) return;
    if (x_)
      l_->unlock();
    else
      l_->unlock_shared();
  }
  ix_hylock_t(const ix_hylock_t &) = delete;
  ix_hylock_t &operator=(const ix_hylock_t &) = delete;

 private:
  da_ixrwlock_t *l_;
  bool x_;
};
