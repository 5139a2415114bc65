// Memory of the host layer: C heap wrappers and memory pools. Pool ids: a pool header, XM_POOL_THREAD (-1,
// the calling thread's pool) or XM_POOL_PROCESS (-2, the process pool). A request for 0 bytes yields the
// value 1, a valid empty block that xmfree and xmrealloc accept.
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

void *hsmalloc(size_t size);
void *hscalloc(size_t count, size_t size);
void *hsrealloc(void *block, size_t size);
void hsfree(void *block);

// Creates the high-memory state once and returns it.
hs_himem_t *hsmeminit(void);
// Creates the memory manager once; returns it, or null on failure.
xm_mgr_t *xminit(void);

xm_pool_t *xmpoolcr(size_t initial, size_t increment, unsigned flags);
void xmpooldel(xm_pool_t *pool);
void *xmalloc(xm_pool_t *pool, size_t size, unsigned flags);
void *xmrealloc(xm_pool_t *pool, void *block, size_t old_size, size_t new_size, unsigned flags);
int xmfree(xm_pool_t *pool, void *block, int64_t size);
