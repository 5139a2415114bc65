// Kernel memory pools and extensions by name, reached through the kernel root's and the pool objects' slots.
#include "hskpool.h"

#include <cstring>

#include "hsglobal.h"

namespace {

qv_pool_t *Q(hs_kpool_t *p) { return reinterpret_cast<qv_pool_t *>(p); }

unsigned kflags(uint32_t flags) { return (flags & HS_KPOOL_CLEAR) != 0 ? QV_POOL_ZERO : 0u; }

}  // namespace

hs_kpool_t *hskpoolcr(uint32_t attrs, size_t initial, const char *name) {
  qv_kernel_t *root = hsqvroot();
  if (root == nullptr) return nullptr;
  qv_pool_t *pool = nullptr;
  size_t init = (attrs & HS_KPOOL_INITIAL) != 0 ? initial : 0;
  if (root->ops->poolcr(root, name != nullptr ? name : "pool", init, 0, kflags(attrs), &pool) != QV_OK) return nullptr;
  return reinterpret_cast<hs_kpool_t *>(pool);
}

void *hskpoolget(hs_kpool_t *pool, size_t size, uint32_t flags) {
  if (pool == nullptr) return nullptr;
  return Q(pool)->ops->alloc(Q(pool), size, kflags(flags));
}

void hskpoolput(hs_kpool_t *pool, void *block, int64_t) {
  if (pool == nullptr || block == nullptr) return;
  (void)Q(pool)->ops->free(Q(pool), block);
}

void *hskpoolresize(hs_kpool_t *pool, void *block, size_t size, uint32_t flags) {
  if (pool == nullptr) return nullptr;
  return Q(pool)->ops->realloc(Q(pool), block, size, kflags(flags));
}

hs_rc_t hskpoolclear(hs_kpool_t *pool) {
  if (pool == nullptr) return hs_rc(0x80040002);
  return Q(pool)->ops->clear(Q(pool)) == QV_OK ? 0 : hs_rc(0x80040002);
}

hs_rc_t hskpoolhint(hs_kpool_t *pool, size_t bytes) {
  if (pool == nullptr) return hs_rc(0x80040002);
  if (bytes == 0) return 0;
  return Q(pool)->ops->setblock(Q(pool), bytes);
}

void hskpooldel(hs_kpool_t *pool) {
  if (pool != nullptr) (void)Q(pool)->ops->destroy(Q(pool));
}

hs_kext_t *hskextload(const char *name) {
  qv_kernel_t *root = hsqvroot();
  if (root == nullptr || name == nullptr) return nullptr;
  qv_ext_t *ext = nullptr;
  if (root->ops->extload(root, name, std::strlen(name), nullptr, &ext) != QV_OK) return nullptr;
  return reinterpret_cast<hs_kext_t *>(ext);
}

const void *hskextiface(const hs_kext_t *ext) {
  return ext != nullptr ? reinterpret_cast<const qv_ext_t *>(ext)->iface : nullptr;
}

void hskextrelease(hs_kext_t *ext) {
  if (ext == nullptr) return;
  auto *e = reinterpret_cast<qv_ext_t *>(ext);
  (void)e->ops->release(e);
}
