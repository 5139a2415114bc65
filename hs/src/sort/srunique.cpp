// srpickunique: sort of fixed-width entries with unique compared bytes (see srunique.h): a radix sort of the
// key bits that differ for entries built in rising row order, else an introsort.
#include "srunique.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

template <int W>
struct Ent {
  unsigned char b[W];
};

inline uint64_t be64(const unsigned char *p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return __builtin_bswap64(x);
}

// Entries in the order they were built, row number last among the compared bytes and rising: a stable sort
// on the bytes before the row number gives the order of the whole compared bytes. An LSD radix sort does
// that through a scratch area of the bin's size for the length of the sort, in one pass per digit of the key
// bits that differ between entries (most key bits are the same in every entry of a bin): for keys of up to 8
// bytes digits of up to 11 bits over the bits that differ, for longer ones one pass per byte that differs.
constexpr int64_t kRadixMin = 4096;

// The bytes before the row number as one big-endian word when they are 8 or fewer, so that entries compare
// by one word.
template <int W>
inline uint64_t prefix(const Ent<W> &e, int32_t at) {
  if (at == 8) return be64(e.b);
  uint64_t x = 0;
  for (int32_t i = 0; i < at; ++i) x = (x << 8) | e.b[i];
  return x;
}

// Keys of any length, byte by byte. One read of the entries: false unless the row numbers at `at` rise
// through them; *sorted tells whether the bytes before them never fall as well (the entries are in order
// already); `counts` (at x 256, zero) gets every byte's value counts for the radix passes.
// Counting starts where the entries first fall out of order: a bin already in order costs one comparison an
// entry.
template <int W>
bool rows_rise(const Ent<W> *p, int64_t n, int32_t at, bool *sorted, uint32_t *counts) {
  uint64_t prev = be64(p[0].b + at);
  int64_t i = 1;
  for (; i < n; ++i) {
    const uint64_t r = be64(p[i].b + at);
    if (r <= prev) return false;
    prev = r;
    const bool le = at <= 8 ? prefix(p[i - 1], at) <= prefix(p[i], at)
                            : std::memcmp(p[i - 1].b, p[i].b, static_cast<size_t>(at)) <= 0;
    if (!le) break;
  }
  *sorted = i >= n;
  if (*sorted) return true;
  // Entry i has passed the row number test already.
  for (int64_t j = 0; j <= i; ++j)
    for (int32_t b = 0; b < at; ++b) ++counts[static_cast<size_t>(b) * 256 + p[j].b[b]];
  for (++i; i < n; ++i) {
    const uint64_t r = be64(p[i].b + at);
    if (r <= prev) return false;
    prev = r;
    for (int32_t b = 0; b < at; ++b) ++counts[static_cast<size_t>(b) * 256 + p[i].b[b]];
  }
  return true;
}

// LSD passes over the bytes before the row number whose counts show more than one value, through `scratch`
// (room for n entries). The sorted entries are where the last pass put them, p or scratch (returned); with
// `back` they are moved to p when that was scratch.
template <int W>
Ent<W> *radix_by_prefix(Ent<W> *p, int64_t n, int32_t keybytes, uint32_t *counts, Ent<W> *scratch, bool back) {
  Ent<W> *from = p, *to = scratch;
  for (int32_t b = keybytes - 1; b >= 0; --b) {
    uint32_t *c = &counts[static_cast<size_t>(b) * 256];
    if (c[from[0].b[b]] == static_cast<uint32_t>(n)) continue;  // the same byte in every entry
    uint32_t at = 0;
    for (int v = 0; v < 256; ++v) {
      const uint32_t k = c[v];
      c[v] = at;
      at += k;
    }
    for (int64_t i = 0; i < n; ++i) to[c[from[i].b[b]]++] = from[i];
    std::swap(from, to);
  }
  if (back && from != p) {
    std::memcpy(static_cast<void *>(p), from, static_cast<size_t>(n) * sizeof(Ent<W>));
    return p;
  }
  return from;
}

// Prefixes of at most 8 bytes, taken as one big-endian word each: the passes sort by digits of the bits that
// differ between entries (one read of the entries finds them), up to kDigitBits wide and as few as cover
// those bits, so that keys whose constant high and low bits leave 20 varying bits take two passes, not the
// three or four of their varying bytes. The value counts of every digit come from one more read of the
// entries, and nothing is counted for the bits every entry shares.
constexpr int32_t kDigitBits = 11;
constexpr int32_t kMaxDigits = (64 + kDigitBits - 1) / kDigitBits;

// One read: false unless the row numbers at `at` rise through the entries; *sorted tells whether the prefixes
// never fall as well, *mask which prefix bits are not the same in every entry.
template <int W, int AT>
bool rise_mask(const Ent<W> *p, int64_t n, int32_t at, bool *sorted, uint64_t *mask) {
  if constexpr (AT > 0) at = AT;
  uint64_t prev = be64(p[0].b + at);
  const uint64_t first = prefix(p[0], at);
  uint64_t last = first, diff = 0;
  bool inorder = true;
  for (int64_t i = 1; i < n; ++i) {
    const uint64_t r = be64(p[i].b + at);
    if (r <= prev) return false;
    prev = r;
    const uint64_t x = prefix(p[i], at);
    inorder &= last <= x;
    diff |= x ^ first;
    last = x;
  }
  *sorted = inorder;
  *mask = diff;
  return true;
}

// The stable LSD passes over the digits of `mask` (not zero), through `scratch` (room for n entries); the sorted
// entries are where the last pass put them, p or scratch (returned); with `back` they are moved to p when that
// was scratch.
template <int W, int AT>
Ent<W> *radix_by_word(Ent<W> *p, int64_t n, int32_t at, uint64_t mask, Ent<W> *scratch, bool back) {
  if constexpr (AT > 0) at = AT;
  const int lo = __builtin_ctzll(mask), span = 64 - __builtin_clzll(mask) - lo;
  const int digits = (span + kDigitBits - 1) / kDigitBits;
  const int width = (span + digits - 1) / digits;
  const uint64_t dmask = (uint64_t{1} << width) - 1;
  const size_t buckets = size_t{1} << width;
  uint32_t counts[kMaxDigits << kDigitBits];
  std::memset(counts, 0, static_cast<size_t>(digits) * buckets * sizeof(uint32_t));
  int shift[kMaxDigits];
  for (int d = 0; d < digits; ++d) shift[d] = lo + d * width;
  if (digits == 2) {
    uint32_t *c0 = counts, *c1 = counts + buckets;
    for (int64_t i = 0; i < n; ++i) {
      const uint64_t x = prefix(p[i], at);
      ++c0[(x >> shift[0]) & dmask];
      ++c1[(x >> shift[1]) & dmask];
    }
  } else {
    for (int64_t i = 0; i < n; ++i) {
      const uint64_t x = prefix(p[i], at);
      for (int d = 0; d < digits; ++d) ++counts[static_cast<size_t>(d) * buckets + ((x >> shift[d]) & dmask)];
    }
  }
  Ent<W> *from = p, *to = scratch;
  for (int d = 0; d < digits; ++d) {
    uint32_t *c = &counts[static_cast<size_t>(d) * buckets];
    uint32_t sum = 0;
    for (size_t v = 0; v < buckets; ++v) {
      const uint32_t k = c[v];
      c[v] = sum;
      sum += k;
    }
    const int sh = shift[d];
    for (int64_t i = 0; i < n; ++i) to[c[(prefix(from[i], at) >> sh) & dmask]++] = from[i];
    std::swap(from, to);
  }
  if (back && from != p) {
    std::memcpy(static_cast<void *>(p), from, static_cast<size_t>(n) * sizeof(Ent<W>));
    return p;
  }
  return from;
}

// The sort of entries with a prefix of at most 8 bytes in rising row order: true when done (*at tells where the
// entries are), false when the rows do not rise or no scratch area could be had (an introsort is left).
template <int W, int AT>
bool sort_word(Ent<W> *p, int64_t n, int32_t at, Ent<W> *scratch, bool back, Ent<W> **where) {
  bool sorted = false;
  uint64_t mask = 0;
  *where = p;
  if (!rise_mask<W, AT>(p, n, at, &sorted, &mask)) return false;
  if (sorted || mask == 0) return true;
  std::unique_ptr<Ent<W>[]> own;
  if (scratch == nullptr) {
    own.reset(new (std::nothrow) Ent<W>[static_cast<size_t>(n)]);
    if (own == nullptr) return false;
    scratch = own.get();
    back = true;
  }
  *where = radix_by_word<W, AT>(p, n, at, mask, scratch, back);
  return true;
}

// The introsort over the whole compared bytes (any row order).
template <int W>
hs_rc_t sort_any(Ent<W> *p, int64_t n, int32_t cl) {
  if (cl == 16 && W >= 16) {
    std::sort(p, p + n, [](const Ent<W> &a, const Ent<W> &b) {
      const uint64_t x = be64(a.b), y = be64(b.b);
      return x != y ? x < y : be64(a.b + 8) < be64(b.b + 8);
    });
  } else if (cl == 8) {
    std::sort(p, p + n, [](const Ent<W> &a, const Ent<W> &b) { return be64(a.b) < be64(b.b); });
  } else {
    const size_t len = static_cast<size_t>(cl);
    std::sort(p, p + n, [len](const Ent<W> &a, const Ent<W> &b) { return std::memcmp(a.b, b.b, len) < 0; });
  }
  return 0;
}

template <int W>
hs_rc_t sort_unique_in(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stop, void *scratch, void **out) {
  if (out != nullptr) *out = first;
  if (n < 2 || (stop != nullptr && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0)) return 0;
  Ent<W> *p = static_cast<Ent<W> *>(first);
  const int32_t cl = kd->cmplen;
  const int32_t rowat = kd->rowidoff;
  if (n >= kRadixMin && n <= UINT32_MAX && rowat + 8 == cl && rowat <= 64) {
    if (rowat <= 0) {
      bool sorted = false;
      if (rows_rise(p, n, 0, &sorted, nullptr)) return 0;
    } else if (rowat <= 8) {
      Ent<W> *at = nullptr;
      auto *to = static_cast<Ent<W> *>(scratch);
      // A caller that asks where the entries are takes them in its own scratch area as they lie.
      const bool done = rowat == 8 ? sort_word<W, 8>(p, n, rowat, to, out == nullptr, &at)
                                   : sort_word<W, 0>(p, n, rowat, to, out == nullptr, &at);
      if (done) {
        if (out != nullptr) *out = at;
        return 0;
      }
    } else {
      // The counts of short prefixes (the common keys) on the stack, of long ones in the heap.
      uint32_t local[16 * 256];
      std::unique_ptr<uint32_t[]> heap;
      uint32_t *counts = local;
      if (rowat > 16) {
        heap.reset(new (std::nothrow) uint32_t[static_cast<size_t>(rowat) * 256]);
        counts = heap.get();
      }
      if (counts == nullptr) return sort_any(p, n, cl);
      std::memset(counts, 0, static_cast<size_t>(rowat) * 256 * sizeof(uint32_t));
      bool sorted = false;
      if (rows_rise(p, n, rowat, &sorted, counts)) {
        if (sorted) return 0;
        std::unique_ptr<Ent<W>[]> own;
        auto *to = static_cast<Ent<W> *>(scratch);
        if (to == nullptr) {
          own.reset(new (std::nothrow) Ent<W>[static_cast<size_t>(n)]);
          to = own.get();
        }
        if (to != nullptr) {
          // A caller that asks where the entries are takes them in its own scratch area as they lie.
          Ent<W> *at = radix_by_prefix(p, n, rowat, counts, to, out == nullptr || own != nullptr);
          if (out != nullptr) *out = at;
          return 0;
        }
      }
    }
  }
  return sort_any(p, n, cl);
}

template <int W>
hs_rc_t sort_unique(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stop) {
  return sort_unique_in<W>(kd, first, n, stop, nullptr, nullptr);
}

}  // namespace

namespace {

bool unique_keys(const hs_keybld_t *kd, int32_t entlen) {
  if (kd == nullptr || !hskbbytecmp(kd) || !(kd->flags & HS_KB_ROWID) || (kd->flags & HS_KB_HOSTID)) return false;
  return kd->rowidoff >= 0 && kd->rowidoff + 8 <= kd->cmplen && kd->cmplen <= entlen;
}

}  // namespace

sor_heapfn_t srpickunique(const hs_keybld_t *kd, int32_t entlen) {
  if (!unique_keys(kd, entlen)) return nullptr;
  switch (entlen) {
    case 16: return sort_unique<16>;
    case 20: return sort_unique<20>;
    case 24: return sort_unique<24>;
    case 28: return sort_unique<28>;
    case 32: return sort_unique<32>;
    default: return nullptr;
  }
}

sr_uniqfn_t srpickuniquein(const hs_keybld_t *kd, int32_t entlen) {
  if (!unique_keys(kd, entlen)) return nullptr;
  switch (entlen) {
    case 16: return sort_unique_in<16>;
    case 20: return sort_unique_in<20>;
    case 24: return sort_unique_in<24>;
    case 28: return sort_unique_in<28>;
    case 32: return sort_unique_in<32>;
    default: return nullptr;
  }
}
