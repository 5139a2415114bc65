// Escape run-length codec for rows. After the escape byte 0x19 comes a count byte c: 0 is one literal 0x19,
// 1..129 that many blanks, 130..193 c-127 zero bytes, 194..255 c-191 copies of the byte that follows.
// Both directions first take the input in 64-byte windows whose escape bytes (and, compressing, run starts)
// are found at once with 16-byte compares, stepping from item to item through the window's bit mask; near
// either end they go on eight bytes at a time and then byte by byte, so results are the same as byte by byte.
#include "hsrle.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define HSRLE_AVX2 1
#endif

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

#if defined(__SSE2__)
constexpr int64_t WINDOW = 64;

inline __m128i load16(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void store16(uint8_t *p, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), x); }
inline uint64_t mask16(__m128i eq) { return static_cast<uint32_t>(_mm_movemask_epi8(eq)); }

// Bit k set where p[k] is the escape byte, for the 64 bytes at p.
inline uint64_t escapes64(const uint8_t *p) {
  const __m128i e = _mm_set1_epi8(static_cast<char>(HSRLE_ESCAPE));
  return mask16(_mm_cmpeq_epi8(load16(p), e)) | mask16(_mm_cmpeq_epi8(load16(p + 16), e)) << 16 |
         mask16(_mm_cmpeq_epi8(load16(p + 32), e)) << 32 | mask16(_mm_cmpeq_epi8(load16(p + 48), e)) << 48;
}

// Bit k set where p[k] equals p[k + 1], for the 64 bytes at p (65 are read).
inline uint64_t repeats64(const uint8_t *p) {
  uint64_t m = 0;
  for (int k = 0; k < 64; k += 16) m |= mask16(_mm_cmpeq_epi8(load16(p + k), load16(p + k + 1))) << k;
  return m;
}

// Bit k set where p[k] is at least 194 (a count byte followed by the byte it repeats), for the 64 bytes at p.
inline uint64_t valued64(const uint8_t *p) {
  const __m128i low = _mm_set1_epi8(static_cast<char>(193));
  uint64_t m = 0;
  for (int k = 0; k < 64; k += 16) {
    const __m128i x = load16(p + k);
    // x > 193 as unsigned bytes: the saturating difference is not zero.
    m |= (~mask16(_mm_cmpeq_epi8(_mm_subs_epu8(x, low), _mm_setzero_si128())) & 0xFFFF) << k;
  }
  return m;
}

// Copies len bytes (at most 64) in 16-byte moves; up to 15 bytes past len on both sides are read or written.
inline void copy_short(uint8_t *d, const uint8_t *s, int64_t len) {
  store16(d, load16(s));
  for (int64_t k = 16; k < len; k += 16) store16(d + k, load16(s + k));
}

// What each count byte stands for: the length of its run and, below 194, the byte repeated.
struct CountTable {
  uint8_t count[256];
  uint8_t value[256];
};
constexpr CountTable make_counts() {
  CountTable t{};
  for (int c = 0; c < 256; ++c) {
    t.count[c] = static_cast<uint8_t>(c == 0 ? 1 : c <= 129 ? c : c <= 193 ? c - 127 : c - 191);
    t.value[c] = c == 0 ? HSRLE_ESCAPE : c <= 129 ? BLANK : 0;
  }
  return t;
}
constexpr CountTable COUNTS = make_counts();

// For each byte that runs: what its run's length gains to become the count byte (0 blanks, 127 zeros, 191
// others), so a run's escape is ESCAPE, length + gain and, for other bytes, the byte itself.
struct GainTable {
  uint8_t gain[256];
};
constexpr GainTable make_gains() {
  GainTable t{};
  for (int b = 0; b < 256; ++b) t.gain[b] = static_cast<uint8_t>(b == BLANK ? 0 : b == 0 ? 127 : 191);
  return t;
}
constexpr GainTable GAINS = make_gains();

// Compresses from (i, o) while a whole window, the longest run scan past it and the longest output of an item
// fit; leaves (i, o) at the item where the exact path goes on. Within a window, positions are bits: item
// starts (an escape byte or three equal bytes) and repeats (a byte equal to the next), so the step from one
// item to the next is a few operations on registers. A run that ends inside the window is shorter than every
// run limit; one reaching the window's end is scanned on from there.
inline void compress_windows(uint8_t *d, const uint8_t *s, int64_t cap, int64_t n, int64_t &ii, int64_t &oo) {
  constexpr int64_t IN_ROOM = WINDOW + MAX_BLANKS + 32 + 2;
  constexpr int64_t OUT_ROOM = WINDOW + 16;
  int64_t i = ii, o = oo;
  while (i + IN_ROOM <= n) {
    const uint8_t *w = s + i;
    const uint64_t repeats = repeats64(w);
    const uint64_t last = w[64] == w[65];
    const uint64_t runs = repeats & (repeats >> 1 | last << 63);
    const uint64_t items = runs | escapes64(w);
    int64_t r = 0;  // the position in the window
    for (;;) {
      if (o + OUT_ROOM > cap) {
        ii = (w - s) + r;
        oo = o;
        return;
      }
      const uint64_t rest = items & (~uint64_t{0} << r);
      const int64_t e = rest != 0 ? __builtin_ctzll(rest) : WINDOW;
      copy_short(d + o, w + r, e - r);
      o += e - r;
      r = e;
      if (rest == 0) break;
      const uint8_t b = w[e];
      d[o] = HSRLE_ESCAPE;
      if ((runs >> e & 1) == 0) {
        d[o + 1] = 0;
        o += 2;
        r = e + 1;
      } else {
        const uint64_t ends = ~repeats & (~uint64_t{0} << e);
        int64_t j;  // the end of the run, relative to the window
        if (ends != 0) {
          j = __builtin_ctzll(ends) + 1;
          // Only 64 equal bytes filling the window pass a limit: the 63 of bytes other than blank and zero.
          if (j - e > MAX_OTHER && b != BLANK && b != 0) j = e + MAX_OTHER;
        } else {
          const int64_t limit = b == BLANK ? MAX_BLANKS : b == 0 ? MAX_ZEROS : MAX_OTHER;
          const __m128i pattern = _mm_set1_epi8(static_cast<char>(b));
          j = WINDOW;
          for (;;) {
            const uint64_t same = mask16(_mm_cmpeq_epi8(load16(w + j), pattern)) |
                                  mask16(_mm_cmpeq_epi8(load16(w + j + 16), pattern)) << 16;
            if (same != 0xFFFFFFFFu) {
              j += __builtin_ctzll(~same);
              break;
            }
            j += 32;
            if (j >= e + limit) break;
          }
          j = std::min(j, e + limit);
        }
        const int64_t run = j - e;
        const bool other = b != BLANK && b != 0;
        d[o + 1] = static_cast<uint8_t>(b == BLANK ? run : b == 0 ? run + 127 : run + 191);
        d[o + 2] = b;
        o += 2 + other;
        r = j;
      }
      if (r >= WINDOW) break;
    }
    i = (w - s) + r;
  }
  ii = i;
  oo = o;
}

// Expands from (i, o) while a whole window and the longest output of a plain stretch and a run fit; leaves
// (i, o) at the item where the exact path goes on. Every item lies whole in the input read here, so none is
// malformed. The escapes of the window and the count bytes that take a third byte are bits, so the step to
// the next item waits for no load.
inline void expand_windows(uint8_t *d, const uint8_t *s, int64_t cap, int64_t n, int64_t &ii, int64_t &oo) {
  constexpr int64_t IN_ROOM = WINDOW + 32;
  constexpr int64_t OUT_ROOM = WINDOW + 144 + 16;  // a stretch of 64, a run of 129 stored in 16-byte steps
  int64_t i = ii, o = oo;
  while (i + IN_ROOM <= n) {
    const uint8_t *w = s + i;
    const uint64_t escapes = escapes64(w);
    const uint64_t valued = valued64(w + 1);  // bit k: the count byte after position k takes a third byte
    int64_t r = 0;
    for (;;) {
      if (o + OUT_ROOM > cap) {
        ii = (w - s) + r;
        oo = o;
        return;
      }
      const uint64_t rest = escapes & (~uint64_t{0} << r);
      const int64_t e = rest != 0 ? __builtin_ctzll(rest) : WINDOW;
      copy_short(d + o, w + r, e - r);
      o += e - r;
      r = e;
      if (rest == 0) break;
      const int64_t third = valued >> e & 1;
      const uint8_t c = w[e + 1];
      const uint8_t value = third != 0 ? w[e + 2] : COUNTS.value[c];
      const int64_t count = COUNTS.count[c];
      const __m128i pattern = _mm_set1_epi8(static_cast<char>(value));
      store16(d + o, pattern);
      store16(d + o + 16, pattern);
      for (int64_t k = 32; k < count; k += 16) store16(d + o + k, pattern);
      o += count;
      r = e + 2 + third;
      if (r >= WINDOW) break;
    }
    i = (w - s) + r;
  }
  ii = i;
  oo = o;
}
#endif

#if HSRLE_AVX2
// The same window steps with 32-byte compares, copies and fills, for processors with AVX2 (and the bit
// instructions that come with it: a count of trailing zeros of no bits is 64, shifts take the count from any
// register); chosen at run time.
#define HSRLE_WIDE __attribute__((target("avx2,bmi,bmi2,popcnt")))

HSRLE_WIDE inline __m256i load32(const uint8_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}
HSRLE_WIDE inline void store32(uint8_t *p, __m256i x) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), x); }
HSRLE_WIDE inline uint64_t mask32(__m256i eq) { return static_cast<uint32_t>(_mm256_movemask_epi8(eq)); }
HSRLE_WIDE inline uint64_t escapes64_wide(const uint8_t *p) {
  const __m256i e = _mm256_set1_epi8(static_cast<char>(HSRLE_ESCAPE));
  return mask32(_mm256_cmpeq_epi8(load32(p), e)) | mask32(_mm256_cmpeq_epi8(load32(p + 32), e)) << 32;
}
// Copies a stretch of at most 64 bytes as 64 bytes (a test of its length costs more than the second move).
HSRLE_WIDE inline void copy64_wide(uint8_t *d, const uint8_t *s) {
  store32(d, load32(s));
  store32(d + 32, load32(s + 32));
}

HSRLE_WIDE void compress_windows_wide(uint8_t *d, const uint8_t *s, int64_t cap, int64_t n, int64_t &ii,
                                      int64_t &oo) {
  constexpr int64_t IN_ROOM = WINDOW + MAX_BLANKS + 64 + 2;
  constexpr int64_t OUT_ROOM = WINDOW + 32;
  int64_t i = ii, o = oo;
  while (i + IN_ROOM <= n) {
    const uint8_t *w = s + i;
    const uint64_t repeats =
        mask32(_mm256_cmpeq_epi8(load32(w), load32(w + 1))) | mask32(_mm256_cmpeq_epi8(load32(w + 32), load32(w + 33))) << 32;
    const uint64_t last = w[64] == w[65];
    const uint64_t runs = repeats & (repeats >> 1 | last << 63);
    const uint64_t items = runs | escapes64_wide(w);
    int64_t r = 0;
    for (;;) {
      if (o + OUT_ROOM > cap) {
        ii = (w - s) + r;
        oo = o;
        return;
      }
      const uint64_t rest = items & (~uint64_t{0} << r);
      const int64_t e = static_cast<int64_t>(_tzcnt_u64(rest));  // 64: no item left in the window
      copy64_wide(d + o, w + r);
      o += e - r;
      r = e;
      if (rest == 0) break;
      const uint8_t b = w[e];
      if ((runs >> e & 1) == 0) {
        d[o] = HSRLE_ESCAPE;
        d[o + 1] = 0;
        o += 2;
        r = e + 1;
      } else {
        const uint64_t ends = ~repeats & (~uint64_t{0} << e);
        int64_t j;
        if (ends != 0) {
          j = static_cast<int64_t>(_tzcnt_u64(ends)) + 1;
          if (j - e > MAX_OTHER && b != BLANK && b != 0) j = e + MAX_OTHER;
        } else {
          const int64_t limit = b == BLANK ? MAX_BLANKS : b == 0 ? MAX_ZEROS : MAX_OTHER;
          const __m256i pattern = _mm256_set1_epi8(static_cast<char>(b));
          j = WINDOW;
          for (;;) {
            const uint64_t same = mask32(_mm256_cmpeq_epi8(load32(w + j), pattern)) |
                                  mask32(_mm256_cmpeq_epi8(load32(w + j + 32), pattern)) << 32;
            if (same != ~uint64_t{0}) {
              j += static_cast<int64_t>(_tzcnt_u64(~same));
              break;
            }
            j += 64;
            if (j >= e + limit) break;
          }
          j = std::min(j, e + limit);
        }
        // The escape, the count byte and the byte in one store; the fourth byte written lies in the room
        // checked and is overwritten by what follows (or lies past the result).
        const uint32_t gain = GAINS.gain[b];
        const uint32_t item = HSRLE_ESCAPE | static_cast<uint32_t>(j - e + gain) << 8 | uint32_t{b} << 16;
        std::memcpy(d + o, &item, 4);
        o += 2 + (gain == 191);
        r = j;
      }
      if (r >= WINDOW) break;
    }
    i = (w - s) + r;
  }
  ii = i;
  oo = o;
}

// The items of one window from position r: false when the output has no room left for the next one (only
// when Checked: the caller checked that the whole window fits).
template <bool Checked>
HSRLE_WIDE inline bool expand_window_wide(uint8_t *d, const uint8_t *w, uint64_t escapes, uint64_t valued,
                                          int64_t cap, int64_t &rr, int64_t &oo) {
  constexpr int64_t OUT_ROOM = WINDOW + 160 + 32;  // a stretch of 64, a run of 129 stored in 32-byte steps
  int64_t r = rr, o = oo;
  for (;;) {
    if (Checked && o + OUT_ROOM > cap) {
      rr = r;
      oo = o;
      return false;
    }
    const uint64_t rest = escapes & (~uint64_t{0} << r);
    const int64_t e = static_cast<int64_t>(_tzcnt_u64(rest));  // 64: no escape left in the window
    copy64_wide(d + o, w + r);
    o += e - r;
    r = e;
    if (rest == 0) break;
    const int64_t third = valued >> e & 1;
    const uint8_t c = w[e + 1];
    // The repeated byte: the input's or the table's, chosen by a mask (a branch here would be taken at random
    // on rows).
    const uint32_t pick = 0u - static_cast<uint32_t>(third);
    const uint32_t value = (uint32_t{w[e + 2]} & pick) | (uint32_t{COUNTS.value[c]} & ~pick);
    const int64_t count = COUNTS.count[c];
    const __m256i pattern = _mm256_set1_epi8(static_cast<char>(value));
    store32(d + o, pattern);
    for (int64_t k = 32; k < count; k += 32) store32(d + o + k, pattern);
    o += count;
    r = e + 2 + third;
    if (r >= WINDOW) break;
  }
  rr = r;
  oo = o;
  return true;
}

// What each count byte adds to the table above for the window steps: the input bytes of its item (2, or 3 with
// the byte repeated) and a mask that keeps that third byte (all ones) or drops it (zero) beside the table's
// value, which is zero where the third byte counts.
struct ItemTable {
  uint8_t size[256];
  uint8_t keep[256];
};
constexpr ItemTable make_items() {
  ItemTable t{};
  for (int c = 0; c < 256; ++c) {
    t.size[c] = static_cast<uint8_t>(c >= 194 ? 3 : 2);
    t.keep[c] = static_cast<uint8_t>(c >= 194 ? 0xFF : 0);
  }
  return t;
}
constexpr ItemTable ITEMS = make_items();

// The items of a window none of whose escape bytes is the count byte or the third byte of another escape's
// item (the usual case), so that every escape byte of the window starts an item: the next item is the lowest
// escape bit left, found by clearing one bit per item, and neither where an item starts nor what it writes
// waits for the item before it. The caller checked that the window's whole output fits.
HSRLE_WIDE inline void expand_clean_window_wide(uint8_t *d, const uint8_t *w, uint64_t escapes, int64_t &rr,
                                                int64_t &oo) {
  int64_t r = 0, o = oo;
  for (uint64_t m = escapes; m != 0; m = _blsr_u64(m)) {
    const int64_t e = static_cast<int64_t>(_tzcnt_u64(m));
    copy64_wide(d + o, w + r);
    o += e - r;
    const uint8_t c = w[e + 1];
    const uint32_t value = uint32_t{COUNTS.value[c]} | (uint32_t{w[e + 2]} & ITEMS.keep[c]);
    const int64_t count = COUNTS.count[c];
    const __m256i pattern = _mm256_set1_epi8(static_cast<char>(value));
    store32(d + o, pattern);
    for (int64_t k = 32; k < count; k += 32) store32(d + o + k, pattern);
    o += count;
    r = e + ITEMS.size[c];
  }
  // The plain bytes after the last item, if it ended inside the window; the copy's source stays inside the
  // window's 128 bytes even when the last item ended past the window (its output then lies past the result).
  const int64_t from = r < WINDOW ? r : WINDOW;
  copy64_wide(d + o, w + from);
  rr = r + (WINDOW - from);
  oo = o + (WINDOW - from);
}

HSRLE_WIDE void expand_windows_wide(uint8_t *d, const uint8_t *s, int64_t cap, int64_t n, int64_t &ii,
                                    int64_t &oo) {
  constexpr int64_t IN_ROOM = 2 * WINDOW;
  const __m256i low = _mm256_set1_epi8(static_cast<char>(193));
  int64_t i = ii, o = oo;
  while (i + IN_ROOM <= n) {
    const uint8_t *w = s + i;
    const uint64_t escapes = escapes64_wide(w);
    // Bit k: the count byte after position k is above 193 and takes a third byte.
    const uint64_t valued =
        ~(mask32(_mm256_cmpeq_epi8(_mm256_subs_epu8(load32(w + 1), low), _mm256_setzero_si256())) |
          mask32(_mm256_cmpeq_epi8(_mm256_subs_epu8(load32(w + 33), low), _mm256_setzero_si256())) << 32);
    int64_t r = 0;
    // A window of k escapes gives at most 64 plain bytes and k runs of 129, each store up to 32 bytes long.
    const bool room = o + WINDOW + 129 * static_cast<int64_t>(_mm_popcnt_u64(escapes)) + 192 <= cap;
    // Escape bytes on the count byte (one after) or the third byte (two after, past a count above 193) of
    // another escape byte: then which escape bytes start items is found item by item.
    const uint64_t clash = escapes & (escapes << 1 | (escapes & valued) << 2);
    if (room && clash == 0) {
      expand_clean_window_wide(d, w, escapes, r, o);
    } else if (room) {
      expand_window_wide<false>(d, w, escapes, valued, cap, r, o);
    } else if (!expand_window_wide<true>(d, w, escapes, valued, cap, r, o)) {
      ii = (w - s) + r;
      oo = o;
      return;
    }
    i = (w - s) + r;
  }
  ii = i;
  oo = o;
}

// Whether the wide steps run here: the processor has them (asked once) and hsrlewide left them on.
std::atomic<bool> wide_allowed{true};
bool wide() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                          __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  return yes && wide_allowed.load(std::memory_order_relaxed);
}
#endif

int64_t compress(uint8_t *d, const uint8_t *s, int64_t cap, int64_t n) {
  int64_t i = 0, o = 0;
#if HSRLE_AVX2
  if (wide())
    compress_windows_wide(d, s, cap, n, i, o);
  else
#endif
#if defined(__SSE2__)
    compress_windows(d, s, cap, n, i, o);
#endif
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
#if HSRLE_AVX2
  if (wide())
    expand_windows_wide(d, s, cap, n, i, o);
  else
#endif
#if defined(__SSE2__)
    expand_windows(d, s, cap, n, i, o);
#endif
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

int hsrlewide(int on) {
#if HSRLE_AVX2
  return wide_allowed.exchange(on != 0) ? 1 : 0;
#else
  (void)on;
  return 0;
#endif
}
