// In-memory heapsorts of the sort work-file library (see sorheap.h): one Floyd heapsort over positions 1..n,
// instantiated per entry width and per comparison (inline byte keys, the descriptor's compare routine, or the
// packed key prefixes of the address sort); large heaps of the fixed-width kernels descend by bits of sibling
// order. Address sorts of long keys with few distinct values rank the keys first, so their slots compare alone.
#include "sorheap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "hslog.h"

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

namespace {

inline bool stopped(const int32_t *stop) { return stop != nullptr && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0; }

inline uint64_t ld64(const void *p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}
inline uint32_t ld32(const void *p) {
  uint32_t x;
  std::memcpy(&x, p, 4);
  return x;
}
inline uint64_t be64(const void *p) { return __builtin_bswap64(ld64(p)); }
inline uint32_t be32(const void *p) { return __builtin_bswap32(ld32(p)); }

inline int bytes_cmp(const unsigned char *a, const unsigned char *b, size_t len) {
  for (; len >= 8; a += 8, b += 8, len -= 8) {
    const uint64_t x = ld64(a), y = ld64(b);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; len > 0; ++a, ++b, --len)
    if (*a != *b) return *a < *b ? -1 : 1;
  return 0;
}

// Every step of the sort asks one question: does entry a order strictly after entry b? Each comparison below
// answers it from two entry addresses.

// Plain byte keys of a length fixed at compile time (4, 8, 12 or 16: compared as one big-endian number, without
// branches) or given at run time (K = 0).
template <size_t K>
struct ByteGt {
  size_t len;
  bool operator()(const void *a, const void *b) const {
    if constexpr (K == 4) {
      return be32(a) > be32(b);
    } else if constexpr (K == 8) {
      return be64(a) > be64(b);
    } else if constexpr (K == 12) {
      const unsigned char *x = static_cast<const unsigned char *>(a), *y = static_cast<const unsigned char *>(b);
      const unsigned __int128 u = (static_cast<unsigned __int128>(be64(x)) << 32) | be32(x + 8);
      const unsigned __int128 v = (static_cast<unsigned __int128>(be64(y)) << 32) | be32(y + 8);
      return u > v;
    } else if constexpr (K == 16) {
      const unsigned char *x = static_cast<const unsigned char *>(a), *y = static_cast<const unsigned char *>(b);
      const unsigned __int128 u = (static_cast<unsigned __int128>(be64(x)) << 64) | be64(x + 8);
      const unsigned __int128 v = (static_cast<unsigned __int128>(be64(y)) << 64) | be64(y + 8);
      return u > v;
    } else {
      return bytes_cmp(static_cast<const unsigned char *>(a), static_cast<const unsigned char *>(b), len) > 0;
    }
  }
};
// The descriptor's own comparison.
struct FnGt {
  const hs_keybld_t *kd;
  bool operator()(const void *a, const void *b) const { return kd->compare(kd, a, b) > 0; }
};
// An array of entry addresses ordered by a comparison of the entries.
template <class Gt>
struct AddrGt {
  Gt gt;
  bool operator()(const void *a, const void *b) const {
    void *x, *y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return gt(x, y);
  }
};

// The address sort of byte keys works on 8-byte slots instead of addresses: the low `ibits` bits hold the
// entry's number, the bits above them the first key bits behind the prefix that every key of the batch shares.
// Two slots whose key bits differ compare as numbers, so most comparisons never read an entry; slots with equal
// key bits compare the keys themselves (or are equal when the key bits hold the whole rest of the key).
struct SlotGt {
  uint64_t imask;             // the entry-number bits
  const unsigned char *keys;  // the first entry plus the shared prefix length
  size_t width;
  size_t rest;                // key bytes behind the shared prefix
  bool whole;                 // the key bits hold all of them
  bool operator()(const void *a, const void *b) const {
    const uint64_t x = ld64(a), y = ld64(b);
    if (__builtin_expect((x ^ y) > imask, 1)) return x > y;
    if (whole) return false;
    return bytes_cmp(keys + (x & imask) * width, keys + (y & imask) * width, rest) > 0;
  }
};

// Asks the memory system for the bytes [p, p + len) ahead of their use.
inline void prefetch(const unsigned char *p, size_t len) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
  const uintptr_t e = reinterpret_cast<uintptr_t>(p) + len;
  for (; a < e; a += 64) __builtin_prefetch(reinterpret_cast<const void *>(a));
}

// Levels below the current position whose entries are fetched ahead while an entry descends. The descendants of
// position p that lie `ahead` levels down are the 2^ahead consecutive positions from p * 2^ahead, so one look
// ahead covers every path the descent can take; it is kept to about four cache lines a level.
constexpr int ahead_levels(size_t width) { return width == 0 ? 2 : width <= 16 ? 4 : width <= 32 ? 3 : 2; }

// A large sort reads its entries all over the area: it asks the system to back the area with huge pages now, so
// that the reads do not also walk the page tables. The bytes do not change; a refusal changes nothing.
void huge_pages(void *p, size_t len) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (len < 16 * kHuge) return;
  const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + len) & ~(kHuge - 1);
  if (e > a) (void)madvise(reinterpret_cast<void *>(a), e - a, MADV_COLLAPSE);
}

// The sort-down of heapsort (step 2 of heap_sort) over a max-heap of positions 1..n of a fixed width W, with one
// bit per parent (`marks`, n + 1 bits) saying whether its right child orders after its left one: the answer of
// the comparison the plain descent makes at that parent. A descent then follows the bits, so the whole path is
// known at once and its entries are fetched together instead of one level after the other; after the move the
// bits of the parents on the path, the only ones whose children changed, are asked again. Every comparison the
// plain descent makes is answered from the same two entries, so the entries move exactly as there. False when
// stopped.
template <size_t W, bool strict_up, class Gt>
bool marked_sortdown(unsigned char *base, int64_t n, Gt gt, const int32_t *stop, uint64_t *marks) {
  auto at = [base](int64_t i) { return base + static_cast<size_t>(i - 1) * W; };
  auto load = [](void *to, const void *from) { std::memcpy(to, from, W); };
  auto mark = [marks](int64_t x, bool v) {
    uint64_t &w = marks[x >> 6];
    const uint64_t b = uint64_t{1} << (x & 63);
    w = (w & ~b) | (v ? b : 0);
  };
  for (int64_t x = 1; 2 * x + 1 <= n; ++x) mark(x, gt(at(2 * x + 1), at(2 * x)));
  unsigned char held[W];
  int64_t path[64];
  for (int64_t m = n; m >= 2; --m) {
    load(held, at(m));
    load(at(m), at(1));
    if (stopped(stop)) {
      load(at(1), held);
      return false;
    }
    const int64_t k = m - 1;
    int depth = 0;
    int64_t h = 1;
    path[0] = 1;
    while (2 * h < k) {
      h = 2 * h + static_cast<int64_t>((marks[h >> 6] >> (h & 63)) & 1);
      __builtin_prefetch(at(h));
      __builtin_prefetch(at(h ^ 1));
      path[++depth] = h;
    }
    if (2 * h == k) path[++depth] = k;
    // The entries move up the path; a parent's children are final once the level below it has moved, so its bit
    // is asked right then (the next descent's first levels need not wait for the deep reads of this one).
    auto remark = [&](int64_t x) {
      if (2 * x + 1 <= k) mark(x, gt(at(2 * x + 1), at(2 * x)));
    };
    for (int i = 0; i < depth; ++i) {
      load(at(path[i]), at(path[i + 1]));
      if (i > 0) remark(path[i - 1]);
    }
    int t = depth;
    while (t > 0) {
      const int64_t p = path[t - 1];
      if (strict_up ? !gt(held, at(p)) : gt(at(p), held)) break;
      load(at(path[t]), at(p));
      --t;
    }
    load(at(path[t]), held);
    // The sift-up changed positions path[t..depth]: their parents are asked again.
    for (int i = std::max(t - 1, 0); i < depth; ++i) remark(path[i]);
  }
  return true;
}

// Heaps from this many entries are sorted down by marked_sortdown (below it the bits buy nothing). The address
// sorts keep the plain descent, which is faster for them.
constexpr int64_t kMarkedMin = 4096;

// Floyd's heapsort of n entries at `base`, positions 1..n: a fixed width W (W > 0) or the run-time width `w`
// held through `scratch`. `gt(a, b)`: entry a orders strictly after entry b. `strict_up`: the final sift-up
// stops at an equal parent. `marked`: large heaps are sorted down by marked_sortdown (fixed widths). False when
// stopped.
template <size_t W, bool strict_up, class Gt, bool marked = false>
bool heap_sort(unsigned char *base, int64_t n, size_t w, Gt gt, unsigned char *scratch, const int32_t *stop) {
  struct Fixed {
    unsigned char b[W ? W : 1];
  };
  const size_t width = W ? W : w;
  auto at = [=](int64_t i) { return base + static_cast<size_t>(i - 1) * width; };
  huge_pages(base, static_cast<size_t>(n) * width);
  Fixed fheld;
  unsigned char *held = W ? fheld.b : scratch;
  auto load = [=](void *to, const void *from) { std::memcpy(to, from, W ? W : width); };
  constexpr int kAhead = ahead_levels(W);
  auto ahead = [&](int64_t p, int64_t last) {
    const int64_t d = p << kAhead;
    if (d <= last) prefetch(at(d), static_cast<size_t>(std::min<int64_t>(int64_t{1} << kAhead, last - d + 1)) * width);
  };

  // 1. Max-heap: sift each parent down from n / 2 to 1; the descent goes on past an equal child.
  for (int64_t c = n / 2; c >= 1; --c) {
    if (stopped(stop)) break;
    int64_t p = c;
    load(held, at(p));
    for (int64_t j = 2 * p; j <= n; j = 2 * p) {
      ahead(p, n);
      if (j < n && gt(at(j + 1), at(j))) ++j;
      if (gt(held, at(j))) break;
      load(at(p), at(j));
      p = j;
    }
    load(at(p), held);
  }
  // 2. Through the bits of marked_sortdown when asked for and they are to be had.
  if constexpr (marked && W > 0) {
    if (n >= kMarkedMin && !stopped(stop)) {
      uint64_t *marks = static_cast<uint64_t *>(std::calloc(static_cast<size_t>(n / 64 + 1), 8));
      if (marks != nullptr) {
        const bool done = marked_sortdown<W, strict_up>(base, n, gt, stop, marks);
        std::free(marks);
        return done;
      }
    }
  }
  //    Take the largest to the end; let the hole at the top descend along the greater children (the right one
  //    only when it is greater) to a leaf and sift the held entry up from there.
  for (int64_t m = n; m >= 2; --m) {
    load(held, at(m));
    load(at(m), at(1));
    if (stopped(stop)) {
      load(at(1), held);
      return false;
    }
    const int64_t k = m - 1;
    int64_t h = 1;
    while (2 * h < k) {
      ahead(h, k);
      // A branch rather than arithmetic on the comparison: the processor runs ahead down the guessed child,
      // which overlaps the memory reads of the levels below.
      int64_t j = 2 * h;
      if (gt(at(j + 1), at(j))) ++j;
      load(at(h), at(j));
      h = j;
    }
    if (2 * h == k) {
      load(at(h), at(k));
      h = k;
    }
    while (h > 1) {
      const int64_t p = h / 2;
      if (strict_up ? !gt(held, at(p)) : gt(at(p), held)) break;
      load(at(h), at(p));
      h = p;
    }
    load(at(h), held);
  }
  return true;
}

// Runs `body` with the fastest comparison the descriptor allows; compile-time key lengths only up to the
// entry width W (0: any width).
template <size_t W, class Body>
void with_gt(const hs_keybld_t *kd, Body body) {
  if (hskbbytecmp(kd)) {
    const size_t len = static_cast<size_t>(kd->cmplen > 0 ? kd->cmplen : 0);
    if constexpr (W == 0 || W >= 16) {
      if (len == 16) return body(ByteGt<16>{16});
    }
    if constexpr (W == 0 || W >= 12) {
      if (len == 12) return body(ByteGt<12>{12});
    }
    if constexpr (W == 0 || W >= 8) {
      if (len == 8) return body(ByteGt<8>{8});
      if (len == 4) return body(ByteGt<4>{4});
    }
    return body(ByteGt<0>{len});
  }
  body(FnGt{kd});
}

template <size_t W>
hs_rc_t fixed_kernel(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stop) {
  if (kd == nullptr || kd->reclen != static_cast<int32_t>(W)) return HSTRACE(HS_RC_INVALID);
  if (n < 2) return 0;
  with_gt<W>(kd, [&](auto gt) {
    heap_sort<W, false, decltype(gt), true>(static_cast<unsigned char *>(first), n, W, gt, nullptr, stop);
  });
  return 0;
}

// From this many entries the address sort tries the key ranks of rank_slots; the most distinct keys it ranks.
constexpr int64_t kRankMin = 4096;
constexpr int64_t kRankMax = int64_t{1} << 18;

inline uint64_t keyhash(const unsigned char *p, size_t len) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ len;
  for (; len >= 8; p += 8, len -= 8) h = (h ^ ld64(p)) * 0xff51afd7ed558ccdull, h ^= h >> 32;
  uint64_t t = 0;
  std::memcpy(&t, p, len);
  h = (h ^ t) * 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 29);
}

// The slots of the address sort with each key's rank among the distinct keys of the batch above the entry
// number: slots then compare exactly as their keys do (equal keys equal, a greater key greater), so the heap
// makes the very same moves without reading an entry. The distinct keys are gathered in a hash table with one
// pass over the keys (`rest` bytes at `keys`, entries `w` apart) and ranked by sorting them. False, with the
// slots to be made again by the caller's rule, when the batch holds more than kRankMax distinct keys, their
// ranks and the entry numbers do not fit 64 bits, or the tables cannot be had.
bool rank_slots(const unsigned char *keys, size_t w, size_t rest, int64_t n, int ibits, void **ptrs) {
  const int64_t most = std::min<int64_t>(kRankMax, n / 4);
  int64_t cap = 64;
  while (cap < 2 * most) cap *= 2;
  auto *table = static_cast<int32_t *>(std::malloc(static_cast<size_t>(cap) * 4 + static_cast<size_t>(most) * 16));
  if (table == nullptr) return false;
  std::memset(table, 0xff, static_cast<size_t>(cap) * 4);
  auto *first = reinterpret_cast<int64_t *>(table + cap);  // per distinct key: its first entry, then its rank
  int64_t distinct = 0;
  uint64_t *slots = reinterpret_cast<uint64_t *>(ptrs);
  const uint64_t mask = static_cast<uint64_t>(cap - 1);
  for (int64_t i = 0; i < n; ++i) {
    const unsigned char *k = keys + static_cast<size_t>(i) * w;
    uint64_t at = keyhash(k, rest) & mask;
    for (;;) {
      const int32_t d = table[at];
      if (d < 0) {
        if (distinct == most) {
          std::free(table);
          return false;
        }
        table[at] = static_cast<int32_t>(distinct);
        first[distinct] = i;
        slots[i] = static_cast<uint64_t>(distinct++);
        break;
      }
      if (std::memcmp(keys + static_cast<size_t>(first[d]) * w, k, rest) == 0) {
        slots[i] = static_cast<uint64_t>(d);
        break;
      }
      at = (at + 1) & mask;
    }
  }
  const int rbits = distinct > 1 ? 64 - __builtin_clzll(static_cast<unsigned long long>(distinct - 1)) : 0;
  if (ibits + rbits > 64) {
    std::free(table);
    return false;
  }
  int64_t *order = first + most;
  for (int64_t d = 0; d < distinct; ++d) order[d] = d;
  std::sort(order, order + distinct, [&](int64_t a, int64_t b) {
    return bytes_cmp(keys + static_cast<size_t>(first[a]) * w, keys + static_cast<size_t>(first[b]) * w, rest) < 0;
  });
  // The rank of each distinct key, kept where its first entry was (that is no longer needed).
  for (int64_t r = 0; r < distinct; ++r) first[order[r]] = r;
  for (int64_t i = 0; i < n; ++i)
    slots[i] = (static_cast<uint64_t>(first[slots[i]]) << ibits) | static_cast<uint64_t>(i);
  std::free(table);
  return true;
}

// The address sort of entries whose compared bytes end with a row number that rises from entry to entry (the
// key builder's row id): no two entries are equal, so the heap's one order is the stable order of the bytes
// before the row number. With few distinct such keys, their ranks (rank_slots over those bytes) are sorted
// by a stable radix sort, one pass per byte of rank, in place of the heap. False, with nothing promised of the
// address array, when the entries are not so, the keys too many, or the scratch area cannot be had.
bool unique_rank_sort(const hs_keybld_t *kd, unsigned char *base, int64_t n, void **ptrs, const int32_t *stop) {
  if (n < kRankMin || !(kd->flags & HS_KB_ROWID) || (kd->flags & HS_KB_HOSTID)) return false;
  const int32_t at = kd->rowidoff;
  if (at < 0 || at + 8 != kd->cmplen || kd->cmplen > kd->reclen) return false;
  const int ibits = 64 - __builtin_clzll(static_cast<unsigned long long>(n - 1));
  if (ibits > 48) return false;
  const size_t w = static_cast<size_t>(kd->reclen);
  for (int64_t i = 1; i < n; ++i)
    if (be64(base + static_cast<size_t>(i) * w + at) <= be64(base + static_cast<size_t>(i - 1) * w + at)) return false;
  if (at == 0) {
    for (int64_t i = 0; i < n; ++i) ptrs[i] = base + static_cast<size_t>(i) * w;
    return true;
  }
  auto *tmp = static_cast<uint64_t *>(std::malloc(static_cast<size_t>(n) * 8));
  if (tmp == nullptr) return false;
  if (!rank_slots(base, w, static_cast<size_t>(at), n, ibits, ptrs)) {
    std::free(tmp);
    return false;
  }
  uint64_t *from = reinterpret_cast<uint64_t *>(ptrs), *to = tmp;
  uint64_t top = 0;
  for (int64_t i = 0; i < n; ++i) top |= from[i];
  int64_t counts[256];
  for (int shift = ibits; shift < 64 && (top >> shift) != 0 && !stopped(stop); shift += 8) {
    std::memset(counts, 0, sizeof counts);
    for (int64_t i = 0; i < n; ++i) ++counts[(from[i] >> shift) & 0xff];
    int64_t sum = 0;
    for (int64_t &c : counts) {
      const int64_t k = c;
      c = sum;
      sum += k;
    }
    for (int64_t i = 0; i < n; ++i) to[counts[(from[i] >> shift) & 0xff]++] = from[i];
    std::swap(from, to);
  }
  const uint64_t imask = (uint64_t{1} << ibits) - 1;
  for (int64_t i = 0; i < n; ++i) ptrs[i] = base + static_cast<size_t>(from[i] & imask) * w;
  std::free(tmp);
  return true;
}

// The address sort of byte keys through slots (see SlotGt). False when the entry numbers leave too few key bits
// for slots to pay.
bool slot_sort(const hs_keybld_t *kd, unsigned char *base, int64_t n, void **ptrs, const int32_t *stop) {
  int ibits = 64 - __builtin_clzll(static_cast<unsigned long long>(n - 1));
  if (ibits > 48) return false;
  const size_t w = static_cast<size_t>(kd->reclen);
  const size_t len = static_cast<size_t>(kd->cmplen > 0 ? kd->cmplen : 0);
  // The prefix every key shares: the keys lie between the least and the greatest, so it is the shared prefix of
  // the first key and each other one.
  size_t shared = len;
  for (int64_t i = 1; i < n && shared > 0; ++i) {
    const unsigned char *a = base, *b = base + static_cast<size_t>(i) * w;
    size_t s = 0;
    while (s + 8 <= shared && ld64(a + s) == ld64(b + s)) s += 8;
    while (s < shared && a[s] == b[s]) ++s;
    shared = s;
  }
  const size_t rest = len - shared;
  const uint64_t imask = (uint64_t{1} << ibits) - 1;
  unsigned char *slots = reinterpret_cast<unsigned char *>(ptrs);
  SlotGt gt{imask, base + shared, w, rest, rest * 8 <= static_cast<size_t>(64 - ibits)};
  // Keys longer than the key bits but of few distinct values: the slots carry each key's rank instead, so that
  // no comparison reads an entry.
  if (!gt.whole && n >= kRankMin && rank_slots(base + shared, w, rest, n, ibits, ptrs)) {
    gt.whole = true;
  } else {
    const size_t take = rest < 8 ? rest : 8;
    for (int64_t i = 0; i < n; ++i) {
      uint64_t k = 0;
      std::memcpy(&k, base + static_cast<size_t>(i) * w + shared, take);
      const uint64_t s = (__builtin_bswap64(k) & ~imask) | static_cast<uint64_t>(i);
      std::memcpy(slots + static_cast<size_t>(i) * 8, &s, 8);
    }
  }
  heap_sort<8, true>(slots, n, 8, gt, nullptr, stop);
  for (int64_t i = 0; i < n; ++i) {
    unsigned char *e = base + static_cast<size_t>(ld64(slots + static_cast<size_t>(i) * 8) & imask) * w;
    std::memcpy(slots + static_cast<size_t>(i) * 8, &e, 8);
  }
  return true;
}

}  // namespace

hs_rc_t sorheap8(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stop) {
  return fixed_kernel<8>(kd, first, n, stop);
}
hs_rc_t sorheap12(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stop) {
  return fixed_kernel<12>(kd, first, n, stop);
}
hs_rc_t sorheap16(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stop) {
  return fixed_kernel<16>(kd, first, n, stop);
}
hs_rc_t sorheap20(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stop) {
  return fixed_kernel<20>(kd, first, n, stop);
}
hs_rc_t sorheap24(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stop) {
  return fixed_kernel<24>(kd, first, n, stop);
}

hs_rc_t sorheapptr(const hs_keybld_t *kd, void *first, int64_t n, void **ptrs, const int32_t *stop) {
  if (n <= 0) return 0;
  unsigned char *base = static_cast<unsigned char *>(first);
  const size_t w = static_cast<size_t>(kd->reclen);
  if (n >= 2 && hskbbytecmp(kd) && (unique_rank_sort(kd, base, n, ptrs, stop) || slot_sort(kd, base, n, ptrs, stop)))
    return 0;
  for (int64_t i = 0; i < n; ++i) ptrs[i] = base + static_cast<size_t>(i) * w;
  if (n < 2) return 0;
  with_gt<0>(kd, [&](auto gt) {
    heap_sort<8, true>(reinterpret_cast<unsigned char *>(ptrs), n, 8, AddrGt<decltype(gt)>{gt}, nullptr, stop);
  });
  return 0;
}

hs_rc_t hsheapsort(const hs_keybld_t *kd, void *records, int64_t count, const int32_t *cancel) {
  if (kd == nullptr || kd->reclen <= 0) return HSTRACE(HS_RC_INVALID);
  if (count < 2) return 0;
  const size_t w = static_cast<size_t>(kd->reclen);
  unsigned char *scratch = static_cast<unsigned char *>(std::malloc(w));
  if (scratch == nullptr) return HSTRACE(HS_RC_NOMEM);
  with_gt<0>(kd, [&](auto gt) {
    heap_sort<0, true>(static_cast<unsigned char *>(records), count, w, gt, scratch, cancel);
  });
  std::free(scratch);
  return 0;
}

hs_rc_t sorheap(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stop) {
  return hsheapsort(kd, first, n, stop);
}
