// whgsztpoolinit, whgsnodealloc, whgsnodereset: the node memory of a group-by. Nodes are cut from a 64 KB
// first block per thread, taken at the thread's first node (a thread that meets no row takes none), and from
// pool blocks within the thread's quota; a flush gives the pool blocks back at once.
#include <cstring>

#include "hslog.h"
#include "hsopt.h"
#include "hsthread.h"
#include "whgs.h"
#include "xmkpool.h"

namespace {

constexpr hs_rc_t RC_NOMEM = hs_rc(0x80000608);
constexpr int32_t FIRSTBLOCK = 65536;
constexpr uint32_t MIB2 = 0x200000;

// The block size and block limit for `threads` threads and a row cache of `v` bytes (0: none).
void sizes(double v, int32_t threads, uint32_t *blocksize, int32_t *limit) {
  if (!(v > 0)) {
    *blocksize = MIB2;
    *limit = threads;
    return;
  }
  const double k = static_cast<double>(static_cast<int64_t>(1 + (v - 1) / 536870912.0));
  double bs = k * 8388608.0;
  double lim = static_cast<double>(static_cast<int64_t>(v / bs));
  if (lim < 1) lim = 1;
  while (lim < threads) {
    lim *= 2;
    bs /= 2;
  }
  if (bs <= MIB2) bs = MIB2;
  *blocksize = bs > 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(bs);
  *limit = lim > 2147483647.0 ? 2147483647 : static_cast<int32_t>(lim);
}

}  // namespace

hs_rc_t whgsztpoolinit(whgs_t *gs, uint8_t reqflags) {
  if (reqflags & WHGS_RQ_SHARED) gs->shared = 1;
  double v = 0;
  int32_t len = 0;
  if (hsoptget(hsopttab(), "GRPBYROWCACHE", &v, &len) != 0) v = 0;
  sizes(v, gs->nthreads, &gs->blocksize, &gs->blocklimit);
  gs->pool = xmkpoolcr(static_cast<size_t>(gs->nthreads) * 65536, gs->blocksize, 0);
  if (gs->pool == nullptr) {
    hslog("whgsztpoolinit: cannot allocate zavl tree memory pool\n");
    return RC_NOMEM;
  }
  if (hsmutexinit(&gs->lock, nullptr, "whgs") != 0) {
    gs->lock = nullptr;
    return RC_NOMEM;
  }
  const int32_t quota = gs->shared ? gs->blocklimit : (gs->blocklimit + gs->nthreads - 1) / gs->nthreads;
  for (int32_t i = 0; i < gs->nthreads; ++i) {
    whgs_slot_t &s = gs->slots[i];
    s.quota = quota;
    s.first.base = s.first.cut = nullptr;  // taken at the slot's first node
    s.first.cap = 0;
    s.first.used = 0;
    s.first.next = nullptr;
    s.last = &s.first;
  }
  return 0;
}

void *whgsnodealloc(whgs_t *gs, whgs_slot_t *slot) {
  const int32_t size = whgsnodelen(gs);
  whgs_blk_t *b = slot->last;
  if (b == &slot->first && b->base == nullptr) {
    // The slot's first block: a statement planned for many threads of which few meet rows (a lookup
    // through an index) sets up no memory for the others.
    (void)hslock(&gs->lock);
    b->base = static_cast<char *>(xmkalloc(gs->pool, FIRSTBLOCK, 0));
    (void)hsunlock(&gs->lock);
    if (b->base == nullptr) return nullptr;
    b->cut = b->base;
    b->cap = FIRSTBLOCK;
    b->used = 0;
  }
  if (b->cap - b->used >= size) {
    void *n = b->cut;
    b->cut += size;
    b->used += size;
    return n;
  }
  if (slot->held >= slot->quota) return nullptr;
  // A pool block must hold its header and at least one node.
  if (static_cast<int64_t>(gs->blocksize) < static_cast<int64_t>(sizeof(whgs_blk_t)) + size) return nullptr;
  char *mem = nullptr;
  (void)hslock(&gs->lock);
  if (gs->blocksused < gs->blocklimit) {
    mem = static_cast<char *>(xmkalloc(gs->pool, gs->blocksize, 0));
    if (mem != nullptr) ++gs->blocksused;
  }
  (void)hsunlock(&gs->lock);
  if (mem == nullptr) return nullptr;
  auto *nb = reinterpret_cast<whgs_blk_t *>(mem);
  std::memset(nb, 0, sizeof *nb);
  nb->base = mem + sizeof(whgs_blk_t);
  nb->cap = static_cast<int32_t>(gs->blocksize - sizeof(whgs_blk_t));
  nb->cut = nb->base + size;
  nb->used = size;
  b->next = nb;
  slot->last = nb;
  ++slot->held;
  return nb->base;
}

void whgsnodereset(whgs_t *gs, whgs_slot_t *slot) {
  whgs_blk_t *b = slot->first.next;
  int32_t n = 0;
  (void)hslock(&gs->lock);
  while (b != nullptr) {
    whgs_blk_t *next = b->next;
    xmkfree(gs->pool, b, gs->blocksize);
    ++n;
    b = next;
  }
  gs->blocksused -= n;
  (void)hsunlock(&gs->lock);
  slot->held = 0;
  slot->spare = nullptr;  // it lay in the memory given back
  slot->first.cut = slot->first.base;
  slot->first.used = 0;
  slot->first.next = nullptr;
  slot->last = &slot->first;
}
