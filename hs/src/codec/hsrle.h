// Escape run-length codec for rows: runs of 3 or more equal bytes become escapes introduced by 0x19.
#pragma once

#include <cstdint>

// The escape byte and the count ranges that follow it.
constexpr uint8_t HSRLE_ESCAPE = 0x19;

// Compresses (expand == 0) or expands (expand != 0) in_length bytes of `in` into at most out_capacity bytes
// of `out`. No state and no memory of its own.
// Compress: the output length, or minus in_length when the output does not fit.
// Expand: the bytes produced when the input ends first (out_capacity when both end together); minus
// (out_capacity + the input not yet expanded, counted from the first item that did not fit) when the output
// is full before the input ends; HS_CODEC_MALFORMED (hscodecconst.h) when the input ends inside an escape.
// Never reads past in_length nor writes past out_capacity; bytes of `out` past the output produced may be
// overwritten.
int64_t hsrle(int expand, void *out, const void *in, int64_t out_capacity, int64_t in_length);

// Whether the codec may take its input in 32-byte steps where the processor has them (1, the default) or
// keeps to 16-byte steps (0); both give the same results, which tests hold them to. Returns the setting before.
int hsrlewide(int on);
