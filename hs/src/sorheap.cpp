// In-memory heapsorts of the sort work-file library (see sorheap.h): one Floyd heapsort over positions 1..n,
// instantiated per entry width and per comparison (inline byte keys, or the descriptor's compare routine).
#include "sorheap.h"

#include <cstdlib>
#include <cstring>

#include "hslog.h"

namespace {

inline bool stopped(const int32_t *stop) { return stop != nullptr && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0; }

inline int bytes_cmp(const unsigned char *a, const unsigned char *b, size_t len) {
  for (; len >= 8; a += 8, b += 8, len -= 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; len > 0; ++a, ++b, --len)
    if (*a != *b) return *a < *b ? -1 : 1;
  return 0;
}

// Plain byte keys of a length fixed at compile time (K > 0) or given at run time (K = 0).
template <size_t K>
struct ByteCmp {
  size_t len;
  int operator()(const void *a, const void *b) const {
    return bytes_cmp(static_cast<const unsigned char *>(a), static_cast<const unsigned char *>(b), K ? K : len);
  }
};
// The descriptor's own comparison.
struct FnCmp {
  const hs_keybld_t *kd;
  int operator()(const void *a, const void *b) const { return kd->compare(kd, a, b); }
};

// Entries that move: a fixed width W (W > 0, held in a register-sized value) or the run-time width `w` held in
// scratch space. `strict_up`: the final sift-up stops at an equal parent.
template <size_t W, bool strict_up, class Cmp>
void heap_move(unsigned char *base, int64_t n, size_t w, Cmp cmp, unsigned char *scratch, const int32_t *stop) {
  struct Fixed {
    unsigned char b[W ? W : 1];
  };
  const size_t width = W ? W : w;
  auto at = [base, width](int64_t i) { return base + static_cast<size_t>(i - 1) * width; };
  Fixed fheld;
  unsigned char *held = W ? fheld.b : scratch;
  auto load = [width](void *to, const void *from) { std::memcpy(to, from, W ? W : width); };

  // 1. Max-heap: sift each parent down from n / 2 to 1.
  for (int64_t c = n / 2; c >= 1 && !stopped(stop); --c) {
    int64_t p = c;
    load(held, at(p));
    for (int64_t j = 2 * p; j <= n; j = 2 * p) {
      if (j < n && cmp(at(j + 1), at(j)) > 0) ++j;
      if (cmp(held, at(j)) > 0) break;
      load(at(p), at(j));
      p = j;
    }
    load(at(p), held);
  }
  // 2. Take the largest to the end; let the hole at the top descend along the greater children to a leaf and
  //    sift the held entry up from there.
  for (int64_t m = n; m >= 2; --m) {
    load(held, at(m));
    load(at(m), at(1));
    if (stopped(stop)) {
      load(at(1), held);
      return;
    }
    const int64_t k = m - 1;
    int64_t h = 1;
    for (int64_t j = 2; j <= k; j = 2 * h) {
      if (j < k && cmp(at(j + 1), at(j)) > 0) ++j;
      load(at(h), at(j));
      h = j;
    }
    while (h > 1) {
      const int64_t p = h / 2;
      const int d = cmp(at(p), held);
      if (strict_up ? d >= 0 : d > 0) break;
      load(at(h), at(p));
      h = p;
    }
    load(at(h), held);
  }
}

// The same algorithm over an array of entry addresses; ties stop at the parent.
template <class Cmp>
void heap_ptr(void **a, int64_t n, Cmp cmp, const int32_t *stop) {
  auto e = [a](int64_t i) -> void *& { return a[i - 1]; };  // positions 1..n
  for (int64_t c = n / 2; c >= 1 && !stopped(stop); --c) {
    int64_t p = c;
    void *held = e(p);
    for (int64_t j = 2 * p; j <= n; j = 2 * p) {
      if (j < n && cmp(e(j + 1), e(j)) > 0) ++j;
      if (cmp(held, e(j)) > 0) break;
      e(p) = e(j);
      p = j;
    }
    e(p) = held;
  }
  for (int64_t m = n; m >= 2; --m) {
    void *held = e(m);
    e(m) = e(1);
    if (stopped(stop)) {
      e(1) = held;
      return;
    }
    const int64_t k = m - 1;
    int64_t h = 1;
    for (int64_t j = 2; j <= k; j = 2 * h) {
      if (j < k && cmp(e(j + 1), e(j)) > 0) ++j;
      e(h) = e(j);
      h = j;
    }
    while (h > 1) {
      const int64_t p = h / 2;
      if (cmp(e(p), held) >= 0) break;
      e(h) = e(p);
      h = p;
    }
    e(h) = held;
  }
}

// Runs `body` with the fastest comparison the descriptor allows; compile-time key lengths only up to the
// entry width W (0: any width).
template <size_t W, class Body>
void with_cmp(const hs_keybld_t *kd, Body body) {
  if (hskbbytecmp(kd)) {
    const size_t len = static_cast<size_t>(kd->cmplen > 0 ? kd->cmplen : 0);
    if constexpr (W == 0 || W >= 16) {
      if (len == 16) return body(ByteCmp<16>{16});
    }
    if constexpr (W == 0 || W >= 12) {
      if (len == 12) return body(ByteCmp<12>{12});
    }
    if constexpr (W == 0 || W >= 8) {
      if (len == 8) return body(ByteCmp<8>{8});
      if (len == 4) return body(ByteCmp<4>{4});
    }
    return body(ByteCmp<0>{len});
  }
  body(FnCmp{kd});
}

template <size_t W>
hs_rc_t fixed_kernel(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stop) {
  if (kd == nullptr || kd->reclen != static_cast<int32_t>(W)) return HSTRACE(HS_RC_INVALID);
  if (n < 2) return 0;
  with_cmp<W>(kd, [&](auto cmp) {
    heap_move<W, false>(static_cast<unsigned char *>(first), n, W, cmp, nullptr, stop);
  });
  return 0;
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
  for (int64_t i = 0; i < n; ++i) ptrs[i] = base + static_cast<size_t>(i) * w;
  if (n < 2) return 0;
  with_cmp<0>(kd, [&](auto cmp) { heap_ptr(ptrs, n, cmp, stop); });
  return 0;
}

hs_rc_t hsheapsort(const hs_keybld_t *kd, void *records, int64_t count, const int32_t *cancel) {
  if (kd == nullptr || kd->reclen <= 0) return HSTRACE(HS_RC_INVALID);
  if (count < 2) return 0;
  const size_t w = static_cast<size_t>(kd->reclen);
  unsigned char *scratch = static_cast<unsigned char *>(std::malloc(w));
  if (scratch == nullptr) return HSTRACE(HS_RC_NOMEM);
  with_cmp<0>(kd, [&](auto cmp) {
    heap_move<0, true>(static_cast<unsigned char *>(records), count, w, cmp, scratch, cancel);
  });
  std::free(scratch);
  return 0;
}

hs_rc_t sorheap(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stop) {
  return hsheapsort(kd, first, n, stop);
}
