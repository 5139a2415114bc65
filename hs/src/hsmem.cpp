// Memory of the host layer (interim form over the C heap until the pool manager is in place: pools do not
// yet own their blocks, so deleting a pool does not free them).
#include "hsmem.h"

#include <cstdlib>
#include <cstring>
#include <new>

struct xm_pool_t {
  unsigned flags;
};

struct xm_mgr_t {
  int unused;
};
struct hs_himem_t {
  int unused;
};

hs_himem_t *hsmeminit(void) {
  static hs_himem_t state;
  return &state;
}

xm_mgr_t *xminit(void) {
  static xm_mgr_t mgr;
  return &mgr;
}

void *hsmalloc(size_t size) { return std::malloc(size); }
void *hscalloc(size_t count, size_t size) { return std::calloc(count, size); }
void *hsrealloc(void *block, size_t size) { return std::realloc(block, size); }
void hsfree(void *block) { std::free(block); }

xm_pool_t *xmpoolcr(size_t, size_t, unsigned flags) {
  auto *p = new (std::nothrow) xm_pool_t;
  if (p != nullptr) p->flags = flags;
  return p;
}

void xmpooldel(xm_pool_t *pool) {
  if (pool != XM_POOL_THREAD && pool != XM_POOL_PROCESS) delete pool;
}

void *xmalloc(xm_pool_t *pool, size_t size, unsigned flags) {
  if (pool == nullptr) return nullptr;
  if (size == 0) return XM_EMPTY_BLOCK;
  void *p = std::malloc(size);
  if (p != nullptr && (flags & XM_ZERO)) std::memset(p, 0, size);
  return p;
}

void *xmrealloc(xm_pool_t *pool, void *block, size_t old_size, size_t new_size, unsigned flags) {
  if (block == nullptr || block == XM_EMPTY_BLOCK) return xmalloc(pool == nullptr ? XM_POOL_THREAD : pool, new_size, flags);
  if (new_size == 0) {
    std::free(block);
    return XM_EMPTY_BLOCK;
  }
  if (flags & XM_NOMOVE) return nullptr;
  void *p = std::realloc(block, new_size);
  if (p != nullptr && (flags & XM_ZERO) && new_size > old_size) std::memset(static_cast<char *>(p) + old_size, 0, new_size - old_size);
  return p;
}

int xmfree(xm_pool_t *, void *block, int64_t) {
  if (block != nullptr && block != XM_EMPTY_BLOCK) std::free(block);
  return 0;
}
