// whgsmkkey: the group key of a row: its segments (placeholder, formatted, character, order-preserving
// numeric), descending ones complemented, blank fill, then every 4-byte word reversed so that keys compare as
// unsigned native words in the byte order of the segments.
#include <cstring>

#include "hsenc64.h"
#include "hssrvlib.h"
#include "whgs.h"

namespace {

double widen(const unsigned char *p, int32_t len) {
  if (len == 8) {
    double v;
    std::memcpy(&v, p, 8);
    return v;
  }
  unsigned char b[8] = {};
  const int32_t n = len > 8 ? 8 : len;
  std::memcpy(b + 8 - n, p, static_cast<size_t>(n));
  double v;
  std::memcpy(&v, b, 8);
  return v;
}

}  // namespace

hs_rc_t whgsmkkey(whgs_t *, int pad, const whgs_keyd_t *kd, int32_t nkd, const void *row, int32_t keysize,
                  void *dst) {
  auto *out = static_cast<unsigned char *>(dst);
  const auto *r = static_cast<const unsigned char *>(row);
  int32_t pos = 0;
  for (int32_t i = 0; i < nkd; ++i) {
    const whgs_keyd_t &k = kd[i];
    unsigned char *seg = out + pos;
    int32_t len;
    if (k.flags & WHGS_KD_PLACE) {
      std::memcpy(seg, "GGGGGGGG", 8);
      len = 8;
    } else if (k.flags & WHGS_KD_FMT) {
      len = k.width;
      std::memset(seg, ' ', static_cast<size_t>(len));
      int rc = k.type == 1 ? xffmtd(nullptr, widen(r + k.rowoff, k.len), len, 0, k.fmt, reinterpret_cast<char *>(seg))
                           : xffmtv(nullptr, r + k.rowoff, k.len, k.fmt, reinterpret_cast<char *>(seg), len);
      if (rc != 0 && rc != 2) return hs_rc(0x80000603);  // the value cannot be put in its group
    } else if (k.type == 1 && k.len == 8) {
      // hsdkey of an 8-byte number, in a register: the sign bit set on non-negative values and negative
      // zero, every other value complemented, then big-endian.
      len = 8;
      uint64_t v;
      std::memcpy(&v, r + k.rowoff, 8);
      constexpr uint64_t SIGN = uint64_t{1} << 63;
      v = (v & SIGN) == 0 || v == SIGN ? v | SIGN : ~v;
      v = __builtin_bswap64(v);
      std::memcpy(seg, &v, 8);
    } else {
      len = k.len;
      std::memcpy(seg, r + k.rowoff, static_cast<size_t>(len));
      if (k.type == 1) hsdkey(seg, len);
    }
    if (k.flags & WHGS_KD_DESC)
      for (int32_t j = 0; j < len; ++j) seg[j] = static_cast<unsigned char>(~seg[j]);
    pos += len;
  }
  if (pad && pos < keysize) std::memset(out + pos, ' ', static_cast<size_t>(keysize - pos));
  for (int32_t w = 0; w + 4 <= keysize; w += 4) {
    uint32_t v;
    std::memcpy(&v, out + w, 4);
    v = __builtin_bswap32(v);
    std::memcpy(out + w, &v, 4);
  }
  return 0;
}
