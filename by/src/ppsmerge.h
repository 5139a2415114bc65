// Parallel merge of a list's in-memory sorted runs (one per worker) into one output area: the key space is cut
// at splitter entries drawn from the runs, each slice (its part of every run) is merged by one of several
// threads into its own place in the output, and the slices are handed to the caller in order as they finish.
// The order is exactly that of a one-thread merge: entries that compare equal leave in run order.
#pragma once

#include <atomic>
#include <cstdint>

#include "hskeybld.h"
#include "hsrc.h"

// Hands the caller `n` merged entries at `entries` (slices in order); non-zero stops the merge with it.
using pps_slicefn_t = hs_rc_t (*)(void *arg, const unsigned char *entries, int64_t n);

struct pps_pmerge_t {
  const hs_keybld_t *kd = nullptr;  // the entries' comparison (compared length cmplen)
  int32_t entlen = 0;
  int32_t runs = 0;
  unsigned char *const *base = nullptr;  // each run's first entry
  const int64_t *count = nullptr;        // each run's entries
  unsigned char *out = nullptr;          // room for every entry of every run
  int32_t threads = 1;                   // merging threads, the caller's included
  const std::atomic<int32_t> *stop = nullptr;  // non-zero ends the merge with 1025
  pps_slicefn_t deliver = nullptr;
  void *arg = nullptr;
};

// Merges and delivers: 0, 1025 when stopped, the caller's status, or a thread start failure (the slices of
// a thread that did not start are merged by the others).
hs_rc_t ppspmerge(const pps_pmerge_t *req);
