// LZW codec for blocks: codes 9 to 12 bits wide, packed from the lowest bit of each byte upward; the encoder
// restarts its dictionary each time the code width grows.
#pragma once

#include <cstdint>

#include "hsrc.h"

// Operations of the context.
constexpr int32_t HSLZW_PREPARE = 0;
constexpr int32_t HSLZW_ENCODE = 1;
constexpr int32_t HSLZW_DECODE = 2;
constexpr int32_t HSLZW_RELEASE = 3;

// Results besides 0 and the host layer's 0x80000406 (invalid code) and 0x80000407 (no memory).
constexpr hs_rc_t HSLZW_RC_NOFIT = 1029;                 // the code would not fit in the input length
constexpr hs_rc_t HSLZW_RC_OUTFULL = hs_rc(0x80000408);  // the decoded text does not fit

struct hs_lzwstate_t;

// The context a caller keeps for a table; fields in order.
struct hs_lzw_t {
  int32_t operation;  // HSLZW_PREPARE, HSLZW_ENCODE, HSLZW_DECODE or HSLZW_RELEASE
  int64_t length;     // encode: the input length, also the output capacity; decode: the output capacity,
                      // set to the bytes produced
  int64_t result;     // encode: set to the bytes written; decode: the input length
  const void *in;
  void *out;
  hs_lzwstate_t *state;  // made by HSLZW_PREPARE, freed by HSLZW_RELEASE
};

// Runs the context's operation: 0; HSLZW_RC_NOFIT; 0x80000406 for invalid encoded data (or a context
// without state); HSLZW_RC_OUTFULL; 0x80000407 without memory; default_result for an unknown operation.
// `reserved` is not used. Never reads or writes past the buffers.
hs_rc_t hslzw(hs_lzw_t *ctx, void *reserved, hs_rc_t default_result);
