// BY-order delivery: the rows of an open table handed to a caller in the order of a list of BY columns, as
// row numbers (or, for a full sort, as whole rows), either by walking an index whose leading key columns are
// the BY columns or by sorting the rows through the sort work-file library.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "srfile.h"

struct da_fid_t;
struct da_icbpub_t;
struct hs_nlsenc_t;
struct ix_file_t;
struct ix_rowset_t;

// Statuses.
constexpr hs_rc_t BY_RC_NODLV = hs_rc(0x80000101);    // no delivery record
constexpr hs_rc_t BY_RC_NOMEM = hs_rc(0x80000102);    // no memory for the row-number work vector
constexpr hs_rc_t BY_RC_NOCHOICE = hs_rc(0x80000103); // neither index nor sort could be chosen

// Delivery flags.
constexpr uint8_t BY_F_QUICK = 0x1;  // sort with quicksort
constexpr uint8_t BY_F_DESC = 0x2;   // descending (byorder sets it when the first BY column is negative)
constexpr uint8_t BY_F_IXPASS = 0x4; // passed to the index open
constexpr uint8_t BY_F_SORT = 0x8;   // always sort, never walk an index
constexpr uint8_t BY_F_TAG = 0x10;   // always a tag sort

// Row-number delivery: `count` row numbers (1-based) in BY order; 0 to go on, anything else stops the
// delivery and becomes its answer.
using by_rowfn_t = hs_rc_t (*)(const int64_t *rows, int32_t count, void *arg);

// The delivery record, filled by the caller.
struct by_dlv_t {
  uint8_t flags = 0;                // BY_F_*
  by_rowfn_t rowfn = nullptr;       // row-number delivery
  int64_t *rowbuf = nullptr;        // the batch buffer of row numbers handed to rowfn
  int32_t rowcap = 0;               // its capacity (rows)
  const uint8_t *xlate = nullptr;   // collating table (256 bytes) for character keys, or null
  void *arg = nullptr;              // argument of rowfn and fullfn
  int64_t first = 1, last = 0;      // rows of the range, from 1; a last row below 1 is the table's last
  int32_t *cancel = nullptr;        // non-zero stops the delivery; or null
  sor_dlvfn_t fullfn = nullptr;     // full-row delivery: pulls sorted entries (key, row number, row); or null
};

// Delivers the rows of `fid` in the order of the BY columns `cols` (1-based; negative: descending), through
// an index or a sort. `enc` is the encoding of the caller's data (null: the table's). With row sets (`nsets`
// sets in `sets`; for example a WHERE result) only the rows they hold are delivered, always by sorting;
// non-null sets with a count of 0 deliver nothing. 0 or a status.
hs_rc_t byorder(hs_nlsenc_t *enc, da_fid_t *fid, const int32_t *cols, int32_t ncols, ix_rowset_t *const *sets,
                int32_t nsets, by_dlv_t *dlv);

// Delivers row numbers in the key order of the open index `f`, whose first `nmatch` key columns (those of the
// index entry `ix`) are the BY columns; within the delivery's row range. The table's read share mode is held
// for the walk when the table has share handling.
hs_rc_t byixread(da_fid_t *fid, const da_icbpub_t *ix, int32_t nmatch, ix_file_t *f, by_dlv_t *dlv);

// Delivers through a sort of the rows (those of the row sets, else those of the delivery's row range) by the
// BY columns: a tag sort (key and big-endian row number, so equal keys stay in row order) handing row numbers
// to the delivery's row function, or a full sort (key, row number when the table is compressed, whole row)
// handing entries to its full-row function. `xlate` is the collating table (an identity table counts as
// none); `dlvfn`, when given, replaces either delivery and gets the delivery's argument.
hs_rc_t by_sort_obs(hs_nlsenc_t *enc, uint32_t flags, da_fid_t *fid, const int32_t *cols, int32_t ncols,
                    ix_rowset_t *const *sets, int32_t nsets, const uint8_t *xlate, by_dlv_t *dlv,
                    sor_dlvfn_t dlvfn);
