// Process-pool memory for the engine's connection, library and option records: zeroed blocks, their release,
// and terminated copies of received texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hsmem.h"

// A zeroed block of n bytes from the process pool; null when memory is short.
inline void *hpdepalloc(size_t n) {
  void *p = xmalloc(XM_POOL_PROCESS, n, XM_ZERO);
  return p == XM_EMPTY_BLOCK ? nullptr : p;
}

inline void hpdepfree(void *p) {
  if (p != nullptr) xmfree(XM_POOL_PROCESS, p, -1);
}

// A copy of n bytes (none when n is 0 or below) and a NUL; null when memory is short.
inline char *hpdecopyof(const char *t, int32_t n) {
  auto *c = static_cast<char *>(hpdepalloc(static_cast<size_t>(n > 0 ? n : 0) + 1));
  if (c != nullptr && n > 0) std::memcpy(c, t, static_cast<size_t>(n));
  return c;
}
