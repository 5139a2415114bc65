// The read operations of a hybrid index as ixhyopen installs them into a read handle: the key-range
// retrieval in row batches, as row-id sets per key value or group, and as group summaries; and the
// conversion of a caller's key into the table's encoding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ixfile.h"
#include "zavl.h"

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

// Pre-evaluation: the key values of a comparison (or of two bounds) walked once in worker 0's tree, what each
// contributes to each segment gathered in a tree by segment number (single rows, then a bitmap once they
// pass the read context's vector threshold; references to stored segment data), only for the segments a
// plan marks when the record's set holds one. The tree goes into the record's pre-evaluation field (an
// earlier one there is added to). preevallist gives one segment's rows from it and empties that segment;
// calls for different segments may run in different threads at once. preevalcln frees it (null accepted).
hs_rc_t ixhypreeval(ix_file_t *f, ix_range_t *r);
hs_rc_t ixhypreevalpnt(ix_file_t *f, ix_range_t *lo, ix_range_t *hi);
hs_rc_t ixhypreevallist(ix_file_t *f, ix_range_t *r);
hs_rc_t ixhypreevalcln(ix_file_t *f, void *pre);

// A segment of a pre-evaluation: single rows in vectors of up to 16 (newest first) until there are the read
// context's threshold of them, then a bitmap of the segment; references to stored data in blocks of 4.
struct da_ixh_t;
struct ix_hyrd_t;
struct ix_slent_t;
constexpr int32_t IX_PRE_VEC = 16, IX_PRE_REFS = 4;
struct ix_prevec_t {
  ix_prevec_t *next;
  int32_t n;
  int64_t rows[IX_PRE_VEC];
};
struct ix_preref_t {
  ix_preref_t *next;
  int32_t n;
  struct {
    da_ixh_t *file;
    uint32_t word;  // the entry's first word: segment and kind
    uint64_t len, off;
  } r[IX_PRE_REFS];
};
struct ix_prenode_t {
  zavl_node_t links;
  uint32_t seg;
  int32_t nrows;        // single rows held in the vectors
  uint32_t *bitmap;     // null until the segment switches to a bitmap (hscalloc'ed, the bitmap length)
  ix_prevec_t *vecs;
  ix_preref_t *refs;
};
// The node of segment g in a pre-evaluation, or null.
ix_prenode_t *ixhyprefind(void *pre, int64_t g);

// Merges one stored entry of the segment that starts at `start` into its bitmap `bm`: a single row, a row
// list, a raw or run-length bitmap read from `file` through `buf` (ixhymergebytes bytes).
hs_rc_t ixhymerge(ix_hyrd_t *rd, da_ixh_t *file, const ix_slent_t &e, uint32_t *bm, int64_t start, uint8_t *buf);
size_t ixhymergebytes(const ix_hyrd_t *rd);

// Key scans and statistics from the key values alone (worker 0's tree, a private cursor each):
// the rows one key value has in the segment of a row ((row - 1) / S); the rows of a key range (0x80000520
// when they pass what the 32-bit answer holds); the distinct key values in one buffer the caller frees with
// hsfree (ascending, or descending for order 1; *rc the status of a walk that failed, with no buffer); the
// rows and values with a missing key before the smallest present value, whose key is copied out (one-column
// keys only, else 0x80000520); the statistics of a one-column key over a range, added to the record.
hs_rc_t ixhycount(ix_file_t *f, const void *key, int64_t row, int32_t *count);
hs_rc_t ixhyrngcount(ix_file_t *f, ix_range_t *lo, ix_range_t *hi, int32_t *count);
void *ixhyvallist(ix_file_t *f, int32_t order, int64_t *n, int32_t *keylen, hs_rc_t *rc);
hs_rc_t ixhymisscount(ix_file_t *f, void *key, int32_t keylen, int64_t *rows, int64_t *values);
hs_rc_t ixhykeystats(ix_file_t *f, ix_range_t *lo, ix_range_t *hi, ix_keystats_t *stats);
