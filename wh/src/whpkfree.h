// The index key holder of a WHERE context: the keys the WHERE setup built for index probes, and its release.
#pragma once

#include <cstdint>

struct wh_pkhold_t {
  int32_t nkeys;
  void **keys;   // nkeys blocks of the process pool
};

// Frees the holder with every key in it; null accepted.
void whpkfree(wh_pkhold_t *holder);

struct da_fid_t;
struct wh_node_t;

// The range-key holder of a value-partitioned cluster: the cluster's table object, the WHERE tree rebuilt
// from the request (owned), the member count, the partition-column count, the cluster's partition-column
// descriptors (20 bytes each) and member ranges (40 bytes each, member m and column c at m * columns + c),
// both owned by the cluster.
struct wh_rangekeys_t {
  da_fid_t *table;
  wh_node_t *tree;
  int32_t members;
  int32_t columns;
  const void *cols;
  const void *ranges;
};

// Frees the holder's tree and the holder; null accepted. Always 0.
int32_t whpkfree(wh_rangekeys_t *holder);
