// Character columns transcoded in place over one of the kernel's transcoding pipelines: the probe of whether
// plain ASCII bytes stay themselves (then a column of them needs no work), and the conversion of one column,
// with the kind of loss it met. Table storage's row transcoders and the engine's local bridge share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qvkernel.h"

struct hs_nlsenc_t;
struct qv_nlsconv_t;

// A pipeline between two encodings, with the descriptors of its source and target.
struct hs_colxlat_t {
  qv_nlsconv_t *pipe;
  hs_nlsenc_t *src, *dst;
  bool asciisame;  // bytes below 0x80 convert to themselves, one for one
};

// What a column's conversion lost: nothing, its end (the target form is longer), an unmappable character,
// or the pipeline failed otherwise.
enum class hs_colloss_t { none, trunc, map, other };

// Whether every byte below 0x80 converts to itself, alone. A byte that is not a character by itself (a
// stateful or wide encoding) fails the probe.
bool hscolprobe(qv_nlsconv_t *pipe);
// Whether the bytes are all below 0x80 (every column of every row asks: inline, eight bytes a step).
inline bool hscolascii(const uint8_t *p, size_t n) {
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= p[i];
  return (acc & 0x8080808080808080ull) == 0;
}
// Converts one column of `len` bytes in place into `col`; `src` holds a copy of its bytes. Under `tolerate`
// an unmappable character (a last one cut by the column's end among them) is dropped (a '?' in its place when
// ASCII stays itself) and the conversion goes on.
// The rest of the column is filled with the target's blanks. *status receives the kernel status of a loss.
hs_colloss_t hscolconv(const hs_colxlat_t *x, const uint8_t *src, uint8_t *col, size_t len, bool tolerate,
                       qv_rc_t *status);
