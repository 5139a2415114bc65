// The record layout cache: an open table may present a subset of its columns, numbered again from 1, with
// only the indexes whose key columns all remain (their key column numbers mapped to the new numbers). The
// layouts are kept in a reference-counted cache list in the table's file control block, keyed by the table
// handle and the list of columns left out.
#pragma once

#include <cstdint>
#include <mutex>

#include "daidx.h"
#include "hsrc.h"

struct da_fid_t;
struct da_namestr_t;

// A link of the cache list (a circular list whose head is the cache's sentinel).
struct da_laylink_t {
  da_laylink_t *next = this, *prev = this;
  da_laylink_t() = default;
  da_laylink_t(const da_laylink_t &) = delete;
  da_laylink_t &operator=(const da_laylink_t &) = delete;
};

// The cache of one table, kept in its file control block: the list sentinel and the lock of the list.
struct da_laycache_t {
  da_laylink_t head;
  std::mutex mtx;
};

// Layout flags: the layout owns its index list copy (1); its per-column lists and per-index records (2).
constexpr uint32_t DA_LAYF_IDXLIST = 0x1, DA_LAYF_COLIDX = 0x2;

// A per-index record of a layout: the index's public part as the table's DAQUERYICB gives it, its key column
// descriptors and numbers pointing at the layout's own (`keycols`, `keynums`, one per key column). The
// layout's per-column lists hold pointers to `pub`, as the table's hold pointers to its indexes' public parts.
struct da_layidx_t {
  da_icbpub_t pub;
  da_namestr_t **keycols = nullptr;
  int32_t *keynums = nullptr;
};

// One layout. Made in one allocation with its kept column descriptors and the left-out column numbers.
struct da_layent_t : da_laylink_t {
  da_laycache_t *cache = nullptr;
  da_fid_t *fid = nullptr;          // the table handle it was made for
  uint32_t flags = 0;
  int32_t refs = 0;
  int32_t nout = 0;                 // columns left out, and their numbers in the caller's order
  int32_t *out = nullptr;
  int32_t ncols = 0;                // kept columns: copies of the table's descriptors, NVAR0 = 1, 2, ...
  da_namestr_t *cols = nullptr;
  int32_t nidx = 0;                 // indexes kept
  const da_idxname_t *idxnames = nullptr;  // the table's list, or the layout's copy (DA_LAYF_IDXLIST)
  da_colidx_t *const *colidx = nullptr;    // per kept column (null: no index), or the table's lists
  da_layidx_t **recs = nullptr;     // per kept index, in index list order (DA_LAYF_COLIDX)
};

// Finds the layout of (`fid`, the `n` column numbers left out) in the cache, raising its reference count, or
// builds one. 0x80000220 for a column number outside the table or given twice, 0x80000227 without memory.
hs_rc_t dalaycache(da_laycache_t *cache, da_fid_t *fid, int32_t n, const int32_t *cols, da_layent_t **out);
// Drops one reference; the last frees what the layout owns and unlinks it.
void dalayfree(da_layent_t *lay);
