// The cursor contract of open tables: da_iocb_t, the transfer vector da_iovec_t, the open flags, the variants
// by data organisation and their registry, the handle's cursor opener (DAGETIOCB), the common open/release
// steps and vector frame every variant shares, the row-I/O lock of the file control block, the delete-aware
// per-element routines, DADELOBS and the delete-bitmap reader of a handle.
#pragma once

#include <cstdint>

#include "dadelbm.h"
#include "hsrc.h"

struct da_fid_t;
struct da_fcb_t;
struct da_dshdr_t;

// ---- statuses ------------------------------------------------------------------------------------------
constexpr hs_rc_t DA_RC_ENDTAB = 518;                    // no row at the current position (end of table)
constexpr hs_rc_t DA_RC_BADPOS = hs_rc(0x8000025B);      // a position outside the table
constexpr hs_rc_t DA_RC_IOLOCK = hs_rc(0x8000038B);      // the file control block's row-I/O lock was not taken
constexpr hs_rc_t DA_RC_DELREWRITE = hs_rc(0x8000023B);  // an update would rewrite deleted rows
constexpr hs_rc_t DA_RC_SHORTBLK = hs_rc(0x8000023C);    // a block an append or update must complete ended early

// ---- open flags (the flags argument of DAGETIOCB, as passed and as normalised) -------------------------
constexpr uint32_t DA_IOF_BUFFERED = 0x01;   // set by the opener whenever DA_IOF_MAPPED is absent
constexpr uint32_t DA_IOF_SEQ = 0x04;        // read frames ignore element positions (wins over DA_IOF_RANDOM)
constexpr uint32_t DA_IOF_RANDOM = 0x08;     // read frames honour element positions
constexpr uint32_t DA_IOF_ROWPOS = 0x10;     // positions are row numbers
constexpr uint32_t DA_IOF_BLKPOS = 0x20;     // positions are transfer-block numbers: row = block x rows + 1
constexpr uint32_t DA_IOF_MAPPED = 0x40;     // memory-mapped cursor (record cursor only; the others refuse it)
constexpr uint32_t DA_IOF_ALLROWS = 0x80;    // return deleted rows too
constexpr uint32_t DA_IOF_NODMCHK = 0x100;   // update writes do not check the delete map
constexpr uint32_t DA_IOF_LOCKED = 0x200;    // the caller holds the row-I/O lock exclusively (open mode 2 only)
constexpr uint32_t DA_IOF_REUSE = 0x400;     // writes at the end reuse runs of deleted rows (set by the opener)
constexpr uint32_t DA_IOF_INREUSE = 0x800;   // the current row lies in a run of deleted rows being reused
constexpr uint32_t DA_IOF_NOREUSESCAN = 0x1000;  // the request writer looks for no further run between pieces
// Record cursor: reads of at most DA_MAPREAD_MAX bytes are served from the data file's kept read-only
// mapping (damapread) where the file can be mapped, the rest through the descriptor.
constexpr uint32_t DA_IOF_MAPREAD = 0x2000;
constexpr int64_t DA_MAPREAD_MAX = 16384;

// Data set header flags the cursors use.
constexpr uint32_t DA_HF_BLKLAYOUT = 0x1000;   // organisation 0: rows in fixed-size padded blocks
constexpr uint32_t DA_HF_MINMAX = 0x8000;      // column minimum and maximum kept
constexpr uint32_t DA_HF_MINMAXRD = 0x20000;   // ... and also widened by sequential reads
constexpr uint32_t DA_HF_REUSEDEL = 0x10000;   // writes at the end reuse space of deleted rows

// ---- the transfer vector -------------------------------------------------------------------------------
// One element, owned by the caller.
struct da_iovec_t {
  void *buf = nullptr;        // rows read into / written from; room for rows-per-transfer rows
  int64_t *rownums = nullptr; // or null; readers that skip deleted rows store each returned row's number
  int32_t count = 0;          // rows to write; rows returned by a read; -1 in elements a call did not reach
  int64_t pos = -1;           // -1: continue at the current row; else a row or transfer-block number
};

// ---- the cursor ----------------------------------------------------------------------------------------
struct da_iocb_t;
using da_ioelem_t = hs_rc_t (*)(da_iocb_t *cb, da_iovec_t *el);  // per-element read or write

// The common head of every variant. A variant that needs more fields derives from it (struct my_iocb_t :
// da_iocb_t { ... }), allocates its own type value-initialised, and its DAFREEIOCB deletes that type.
struct da_iocb_t {
  // The five operations.
  hs_rc_t (*freeiocb)(da_iocb_t *cb) = nullptr;                               // DAFREEIOCB
  hs_rc_t (*readv)(da_iocb_t *cb, int32_t n) = nullptr;                       // DAREADV
  hs_rc_t (*writev)(da_iocb_t *cb, int32_t n) = nullptr;                      // DAWRITEV
  hs_rc_t (*setloc)(da_iocb_t *cb, int64_t pos) = nullptr;                    // DASETLOC
  hs_rc_t (*setbuf)(da_iocb_t *cb, da_iovec_t *vec, int32_t bytes) = nullptr; // DASETBUF

  da_fid_t *fid = nullptr;      // the open table
  void *orgpriv = nullptr;      // variant pointer of the record cursor (null elsewhere)
  int64_t currow = 1;           // 1-based row the next transfer starts at
  int64_t curblk = 0;           // (currow - 1) / rowsperbuf
  uint32_t flags = 0;           // normalised open flags DA_IOF_*
  da_iovec_t *vec = nullptr;    // the caller's transfer vector (DASETBUF)
  void *cipher = nullptr;       // variant pointer: the cipher handle of converting variants, else null
  int32_t nvec = 0;             // elements of the current call
  int32_t bufbytes = 0;         // bytes per transfer
  int32_t rowsperbuf = 0;       // rows per transfer
  hs_rc_t laststat = 0;         // status that ended the last vector call
  int32_t lastdone = -1;        // index of the last element completed by the last call, -1 when none
  da_dmbuf_t *dmbuf = nullptr;  // private delete-bitmap copy, made on first use, freed by daiocbterm
  uint8_t *gapbuf = nullptr;    // where skipping reads put deleted rows they read over (daiocbterm frees)
  da_ioelem_t rdelem = nullptr; // per-element read
  da_ioelem_t wrelem = nullptr; // per-element write
  da_ioelem_t savedwr = nullptr;// the writer to restore when a run of reused deleted rows ends
  int32_t reuse = 0;            // with DA_IOF_REUSE: deleted rows still free at the current row
  int32_t mode = 0;             // the table's open mode when the cursor was opened
};

// The calls of the contract. Order: DAGETIOCB, DASETBUF, then DASETLOC / DAREADV / DAWRITEV, DAFREEIOCB.
hs_rc_t DAGETIOCB(da_fid_t *fid, uint32_t flags, da_iocb_t **out);
inline hs_rc_t DAFREEIOCB(da_iocb_t *cb) { return cb->freeiocb(cb); }
inline hs_rc_t DAREADV(da_iocb_t *cb, int32_t n) { return cb->readv(cb, n); }
inline hs_rc_t DAWRITEV(da_iocb_t *cb, int32_t n) { return cb->writev(cb, n); }
inline hs_rc_t DASETLOC(da_iocb_t *cb, int64_t pos) { return cb->setloc(cb, pos); }
inline hs_rc_t DASETBUF(da_iocb_t *cb, da_iovec_t *vec, int32_t bytes) { return cb->setbuf(cb, vec, bytes); }

// ---- variants by data organisation and their registry ---------------------------------------------------
using da_ioopen_t = hs_rc_t (*)(da_fid_t *fid, uint32_t flags, da_iocb_t **out);

// Variant numbers: organisations 1 to 4 keep their number; organisation 0 is the record cursor, or the block
// cursor when the data set header has DA_HF_BLKLAYOUT.
constexpr int DA_IOV_RECORD = 0, DA_IOV_CONCUR = 1, DA_IOV_CRYPT = 2, DA_IOV_VBLOCK = 3, DA_IOV_FBLOCK = 4,
              DA_IOV_BLOCK = 5, DA_IOV_COUNT = 6;
int daiovariant(const da_dshdr_t &h);

struct da_delbm_t;
// What a variant brings to the handles of its tables. Null delete/flush/reader slots take the plain ones
// (dadelobs, daflfcb, dadelbmopen); only the concurrent-access variant replaces them.
struct da_iovariant_t {
  da_ioopen_t open = nullptr;
  hs_rc_t (*delobs)(da_fid_t *fid, int64_t row) = nullptr;
  hs_rc_t (*delbmopen)(da_fid_t *fid, da_delbm_t **out) = nullptr;
  hs_rc_t (*flush)(da_fid_t *fid) = nullptr;
};
// The registry starts with the variants built into this layer (daiocbdefaults in daiocb.cpp lists them: a
// variant's source adds its one line there). A variant not registered answers DAGETIOCB with 0x8000022e.
void daiocbreg(int variant, const da_iovariant_t &v);
const da_iovariant_t *daiocbfind(int variant);
// Installs into the handle the opener, DADELOBS (open mode 2 only), flush and reader slots of its table's
// variant; called by the table open and by a mode change.
void dasetiocbops(da_fid_t *fid);

// ---- shared steps for variants -------------------------------------------------------------------------
// Open steps 3 to 6 on a value-initialised cursor: counts it into the table (under the handle's mutex),
// normalises the flags, takes bytes and rows per transfer from the table and sets the start row (row count
// + 1 in append mode 3, else 1). Refusing DA_IOF_MAPPED / DA_IOF_LOCKED is the variant's own step 1.
void daiocbinit(da_iocb_t *cb, da_fid_t *fid, uint32_t flags);
// Release steps common to all variants: counts the cursor out (a count already at 0 is logged and left) and
// frees the private delete bitmap. The variant frees its buffers and deletes the cursor itself.
void daiocbterm(da_iocb_t *cb);
// Sets the current row; the current transfer block follows.
void daiosetrow(da_iocb_t *cb, int64_t row);
// Converts an element or DASETLOC position to a row (by DA_IOF_ROWPOS / DA_IOF_BLKPOS) and checks it: a read
// row beyond the row count, a write row beyond row count + 1, fails with 0x8000025b.
hs_rc_t daiopos(const da_iocb_t *cb, int64_t pos, bool write, int64_t *row);
// The vector frame: for each of the first n elements, honour its position when `positions` (making it the
// current row), then call `elem`; stop at the first failure, mark unreached elements -1, record the last
// status and last completed index; 0 when at least one element completed, else the status.
hs_rc_t daiovframe(da_iocb_t *cb, int32_t n, bool positions, bool write, da_ioelem_t elem);
// The "not supported" operations (0x8000022e).
hs_rc_t daunsupp(da_iocb_t *cb, int32_t n);
hs_rc_t daunsuppel(da_iocb_t *cb, da_iovec_t *el);

// The row a position names: the row itself with DA_IOF_ROWPOS, else the first row of buffer `pos`
// (0x8000025b for a negative or overflowing buffer number). The row count is not checked here.
hs_rc_t daiorowof(const da_iocb_t *cb, int64_t pos, int64_t *row);

// Table values a cursor reads (from the file control block of cb->fid).
da_fcb_t *daiofcb(const da_iocb_t *cb);
int64_t daiorows(const da_iocb_t *cb);      // the row count (highest row written)
int64_t daiodeleted(const da_iocb_t *cb);   // rows marked deleted
int32_t daiorowlen(const da_iocb_t *cb);    // row length in the caller's buffer
int32_t daiostride(const da_iocb_t *cb);    // stored row length in the data file
// Marks the data set header changed (the table's flush writes it); the row count grows to `lastrow`.
void daiogrow(da_iocb_t *cb, int64_t lastrow);

// ---- the file control block's row-I/O lock -------------------------------------------------------------
// Readers of update opens hold it shared for a vector call, writers exclusively; 0x8000038b when it cannot be
// taken. DADELOBS and the clears of the delete map run under it exclusively.
hs_rc_t daiolock(da_fcb_t *fcb, bool exclusive);
void daiounlock(da_fcb_t *fcb, bool exclusive);
// True when the calling thread holds the row-I/O lock of `fcb` exclusively (through daiolock).
bool daioholds(const da_fcb_t *fcb);

// Widens the stored minimum and maximum of the table's flagged columns from the rows of one element. Every
// writer calls it for every element it writes when the header has DA_HF_MINMAX (and sequential reads with
// DA_HF_MINMAXRD, except on a read-only open); it goes to the column statistics routine the column layer
// installs in the file control block (da_fcb_t::minmax).
hs_rc_t daiominmax(da_iocb_t *cb, const da_iovec_t *el);

// ---- the record cursor (organisation 0, plain rows) and the routines other variants reuse -------------
hs_rc_t dariopen(da_fid_t *fid, uint32_t flags, da_iocb_t **out);
hs_rc_t darfioc(da_iocb_t *cb);
hs_rc_t dardrows(da_iocb_t *cb, da_iovec_t *el);   // read one element at the current row
// Rows read in place: a record cursor opened with DA_IOF_MAPREAD that reads plain rows (no deleted rows to
// skip, no conversion) gives up to n rows from row `row` as a view into the data file's kept mapping
// (damapview): *rows = the first, *got = how many follow in one partition (at least 1), and the cursor stands
// after them. On 0 the caller reads them in place until it calls dariviewend; DA_RC_UNSUPP when the cursor
// or the file cannot give a view (read through DAREADV then); DA_RC_ENDTAB past the last row.
hs_rc_t dariview(da_iocb_t *cb, int64_t row, int32_t n, const uint8_t **rows, int32_t *got);
void dariviewend(da_iocb_t *cb);
hs_rc_t dawrrows(da_iocb_t *cb, da_iovec_t *el);   // write one element at the current row
hs_rc_t dariwrite(da_iocb_t *cb, da_iovec_t *el);  // = dawrrows
hs_rc_t dawrreq(da_iocb_t *cb, da_iovec_t *el);    // request writer: partition starts, reuse runs
// Rows per partition file of a table whose rows are stored one by one (organisations 0 to 2 without block
// layout): the header's value, else what the partition size holds in stored rows; 0 without a partition size.
int64_t dariorpp(const da_dshdr_t &h);
hs_rc_t dariposv(da_iocb_t *cb, int32_t n);        // positioned read frame with the cursor's reader
hs_rc_t darisetloc(da_iocb_t *cb, int64_t pos);
hs_rc_t darisetbuf(da_iocb_t *cb, da_iovec_t *vec, int32_t bytes);
// Positioning of a mapped cursor (DA_IOF_MAPPED): releases the previous mappings, then maps the rows from
// the position up to the table's end or the buffer size, one map entry per partition file (cb->vec[0 ..
// cb->nvec): buf = first row's address, count = rows, pos = first row). 0x80000216 when a piece is not a
// whole number of rows or lies outside every partition; 0x8000025b for a position beyond the end.
hs_rc_t damappos(da_iocb_t *cb, int64_t pos);

// ---- the block cursor (organisation 0 with DA_HF_BLKLAYOUT) --------------------------------------------
hs_rc_t dabiopen(da_fid_t *fid, uint32_t flags, da_iocb_t **out);

// ---- delete map use ------------------------------------------------------------------------------------
// The next run of live rows from the cursor's current row, at most `wanted` rows (0 and 0 when none).
hs_rc_t dadmnext(da_iocb_t *cb, int64_t wanted, int64_t *first, int64_t *count);
// Per-element routines: read skipping deleted rows (row numbers into el->rownums), write after checking the
// target rows are live (0x8000023b otherwise), write into deleted slots and clear their bits.
hs_rc_t dadmread(da_iocb_t *cb, da_iovec_t *el);
hs_rc_t dadmrewrite(da_iocb_t *cb, da_iovec_t *el);
hs_rc_t dadmwrite(da_iocb_t *cb, da_iovec_t *el);
// DADELOBS: marks row n deleted (0x80000220 outside 1..row count); under the row-I/O lock exclusively.
hs_rc_t dadelobs(da_fid_t *fid, int64_t row);
hs_rc_t DADELOBS(da_fid_t *fid, int64_t row);  // through the handle's slot

// The delete-bitmap reader of a handle (the index layer reads whole segment bitmaps through it).
struct da_delbm_t {
  hs_rc_t (*get)(da_delbm_t *rd, int64_t g, const uint32_t **bitmap, int32_t *bytes) = nullptr;  // dadelbmget
  hs_rc_t (*free)(da_delbm_t *rd) = nullptr;                                                     // dadelbmfree
  da_fid_t *fid = nullptr;
  da_dmreader_t reader;
};
hs_rc_t dadelbmopen(da_fid_t *fid, da_delbm_t **out);
hs_rc_t DAGETDELBM(da_fid_t *fid, da_delbm_t **out);  // through the handle's slot
