// Columns of a table: the 136-byte in-memory column descriptor da_namestr_t and its 76-byte stored entry,
// the minimum/maximum record, the row layout computed from the columns (row length, rows per block, block
// size, rows per partition), column definition at creation (dadefvars), changes of names, labels and formats
// (damodvars, dawrvar), loading at open (dardvars, dagetvars), writing another table's columns (dasetvars),
// the stored minimum and maximum that row writers widen (daminmax), and the flush of an open table (daflush).
#pragma once

#include <cstdint>
#include <vector>

#include "daiocb.h"
#include "daiom.h"

struct da_fid_t;
struct da_strpool_t;
struct qv_nlssm_t;

constexpr int32_t DA_VAR_LEN = 76;      // one stored column entry
constexpr int32_t DA_MMSLOT_LEN = 12;   // one column's slot in the minimum/maximum record
// Directory slots of the column records: the string pool's header and the minimum/maximum record. The
// column entries themselves are at slot 1 (DA_SLOT_COLS).
constexpr int DA_SLOT_STRPOOL = 9, DA_SLOT_MINMAX = 11;

// Column types and flags.
constexpr uint8_t DA_VT_NUM = 1, DA_VT_CHAR = 2;
constexpr uint32_t DA_VF_CMP800 = 0x800, DA_VF_MINMAX = 0x1000, DA_VF_MMSTORED = 0x2000;
// Data set header flags that the columns add or read.
// (DA_HF_MINMAX, 0x8000, is in daiocb.h.)
constexpr uint32_t DA_HF_ALIGN = 0x200, DA_HF_CHARCOL = 0x400, DA_HF_JVALS = 0x1000;

// The in-memory column descriptor: 136 bytes on a 64-bit host (the record layout cache copies it whole).
// Text pointers point into the string pool's pages (null when there is no such text); a caller that
// defines columns passes the same record with its own text pointers.
struct da_namestr_t {
  const char *name = nullptr;
  const char *label = nullptr;
  const char *format = nullptr;
  const char *informat = nullptr;
  int32_t npos = 0;     // byte offset in the row
  int32_t npos2 = 0;
  int32_t nipos = 0;
  int32_t nvar0 = 0;    // column number, 1-based
  int32_t nlng = 0;     // length in the row
  int32_t nlng2 = 0;    // second length (2 or 4 times NLNG for wide characters)
  int32_t nprec = 0;
  uint32_t flags = 0;
  int32_t hname = -1, hlabel = -1, hform = -1, hiform = -1;  // string-pool handles
  int16_t namelen = 0, labellen = 0, formlen = 0, iformlen = 0;
  int16_t nfl = 0, nfd = 0, nifl = 0, nifd = 0, nscale = 0, ntattr = 0;
  uint8_t type = 0, subtype = 0;
  uint8_t attr[3] = {};  // attribute bytes at entry offsets 70, 71, 72
  uint8_t *min = nullptr, *max = nullptr;
  int32_t hmm = -1;      // handle of the minimum/maximum area
};
static_assert(sizeof(void *) != 8 || sizeof(da_namestr_t) == 136, "column descriptor is 136 bytes");

// Stored entry codec: every numeric field, handle, length and byte of the descriptor. Text pointers and the
// minimum/maximum are not part of the entry; decoding leaves them null (and hmm -1).
void davarenc(const da_namestr_t &v, uint8_t out[DA_VAR_LEN]);
void davardec(const uint8_t in[DA_VAR_LEN], da_namestr_t *v);

// The minimum/maximum area size of a column: 16 for numeric, 2 x NLNG for character, 0 for none.
int32_t damm_size(const da_namestr_t &v);
// The minimum/maximum record (prefix 0x05000001, length 12 x n + 8, one slot per column).
std::vector<uint8_t> damm_encode(const da_namestr_t *v, int32_t n);
// Checks the record against n columns and gives each slot's handle and size.
hs_rc_t damm_decode(const uint8_t *in, size_t len, int32_t n, std::vector<int32_t> *handles,
                    std::vector<int32_t> *sizes);

// Row layout: what the columns and the create settings give.
struct da_layin_t {
  uint32_t hflags = 0;      // data set header flags (with those the columns add)
  uint32_t org = 0;
  int32_t reqblock = 0;     // the open table's requested block size
  int32_t valJ = 0;         // create value J (with header flag 0x1000)
  int64_t dmrows = 0;       // delete-map page rows
  int64_t partsize = 0;     // requested partition size, 0 for none
};
struct da_rowlayout_t {
  uint32_t rowlen = 0;       // row length in memory and of the caller's buffers
  uint32_t storedrowlen = 0; // row length in the data file
  uint32_t rowsperblock = 0, blocklen = 0;
  int32_t padding = 0;       // per-block padding (header flag 0x100000)
  int32_t rowsperJ = 0;
  int64_t dmrows = 0;
  int64_t rowsperpart = 0, partsize = 0;
};
// The table flags the columns add (0x400, 0x8000), and the columns' FLAGS normalised as at definition:
// 0x1000 kept only on numeric and character columns, 0x2000 cleared. `v` is changed in place.
uint32_t davarflags(da_namestr_t *v, int32_t n);
// Computes the layout; 0x80000220 for a row length of 0.
hs_rc_t dacalclayout(const da_namestr_t *v, int32_t n, const da_layin_t &in, da_rowlayout_t *out);

// A column entry that can be valid in a row of `rowlen` bytes among n columns: a known type (a number at most 8
// bytes long), a column number 1..n, and its bytes inside the row.
bool davarfits(const da_namestr_t &c, int32_t n, int64_t rowlen);

// ---- operations on tables --------------------------------------------------------------------------------
// Defines the columns of a table opened for creation (the DADEFVARS operation). A handle in open mode 4 changes
// columns instead (damodvars); a read handle answers 0x8000022e.
hs_rc_t dadefvars(da_fid_t *fid, int32_t n, const da_namestr_t *descs);
// Changes names, labels, formats and informats of existing columns (DADEFVARS in open mode 4); each
// descriptor's NVAR0 selects the column.
hs_rc_t damodvars(da_fid_t *fid, int32_t n, const da_namestr_t *descs);
// Loads the column descriptors of an opened table into its file control block.
hs_rc_t dardvars(da_fcb_t *fcb);
// Reads the column array of a metadata file (entries at `coloff`, the minimum/maximum record at `mmoff` or
// -1) into a new array of the caller's (delete[]), texts pointing into the loaded pool.
hs_rc_t dagetvars(da_strpool_t *pool, int64_t coloff, int32_t n, int64_t mmoff, da_namestr_t **out);
// Writes a column array into a metadata file: texts into the pool, the entries as one new record. Gives the
// new array (delete[]), the NLNG sum, the record's offset and the table flags the columns carry.
hs_rc_t dasetvars(da_strpool_t *pool, const da_namestr_t *descs, int32_t n, da_namestr_t **out, int64_t *sum,
                  int64_t *coloff, uint32_t *tflags);
// Rewrites the stored entry of column nv.nvar0 of the `n` stored descriptors: its name (when it differs other
// than in letter case), label, format and informat are replaced in the pool on disk; NFL, NFD, NIFL, NIFD and
// the attribute byte at 70 come from `nv`, every other field keeps its stored value.
hs_rc_t dawrvar(da_strpool_t *pool, int64_t coloff, const da_namestr_t *stored, int32_t n, const da_namestr_t &nv);
// The file control block's side of the columns: writes changed minimum/maximum areas and the entries (dirty
// flag 4; called by daflfcb), and frees the descriptors at the table's release.
hs_rc_t daflvars(da_fcb_t *fcb);
// Points the descriptors into the pool's pages again: whoever adds strings to a table's loaded pool (a new
// page may move its page storage) calls it before the descriptors are used again.
hs_rc_t dapointvars(da_fcb_t *fcb);
// Puts `pool` (a changed copy of the table's pool, dastrpdup) in the place of the table's pool and points the
// descriptors into it, under the lock of the minimum/maximum areas, so that no row writer updates an area in
// the pool being replaced. The old pool is kept, unwritten, until the table's release: pointers other holders
// (layouts, a thread still reading a name) took into it stay readable. A copy that cannot take the place
// (no memory) is freed.
hs_rc_t daswapstrp(da_fcb_t *fcb, da_strpool_t *pool);
void dafrvars(da_fcb_t *fcb);
// After another process changed the table (darfmdf): loads columns it defined, and merges the minimum and
// maximum it stored into this process's areas (the union is what a later flush writes).
hs_rc_t darfvars(da_fcb_t *fcb);
// Flush of a table opened for update: flag 1 header, 4 index records, 8 OWNER.
hs_rc_t daflush(da_fid_t *fid, uint32_t flags);
// Renames one component file of an index (code 2 idx, 3 aux, 5 hbx) to the index's new name.
hs_rc_t darencomp(da_fcb_t *fcb, int64_t recoff, int code, int16_t namelen, const char *name);

// Starts keeping the minimum and maximum of the given columns (1-based numbers) of an open table: their flag,
// an area in the pool for each ranged column still without one (allocated once; the descriptors are pointed
// into the pool again when its pages moved, and *grew says so), the range record and header flags 0x28000.
// 0x80000216 for a column the table does not have, or (range record present) a newly ranged column that
// already has an area.
hs_rc_t daaddranges(da_fid_t *fid, int32_t n, const int32_t *cols, int32_t *grew);
// Stops it again for the given columns (their areas and the record stay); header flag 0x20000 goes, and
// 0x8000 once no column is ranged.
hs_rc_t dadelranges(da_fid_t *fid, int32_t n, const int32_t *cols);

// Widens the stored minimum and maximum of every column flagged for them over `nrows` rows starting at
// `rows`, `stride` bytes apart (the row length in memory). Memory only and cheap: it allocates nothing, and
// the areas and the stored entries reach the metadata file with the table's flush (or its last close).
hs_rc_t daminmax_rows(da_fcb_t *fcb, const uint8_t *rows, int64_t nrows, int32_t stride);
// The same over the rows of one written element of a cursor. Installed as fcb->minmax while the table has
// columns kept with a minimum and maximum (null otherwise), so cursors call it for every element they write.
hs_rc_t daminmax(da_fcb_t *fcb, const da_iovec_t *el);
// The collation of character minimum/maximum compares (null: byte order).
void dasetmmcoll(da_fcb_t *fcb, const qv_nlssm_t *sm);
