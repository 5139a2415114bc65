// Escape run-length codec for rows. After the escape byte 0x19 comes a count byte c: 0 is one literal 0x19,
// 1..129 that many blanks, 130..193 c-127 zero bytes, 194..255 c-191 copies of the byte that follows.
// Both directions work eight bytes at a time where input and output have room and fall back to the exact
// byte path near either end, so results are the same as byte by byte.
#include "hsrle.h"

#include <algorithm>
#include <cstring>

#include "hscodecconst.h"

namespace {

constexpr uint8_t BLANK = 0x20;
constexpr int64_t MAX_BLANKS = 129;  // count byte = length
constexpr int64_t MAX_ZEROS = 66;    // count byte = length + 127
constexpr int64_t MAX_OTHER = 63;    // count byte = length + 191 (the expander accepts up to 64)

constexpr uint64_t ONES = 0x0101010101010101ULL;
constexpr uint64_t HIGHS = 0x8080808080808080ULL;
constexpr uint64_t ESCAPES = ONES * HSRLE_ESCAPE;

inline uint64_t load8(const uint8_t *p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}
inline void store8(uint8_t *p, uint64_t x) { std::memcpy(p, &x, 8); }

// The high bit of each byte of the result is set exactly where that byte of x is zero (no false hits from
// borrows, unlike the shorter subtraction form).
inline uint64_t zero_bytes(uint64_t x) {
  constexpr uint64_t LOWS = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((x & LOWS) + LOWS) | x) & HIGHS;
}
// Index of the first marked byte (little-endian: the lowest bits come first in memory).
inline int64_t first_byte(uint64_t marks) { return __builtin_ctzll(marks) >> 3; }

inline bool run_at(const uint8_t *s, int64_t i, int64_t n) {
  return i + 2 < n && s[i + 1] == s[i] && s[i + 2] == s[i];
}

// The first position at or after j that holds the escape byte or starts a run of three, or n.
inline int64_t next_item(const uint8_t *s, int64_t j, int64_t n) {
  while (j + 10 <= n) {  // bytes j .. j+9 are readable, so every run test in the word is decided
    uint64_t x0 = load8(s + j);
    uint64_t marks = zero_bytes((x0 ^ load8(s + j + 1)) | (x0 ^ load8(s + j + 2))) | zero_bytes(x0 ^ ESCAPES);
    if (marks != 0) return j + first_byte(marks);
    j += 8;
  }
  while (j < n && s[j] != HSRLE_ESCAPE && !run_at(s, j, n)) ++j;
  return j;
}

// The end of the run of b starting before j, stopping at end.
inline int64_t run_end(const uint8_t *s, int64_t j, int64_t end, uint8_t b) {
  const uint64_t pattern = ONES * b;
  while (j + 8 <= end) {
    uint64_t diff = load8(s + j) ^ pattern;
    if (diff != 0) return j + (__builtin_ctzll(diff) >> 3);
    j += 8;
  }
  while (j < end && s[j] == b) ++j;
  return j;
}

int64_t compress(uint8_t *d, const uint8_t *s, int64_t cap, int64_t n) {
  int64_t i = 0, o = 0;
  while (i < n) {
    uint8_t b = s[i];
    if (run_at(s, i, n)) {
      int64_t limit = b == BLANK ? MAX_BLANKS : b == 0 ? MAX_ZEROS : MAX_OTHER;
      int64_t j = run_end(s, i + 3, std::min(n, i + limit), b);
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
      // A stretch of plain bytes up to the next escape byte or run, copied at once: in whole words when
      // both sides have room for the rounded-up length, else exactly.
      int64_t j = next_item(s, i + 1, n);
      int64_t len = j - i;
      if (o + len > cap) return -n;
      int64_t words = (len + 7) & ~int64_t{7};
      if (o + words <= cap && i + words <= n) {
        for (int64_t k = 0; k < words; k += 8) store8(d + o + k, load8(s + i + k));
      } else {
        std::memcpy(d + o, s + i, len);
      }
      o += len;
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
      // Plain bytes: whole words while both sides have room; each word is stored whole and the position
      // moves only up to the escape byte, so the bytes past it are written again by what follows.
      bool escape_seen = false;
      while (i + 8 <= n && o + 8 <= cap) {
        uint64_t x = load8(s + i);
        store8(d + o, x);
        uint64_t marks = zero_bytes(x ^ ESCAPES);
        if (marks != 0) {
          int64_t k = first_byte(marks);
          i += k;
          o += k;
          escape_seen = true;
          break;
        }
        i += 8;
        o += 8;
      }
      if (escape_seen || i >= n || o == cap) continue;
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
    int64_t words = (count + 15) & ~int64_t{15};
    if (o + words <= cap) {
      // The run in 16-byte steps; the bytes past it lie inside the output and are written again later.
      const uint64_t pattern = ONES * value;
      for (int64_t k = 0; k < words; k += 16) {
        store8(d + o + k, pattern);
        store8(d + o + k + 8, pattern);
      }
    } else if (o + count > cap) {
      // A run that does not fit fills the output to its end; the item counts as unread.
      std::memset(d + o, value, cap - o);
      return -(cap + (n - i));
    } else {
      std::memset(d + o, value, count);
    }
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
