// In-memory heap sort of fixed-length entries by a key field or a caller's comparison.
#pragma once

#include <cstddef>
#include <cstdint>

// Compares two entries: negative, 0 or positive.
using zheap_cmp_t = int (*)(const void *a, const void *b);

// Sorts `count` entries of `size` bytes at `base` into ascending order (equal keys in no particular order).
// Without a comparison: key offset 0 and a positive key length compare that many bytes as memcmp does; key
// length -3 compares signed 16-bit integers at the key offset; anything else compares as zvalcmp does.
// 0; -1 a null base with entries; -2 an entry size of 0 or below, a negative key offset, or an entry shorter
// than the key; -3 no memory for the swap area (entries over 256 bytes swap through the thread's pool).
int32_t zheapsort(void *base, int64_t size, int64_t count, int32_t keylen, int32_t keyoff, zheap_cmp_t cmp);
