// Segment data of a hybrid index: the expander of stored segment data (raw bitmaps, run-length pairs, row
// lists) into a segment bitmap.
#include "ixhysegl.h"

#include <cstring>

int ixhysegexp(void *bitmap, int32_t bmlen, int32_t kind, const void *data, int64_t datalen, int64_t start, int zero) {
  auto *bm = static_cast<uint8_t *>(bitmap);
  const auto *in = static_cast<const uint8_t *>(data);
  if (bm == nullptr || bmlen < 0 || datalen < 0 || (datalen > 0 && in == nullptr)) return -1;
  switch (kind) {
    case 1:
      // A raw bitmap is exactly one bitmap long: a shorter one would be read past its end.
      if (datalen != bmlen) return -1;
      std::memcpy(bm, in, static_cast<size_t>(bmlen));
      return 0;
    case 3: {
      if (datalen % 8 != 0) return -1;
      if (!zero) std::memset(bm, 0, static_cast<size_t>(bmlen));
      auto *words = static_cast<uint32_t *>(bitmap);
      const int64_t bits = int64_t(bmlen) * 8;
      for (int64_t i = 0; i < datalen; i += 8) {
        int64_t row;
        std::memcpy(&row, in + i, 8);
        const int64_t o = row - start;
        if (row < 1 || o < 0 || o >= bits) return -1;
        words[o / 32] |= 0x80000000u >> (o % 32);
      }
      return 0;
    }
    case 2: {
      int64_t produced = 0, i = 0;
      bool fits = true;
      while (produced < bmlen && i + 1 < datalen) {
        const int64_t count = in[i];
        const uint8_t value = in[i + 1];
        if (produced + count > bmlen) {
          fits = false;
          break;
        }
        if (!(value == 0 && zero)) std::memset(bm + produced, value, static_cast<size_t>(count));
        produced += count;
        i += 2;
      }
      if (!zero) std::memset(bm + produced, 0, static_cast<size_t>(bmlen - produced));
      return fits && i == datalen ? 0 : -1;
    }
    default:
      return -1;
  }
}
