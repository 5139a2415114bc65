// Parallel merge of a list's sorted runs (the workers' memory runs, or the runs they wrote to their work files)
// through a bounded output area: the key space is cut at splitter entries drawn from the runs into slices
// whose sizes are known before any merging; the slices are merged by several threads at once, each into its
// own place in one half of the area, and handed to the caller in order while the other half fills. The order
// is exactly that of a one-thread merge of the runs in the order given: entries that compare equal leave in
// run order.
#pragma once

#include <atomic>
#include <cstdint>

#include "hskeybld.h"
#include "hsrc.h"

struct sor_bin_t;

// Hands the caller `n` merged entries at `entries` (slices in order); non-zero stops the merge with it.
using pps_slicefn_t = hs_rc_t (*)(void *arg, const unsigned char *entries, int64_t n);

// One sorted run: entries in memory, or a stretch of a work file.
struct pps_source_t {
  const unsigned char *mem = nullptr;  // the first entry in memory; null for a file run
  sor_bin_t *bin = nullptr;            // file run: the work file (read in place, without its transfer cache)
  int64_t start = 0;                   // file run: data offset of its first entry
  int64_t count = 0;                   // entries
};

struct pps_pmerge_t {
  const hs_keybld_t *kd = nullptr;  // the entries' comparison (compared length cmplen)
  int32_t entlen = 0;
  int32_t nsources = 0;
  const pps_source_t *sources = nullptr;
  unsigned char *out = nullptr;  // the output area
  int64_t room = 0;              // entries it holds
  int32_t threads = 1;           // merging threads, the caller's included
  const std::atomic<int32_t> *stop = nullptr;  // non-zero ends the merge with 1025
  pps_slicefn_t deliver = nullptr;
  void *arg = nullptr;
};

// Merges and delivers: 0, 1025 when stopped, the caller's status (whatever its value) or a run read failure.
// When the runs cannot be cut into slices that fit half the area, *unfit is set and 0 answered: nothing was
// read past the planning and nothing delivered.
hs_rc_t ppspmerge(const pps_pmerge_t *req, bool *unfit);
