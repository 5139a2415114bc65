// Control-byte run-length codec for data blocks: favours runs of zero bytes, blanks and the byte 0x40.
#pragma once

#include <cstdint>

// Compresses (expand == 0) or expands (expand != 0) in_length bytes of `in` into at most out_capacity bytes
// of `out`. No state and no memory of its own. Success gives the output length.
// Compress, output too small: the input length not yet consumed minus out_capacity, but never more than 0
// (callers compress with out_capacity == in_length and take 0 or less as "not compressible").
// Expand, output full before the input ends (or an item that would pass the end of the output, which is
// not written): the input length not yet consumed minus out_capacity, but never more than -1;
// HS_CODEC_MALFORMED (hscodecconst.h) when the input ends inside an item.
// Never reads past in_length nor writes past out_capacity.
int64_t hsrlc2(int expand, void *out, const void *in, int64_t out_capacity, int64_t in_length);
