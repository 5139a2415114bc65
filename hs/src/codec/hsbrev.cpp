// Byte reversal of a value in place.
#include "hsbrev.h"

#include <algorithm>

void hsbrev(void *buffer, int64_t length) {
  if (buffer == nullptr || length < 2) return;
  auto *p = static_cast<uint8_t *>(buffer);
  std::reverse(p, p + length);
}
