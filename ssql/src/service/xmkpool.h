// The data server's memory pools on the run-time kernel's pools: blocks that remember their pool, so that
// free and resize need none; pool ids -1 (the calling thread's pool, else "defpool") and -2 ("supvpool");
// pools that callers create, clear and destroy whole. Every pool may be used by several threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsrc.h"

struct hs_kpool_t;

// Pool ids besides kernel pool handles.
#define XMK_POOL_THREAD (reinterpret_cast<void *>(static_cast<intptr_t>(-1)))
#define XMK_POOL_SUPV (reinterpret_cast<void *>(static_cast<intptr_t>(-2)))
// What a request for 0 bytes returns: an empty block that free and resize accept like a null one.
#define XMK_EMPTY (reinterpret_cast<void *>(static_cast<uintptr_t>(1)))

// Allocation flag: the block is zero-filled. Other flag bits are accepted and ignored.
constexpr uint32_t XMK_ZERO = 0x4;

// The process's pool set.
struct xmk_poolset_t {
  int32_t initialised;   // 1 once complete
  int64_t pagesize;      // the kernel property "host.pagesize"
  int32_t sizeclass;     // 1024
  hs_kpool_t *defpool;   // "defpool": pool -1 of a thread without a pool of its own
  hs_kpool_t *supvpool;  // "supvpool": pool -2
};

// Makes the pool set once per process (a later call returns it); null when the kernel pools cannot be made.
xmk_poolset_t *xmkinit(void);

// Creates a kernel pool "pool" whose blocks are zero-filled; `initial` (non-zero) is the memory expected at
// first, `growth` (non-zero) the size hint it grows by. The third argument is ignored. Null when short.
void *xmkpoolcr(size_t initial, size_t growth, uint32_t flags);
// A block of `size` bytes (zero-filled with XMK_ZERO), XMK_EMPTY for 0 bytes, null when the pool id is
// null or no memory is left.
void *xmkalloc(void *pool, size_t size, uint32_t flags);
// Returns a block to the pool it came from (null and XMK_EMPTY ignored); `length` is passed on (-1 when
// the caller does not track it). The pool argument is not used.
void xmkfree(void *pool, void *block, int64_t length);
// Resizes a block in its own pool: null or XMK_EMPTY allocates from `pool`; new length 0 frees and returns
// XMK_EMPTY; null when the kernel cannot resize (the block is then unchanged).
void *xmkrealloc(void *pool, void *block, int64_t oldlength, size_t newlength, uint32_t flags);
// Releases every block of the pool (ids resolved) and keeps it usable; 0, or 0x80040002 for a null pool.
hs_rc_t xmkpoolclr(void *pool);
// Destroys the pool (ids resolved) with all its blocks. Null ignored.
void xmkpooldel(void *pool);

// Sets the calling thread's own pool (null: none, pool -1 is then "defpool"); returns the previous one. The
// pool stays the caller's: it is not destroyed when the thread ends.
void *xmksetcurpool(void *pool);
// Makes a pool of xmkpoolcr's sizes the calling thread's own, destroyed when the thread ends (its exit
// callbacks run); null when it cannot be made or the callback cannot be registered.
void *xmkthrpool(size_t initial, size_t growth);
// The kernel pool a pool id stands for (null for a null id or when the pool set cannot be made).
hs_kpool_t *xmkresolve(void *pool);
