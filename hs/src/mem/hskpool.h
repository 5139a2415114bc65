// The run-time kernel's memory pools as the host layer offers them to the server's own pool layer: create,
// allocate, free, resize, clear, size hint and destroy, over the kernel pool object's slots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsrc.h"

struct hs_kpool_t;  // a kernel memory pool

// Allocation flag and pool attribute: zero-filled blocks (as a pool attribute: every block of the pool).
constexpr uint32_t HS_KPOOL_CLEAR = 0x80000000u;
// Pool attribute: the initial size given at creation is to be used.
constexpr uint32_t HS_KPOOL_INITIAL = 0x00020000u;

// A new kernel pool (null when no kernel or no memory). `initial` is the memory expected at first.
hs_kpool_t *hskpoolcr(uint32_t attrs, size_t initial, const char *name);
// A block of `size` bytes (zero-filled with HS_KPOOL_CLEAR), or null when the pool is null or short.
void *hskpoolget(hs_kpool_t *pool, size_t size, uint32_t flags);
// Returns a block to its pool; `length` is its size or -1 (the kernel keeps sizes itself). Null ignored.
void hskpoolput(hs_kpool_t *pool, void *block, int64_t length);
// Resizes a block (the bytes past its old size zero-filled with HS_KPOOL_CLEAR); null when the kernel cannot,
// the block then unchanged.
void *hskpoolresize(hs_kpool_t *pool, void *block, size_t size, uint32_t flags);
// Frees every block of the pool; the pool stays usable. 0, or 0x80040002 for a null pool.
hs_rc_t hskpoolclear(hs_kpool_t *pool);
// Tells the pool the size of the chunks it should grow by (0 ignored).
hs_rc_t hskpoolhint(hs_kpool_t *pool, size_t bytes);
// Destroys the pool with every block it holds. Null ignored.
void hskpooldel(hs_kpool_t *pool);

// A kernel extension by name (null when it cannot be loaded) and its release; hskextiface gives the
// extension's own operation vector, whose type the caller that named it knows.
struct hs_kext_t;
hs_kext_t *hskextload(const char *name);
const void *hskextiface(const hs_kext_t *ext);
void hskextrelease(hs_kext_t *ext);
