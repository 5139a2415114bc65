// The last step of an append to a table whose indexes are shared dynamically: after the index was flushed
// and its B-tree state published, the index's key statistics are computed afresh from its key tree and
// stored in the index record together with a clean component state, so that the next open of the table by
// another process reads an index whose record agrees with its files.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "ixfile.h"

// The status of a handle without a hybrid key tree to take statistics from.
constexpr hs_rc_t IXDYN_RC_NOOBJECT = hs_rc(0x80000520);

// The statistics pass: the distinct-value count and the lowest and highest key values (into the buffers
// `stats->low` and `stats->high`, key length bytes each, when not null) of the hybrid main component of `h`,
// then the main component's state set to 0 (flushed). IXDYN_RC_NOOBJECT when `h` has no hybrid main
// component; otherwise the key tree's or the state write's status as it is.
hs_rc_t ixdynstat(ix_upd_t *h, bt_stat_t *stats);

// ixdynstat, then `stats->rows` raised to at least `count` (the table's row count), the statistics stored in
// the index record (low key, high key, rows as statistic A, distinct values as statistic B; C and D as
// stored) and the state set again. 0; the status of ixdynstat; IXDYN_RC_NOOBJECT when storing the statistics
// or the state fails.
hs_rc_t ixdynfinish(ix_upd_t *h, int64_t count, bt_stat_t *stats);
