// zheapsort (see zheapsort.h): a max-heap over positions 1..count, then the largest moved to the end.
#include "zheapsort.h"

#include <cstring>

#include "xmkpool.h"
#include "znum.h"

namespace {

// Sorts fixed-length entries in place: zheapsort checks its arguments, builds a max-heap, then
// repeatedly swaps the top entry behind the shrinking heap. sorter_t carries the array, the key
// description and a one-entry swap area through both phases.
struct sorter_t {
  unsigned char *base;
  int64_t size;
  int32_t keylen, keyoff;
  zheap_cmp_t cmp;
  unsigned char *swap;

  // With positions from 1, the children of i are 2i and 2i+1. For 16-byte entries position 3 lies
  // at base + 32.
  unsigned char *at(int64_t pos) const { return base + (pos - 1) * size; }  // 1-based
  int compare(int64_t a, int64_t b) const {
    const unsigned char *x = at(a), *y = at(b);
    if (cmp != nullptr) return cmp(x, y);
    if (keyoff == 0 && keylen > 0) return std::memcmp(x, y, static_cast<size_t>(keylen));
    if (keylen == -3) {
      // Copied into locals because the key may lie at an unaligned offset.
      int16_t u, v;
      std::memcpy(&u, x + keyoff, 2);
      std::memcpy(&v, y + keyoff, 2);
      return u < v ? -1 : u > v ? 1 : 0;
    }
    return zvalcmp(x, y, keylen, keyoff);
  }
  void exchange(int64_t a, int64_t b) const {
    const size_t n = static_cast<size_t>(size);
    std::memcpy(swap, at(a), n);
    std::memcpy(at(a), at(b), n);
    std::memcpy(at(b), swap, n);
  }
  // Sifts the entry at `pos` down within the first `n` entries.
  void sift(int64_t pos, int64_t n) const {
    // Stops once the parent is not smaller than its larger child, which relies on both subtrees
    // already being heaps.
    for (int64_t child = 2 * pos; child <= n; pos = child, child = 2 * pos) {
      if (child < n && compare(child, child + 1) < 0) ++child;  // the larger child
      if (compare(pos, child) >= 0) return;
      exchange(pos, child);
    }
  }
};

}  // namespace

int32_t zheapsort(void *base, int64_t size, int64_t count, int32_t keylen, int32_t keyoff, zheap_cmp_t cmp) {
  if (base == nullptr && count != 0) return -1;
  if (size <= 0 || keyoff < 0 || size < static_cast<int64_t>(keylen) + keyoff) return -2;
  if (count < 2) return 0;
  unsigned char local[256];
  unsigned char *swap = local;
  if (size > static_cast<int64_t>(sizeof local)) {
    swap = static_cast<unsigned char *>(xmkalloc(XMK_POOL_THREAD, static_cast<size_t>(size), 0));
    if (swap == nullptr) return -3;
  }
  const sorter_t s{static_cast<unsigned char *>(base), size, keylen, keyoff, cmp, swap};
  // Positions above count / 2 have no children; going backwards makes the subtrees heaps before
  // their parent is sifted.
  for (int64_t i = count / 2; i >= 1; --i) s.sift(i, count);
  // Positions i and up hold their final entries after each pass.
  for (int64_t i = count; i > 1; --i) {
    s.exchange(1, i);
    s.sift(1, i - 1);
  }
  if (swap != local) xmkfree(nullptr, swap, size);
  return 0;
}
