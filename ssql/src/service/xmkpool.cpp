// The data server's memory pools: each block carries an 8-byte header naming the kernel pool it came from;
// the process's two pools, "supvpool" and "defpool", are made once and kept in the host services record.
#include "xmkpool.h"

#include <cstring>
#include <mutex>

#include "hsglobal.h"
#include "hskernel.h"
#include "hskpool.h"
#include "vvexit.h"

namespace {

constexpr size_t HDR = 8;
static_assert(sizeof(hs_kpool_t *) == HDR, "the block header holds the pool handle");

std::mutex xmk_initlock;
// The pool set lives beside the pools, not inside "supvpool": clearing pool -2 must not free the record
// that names the pools.
xmk_poolset_t xmk_set;
thread_local void *xmk_curpool = nullptr;

bool is_empty(const void *b) { return b == XMK_EMPTY; }

uint32_t kflags(uint32_t flags) { return (flags & XMK_ZERO) != 0 ? HS_KPOOL_CLEAR : 0u; }

void *finish(hs_kpool_t *pool, void *raw) {
  if (raw == nullptr) return nullptr;
  std::memcpy(raw, &pool, HDR);
  return static_cast<char *>(raw) + HDR;
}

hs_kpool_t *owner(void *block) {
  hs_kpool_t *p;
  std::memcpy(&p, static_cast<char *>(block) - HDR, HDR);
  return p;
}

}  // namespace

xmk_poolset_t *xmkinit(void) {
  std::lock_guard<std::mutex> g(xmk_initlock);
  if (hsqvroot() == nullptr) return nullptr;  // starts host services
  hs_global_t *gl = hsglobal();
  if (gl == nullptr) return nullptr;
  if (gl->xmkpools != nullptr) return static_cast<xmk_poolset_t *>(gl->xmkpools);
  hs_kpool_t *supv = hskpoolcr(HS_KPOOL_CLEAR | HS_KPOOL_INITIAL, 65536, "supvpool");
  if (supv == nullptr) return nullptr;
  (void)hskpoolhint(supv, 1048576);
  xmk_poolset_t *ps = &xmk_set;
  std::memset(ps, 0, sizeof *ps);
  gl->xmkpools = ps;
  ps->supvpool = supv;
  int64_t page = 0;
  size_t len = sizeof page;
  if (hskgetprop("host.pagesize", 13, &page, &len) != 0 || len != sizeof page) page = 4096;
  ps->pagesize = page;
  ps->sizeclass = 1024;
  // The default pool hands out blocks as they come (not zero-filled): callers of pool -1 ask for zeroing.
  ps->defpool = hskpoolcr(HS_KPOOL_INITIAL, 8192, "defpool");
  if (ps->defpool == nullptr) {
    gl->xmkpools = nullptr;
    hskpooldel(supv);
    return nullptr;
  }
  (void)hskpoolhint(supv, 4096);
  ps->initialised = 1;
  return ps;
}

void *xmksetcurpool(void *pool) {
  void *old = xmk_curpool;
  xmk_curpool = pool;
  return old;
}

void *xmkthrpool(size_t initial, size_t growth) {
  void *pool = xmkpoolcr(initial, growth, 0);
  if (pool == nullptr) return nullptr;
  auto end = [](void *p) {
    if (xmk_curpool == p) xmk_curpool = nullptr;
    hskpooldel(static_cast<hs_kpool_t *>(p));
  };
  if (hsaexit(end, pool) != 0) {
    hskpooldel(static_cast<hs_kpool_t *>(pool));
    return nullptr;
  }
  xmk_curpool = pool;
  return pool;
}

hs_kpool_t *xmkresolve(void *pool) {
  if (pool == XMK_POOL_SUPV || pool == XMK_POOL_THREAD) {
    if (pool == XMK_POOL_THREAD && xmk_curpool != nullptr) return static_cast<hs_kpool_t *>(xmk_curpool);
    hs_global_t *gl = hsglobal();
    xmk_poolset_t *ps = gl != nullptr && gl->xmkpools != nullptr ? static_cast<xmk_poolset_t *>(gl->xmkpools) : xmkinit();
    if (ps == nullptr) return nullptr;
    return pool == XMK_POOL_SUPV ? ps->supvpool : ps->defpool;
  }
  return static_cast<hs_kpool_t *>(pool);
}

void *xmkpoolcr(size_t initial, size_t growth, uint32_t) {
  uint32_t attrs = HS_KPOOL_CLEAR | (initial != 0 ? HS_KPOOL_INITIAL : 0u);
  hs_kpool_t *p = hskpoolcr(attrs, initial, "pool");
  if (p != nullptr && growth != 0) (void)hskpoolhint(p, growth);
  return p;
}

void *xmkalloc(void *pool, size_t size, uint32_t flags) {
  if (pool == nullptr) return nullptr;
  if (size == 0) return XMK_EMPTY;
  if (size > SIZE_MAX - HDR) return nullptr;
  hs_kpool_t *p = xmkresolve(pool);
  if (p == nullptr) return nullptr;
  return finish(p, hskpoolget(p, size + HDR, kflags(flags)));
}

void xmkfree(void *, void *block, int64_t length) {
  if (block == nullptr || is_empty(block)) return;
  hskpoolput(owner(block), static_cast<char *>(block) - HDR, length >= 0 ? length + static_cast<int64_t>(HDR) : -1);
}

void *xmkrealloc(void *pool, void *block, int64_t oldlength, size_t newlength, uint32_t flags) {
  if (block == nullptr || is_empty(block)) return xmkalloc(pool, newlength, flags);
  if (newlength == 0) {
    xmkfree(pool, block, oldlength);
    return XMK_EMPTY;
  }
  if (newlength > SIZE_MAX - HDR) return nullptr;
  hs_kpool_t *p = owner(block);
  return finish(p, hskpoolresize(p, static_cast<char *>(block) - HDR, newlength + HDR, kflags(flags)));
}

hs_rc_t xmkpoolclr(void *pool) {
  hs_kpool_t *p = pool != nullptr ? xmkresolve(pool) : nullptr;
  if (p == nullptr) return hs_rc(0x80040002);
  return hskpoolclear(p);
}

void xmkpooldel(void *pool) {
  if (pool == nullptr) return;
  hs_kpool_t *p = xmkresolve(pool);
  if (p == nullptr) return;
  hs_global_t *gl = hsglobal();
  auto *ps = gl != nullptr ? static_cast<xmk_poolset_t *>(gl->xmkpools) : nullptr;
  if (ps != nullptr && (p == ps->supvpool || p == ps->defpool)) {
    // The process pools live as long as the process: deleting one empties it instead, so that later users
    // of the ids never meet a destroyed pool.
    (void)hskpoolclear(p);
    return;
  }
  if (xmk_curpool == p) xmk_curpool = nullptr;
  hskpooldel(p);
}
