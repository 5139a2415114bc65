// The value walk of the index utility's operations over a hybrid index's key tree, the search key of a
// -value item, and the reading of a segment into a bitmap.
#pragma once

#include <cstdint>
#include <vector>

#include "hsrc.h"
#include "ixhyfmt.h"
#include "ixrowset.h"

struct ix_file_t;
struct ix_hyrd_t;
struct ix_hyrng_t;
struct hs_keycol_t;

// The read context of a hybrid index handle.
ix_hyrd_t *km_hyrd(ix_file_t *ix);
// The key parts of the index: *n of them.
const hs_keycol_t *km_keycols(const ix_file_t *ix, int32_t *n);

// A walk over the values of an index, from the first value or from the first value not below a search key,
// while the values' leading bytes equal the key.
class km_walk_t {
 public:
  ~km_walk_t();
  // Opens the tree and gets the walk record: 0 or the status.
  hs_rc_t open(ix_file_t *ix, bool withempty);
  // Builds the search key of a -value item from the first key part: 0 or 0x8000051e.
  hs_rc_t setkey(const char *text, const ix_file_t *ix);
  // Positions on the first value: 0 on a value, 1 at the end, else the status (0x80000517 for a failed read).
  hs_rc_t first();
  // The next value: 0, 1 at the end, or the status.
  hs_rc_t next();
  const uint8_t *key() const;
  const ix_hyval_t &val() const;
  ix_hyrd_t *rd = nullptr;
  ix_hyrng_t *r = nullptr;

 private:
  bool inrange() const;
  std::vector<uint8_t> skey;  // the search key, padded to the key length
  int32_t skeylen = -1;       // -1: no key
};

// Reads segment node `n` of the index into a bitmap (n->bitmap, allocated): 0 or the status. The rows of
// its set bits follow with km_rows.
hs_rc_t km_segbitmap(ix_hyrd_t *rd, ix_segnode_t *n);
// Calls f(row) for every set bit of a segment bitmap of `bytes` bytes whose first bit is row `start`,
// in ascending order.
template <class F>
void km_rows(const uint32_t *bm, int32_t bytes, int64_t start, F f) {
  const int32_t words = bytes / 4;
  for (int32_t w = 0; w < words; w++) {
    uint32_t x = bm[w];
    while (x != 0) {
      const int b = __builtin_clz(x);
      f(start + static_cast<int64_t>(w) * 32 + b);
      x &= ~(0x80000000u >> b);
    }
  }
}

inline bool km_single(const ix_hyval_t &v) { return (v.word & IX_HY_INLINE) && ixhykindof(v.word) == IX_SEG_ONE; }
