// Work memory pools: blocks taken from one pool may be returned one by one or all at once; a pool may be
// used by several threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsrc.h"

// Creates a pool; `size` is the memory expected at first and `growth` the usual block size (both hints).
// Null when no memory.
void *xmkpoolcr(size_t size, size_t growth, uint32_t options);
// A block of `size` bytes from the pool (8-aligned, not zeroed), or null when short.
void *xmkalloc(void *pool, size_t size, uint32_t flags);
// Returns a block of xmkalloc to its pool (`bytes` is its size, not needed here). Null ignored.
void xmkfree(void *pool, void *block, size_t bytes);
// Releases every block of the pool and keeps the pool; 0x80040002 for a null pool.
hs_rc_t xmkpoolclr(void *pool);
// Destroys the pool with all its blocks. Null ignored.
void xmkpooldel(void *pool);
