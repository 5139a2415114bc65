// srpickunique: sort of fixed-width entries with unique compared bytes (see srunique.h): a radix sort of the
// key bytes for entries built in rising row order, else an introsort.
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
// that in one pass per key byte that differs between entries (most key bytes are the same in every entry of
// a bin), through a scratch area of the bin's size for the length of the sort.
constexpr int64_t kRadixMin = 4096;

// 1 when the row numbers at `at` rise through the entries; *sorted tells whether the bytes before them never
// fall as well (the entries are in order already).
template <int W>
bool rows_rise(const Ent<W> *p, int64_t n, int32_t at, bool *sorted) {
  uint64_t prev = be64(p[0].b + at);
  bool inorder = true;
  for (int64_t i = 1; i < n; ++i) {
    const uint64_t r = be64(p[i].b + at);
    if (r <= prev) return false;
    prev = r;
    if (inorder && std::memcmp(p[i - 1].b, p[i].b, static_cast<size_t>(at)) > 0) inorder = false;
  }
  *sorted = inorder;
  return true;
}

template <int W>
bool radix_by_prefix(Ent<W> *p, int64_t n, int32_t keybytes) {
  if (keybytes <= 0) return true;
  if (keybytes > 64) return false;
  std::unique_ptr<Ent<W>[]> scratch(new (std::nothrow) Ent<W>[static_cast<size_t>(n)]);
  std::unique_ptr<uint32_t[]> counts(new (std::nothrow) uint32_t[static_cast<size_t>(keybytes) * 256]());
  if (scratch == nullptr || counts == nullptr) return false;
  // Every byte's counts in one read of the entries.
  for (int64_t i = 0; i < n; ++i)
    for (int32_t b = 0; b < keybytes; ++b) ++counts[static_cast<size_t>(b) * 256 + p[i].b[b]];
  Ent<W> *from = p, *to = scratch.get();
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
  if (from != p) std::memcpy(static_cast<void *>(p), from, static_cast<size_t>(n) * sizeof(Ent<W>));
  return true;
}

template <int W>
hs_rc_t sort_unique(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stop) {
  if (n < 2 || (stop != nullptr && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0)) return 0;
  Ent<W> *p = static_cast<Ent<W> *>(first);
  const int32_t cl = kd->cmplen;
  const int32_t rowat = kd->rowidoff;
  bool sorted = false;
  if (n >= kRadixMin && n <= UINT32_MAX && rowat + 8 == cl && rows_rise(p, n, rowat, &sorted) &&
      (sorted || radix_by_prefix(p, n, rowat)))
    return 0;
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

}  // namespace

sor_heapfn_t srpickunique(const hs_keybld_t *kd, int32_t entlen) {
  if (kd == nullptr || !hskbbytecmp(kd) || !(kd->flags & HS_KB_ROWID) || (kd->flags & HS_KB_HOSTID)) return nullptr;
  if (kd->rowidoff < 0 || kd->rowidoff + 8 > kd->cmplen || kd->cmplen > entlen) return nullptr;
  switch (entlen) {
    case 16: return sort_unique<16>;
    case 20: return sort_unique<20>;
    case 24: return sort_unique<24>;
    case 28: return sort_unique<28>;
    case 32: return sort_unique<32>;
    default: return nullptr;
  }
}
