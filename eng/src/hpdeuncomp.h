// The 0x19 run-length code of row blocks between engine and data server.
#pragma once

#include <cstdint>

// Expands (direction non-zero) or compresses (direction 0) in_length bytes of `in` into at most out_size
// bytes of `out`. Expanding: the bytes written when the input is used up, out_size when both end together,
// -(out_size + unread input bytes) when the output fills first, and HS_CODEC_MALFORMED (below every other
// result) when the input ends inside an escape. Compressing: the compressed length, or -(in_length) when
// the output is too small (the block then goes uncompressed).
int64_t hpdeuncomp(int32_t direction, void *out, const void *in, int64_t out_size, int64_t in_length);
