// Row-number navigation of the single-row reads: where "exactly", "first", "last", "previous", "next" and
// "k rows further" land inside an open table's observation range, stepping over deleted rows.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct hp_yoehdl_t;

// Navigation notes (positive: the reply maps them to the client's statuses).
constexpr hs_rc_t HP_NAV_BEFORE = 771;   // the row asked for lies before the observation range
constexpr hs_rc_t HP_NAV_BELOW = 772;    // a downward step left the observation range
constexpr hs_rc_t HP_NAV_ABOVE = 773;    // an upward step left the observation range
constexpr hs_rc_t HP_NAV_DELETED = 787;  // the row is deleted or lies behind the data

// Navigation modes of the request.
constexpr int32_t HP_NAV_EXACT = 0, HP_NAV_LAST = 1, HP_NAV_FIRST = 2, HP_NAV_PREV = 3, HP_NAV_NEXT = 4;

// Moves *row by `mode` inside obs_first .. `upper`: 0 with *row the row to read, a navigation note, or a
// failure of the deleted-row walks. A negative mode -k goes k present rows further than *row. Modes above 4
// leave *row as it is. Without a row to land on a downward search answers 772 and an upward one 773.
hs_rc_t hpobsnav(hp_yoehdl_t *t, int64_t upper, int32_t mode, int64_t *row);
