// BY order from an index: the index of a table whose leading key columns are the BY columns, opened for
// reading when it covers all of them.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct da_fid_t;
struct da_icbpub_t;
struct hs_nlsenc_t;
struct ix_file_t;

// Delivery modes.
constexpr int32_t PPS_BY_SORT = 2;   // sort the rows
constexpr int32_t PPS_BY_INDEX = 3;  // read the rows through the opened index

// Looks for the index whose leading columns equal the BY columns (1-based, all ascending) for the longest
// stretch, the first one the table lists on a tie. When `allow` is set and it covers every BY column it is
// opened (mode bit 0 from bit 2 of `oflags`) and the mode is 3 with the index, the matched count, the key
// width and its descriptor; otherwise the mode is 2 and the outputs are null, 0 and -1. A descending or bad
// BY column, table flag 0x40000 or NOBYINDEX=YES give mode 2 without asking the table. 0, or the status of
// the table's index-list query.
hs_rc_t ppsbyidx(hs_nlsenc_t *enc, da_fid_t *fid, int32_t allow, uint32_t oflags, const int32_t *cols, int32_t ncols,
                 ix_file_t **index, int32_t *matched, int32_t *width, const da_icbpub_t **desc, int32_t *mode);
// True when the caller's encoding is the table's (plain or cluster); no caller encoding counts as the table's.
bool ppssameenc(hs_nlsenc_t *enc, da_fid_t *fid);
// The encoding the table's rows are in: a plain table's, or a cluster's from its control block. 0 with
// *table (the caller releases it), or a failure.
hs_rc_t ppstableenc(da_fid_t *fid, hs_nlsenc_t **table);
