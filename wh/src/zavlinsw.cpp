// zavlinsw: threaded AVL insert of a node whose key is compared as unsigned 32-bit words (group keys are
// stored word-reversed so that this order is the byte order of the unreversed keys).
#include <cstring>

#include "zavl.h"

namespace {

int cmpwords(const void *a, const void *b, void *arg) {
  const int32_t n = *static_cast<const int32_t *>(arg);
  const unsigned char *pa = static_cast<const unsigned char *>(a), *pb = static_cast<const unsigned char *>(b);
  for (int32_t i = 0; i < n; ++i) {
    uint32_t x, y;
    std::memcpy(&x, pa + 4 * i, 4);
    std::memcpy(&y, pb + 4 * i, 4);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

void *zavlinsw(void **root, void *node, int32_t keyoff, int32_t words) {
  return zavlins(root, node, keyoff, cmpwords, &words);
}
