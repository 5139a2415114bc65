// Work memory pools: a list of the blocks handed out, under the pool's lock, so that a pool can be cleared
// or destroyed with everything it still holds.
#include "xmkpool.h"

#include <cstdlib>
#include <mutex>
#include <new>

namespace {

struct blk_t {
  blk_t *prev, *next;
  uint64_t pad;  // keeps the caller's bytes 8-aligned after the links
};
static_assert(sizeof(blk_t) % 8 == 0, "block header keeps alignment");

struct pool_t {
  std::mutex m;
  blk_t head{&head, &head, 0};
};

}  // namespace

void *xmkpoolcr(size_t, size_t, uint32_t) {
  auto *p = new (std::nothrow) pool_t;
  if (p != nullptr) p->head.prev = p->head.next = &p->head;
  return p;
}

void *xmkalloc(void *pool, size_t size, uint32_t) {
  if (pool == nullptr) return nullptr;
  auto *p = static_cast<pool_t *>(pool);
  auto *b = static_cast<blk_t *>(std::malloc(sizeof(blk_t) + (size > 0 ? size : 1)));
  if (b == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(p->m);
  b->next = p->head.next;
  b->prev = &p->head;
  b->next->prev = b;
  p->head.next = b;
  return b + 1;
}

void xmkfree(void *pool, void *block, size_t) {
  if (pool == nullptr || block == nullptr) return;
  auto *p = static_cast<pool_t *>(pool);
  blk_t *b = static_cast<blk_t *>(block) - 1;
  {
    std::lock_guard<std::mutex> g(p->m);
    b->prev->next = b->next;
    b->next->prev = b->prev;
  }
  std::free(b);
}

hs_rc_t xmkpoolclr(void *pool) {
  if (pool == nullptr) return hs_rc(0x80040002);
  auto *p = static_cast<pool_t *>(pool);
  blk_t *b;
  {
    std::lock_guard<std::mutex> g(p->m);
    b = p->head.next;
    p->head.prev->next = nullptr;
    p->head.prev = p->head.next = &p->head;
  }
  while (b != nullptr && b != &p->head) {
    blk_t *n = b->next;
    std::free(b);
    b = n;
  }
  return 0;
}

void xmkpooldel(void *pool) {
  if (pool == nullptr) return;
  (void)xmkpoolclr(pool);
  delete static_cast<pool_t *>(pool);
}
