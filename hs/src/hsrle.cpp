// Escape run-length codec for rows. After the escape byte 0x19 comes a count byte c: 0 is one literal 0x19,
// 1..129 that many blanks, 130..193 c-127 zero bytes, 194..255 c-191 copies of the byte that follows.
#include "hsrle.h"

#include <algorithm>
#include <cstring>

#include "hscodecconst.h"

namespace {

constexpr uint8_t BLANK = 0x20;
constexpr int64_t MAX_BLANKS = 129;  // count byte = length
constexpr int64_t MAX_ZEROS = 66;    // count byte = length + 127
constexpr int64_t MAX_OTHER = 63;    // count byte = length + 191 (the expander accepts up to 64)

inline bool run_at(const uint8_t *s, int64_t i, int64_t n) {
  return i + 2 < n && s[i + 1] == s[i] && s[i + 2] == s[i];
}

int64_t compress(uint8_t *d, const uint8_t *s, int64_t cap, int64_t n) {
  int64_t i = 0, o = 0;
  while (i < n) {
    uint8_t b = s[i];
    if (run_at(s, i, n)) {
      int64_t limit = b == BLANK ? MAX_BLANKS : b == 0 ? MAX_ZEROS : MAX_OTHER;
      int64_t end = std::min(n, i + limit);
      int64_t j = i + 3;
      while (j < end && s[j] == b) ++j;
      int64_t run = j - i;
      if (b == BLANK || b == 0) {
        if (o + 2 > cap) return -n;
        d[o] = HSRLE_ESCAPE;
        d[o + 1] = static_cast<uint8_t>(b == BLANK ? run : run + 127);
        o += 2;
      } else {
        if (o + 3 > cap) return -n;
        d[o] = HSRLE_ESCAPE;
        d[o + 1] = static_cast<uint8_t>(run + 191);
        d[o + 2] = b;
        o += 3;
      }
      i = j;
    } else if (b == HSRLE_ESCAPE) {
      if (o + 2 > cap) return -n;
      d[o] = HSRLE_ESCAPE;
      d[o + 1] = 0;
      o += 2;
      ++i;
    } else {
      // A stretch of plain bytes up to the next escape byte or run, copied at once.
      int64_t j = i + 1;
      while (j < n && s[j] != HSRLE_ESCAPE && !run_at(s, j, n)) ++j;
      if (o + (j - i) > cap) return -n;
      std::memcpy(d + o, s + i, j - i);
      o += j - i;
      i = j;
    }
  }
  return o;
}

int64_t expand(uint8_t *d, const uint8_t *s, int64_t cap, int64_t n) {
  int64_t i = 0, o = 0;
  while (i < n) {
    if (o == cap) return -(cap + (n - i));
    if (s[i] != HSRLE_ESCAPE) {
      const void *esc = std::memchr(s + i, HSRLE_ESCAPE, n - i);
      int64_t j = esc != nullptr ? static_cast<const uint8_t *>(esc) - s : n;
      int64_t k = std::min(j - i, cap - o);
      std::memcpy(d + o, s + i, k);
      o += k;
      i += k;
      continue;
    }
    if (i + 1 >= n) return HS_CODEC_MALFORMED;
    uint8_t c = s[i + 1];
    int64_t count, size = 2;
    uint8_t value;
    if (c == 0) {
      count = 1;
      value = HSRLE_ESCAPE;
    } else if (c <= 129) {
      count = c;
      value = BLANK;
    } else if (c <= 193) {
      count = c - 127;
      value = 0;
    } else {
      if (i + 2 >= n) return HS_CODEC_MALFORMED;
      count = c - 191;
      value = s[i + 2];
      size = 3;
    }
    if (o + count > cap) {
      // A run that does not fit fills the output to its end; the item counts as unread.
      std::memset(d + o, value, cap - o);
      return -(cap + (n - i));
    }
    std::memset(d + o, value, count);
    o += count;
    i += size;
  }
  return o;
}

}  // namespace

int64_t hsrle(int expand_flag, void *out, const void *in, int64_t out_capacity, int64_t in_length) {
  if (in_length < 0 || out_capacity < 0 || (in_length > 0 && in == nullptr) ||
      (out_capacity > 0 && out == nullptr))
    return HS_CODEC_MALFORMED;
  auto *d = static_cast<uint8_t *>(out);
  auto *s = static_cast<const uint8_t *>(in);
  return expand_flag != 0 ? expand(d, s, out_capacity, in_length) : compress(d, s, out_capacity, in_length);
}
