// srpickunique: introsort of fixed-width entries with unique compared bytes (see srunique.h).
#include "srunique.h"

#include <algorithm>
#include <cstring>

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

template <int W>
hs_rc_t sort_unique(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stop) {
  if (n < 2 || (stop != nullptr && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0)) return 0;
  Ent<W> *p = static_cast<Ent<W> *>(first);
  const int32_t cl = kd->cmplen;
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
