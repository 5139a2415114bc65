// zavlinsw: threaded AVL insert of a node whose key is compared as unsigned 32-bit words (group keys are
// stored word-reversed so that this order is the byte order of the unreversed keys). The comparison is
// inlined into the descent: two words at a time as one 64-bit value whose halves are swapped, so that the
// first word decides first.
#include <cstring>

#include "zavl.h"
#include "zavlins.h"

namespace {

inline uint64_t pair_at(const unsigned char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return (v << 32) | (v >> 32);  // the first word (the lower address) becomes the high half
}

inline uint32_t word_at(const unsigned char *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Compares `words` unsigned native 32-bit words from the first: negative, 0 or positive.
inline int cmpwords(const void *a, const void *b, int32_t words) {
  const auto *pa = static_cast<const unsigned char *>(a), *pb = static_cast<const unsigned char *>(b);
  int32_t i = 0;
  for (; i + 2 <= words; i += 2) {
    const uint64_t x = pair_at(pa + 4 * i), y = pair_at(pb + 4 * i);
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < words) {
    const uint32_t x = word_at(pa + 4 * i), y = word_at(pb + 4 * i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

void *zavlinsw(void **root, void *node, int32_t keyoff, int32_t words) {
  // The common short keys get a descent with the word count fixed.
  switch (words) {
    case 2:
      return zavlimpl::insert(root, node, keyoff, [](const void *a, const void *b) { return cmpwords(a, b, 2); });
    case 4:
      return zavlimpl::insert(root, node, keyoff, [](const void *a, const void *b) { return cmpwords(a, b, 4); });
    default:
      return zavlimpl::insert(root, node, keyoff,
                              [words](const void *a, const void *b) { return cmpwords(a, b, words); });
  }
}
