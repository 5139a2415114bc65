// Value-partitioned cluster writes: the ranges of a kind 5 cluster defined once from one WHERE clause per slot
// (dacdefranges), and the row test that routes each written row to the first slot whose bounds it satisfies
// (dacrngval; the last slot takes every other row).
#pragma once

#include <cstdint>
#include <vector>

#include "dacpbv.h"
#include "hsrc.h"

struct da_cfcb_t;
struct da_fid_t;
struct da_rngset_t;

// The request of dacdefranges: one stored WHERE clause per slot but the last.
struct da_rangedef_t {
  int32_t count = 0;
  const uint8_t *const *clause = nullptr;
  const int32_t *len = nullptr;
};

// The range accumulator: the partition column, each slot's bounds, and the work sets of the row tests.
struct da_rngacc_t {
  da_fid_t *table = nullptr;  // the handle whose columns the rows carry
  int32_t ncols = 0;
  const da_pvcol_t *cols = nullptr;
  const da_pvrange_t *ranges = nullptr;  // one per slot (ncols per slot)
  int32_t nsets = 0;
  int32_t offset = 0, width = 0;         // the partition column in the row
  // The collation of a character column (the table encoding's; null compares bytes) and its encoding handle.
  const qv_nlssm_t *coll = nullptr;
  hs_nlsenc_t *enc = nullptr;
  // A function of the column: its code and whether it gives text; one call record and result buffer per work
  // set, made once, so the row test allocates nothing.
  int32_t fncode = 0;
  bool fnchar = false;   // the function gives text
  bool argchar = false;  // the column is text
  da_rngset_t *sets = nullptr;
};

hs_rc_t dacdefranges(da_fid_t *fid, void *ranges);
hs_rc_t dacrngacc(da_fid_t *first, int32_t ncols, da_pvcol_t *cols, da_pvrange_t *entries, da_pvctx_t **out);
hs_rc_t dacrngnew(da_fid_t *first, int32_t nsets, int32_t ncols, const da_pvcol_t *cols, const da_pvrange_t *entries,
                  da_rngacc_t **out);
// Does the row satisfy every bound of slot `slot`? match 1 or 0; 0x80000601 for a work set beyond the
// accumulator's.
hs_rc_t dacrngval(da_rngacc_t *acc, int32_t set, int32_t slot, const uint8_t *row, int32_t *match);
void dacrngfree(da_rngacc_t *acc);
// The partition column and the slots' bounds of an open kind 5 cluster, read from its PBVHEAD and CDFRNGVAL
// images (bound values point into the CDFRNGVAL image). 0x80000220 when the ranges were never defined.
hs_rc_t dacrngload(da_cfcb_t *c, da_pvcol_t *col, std::vector<da_pvrange_t> *ranges);
// Points the value references of the in-memory PBVHEAD entries at the bounds in the CDFRNGVAL image (they are
// written to disk as zeros), so that the cluster's range-table query hands out usable entries; the last slot's
// references are null. Called whenever either image is (re)loaded or replaced.
void dacrngrefs(da_cfcb_t *c);
