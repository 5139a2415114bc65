// The state of a group-by read: per-thread buffers and spill files, and their release.
#pragma once

#include <cstdint>

struct wh_gsstate_t {
  int32_t nthreads;
  void **bufs;     // one buffer per thread (process pool), or null entries
  char **spill;    // one spill file path per thread (process pool), or null entries
};

// Frees the per-thread buffers and removes and frees the spill files; the record itself stays the caller's.
// Null accepted.
void whgsfree(wh_gsstate_t *gs);
