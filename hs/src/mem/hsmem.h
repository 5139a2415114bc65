// Memory of the host layer: C heap wrappers, high memory, executable memory and memory pools. Pool ids: a pool
// header, XM_POOL_THREAD (-1, the calling thread's pool) or XM_POOL_PROCESS (-2, the process pool). A request
// for 0 bytes yields the value 1, a valid empty block that xmfree and xmrealloc accept.
#pragma once

#include <cstddef>
#include <cstdint>

struct xm_pool_t;
struct xm_mgr_t;
struct hs_himem_t;

#define XM_POOL_THREAD (reinterpret_cast<xm_pool_t *>(static_cast<intptr_t>(-1)))
#define XM_POOL_PROCESS (reinterpret_cast<xm_pool_t *>(static_cast<intptr_t>(-2)))
#define XM_EMPTY_BLOCK (reinterpret_cast<void *>(static_cast<uintptr_t>(1)))

// Flags of pools and calls.
constexpr unsigned XM_ZERO = 0x04;       // zero-fill new blocks
constexpr unsigned XM_NOMOVE = 0x08;     // reallocation must not move the block
constexpr unsigned XM_SIZEHDR = 0x20;    // blocks carry an 8-byte size header
constexpr unsigned XM_SEQUENTIAL = 0x200;
constexpr unsigned XM_HIGHMEM = 0x1000;
constexpr unsigned XM_EXECMEM = 0x2000;

// The C heap.
void *hsmalloc(size_t size);
void *hscalloc(size_t count, size_t size);
void *hsrealloc(void *block, size_t size);
void hsfree(void *block);

// Creates the high-memory state once and returns it (again after hsmemterm).
hs_himem_t *hsmeminit(void);
// Ends the high-memory state: its lock is destroyed and its mode forgotten (decided anew after the next
// hsmeminit). Any record but the process's own, or a lock that cannot be destroyed, ends the process.
void hsmemterm(hs_himem_t *record);
// High memory: whole pages straight from the operating system (or the C heap when the option HIMEMENABLE is 0
// or less); null on failure. hshifree takes the size given at allocation.
void *hshimalloc(size_t size);
void hshifree(void *block, size_t size);

// Executable memory: zeroed, writable pages (*zeroed_out set to 1); null on failure. The code is written
// first, then hscgprotect(block, size, 1) switches the pages to read+execute; hscgprotect(block, size, 0)
// switches them back to read+write. Pages are never writable and executable at once. Returns 0 or -1.
void *hscgmalloc(size_t size, int *zeroed_out);
int hscgprotect(void *block, size_t size, int execute);
void hscgfree(void *block, size_t size);

// Creates the memory manager once; returns it, or null on failure.
xm_mgr_t *xminit(void);

// Hook that answers the calling thread's own pool (null: the thread has none, pool -1 is the default pool).
// By default it is the pool of the thread's VVLCB; a null hook restores that.
typedef xm_pool_t *(*xm_curpool_fn)(void);
void xmsetcurpoolhook(xm_curpool_fn hook);
// The calling thread's own pool, null without one.
xm_pool_t *xmcurpool(void);

xm_pool_t *xmpoolcr(size_t initial, size_t increment, unsigned flags);
void xmpooldel(xm_pool_t *pool);
void *xmalloc(xm_pool_t *pool, size_t size, unsigned flags);
void *xmrealloc(xm_pool_t *pool, void *block, size_t old_size, size_t new_size, unsigned flags);
int xmfree(xm_pool_t *pool, void *block, int64_t size);

// Switches every extent of an executable-memory pool (XM_EXECMEM) to read+execute (execute 1) or back to
// read+write (execute 0). While a pool is executable its blocks can be neither allocated nor freed.
// Returns 0, or -1 for a pool that is not an executable-memory pool or when the switch fails.
int xmpoolexec(xm_pool_t *pool, int execute);

// Accounting of the C heap bytes held by pools (for tests and reports).
struct xm_stats_t {
  size_t held;   // bytes of the C heap held by pool extents
  size_t peak;   // the largest value of held so far
  size_t limit;  // limit on held
  int pools;     // pools in the manager's list (built-in pools included)
};
void xmstats(xm_stats_t *out);
