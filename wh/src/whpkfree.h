// The index key holder of a WHERE context: the keys the WHERE setup built for index probes, and its release.
#pragma once

#include <cstdint>

struct wh_pkhold_t {
  int32_t nkeys;
  void **keys;   // nkeys blocks of the process pool
};

// Frees the holder with every key in it; null accepted.
void whpkfree(wh_pkhold_t *holder);
