// The two row callbacks of the SQL sort: the input routine that fills the sort's buffer with rows from the
// executor, and the output routine that hands the sorted rows back, dropping rows with a repeated key when
// asked.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "srfile.h"

// Fills one row (key then data) at `row`; 0 to go on, 65537 at the end of the data, negative on failure.
using sqlsort_fillfn_t = hs_rc_t (*)(void *user, void *row);
// Takes one sorted row; 0 to go on, anything else ends the delivery with that answer.
using sqlsort_takefn_t = hs_rc_t (*)(void *user, const void *row);

// What the executor's sort set-up hands the two callbacks (their `arg`).
struct sqlsort_rq_t {
  int32_t keylen = 0;       // key bytes of a row
  int32_t datalen = 0;      // bytes after the key
  int32_t nodup = 0;        // non-zero: a row whose key equals the previous row's is dropped
  uint8_t *prevkey = nullptr;  // keylen bytes: the key last delivered (nodup only)
  void *user = nullptr;
  sqlsort_fillfn_t fill = nullptr;
  sqlsort_takefn_t take = nullptr;
};

// The sort's feed routine (`arg` a sqlsort_rq_t): fills up to *count rows at `area` through the fill
// routine and sets *count to the rows filled. 0 when a row was filled; with none, 1 at the end of the data
// (65537) or the fill routine's answer; a negative answer sets *count to 0 and is returned.
hs_rc_t sqlsortin(void *area, int32_t *count, void *arg);

// The sort's delivery routine (`arg` a sqlsort_rq_t): pulls batches until one is empty and hands every row
// to the take routine, dropping repeated keys with nodup. The pull's failure or the take routine's non-zero
// answer ends it with that status.
hs_rc_t sqlsortout(sor_pull_t pull, sor_dlv_t *dlv, void *arg);
