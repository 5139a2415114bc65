// The data server's allocators over the process pool: blocks carry the pool's size header, so a free and a
// resize need no size from the caller.
#include "hsmempool.h"

#include <cstdint>

#include "hsmem.h"

void *hsmemget(size_t size) {
  if (size == 0) return nullptr;
  return xmalloc(XM_POOL_PROCESS, size, XM_SIZEHDR);
}

void *hsmemcal(size_t count, size_t size) {
  if (size == 0 || count == 0) return nullptr;
  if (count > SIZE_MAX / size) return nullptr;
  return xmalloc(XM_POOL_PROCESS, count * size, XM_SIZEHDR | XM_ZERO);
}

void *hsmemrea(void *block, size_t size) {
  if (block == nullptr) return hsmemget(size);
  if (size == 0) {
    hsmemfre(block);
    return nullptr;
  }
  return xmrealloc(XM_POOL_PROCESS, block, 0, size, XM_SIZEHDR);
}

void hsmemfre(void *block) {
  if (block == nullptr) return;
  xmfree(XM_POOL_PROCESS, block, -1);
}

hs_himem_t *hsmempool(void) { return hsmeminit(); }
