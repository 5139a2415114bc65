// Buffer sets for cursors: d transfer-vector elements and the memory they point to in one allocation, freed
// with daxfree; and the place of a row within a cursor's buffer set.
#pragma once

#include <cstdint>

#include "daiocb.h"
#include "dafile.h"
#include "hsrc.h"


// d elements, each with a data area of a x b x c bytes (record length, rows per block, 1), the areas one after
// another behind the elements. Every element starts unfilled (count -1) at no block (pos -1), without a
// row-number vector. *size = a x b x c. 0, or 0x80000227 when memory runs out (or the sizes overflow).
hs_rc_t dabufpairs(int32_t a, int32_t b, int32_t c, int32_t d, da_iovec_t **set, int32_t *size);
// As dabufpairs, and each element also gets a row-number vector of b x c entries: the allocation holds the d
// elements, then the d vectors, then the d data areas. For tables stored in variable-length blocks.
hs_rc_t dabufvec(int32_t a, int32_t b, int32_t c, int32_t d, da_iovec_t **set, int32_t *size);
// The place of row `index` (0-based over the cursor's buffer set) for fixed-length rows: in element
// index / rows per transfer, at (index mod rows per transfer) x row length; null for a negative index or one
// beyond the elements of the cursor's last vector call.
void *dabufrow(const da_iocb_t *cb, int64_t index);
// Frees a buffer set (or any block of this layer allocated in one piece); null is accepted.
void daxfree(void *block);
