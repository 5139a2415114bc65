// The grid driver: a grid (distributed) table delivered member by member. Its workers take members from a
// shared counter until none is left, so every member is delivered exactly once whatever the worker count;
// each member is read window by window through the grid read frame and its rows go out with their row
// numbers.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct hp_yoehdl_t;
struct hp_dlvthr_t;

// What the driver asks of a grid table. The process's record holds the grid read frame of table storage;
// a test may put a stand-in table in its place.
struct hp_gridops_t {
  // 1 when the open table is a grid table.
  int32_t (*isgrid)(hp_yoehdl_t *t);
  // The number of members.
  int32_t (*members)(hp_yoehdl_t *t);
  // The row count of member i (0 when it holds none).
  int64_t (*rows)(hp_yoehdl_t *t, int32_t i);
  // Reads the next window of member i into the state's read buffer (`first`: its first window): 0 with the
  // rows read in the buffer's element, 518 at the member's end (rows may come with it), or a failure.
  hs_rc_t (*read)(hp_dlvthr_t *st, int32_t i, bool first);
};
extern hp_gridops_t hp_gridops;

// Driver thread entry (argument: the open table). Leaves its status in the handle's delivery status word.
void *hpswgrd(void *handle);
// The worker body (argument: its slot).
void *hpswgwork(void *slot);
// The next member of the delivery, taken from the handle's member counter under its unit mutex: its index,
// or -1 when none is left or the delivery stops.
int32_t hpswgnext(hp_yoehdl_t *t);
