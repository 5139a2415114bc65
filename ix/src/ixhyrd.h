// The read operations of a hybrid index as ixhyopen installs them into a read handle: the key-range
// retrieval in row batches, as row-id sets per key value or group, and as group summaries; and the
// conversion of a caller's key into the table's encoding.
#pragma once

#include <cstdint>

#include "ixfile.h"

hs_rc_t ixhysetpnt(ix_file_t *f, const void *lokey, int32_t lokind, int32_t lolen, const void *hikey, int32_t hikind,
                   int32_t hilen, int64_t rowbound);
hs_rc_t ixhygetpnt(ix_file_t *f, const int64_t *range, void *keys, int64_t *rows, int32_t *count);
hs_rc_t ixhyvalrowset(ix_file_t *f, const int64_t *range, ix_rowset_t **out, void *key, int32_t r1, int32_t r2);
hs_rc_t ixhygrpset(ix_file_t *f, const void *lokey, int32_t lokind, const void *hikey, int32_t hikind,
                   int32_t cmplen);
hs_rc_t ixhygrpnext(ix_file_t *f, int32_t exact, void *key, int64_t *first, int64_t *last, int64_t *count);
// Converts a caller's key into the table's encoding: character columns transcoded, others copied, the rest
// of the key length padded. 0, 0x8000051e (no room, no transcoder) or 0x80000520.
hs_rc_t ixkeyconv(ix_file_t *f, const void *key, int32_t len, void *out, int32_t *outlen);

// Segment plans: the segments any key value of the conditions has rows in, as a set whose row g + 1 stands
// for segment g, or none when they pass the read context's segment ratio limit.
hs_rc_t ixhypreseg(ix_file_t *f, ix_range_t *r, int32_t n, ix_planinfo_t *info);
hs_rc_t ixhyprepnt(ix_file_t *f, ix_range_t *lo, ix_range_t *hi, int32_t n, ix_planinfo_t *info);
// The rows of one segment whose key satisfies a comparison, or lies between two bounds, in a worker's thread.
hs_rc_t ixhyinitseg(ix_file_t *f, ix_range_t *r, int32_t worker, int32_t reserved);
hs_rc_t ixhypnt(ix_file_t *f, ix_range_t *lo, ix_range_t *hi, int32_t worker);
