// Memory of the host layer: the C heap wrappers, high memory and executable memory straight from the operating
// system, and the memory manager with its pools (general first-fit pools with address-ordered, coalescing free
// chains; sequential pools; the fixed-block pools that hold pool headers and extent descriptors).
#include "hsmem.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "hslog.h"
#include "hsopt.h"
#include "vvgcb.h"

// ---------------------------------------------------------------------------------------------------------
// The C heap.

// hsmalloc, hscalloc, hsrealloc and hsfree are in hsheap.cpp: they need no kernel.

// ---------------------------------------------------------------------------------------------------------
// High memory.

struct hs_himem_t {
  std::atomic<int> inited;  // 1 once the mode is decided
  int mode;                 // -1 not yet decided, 0 C heap, 1 high memory, 2 high memory with a log line per call
  pthread_mutex_t lock;
};

namespace {

hs_himem_t g_himem = {{0}, -1, PTHREAD_MUTEX_INITIALIZER};
bool g_himem_ended = false;  // hsmemterm destroyed the lock; hsmeminit makes it anew

void himem_lock_fail(const char *what, int rc, int line) {
  hslog("%s: %d file=%s line=%d: \n", what, rc, __FILE__, line);
  std::abort();
}

int himem_mode() {
  if (g_himem.inited.load(std::memory_order_acquire)) return g_himem.mode;
  int rc = pthread_mutex_lock(&g_himem.lock);
  if (rc != 0) himem_lock_fail("mutex_lock failed", rc, __LINE__);
  if (!g_himem.inited.load(std::memory_order_relaxed)) {
    int mode = 1;
    int32_t value = 0;
    int32_t length = 0;
    if (hsoptget(hsopttab(), "HIMEMENABLE", &value, &length) == 0) mode = value <= 0 ? 0 : value;
    g_himem.mode = mode;
    g_himem.inited.store(1, std::memory_order_release);
  }
  rc = pthread_mutex_unlock(&g_himem.lock);
  if (rc != 0) himem_lock_fail("mutex_unlockfailed", rc, __LINE__);
  return g_himem.mode;
}

// High memory; *zero tells whether the memory is known to be zero.
void *himalloc_z(size_t size, bool *zero) {
  int mode = himem_mode();
  if (mode == 0) {
    *zero = false;
    return std::malloc(size);
  }
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    if (mode == 2) hslog("hshimalloc: allocation failed: msize=%ld error=%d\n", static_cast<long>(size), errno);
    return nullptr;
  }
  if (mode == 2) hslog("hshimalloc: maddr=0x%lx msize=%ld\n", reinterpret_cast<unsigned long>(p), static_cast<long>(size));
  *zero = true;
  return p;
}

}  // namespace

hs_himem_t *hsmeminit(void) {
  static std::mutex m;
  std::lock_guard<std::mutex> guard(m);
  if (g_himem_ended) {
    pthread_mutex_init(&g_himem.lock, nullptr);
    g_himem_ended = false;
  }
  return &g_himem;
}

void hsmemterm(hs_himem_t *record) {
  if (record != &g_himem) {
    hslog("Aborting from invalid hsmemterm request\n");
    std::abort();
  }
  if (g_himem_ended) return;
  const int rc = pthread_mutex_destroy(&g_himem.lock);
  if (rc != 0) {
    hslog("mutex_destroy failed: %d file=%s line=%d: \n", rc, "hs/src/hsmem", __LINE__);
    std::abort();
  }
  g_himem.inited.store(0, std::memory_order_release);
  g_himem.mode = -1;
  g_himem_ended = true;
}

void *hshimalloc(size_t size) {
  bool zero;
  return himalloc_z(size, &zero);
}

void hshifree(void *block, size_t size) {
  if (block == nullptr) return;
  int mode = himem_mode();
  if (mode == 0) {
    std::free(block);
    return;
  }
  if (mode == 2) hslog("hshifree: maddr=0x%lx msize=%ld\n", reinterpret_cast<unsigned long>(block), static_cast<long>(size));
  if (munmap(block, size) != 0) {
    hslog("hshifree: MEM_RELEASE error: maddr=0x%lx msize=%ld error=%d\n", reinterpret_cast<unsigned long>(block),
          static_cast<long>(size), errno);
    std::abort();
  }
}

// ---------------------------------------------------------------------------------------------------------
// Executable memory: mapped read+write, switched to read+execute once the code is written.

namespace {
size_t page_round(size_t size) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}
}  // namespace

void *hscgmalloc(size_t size, int *zeroed_out) {
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    hslog("hscgmalloc: VirtualAlloc failed: size=%ld errno=%d\n", static_cast<long>(size), errno);
    return nullptr;
  }
  if (zeroed_out != nullptr) *zeroed_out = 1;
  return p;
}

int hscgprotect(void *block, size_t size, int execute) {
  if (block == nullptr) return -1;
  int prot = execute ? (PROT_READ | PROT_EXEC) : (PROT_READ | PROT_WRITE);
  return mprotect(block, page_round(size), prot) == 0 ? 0 : -1;
}

void hscgfree(void *block, size_t size) {
  if (block == nullptr) return;
  if (munmap(block, size) != 0) {
    hslog("hscgfree: MEM_RELEASE error: addr=0x%lx size=%ld error=%d\n", reinterpret_cast<unsigned long>(block),
          static_cast<long>(size), errno);
    std::abort();
  }
}

// ---------------------------------------------------------------------------------------------------------
// Memory pools.

namespace {

enum : int32_t { KIND_GENERAL = 0, KIND_FIXED = 1, KIND_SEQUENTIAL = 2 };

constexpr uint64_t EXT_ZERO = 0x1;             // the unused tail is known to be zero
constexpr uint64_t EXT_INITIAL = 0x40000000;   // the pool's initial extent
constexpr unsigned POOL_EXECUTING = 0x80000000u;  // an executable-memory pool switched to read+execute

constexpr size_t GRANULE = 1024;

// Extent descriptor: one 56-byte slot of "PUDL".
struct xm_ext_t {
  xm_ext_t *next;
  char *start;
  char *end;
  char *tail;   // first never-used byte, null when the tail is used up
  void *chain;  // free chain: chunks (general) or slots (fixed)
  uint64_t flags;
};
static_assert(sizeof(xm_ext_t) <= 56);

// Set in the first word of a free block of a general pool (a chunk of a free chain, a block merged into the
// chunk before it, a block in a thread's cache): a size header carrying it names a block that is free already.
constexpr uint64_t BLOCK_FREE = uint64_t{1} << 63;

// Free chunk of a general pool, inside its extent. Its first word is its length with BLOCK_FREE.
struct xm_chunk_t {
  uint64_t word;
  xm_chunk_t *next;
  size_t len() const { return static_cast<size_t>(word & ~BLOCK_FREE); }
  void set_len(size_t l) { word = static_cast<uint64_t>(l) | BLOCK_FREE; }
};

}  // namespace

// Pool header: one 128-byte slot of "POOH".
struct xm_pool_t {
  char tag[4];
  int32_t kind;
  uint32_t flags;
  int32_t hold;                  // hold count of the owning thread
  pthread_mutex_t lock;
  std::atomic<uintptr_t> owner;  // owning thread while held, 0 otherwise
  size_t initial;
  size_t increment;
  size_t blksize;  // fixed kind
  xm_ext_t *extents;
  uintptr_t creator;
  xm_pool_t *next;
  xm_pool_t *prev;
};
static_assert(sizeof(xm_pool_t) <= 128);

struct xm_mgr_t {
  int inited;
  long pagesize;
  size_t granule;
  xm_pool_t *pools;
  size_t limit;
  size_t limit2;
  size_t held;
  size_t peak;
  xm_pool_t pooh;  // pool headers
  xm_pool_t pudl;  // extent descriptors
  xm_pool_t supv;  // the process pool (-2)
  pthread_mutex_t lock;
  xm_pool_t *deflt;
};

namespace {

std::atomic<xm_mgr_t *> g_mgr{nullptr};
std::mutex g_mgr_init;
// The calling thread's own pool: the pool of its VVLCB (threads started with a control block of their own).
xm_pool_t *vvlcb_pool() {
  vv_lcb_t *b = vvlcb();
  return b != nullptr ? b->pool : nullptr;
}

std::atomic<xm_curpool_fn> g_curpool_hook{vvlcb_pool};

inline size_t round_up(size_t v, size_t m) { return (v + m - 1) / m * m; }

// Under AddressSanitizer the bytes of a pool that no caller owns (free chunks past their 16-byte link, never
// used tails, the slack behind a block's requested size) are poisoned, so that a stray access to them is
// reported like one to freed heap memory.
inline void poison(void *p, size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p, (void)n;
#endif
}
inline void unpoison(void *p, size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p, (void)n;
#endif
}
// The caller owns [user, user+size); the rest of the block up to `end` is slack.
inline void set_slack(char *user, size_t size, char *end) {
  unpoison(user, static_cast<size_t>(end - user));
  char *slack = user + round_up(size, 8);
  if (slack < end) poison(slack, static_cast<size_t>(end - slack));
}

// A per-thread address serves as the identity of the calling thread.
inline uintptr_t self_id() {
  thread_local char id;
  return reinterpret_cast<uintptr_t>(&id);
}

inline void pool_hold(xm_pool_t *p) {
  uintptr_t me = self_id();
  if (p->owner.load(std::memory_order_relaxed) != me) {
    pthread_mutex_lock(&p->lock);
    p->owner.store(me, std::memory_order_relaxed);
  }
  ++p->hold;
}

inline int pool_release(xm_pool_t *p) {
  int h = --p->hold;
  if (h == 0) {
    p->owner.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&p->lock);
  }
  return h;
}

struct pool_guard {
  xm_pool_t *p;
  explicit pool_guard(xm_pool_t *pool) : p(pool) { pool_hold(p); }
  ~pool_guard() { pool_release(p); }
};

xm_mgr_t *mgr() {
  xm_mgr_t *m = g_mgr.load(std::memory_order_acquire);
  return m != nullptr ? m : xminit();
}

xm_ext_t *find_extent(xm_pool_t *p, const char *b) {
  for (xm_ext_t *e = p->extents; e != nullptr; e = e->next)
    if (b >= e->start && b < e->end) return e;
  return nullptr;
}

void *fixed_alloc(xm_mgr_t *m, xm_pool_t *p);
void fixed_free(xm_pool_t *p, void *slot);

// Memory for an extent by the pool's kind of memory; *zero tells whether it is known to be zero.
char *extent_memory(xm_mgr_t *m, xm_pool_t *p, size_t size, bool want_zero, bool *zero) {
  if (p->flags & XM_HIGHMEM) return static_cast<char *>(himalloc_z(size, zero));
  if (p->flags & XM_EXECMEM) {
    int z = 0;
    char *mem = static_cast<char *>(hscgmalloc(size, &z));
    *zero = z != 0;
    return mem;
  }
  pthread_mutex_lock(&m->lock);
  if (size > m->limit || m->held > m->limit - size) {
    pthread_mutex_unlock(&m->lock);
    return nullptr;
  }
  m->held += size;
  if (m->held > m->peak) m->peak = m->held;
  pthread_mutex_unlock(&m->lock);
  char *mem = static_cast<char *>(want_zero ? std::calloc(1, size) : std::malloc(size));
  if (mem == nullptr) {
    pthread_mutex_lock(&m->lock);
    m->held -= size;
    pthread_mutex_unlock(&m->lock);
    return nullptr;
  }
  *zero = want_zero;
  return mem;
}

void extent_memory_free(xm_mgr_t *m, xm_pool_t *p, char *mem, size_t size) {
  if (p->flags & XM_HIGHMEM) {
    hshifree(mem, size);
  } else if (p->flags & XM_EXECMEM) {
    hscgfree(mem, size);
  } else {
    std::free(mem);
    pthread_mutex_lock(&m->lock);
    m->held -= size;
    pthread_mutex_unlock(&m->lock);
  }
}

// Adds an extent of `size` bytes to a pool (the caller holds the pool or owns it alone).
xm_ext_t *new_extent(xm_mgr_t *m, xm_pool_t *p, size_t size, bool initial, bool want_zero) {
  bool zero = false;
  char *mem = extent_memory(m, p, size, want_zero, &zero);
  if (mem == nullptr) return nullptr;
  xm_ext_t *d;
  char *tail = mem;
  if (p == &m->pudl) {
    // The descriptor pool describes its new extent in that extent's first slot.
    d = reinterpret_cast<xm_ext_t *>(mem);
    tail = mem + p->blksize;
  } else {
    pool_guard g(&m->pudl);
    d = static_cast<xm_ext_t *>(fixed_alloc(m, &m->pudl));
    if (d == nullptr) {
      extent_memory_free(m, p, mem, size);
      return nullptr;
    }
  }
  if (p == &m->pudl && zero) std::memset(mem, 0, sizeof(xm_ext_t));
  d->next = nullptr;
  d->start = mem;
  d->end = mem + size;
  d->tail = tail < d->end ? tail : nullptr;
  d->chain = nullptr;
  d->flags = (zero ? EXT_ZERO : 0) | (initial ? EXT_INITIAL : 0);
  if (p->kind != KIND_FIXED) poison(mem, size);
  if (p->kind == KIND_SEQUENTIAL) {
    d->next = p->extents;
    p->extents = d;
  } else {
    // Published with a release store: the per-thread caches of the shared pools walk the extent list of a
    // general pool without its lock to check that a freed block is the pool's.
    xm_ext_t **link = &p->extents;
    while (*link != nullptr) link = &(*link)->next;
    __atomic_store_n(link, d, __ATOMIC_RELEASE);
  }
  return d;
}

// Fixed-size kind: pool headers and extent descriptors. The caller holds the pool.
void *fixed_alloc(xm_mgr_t *m, xm_pool_t *p) {
  for (xm_ext_t *e = p->extents; e != nullptr; e = e->next) {
    if (e->chain != nullptr) {
      void *slot = e->chain;
      e->chain = *static_cast<void **>(slot);
      return slot;
    }
  }
  for (xm_ext_t *e = p->extents; e != nullptr; e = e->next) {
    if (e->tail != nullptr && static_cast<size_t>(e->end - e->tail) >= p->blksize) {
      char *slot = e->tail;
      e->tail += p->blksize;
      if (static_cast<size_t>(e->end - e->tail) < p->blksize) e->tail = nullptr;
      return slot;
    }
  }
  if (p->increment == 0) return nullptr;
  xm_ext_t *e = new_extent(m, p, p->increment, false, false);
  if (e == nullptr || e->tail == nullptr) return nullptr;
  char *slot = e->tail;
  e->tail += p->blksize;
  if (static_cast<size_t>(e->end - e->tail) < p->blksize) e->tail = nullptr;
  return slot;
}

void fixed_free(xm_pool_t *p, void *slot) {
  xm_ext_t *e = find_extent(p, static_cast<char *>(slot));
  if (e == nullptr) return;
  *static_cast<void **>(slot) = e->chain;
  e->chain = slot;
}

void *finish_block(char *b, size_t total, bool hdr, bool clear, size_t size) {
  unpoison(b, total);
  if (clear) std::memset(b, 0, total);
  char *user = b;
  if (hdr) {
    uint64_t t = total;
    std::memcpy(b, &t, sizeof t);
    user += 8;
  }
  set_slack(user, size, b + total);
  return user;
}

// Cuts `need` bytes from an extent's tail; null when it has no room.
char *cut_tail(xm_ext_t *e, size_t need, bool *zero) {
  if (e->tail == nullptr || static_cast<size_t>(e->end - e->tail) < need) return nullptr;
  char *b = e->tail;
  e->tail += need;
  if (e->tail == e->end) e->tail = nullptr;
  *zero = (e->flags & EXT_ZERO) != 0;
  return b;
}

void *general_alloc(xm_mgr_t *m, xm_pool_t *p, size_t size, unsigned flags) {
  bool hdr = ((p->flags | flags) & XM_SIZEHDR) != 0;
  bool want_zero = ((p->flags | flags) & XM_ZERO) != 0;
  if (size > (SIZE_MAX >> 2)) return nullptr;
  size_t need = round_up(size + (hdr ? 8 : 0), 16);
  for (xm_ext_t *e = p->extents; e != nullptr; e = e->next) {
    xm_chunk_t **link = reinterpret_cast<xm_chunk_t **>(&e->chain);
    for (xm_chunk_t *c = *link; c != nullptr; link = &c->next, c = c->next) {
      if (c->len() > need) {
        // The remainder stays in place of the chunk; the block is cut from its end.
        c->set_len(c->len() - need);
        return finish_block(reinterpret_cast<char *>(c) + c->len(), need, hdr, want_zero, size);
      }
      if (c->len() == need) {
        *link = c->next;
        return finish_block(reinterpret_cast<char *>(c), need, hdr, want_zero, size);
      }
      if (c->next == nullptr && e->tail != nullptr && reinterpret_cast<char *>(c) + c->len() == e->tail &&
          c->len() + static_cast<size_t>(e->end - e->tail) >= need) {
        // The last chunk borders the tail: take both together.
        *link = nullptr;
        char *b = reinterpret_cast<char *>(c);
        e->tail = b + need;
        if (e->tail == e->end) e->tail = nullptr;
        return finish_block(b, need, hdr, want_zero, size);
      }
    }
    bool zero = false;
    if (char *b = cut_tail(e, need, &zero)) return finish_block(b, need, hdr, want_zero && !zero, size);
  }
  if (p->increment == 0) return nullptr;
  xm_ext_t *e = new_extent(m, p, round_up(need, p->increment), false, want_zero);
  if (e == nullptr) return nullptr;
  bool zero = false;
  char *b = cut_tail(e, need, &zero);
  return finish_block(b, need, hdr, want_zero && !zero, size);
}

void *sequential_alloc(xm_mgr_t *m, xm_pool_t *p, size_t size, unsigned flags) {
  bool hdr = ((p->flags | flags) & XM_SIZEHDR) != 0;
  bool want_zero = ((p->flags | flags) & XM_ZERO) != 0;
  if (size > (SIZE_MAX >> 2)) return nullptr;
  size_t need = round_up(size + (hdr ? 8 : 0), 8);
  bool zero = false;
  xm_ext_t **link = &p->extents;
  for (xm_ext_t *e = p->extents; e != nullptr; link = &e->next, e = e->next) {
    if (char *b = cut_tail(e, need, &zero)) {
      if (e != p->extents) {  // move the extent with room to the front
        *link = e->next;
        e->next = p->extents;
        p->extents = e;
      }
      return finish_block(b, need, hdr, want_zero && !zero, size);
    }
  }
  if (p->increment == 0) return nullptr;
  xm_ext_t *e = new_extent(m, p, round_up(need, p->increment), false, want_zero);
  if (e == nullptr) return nullptr;
  char *b = cut_tail(e, need, &zero);
  return finish_block(b, need, hdr, want_zero && !zero, size);
}

[[noreturn]] void bad_length() {
  std::fputs("BAD LEN ****\n", stdout);
  std::fputs("BAD LEB ****\n", stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  std::abort();
}

void overlap() { std::fputs("xmfree() ERROR: free chain overlap detected!", stderr); }

// Returns the bytes [b, b+len) of extent e to its free chain, merging with neighbouring chunks. A range that
// overlaps a free chunk or leaves the used part of the extent is reported and left out of the chain.
void chain_insert(xm_ext_t *e, char *b, size_t len) {
  char *used_end = e->tail != nullptr ? e->tail : e->end;
  if (b + len > used_end || b + len < b) {
    overlap();
    return;
  }
  xm_chunk_t *prev = nullptr;
  xm_chunk_t *next = static_cast<xm_chunk_t *>(e->chain);
  while (next != nullptr && reinterpret_cast<char *>(next) < b) {
    prev = next;
    next = next->next;
  }
  if ((prev != nullptr && reinterpret_cast<char *>(prev) + prev->len() > b) ||
      (next != nullptr && b + len > reinterpret_cast<char *>(next))) {
    overlap();
    return;
  }
  unpoison(b, len);
  xm_chunk_t *c;
  if (prev != nullptr && reinterpret_cast<char *>(prev) + prev->len() == b) {
    prev->set_len(prev->len() + len);
    c = prev;
    // The block keeps the mark of a free block in its first word, so that a second free of it is refused.
    uint64_t mark = static_cast<uint64_t>(len) | BLOCK_FREE;
    std::memcpy(b, &mark, sizeof mark);
  } else {
    c = reinterpret_cast<xm_chunk_t *>(b);
    c->set_len(len);
    c->next = next;
    if (prev != nullptr)
      prev->next = c;
    else
      e->chain = c;
  }
  if (next != nullptr && reinterpret_cast<char *>(c) + c->len() == reinterpret_cast<char *>(next)) {
    c->set_len(c->len() + next->len());
    c->next = next->next;
  }
  poison(reinterpret_cast<char *>(c) + sizeof(xm_chunk_t), c->len() - sizeof(xm_chunk_t));
}

// Start and length of a general-pool block as freed by xmfree.
bool block_extent(xm_pool_t *p, void *block, int64_t size, unsigned flags, char **start, size_t *len) {
  char *b = static_cast<char *>(block);
  uint64_t l;
  if (((p->flags | flags) & XM_SIZEHDR) || size == -1) {
    b -= 8;
    std::memcpy(&l, b, sizeof l);
  } else {
    l = size < 0 ? 0 : round_up(static_cast<size_t>(size), 16);
  }
  if (l == 0) bad_length();
  if (l & BLOCK_FREE) {  // the header of a block that is free already: a second free
    overlap();
    return false;
  }
  *start = b;
  *len = l;
  return true;
}

void general_free(xm_pool_t *p, void *block, int64_t size, unsigned flags) {
  char *b;
  size_t len;
  if (!block_extent(p, block, size, flags, &b, &len)) return;
  xm_ext_t *e = find_extent(p, b);
  if (e == nullptr) {
    HSTRACE(HS_RC_INVALID);  // not a block of this pool
    return;
  }
  chain_insert(e, b, len);
}

// Grows the block [b, b+old) of extent e in place by `diff` bytes; false when its neighbour has no room.
bool grow_in_place(xm_ext_t *e, char *b, size_t old, size_t diff, bool want_zero) {
  char *end = b + old;
  if (e->tail == end && static_cast<size_t>(e->end - e->tail) >= diff) {
    bool zero = (e->flags & EXT_ZERO) != 0;
    unpoison(end, diff);
    e->tail += diff;
    if (e->tail == e->end) e->tail = nullptr;
    if (want_zero && !zero) std::memset(end, 0, diff);
    return true;
  }
  xm_chunk_t **link = reinterpret_cast<xm_chunk_t **>(&e->chain);
  for (xm_chunk_t *c = *link; c != nullptr && reinterpret_cast<char *>(c) <= end; link = &c->next, c = c->next) {
    if (reinterpret_cast<char *>(c) != end) continue;
    if (c->len() < diff) return false;
    unpoison(end, diff);
    if (c->len() == diff) {
      *link = c->next;
    } else {
      auto *rest = reinterpret_cast<xm_chunk_t *>(end + diff);
      xm_chunk_t moved = {(c->len() - diff) | BLOCK_FREE, c->next};
      unpoison(rest, sizeof *rest);
      *rest = moved;
      *link = rest;
    }
    if (want_zero) std::memset(end, 0, diff);
    return true;
  }
  return false;
}

void *general_realloc(xm_mgr_t *m, xm_pool_t *p, void *block, size_t old_size, size_t new_size, unsigned flags) {
  bool hdr = ((p->flags | flags) & XM_SIZEHDR) != 0;
  bool want_zero = ((p->flags | flags) & XM_ZERO) != 0;
  if (new_size > (SIZE_MAX >> 2)) return nullptr;
  char *b = static_cast<char *>(block);
  size_t old_total;
  size_t new_total;
  if (hdr) {
    b -= 8;
    uint64_t t;
    std::memcpy(&t, b, sizeof t);
    old_total = t;
    if (old_total == 0) bad_length();
    if (t & BLOCK_FREE) {  // a block that is free already
      overlap();
      return nullptr;
    }
    new_total = round_up(new_size + 8, 32);
    if (new_total < old_total && old_total - new_total < 64) {
      unpoison(b + new_total, old_total - new_total);
      std::memset(b + new_total, 0, old_total - new_total);
      set_slack(b + 8, new_size, b + old_total);
      return block;
    }
    if (new_total > old_total && new_total - old_total < 64) new_total = old_total + 64;
  } else {
    old_total = round_up(old_size, 16);
    new_total = round_up(new_size, 16);
    if (old_total == 0) bad_length();
  }
  xm_ext_t *e = find_extent(p, b);
  if (e == nullptr) {
    HSTRACE(HS_RC_INVALID);
    return nullptr;
  }
  char *user = static_cast<char *>(block);
  if (new_total == old_total) {
    set_slack(user, new_size, b + old_total);
    return block;
  }
  if (new_total < old_total) {
    chain_insert(e, b + new_total, old_total - new_total);
    if (hdr) {
      uint64_t t = new_total;
      std::memcpy(b, &t, sizeof t);
    }
    set_slack(user, new_size, b + new_total);
    return block;
  }
  if (grow_in_place(e, b, old_total, new_total - old_total, want_zero)) {
    if (hdr) {
      uint64_t t = new_total;
      std::memcpy(b, &t, sizeof t);
    }
    set_slack(user, new_size, b + new_total);
    return block;
  }
  if (flags & XM_NOMOVE) return nullptr;
  void *fresh = general_alloc(m, p, new_size, flags);
  if (fresh == nullptr) return nullptr;
  size_t keep = hdr ? old_total - 8 : old_size;
  unpoison(b, old_total);
  std::memcpy(fresh, block, keep < new_size ? keep : new_size);
  chain_insert(e, b, old_total);
  return fresh;
}

// Resolves a pool id: -1 the calling thread's pool or the default pool, -2 the process pool; a null pool is
// the default pool when `null_is_default`.
inline xm_pool_t *resolve(xm_pool_t *pool, bool null_is_default) {
  if (pool == XM_POOL_PROCESS) {
    xm_mgr_t *m = g_mgr.load(std::memory_order_acquire);
    if (m != nullptr) return &m->supv;
  }
  if (pool == XM_POOL_THREAD || (pool == nullptr && null_is_default)) {
    if (pool == XM_POOL_THREAD) {
      xm_curpool_fn hook = g_curpool_hook.load(std::memory_order_acquire);
      if (hook != nullptr) {
        xm_pool_t *own = hook();
        if (own == XM_POOL_PROCESS) return resolve(own, false);
        if (own != nullptr && own != XM_POOL_THREAD) return own;
      }
    }
    xm_mgr_t *m = mgr();
    return m != nullptr ? m->deflt : nullptr;
  }
  if (pool == XM_POOL_PROCESS) {
    xm_mgr_t *m = mgr();
    return m != nullptr ? &m->supv : nullptr;
  }
  return pool;
}

void pool_init(xm_pool_t *p, const char *tag, int32_t kind, unsigned flags, size_t initial, size_t increment,
               size_t blksize) {
  std::memset(static_cast<void *>(p), 0, sizeof *p);
  std::memcpy(p->tag, tag, 4);
  p->kind = kind;
  p->flags = flags;
  p->hold = 0;
  pthread_mutex_init(&p->lock, nullptr);
  new (&p->owner) std::atomic<uintptr_t>(0);
  p->initial = round_up(initial, GRANULE);
  p->increment = round_up(increment, GRANULE);
  p->blksize = blksize;
  p->creator = self_id();
}

void pool_link(xm_mgr_t *m, xm_pool_t *p) {
  pthread_mutex_lock(&m->lock);
  p->prev = nullptr;
  p->next = m->pools;
  if (m->pools != nullptr) m->pools->prev = p;
  m->pools = p;
  pthread_mutex_unlock(&m->lock);
}

void pool_unlink(xm_mgr_t *m, xm_pool_t *p) {
  pthread_mutex_lock(&m->lock);
  if (p->prev != nullptr)
    p->prev->next = p->next;
  else if (m->pools == p)
    m->pools = p->next;
  if (p->next != nullptr) p->next->prev = p->prev;
  pthread_mutex_unlock(&m->lock);
}

// Gives back every extent of a pool.
void pool_release_extents(xm_mgr_t *m, xm_pool_t *p) {
  xm_ext_t *e = p->extents;
  p->extents = nullptr;
  while (e != nullptr) {
    xm_ext_t *next = e->next;
    unpoison(e->start, static_cast<size_t>(e->end - e->start));
    extent_memory_free(m, p, e->start, static_cast<size_t>(e->end - e->start));
    std::memset(static_cast<void *>(e), 0x11, sizeof *e);
    pool_guard g(&m->pudl);
    fixed_free(&m->pudl, e);
    e = next;
  }
}

xm_pool_t *pool_create(xm_mgr_t *m, size_t initial, size_t increment, unsigned flags) {
  xm_pool_t *p;
  {
    pool_guard g(&m->pooh);
    p = static_cast<xm_pool_t *>(fixed_alloc(m, &m->pooh));
  }
  if (p == nullptr) return nullptr;
  pool_init(p, "POOL", (flags & XM_SEQUENTIAL) ? KIND_SEQUENTIAL : KIND_GENERAL, flags, initial, increment, 0);
  if (p->initial != 0 && new_extent(m, p, p->initial, true, (flags & XM_ZERO) != 0) == nullptr) {
    pthread_mutex_destroy(&p->lock);
    std::memset(static_cast<void *>(p), 0x11, sizeof *p);
    pool_guard g(&m->pooh);
    fixed_free(&m->pooh, p);
    return nullptr;
  }
  pool_link(m, p);
  return p;
}

// ---- Per-thread caches of the shared pools ----
// The process pool (-2) and the default pool (pool -1 of threads without a pool of their own) serve every
// thread. Each thread keeps, per shared pool, chains of free blocks of the common total lengths (16 to
// CACHE_MAX bytes, one chain per multiple of 16) in front of the pool's free chains: an allocation takes a
// block from its chain and a free puts one there without the pool's lock. An empty chain is refilled with a
// batch of blocks cut under one hold of the pool's lock, and a chain that grows past its limit gives half of
// its blocks back to the pool's free chains, so the pool's lock is taken once per batch. A cached block is
// allocated as far as the pool's chains are concerned: its extent stays held, so the pool's totals stay
// exact. A block freed by another thread than the one that took it goes into the freeing thread's cache.
// Frees are checked as on the pool's own path: the block must lie in an extent of the pool (the extent list
// of these pools only grows, and is walked without the lock), and a size header marked BLOCK_FREE (the block
// is in a cache or in a free chain already) is reported as a free chain overlap and ignored. At its end a
// thread gives its cached blocks back. The shared pools are never deleted, so no cache outlives its pool.
constexpr size_t CACHE_MAX = 1024;
constexpr int CACHE_CLASSES = static_cast<int>(CACHE_MAX / 16) + 1;

struct cache_chain {
  char *head;  // first cached block (its start, the size header); the next one is in its first user word
  uint32_t count;
};

constexpr int CACHE_EXTENTS = 4;

struct pool_cache {
  xm_ext_t *ext[CACHE_EXTENTS];  // extents of blocks freed here lately
  unsigned ext_next;             // the entry replaced next
  cache_chain chain[CACHE_CLASSES];
};

// Trivially destructible, so a thread's cache exists without a constructor; `state` 0 until the thread's
// first use registers its end routine, 1 while in use, 2 once given back at the thread's end.
struct thread_cache {
  int state;
  pool_cache pool[2];  // 0 the process pool, 1 the default pool
};

thread_local thread_cache t_cache;
pthread_key_t g_cache_key;
std::once_flag g_cache_key_once;

// Blocks a chain of total length `len` holds at most (8 KB of blocks, 8 to 64 of them); a refill brings half
// of that.
struct cache_limits {
  uint32_t n[CACHE_CLASSES];
  constexpr cache_limits() : n{} {
    for (int k = 1; k < CACHE_CLASSES; ++k) {
      uint32_t v = 8192u / (16u * static_cast<uint32_t>(k));
      n[k] = v < 8 ? 8 : v > 64 ? 64 : v;
    }
  }
};
constexpr cache_limits g_cache_limits;
inline uint32_t cache_limit(size_t len) { return g_cache_limits.n[len / 16]; }

inline char *cache_next(char *b) {
  char *n;
  std::memcpy(&n, b + 8, sizeof n);
  return n;
}

// Gives `n` blocks of a chain back to the pool's free chains (the caller holds the pool).
void cache_drain(xm_pool_t *p, cache_chain &c, uint32_t n) {
  while (n-- > 0 && c.head != nullptr) {
    char *b = c.head;
    c.head = cache_next(b);
    --c.count;
    uint64_t t;
    std::memcpy(&t, b, sizeof t);
    size_t len = static_cast<size_t>(t & ~BLOCK_FREE);
    unpoison(b, len);
    xm_ext_t *e = find_extent(p, b);
    if (e != nullptr) chain_insert(e, b, len);
  }
}

void cache_release(void *arg) {
  auto *tc = static_cast<thread_cache *>(arg);
  xm_mgr_t *m = g_mgr.load(std::memory_order_acquire);
  tc->state = 2;
  if (m == nullptr) return;
  for (int k = 0; k < 2; ++k) {
    xm_pool_t *p = k == 0 ? &m->supv : m->deflt;
    pool_guard g(p);
    for (cache_chain &c : tc->pool[k].chain) cache_drain(p, c, c.count);
  }
}

// The calling thread's cache of a shared pool, or null (another pool, or the thread is ending).
inline pool_cache *cache_of(xm_mgr_t *m, xm_pool_t *p) {
  int k;
  if (p == &m->supv)
    k = 0;
  else if (p == m->deflt)
    k = 1;
  else
    return nullptr;
  thread_cache &tc = t_cache;
  if (tc.state != 1) {
    if (tc.state == 2) return nullptr;
    std::call_once(g_cache_key_once, [] { pthread_key_create(&g_cache_key, cache_release); });
    pthread_setspecific(g_cache_key, &tc);
    tc.state = 1;
  }
  return &tc.pool[k];
}

// Extent of a shared pool holding b, walked without the pool's lock.
xm_ext_t *shared_extent(xm_pool_t *p, const char *b) {
  for (xm_ext_t *e = __atomic_load_n(&p->extents, __ATOMIC_ACQUIRE); e != nullptr;
       e = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE))
    if (b >= e->start && b < e->end) return e;
  return nullptr;
}

// Allocation from the thread's cache: the block, or null when the pool has no room.
void *cache_alloc(xm_mgr_t *m, xm_pool_t *p, pool_cache *pc, size_t size, unsigned flags) {
  const size_t len = round_up(size + 8, 16);
  cache_chain &c = pc->chain[len / 16];
  if (c.head == nullptr) {
    uint32_t want = cache_limit(len) / 2;
    pool_guard g(p);
    if (p->flags & POOL_EXECUTING) return nullptr;
    for (uint32_t i = 0; i < want; ++i) {
      auto *u = static_cast<char *>(general_alloc(m, p, len - 8, 0));
      if (u == nullptr) break;
      char *b = u - 8;
      uint64_t t = len | BLOCK_FREE;
      std::memcpy(b, &t, sizeof t);
      std::memcpy(u, &c.head, sizeof c.head);
      poison(u + 8, len - 16);
      c.head = b;
      ++c.count;
    }
    if (c.head == nullptr) return nullptr;
  }
  char *b = c.head;
  char *u = b + 8;
  c.head = cache_next(b);
  --c.count;
  uint64_t t = len;
  std::memcpy(b, &t, sizeof t);
  unpoison(u, len - 8);
  if ((p->flags | flags) & XM_ZERO) std::memset(u, 0, len - 8);
  set_slack(u, size, b + len);
  return u;
}

// Free into the thread's cache: true when done here (or refused as a bad free), false for the pool's path.
bool cache_free(xm_pool_t *p, pool_cache *pc, void *block) {
  char *b = static_cast<char *>(block) - 8;
  uint64_t t;
  std::memcpy(&t, b, sizeof t);
  if (t == 0) bad_length();
  if (t & BLOCK_FREE) {  // in a cache or a free chain already
    overlap();
    return true;
  }
  if (t > CACHE_MAX || (t & 15) != 0) return false;
  xm_ext_t *e = nullptr;
  for (xm_ext_t *x : pc->ext)
    if (x != nullptr && b >= x->start && b < x->end) {
      e = x;
      break;
    }
  if (e == nullptr) {
    e = shared_extent(p, b);
    if (e == nullptr) {
      HSTRACE(HS_RC_INVALID);  // not a block of this pool
      return true;
    }
    pc->ext[pc->ext_next++ % CACHE_EXTENTS] = e;
  }
  if (b + t > e->end) {
    overlap();
    return true;
  }
  cache_chain &c = pc->chain[t / 16];
  uint64_t mark = t | BLOCK_FREE;
  std::memcpy(b, &mark, sizeof mark);
  unpoison(b + 8, 8);
  std::memcpy(b + 8, &c.head, sizeof c.head);
  poison(b + 16, static_cast<size_t>(t) - 16);
  c.head = b;
  if (++c.count > cache_limit(static_cast<size_t>(t))) {
    pool_guard g(p);
    cache_drain(p, c, c.count / 2);
  }
  return true;
}

void undo_manager(xm_mgr_t *m) {
  for (xm_pool_t *p : {&m->supv, &m->pooh}) pool_release_extents(m, p);
  // The descriptor pool's extents describe themselves: free their memory last.
  xm_ext_t *e = m->pudl.extents;
  while (e != nullptr) {
    xm_ext_t *next = e->next;
    std::free(e->start);
    e = next;
  }
  pthread_mutex_destroy(&m->lock);
  std::free(m);
}

}  // namespace

xm_mgr_t *xminit(void) {
  xm_mgr_t *m = g_mgr.load(std::memory_order_acquire);
  if (m != nullptr) return m;
  std::lock_guard<std::mutex> once(g_mgr_init);
  m = g_mgr.load(std::memory_order_relaxed);
  if (m != nullptr) return m;
  m = static_cast<xm_mgr_t *>(std::calloc(1, sizeof(xm_mgr_t)));
  if (m == nullptr) return nullptr;
  m->pagesize = sysconf(_SC_PAGESIZE);
  m->granule = GRANULE;
  m->limit = 2147483647;
  m->limit2 = 2147483647;
  pthread_mutex_init(&m->lock, nullptr);
  pool_init(&m->pudl, "PUDL", KIND_FIXED, 0, 32768, 16384, 56);
  pool_init(&m->pooh, "POOH", KIND_FIXED, 0, 32768, 16384, 128);
  pool_init(&m->supv, "SUPV", KIND_GENERAL, XM_SIZEHDR, 65536, 1048576, 0);
  bool ok = new_extent(m, &m->pudl, m->pudl.initial, true, true) != nullptr &&
            new_extent(m, &m->pooh, m->pooh.initial, true, true) != nullptr &&
            new_extent(m, &m->supv, m->supv.initial, true, true) != nullptr;
  if (ok) {
    pool_link(m, &m->pudl);
    pool_link(m, &m->pooh);
    pool_link(m, &m->supv);
    m->deflt = pool_create(m, 8192, 4096, XM_SIZEHDR);
    ok = m->deflt != nullptr;
  }
  if (!ok) {
    undo_manager(m);
    return nullptr;
  }
  m->inited = 1;
  g_mgr.store(m, std::memory_order_release);
  return m;
}

void xmsetcurpoolhook(xm_curpool_fn hook) {
  g_curpool_hook.store(hook != nullptr ? hook : vvlcb_pool, std::memory_order_release);
}

xm_pool_t *xmcurpool(void) {
  xm_curpool_fn hook = g_curpool_hook.load(std::memory_order_acquire);
  return hook != nullptr ? hook() : nullptr;
}

xm_pool_t *xmpoolcr(size_t initial, size_t increment, unsigned flags) {
  xm_mgr_t *m = mgr();
  if (m == nullptr) return nullptr;
  return pool_create(m, initial, increment, flags & ~POOL_EXECUTING);
}

void xmpooldel(xm_pool_t *pool) {
  xm_mgr_t *m = mgr();
  if (m == nullptr || pool == nullptr || pool == XM_POOL_THREAD || pool == XM_POOL_PROCESS) return;
  if (pool == &m->supv || pool == &m->pooh || pool == &m->pudl || pool == m->deflt) return;
  pool_release_extents(m, pool);
  pool_unlink(m, pool);
  pthread_mutex_destroy(&pool->lock);
  std::memset(static_cast<void *>(pool), 0x11, sizeof *pool);
  pool_guard g(&m->pooh);
  fixed_free(&m->pooh, pool);
}

void *xmalloc(xm_pool_t *pool, size_t size, unsigned flags) {
  if (pool == nullptr) return nullptr;
  if (size == 0) return XM_EMPTY_BLOCK;
  xm_pool_t *p = resolve(pool, false);
  if (p == nullptr) return nullptr;
  xm_mgr_t *m = mgr();
  if (size <= CACHE_MAX - 8)
    if (pool_cache *pc = cache_of(m, p)) return cache_alloc(m, p, pc, size, flags);
  pool_guard g(p);
  if (p->flags & POOL_EXECUTING) return nullptr;
  switch (p->kind) {
    case KIND_GENERAL: return general_alloc(m, p, size, flags);
    case KIND_SEQUENTIAL: return sequential_alloc(m, p, size, flags);
    default: return fixed_alloc(m, p);
  }
}

void *xmrealloc(xm_pool_t *pool, void *block, size_t old_size, size_t new_size, unsigned flags) {
  xm_pool_t *p = resolve(pool, true);
  if (p == nullptr) return nullptr;
  if (block == nullptr || block == XM_EMPTY_BLOCK) return xmalloc(p, new_size, flags);
  if (new_size == 0) {
    xmfree(p, block, (flags & XM_SIZEHDR) ? -1 : static_cast<int64_t>(old_size));
    return XM_EMPTY_BLOCK;
  }
  xm_mgr_t *m = mgr();
  pool_guard g(p);
  if (p->kind != KIND_GENERAL || (p->flags & POOL_EXECUTING)) return nullptr;
  return general_realloc(m, p, block, old_size, new_size, flags);
}

int xmfree(xm_pool_t *pool, void *block, int64_t size) {
  if (block == nullptr || block == XM_EMPTY_BLOCK) return 0;
  xm_pool_t *p = resolve(pool, true);
  if (p == nullptr) return 0;
  if (pool_cache *pc = cache_of(mgr(), p))
    if (cache_free(p, pc, block)) return 0;
  pool_hold(p);
  if (!(p->flags & POOL_EXECUTING)) {
    if (p->kind == KIND_GENERAL)
      general_free(p, block, size, 0);
    else if (p->kind == KIND_FIXED)
      fixed_free(p, block);
  }
  return pool_release(p);
}

int xmpoolexec(xm_pool_t *pool, int execute) {
  xm_pool_t *p = resolve(pool, false);
  if (p == nullptr || !(p->flags & XM_EXECMEM)) return -1;
  pool_guard g(p);
  for (xm_ext_t *e = p->extents; e != nullptr; e = e->next)
    if (hscgprotect(e->start, static_cast<size_t>(e->end - e->start), execute) != 0) return -1;
  if (execute)
    p->flags |= POOL_EXECUTING;
  else
    p->flags &= ~POOL_EXECUTING;
  return 0;
}

void xmstats(xm_stats_t *out) {
  xm_mgr_t *m = mgr();
  *out = {};
  if (m == nullptr) return;
  pthread_mutex_lock(&m->lock);
  out->held = m->held;
  out->peak = m->peak;
  out->limit = m->limit;
  for (xm_pool_t *p = m->pools; p != nullptr; p = p->next) ++out->pools;
  pthread_mutex_unlock(&m->lock);
}
