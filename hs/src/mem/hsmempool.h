// Memory of the data server's own code: every block comes from the process-wide kernel pool (pool -2), so
// blocks may be freed on any thread; high-memory blocks come from the "HSMEM" state (hshimalloc).
#pragma once

#include <cstddef>

struct hs_himem_t;

// Null for size 0, else size bytes of the process pool (not zeroed).
void *hsmemget(size_t size);
// Null when size is 0; else count x size bytes, zeroed (null when the product overflows).
void *hsmemcal(size_t count, size_t size);
// The pool's resize: a null block allocates; null when the pool cannot grow the block (it stays valid).
void *hsmemrea(void *block, size_t size);
// Returns a block of hsmemget, hsmemcal or hsmemrea; null is ignored.
void hsmemfre(void *block);
// The high-memory state, made once (the same one hshimalloc and hshifree use).
hs_himem_t *hsmempool(void);
