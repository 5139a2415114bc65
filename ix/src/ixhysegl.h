// Segment data of a hybrid index: the expander of stored segment data into a segment bitmap.
#pragma once

#include <cstdint>

// Segment kinds, as stored in segment-list entries and held by row-id set nodes.
constexpr int32_t IX_SEG_NEW = 0, IX_SEG_RAW = 1, IX_SEG_RLE = 2, IX_SEG_LIST = 3, IX_SEG_ONE = 4, IX_SEG_EMPTY = 5;

// Expands stored segment data of `kind` into a bitmap of `bmlen` bytes whose first bit is row `start`:
// IX_SEG_RAW copies the data, which must be exactly `bmlen` bytes; IX_SEG_LIST sets the bit of every 8-byte
// row number (host order), each of which must fall inside the bitmap; IX_SEG_RLE expands (count, value)
// byte pairs. `zero` says the bitmap is already all zero (nothing is cleared then, and zero runs are
// skipped). 0, or -1 for data that does not fit its kind or the bitmap (a pair that would run past the
// bitmap's end is not stored) or another kind.
int ixhysegexp(void *bitmap, int32_t bmlen, int32_t kind, const void *data, int64_t datalen, int64_t start, int zero);
