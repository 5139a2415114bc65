// Heapsort kernels of the sort library and the general heapsort: order against std::sort over every width and
// input shape, the two tie rules, the exact placement of equal keys against a plain heapsort, the stop flag and
// the width check.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "hskeybld.h"
#include "sorheap.h"

namespace {

using Kernel = hs_rc_t (*)(const hs_keybld_t *, void *, int64_t, const int32_t *);

// A key descriptor whose compare goes through the routine rather than inline bytes: keys are host-order
// int32 values at the start of the entry.
int int_compare(const hs_keybld_t *, const void *a, const void *b) {
  int32_t x, y;
  std::memcpy(&x, a, 4);
  std::memcpy(&y, b, 4);
  return x < y ? -1 : x > y ? 1 : 0;
}

enum Shape { RANDOM, SORTED, REVERSED, EQUAL, FEWKEYS };

std::vector<unsigned char> entries(int width, int keylen, int64_t n, Shape shape, uint32_t seed) {
  std::vector<unsigned char> v(static_cast<size_t>(n * width));
  std::mt19937 rng(seed);
  for (int64_t i = 0; i < n; ++i) {
    unsigned char *e = &v[static_cast<size_t>(i * width)];
    for (int b = 0; b < width; ++b) e[b] = static_cast<unsigned char>(rng());
    if (shape == EQUAL) std::memset(e, 0x41, static_cast<size_t>(keylen));
    if (shape == FEWKEYS) std::memset(e, static_cast<int>(rng() % 3), static_cast<size_t>(keylen));
  }
  auto less = [&](size_t a, size_t b) {
    return std::memcmp(&v[a * width], &v[b * width], static_cast<size_t>(keylen)) < 0;
  };
  if (shape == SORTED || shape == REVERSED) {
    std::vector<size_t> idx(static_cast<size_t>(n));
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::sort(idx.begin(), idx.end(), less);
    if (shape == REVERSED) std::reverse(idx.begin(), idx.end());
    std::vector<unsigned char> s(v.size());
    for (size_t i = 0; i < idx.size(); ++i) std::memcpy(&s[i * width], &v[idx[i] * width], static_cast<size_t>(width));
    v.swap(s);
  }
  return v;
}

// The keys of the entries in order, as std::sort orders them.
std::vector<std::vector<unsigned char>> sorted_keys(const std::vector<unsigned char> &v, int width, int keylen) {
  std::vector<std::vector<unsigned char>> k;
  for (size_t i = 0; i + width <= v.size(); i += width) k.emplace_back(v.begin() + i, v.begin() + i + keylen);
  std::sort(k.begin(), k.end());
  return k;
}

// The entries as a sorted multiset (the sort must keep every entry whole).
std::vector<std::vector<unsigned char>> all_entries(const std::vector<unsigned char> &v, int width) {
  std::vector<std::vector<unsigned char>> k;
  for (size_t i = 0; i + width <= v.size(); i += width) k.emplace_back(v.begin() + i, v.begin() + i + width);
  std::sort(k.begin(), k.end());
  return k;
}

struct KernelCase {
  const char *name;
  Kernel kernel;  // null: sorheapptr
  int width;
  int keylen;
};

const KernelCase kKernels[] = {
    {"sorheap8", sorheap8, 8, 8},     {"sorheap8 short key", sorheap8, 8, 5},
    {"sorheap12", sorheap12, 12, 12}, {"sorheap12 key 4", sorheap12, 12, 4},
    {"sorheap16", sorheap16, 16, 8},  {"sorheap16 key 16", sorheap16, 16, 16},
    {"sorheap20", sorheap20, 20, 12}, {"sorheap24", sorheap24, 24, 16},
    {"sorheap24 key 10", sorheap24, 24, 10},
    {"sorheap 30", sorheap, 30, 7},   {"sorheap 3", sorheap, 3, 2},
    {"hsheapsort 40", hsheapsort, 40, 40},
    {"sorheapptr 40", nullptr, 40, 24}, {"sorheapptr 16", nullptr, 16, 16},
};

TEST(SorHeap, EveryKernelOrdersLikeStdSort) {
  for (const KernelCase &kc : kKernels) {
    for (int64_t n : {0, 1, 2, 3, 1000}) {
      for (Shape shape : {RANDOM, SORTED, REVERSED, EQUAL, FEWKEYS}) {
        SCOPED_TRACE(::testing::Message() << kc.name << " n=" << n << " shape=" << shape);
        hs_keybld_t kd;
        hsiterinit(&kd, kc.keylen, kc.width);
        std::vector<unsigned char> v = entries(kc.width, kc.keylen, n, shape, static_cast<uint32_t>(n * 7 + shape));
        const std::vector<unsigned char> before = v;
        std::vector<unsigned char> out;
        if (kc.kernel != nullptr) {
          ASSERT_EQ(kc.kernel(&kd, v.data(), n, nullptr), 0);
          out = v;
        } else {
          std::vector<void *> ptrs(static_cast<size_t>(n) + 1, nullptr);
          ASSERT_EQ(sorheapptr(&kd, v.data(), n, ptrs.data(), nullptr), 0);
          EXPECT_EQ(v, before);  // the entries stay where they are
          for (int64_t i = 0; i < n; ++i) {
            const unsigned char *p = static_cast<unsigned char *>(ptrs[static_cast<size_t>(i)]);
            ASSERT_GE(p, v.data());
            ASSERT_LT(p, v.data() + v.size());
            out.insert(out.end(), p, p + kc.width);
          }
          EXPECT_EQ(ptrs[static_cast<size_t>(n)], nullptr);  // nothing written past n addresses
        }
        std::vector<std::vector<unsigned char>> keys;
        for (size_t i = 0; i + kc.width <= out.size(); i += kc.width)
          keys.emplace_back(out.begin() + i, out.begin() + i + kc.keylen);
        EXPECT_EQ(keys, sorted_keys(before, kc.width, kc.keylen));
        EXPECT_EQ(all_entries(out, kc.width), all_entries(before, kc.width));
      }
    }
  }
}

TEST(SorHeap, ComparisonThroughTheDescriptorsRoutine) {
  // Host-order int32 keys: a byte order would put -1 after 1.
  for (Kernel k : {Kernel(sorheap8), Kernel(sorheap16), Kernel(sorheap)}) {
    const int width = k == Kernel(sorheap8) ? 8 : 16;
    hs_keybld_t kd;
    hsiterinit(&kd, 4, width);
    kd.compare = int_compare;
    std::mt19937 rng(5);
    std::vector<int32_t> keys(1000);
    std::vector<unsigned char> v(keys.size() * width);
    for (size_t i = 0; i < keys.size(); ++i) {
      keys[i] = static_cast<int32_t>(rng() % 2001) - 1000;
      std::memcpy(&v[i * width], &keys[i], 4);
    }
    ASSERT_EQ(k(&kd, v.data(), static_cast<int64_t>(keys.size()), nullptr), 0);
    std::sort(keys.begin(), keys.end());
    for (size_t i = 0; i < keys.size(); ++i) {
      int32_t got;
      std::memcpy(&got, &v[i * width], 4);
      ASSERT_EQ(got, keys[i]) << i;
    }
  }
}

// The heapsort as a plain loop over positions 1..n, one comparison routine and byte copies: where keys are
// equal, where an entry ends up is fixed by these steps, and callers see it (entries with equal keys differ in
// their other bytes). `strict_up`: the final sift-up stops at an equal parent.
void plain_heapsort(const hs_keybld_t *kd, unsigned char *base, int64_t n, size_t w, bool strict_up) {
  auto at = [&](int64_t i) { return base + static_cast<size_t>(i - 1) * w; };
  auto cmp = [&](const void *a, const void *b) { return kd->compare(kd, a, b); };
  std::vector<unsigned char> held(w);
  for (int64_t c = n / 2; c >= 1; --c) {
    int64_t p = c;
    std::memcpy(held.data(), at(p), w);
    for (int64_t j = 2 * p; j <= n; j = 2 * p) {
      if (j < n && cmp(at(j + 1), at(j)) > 0) ++j;
      if (cmp(held.data(), at(j)) > 0) break;
      std::memcpy(at(p), at(j), w);
      p = j;
    }
    std::memcpy(at(p), held.data(), w);
  }
  for (int64_t m = n; m >= 2; --m) {
    std::memcpy(held.data(), at(m), w);
    std::memcpy(at(m), at(1), w);
    int64_t h = 1;
    for (int64_t j = 2; j <= m - 1; j = 2 * h) {
      if (j < m - 1 && cmp(at(j + 1), at(j)) > 0) ++j;
      std::memcpy(at(h), at(j), w);
      h = j;
    }
    while (h > 1) {
      const int d = cmp(at(h / 2), held.data());
      if (strict_up ? d >= 0 : d > 0) break;
      std::memcpy(at(h), at(h / 2), w);
      h /= 2;
    }
    std::memcpy(at(h), held.data(), w);
  }
}

// Entries whose keys repeat and share leading bytes, so that equal keys, keys equal in their first bytes and
// keys differing only far behind a long common start all occur. Every entry's other bytes are its number.
std::vector<unsigned char> tied_entries(int width, int keylen, int64_t n, int distinct, int common, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<unsigned char>> keys(static_cast<size_t>(std::min<int64_t>(distinct, n)));
  for (auto &k : keys) {
    k.resize(static_cast<size_t>(keylen));
    for (int b = 0; b < keylen; ++b) k[static_cast<size_t>(b)] = b < common ? 0x5a : static_cast<unsigned char>(rng() % 4);
  }
  std::vector<unsigned char> v(static_cast<size_t>(n * width));
  for (int64_t i = 0; i < n; ++i) {
    unsigned char *e = &v[static_cast<size_t>(i * width)];
    for (int b = keylen; b < width; ++b) e[b] = static_cast<unsigned char>(i >> (8 * ((b - keylen) % 4)));
    std::memcpy(e, keys[rng() % keys.size()].data(), static_cast<size_t>(std::min(keylen, width)));
  }
  return v;
}

TEST(SorHeap, EqualKeysEndWhereThePlainHeapsortPutsThem) {
  struct Layout {
    Kernel kernel;  // null: sorheapptr
    int width;
    int keylen;
    bool routine;   // compare through a copy of the byte comparison, not inline
    bool strict_up;
  } layouts[] = {
      {sorheap8, 8, 8, false, false},     {sorheap8, 8, 4, false, false},   {sorheap8, 8, 5, false, false},
      {sorheap12, 12, 12, false, false},  {sorheap12, 12, 8, false, false}, {sorheap16, 16, 8, false, false},
      {sorheap16, 16, 16, false, false},  {sorheap16, 16, 12, false, false}, {sorheap16, 16, 8, true, false},
      {sorheap20, 20, 12, false, false},  {sorheap24, 24, 16, false, false}, {sorheap24, 24, 20, false, false},
      {sorheap, 30, 7, false, true},      {sorheap, 16, 16, true, true},
      {nullptr, 40, 8, false, true},      {nullptr, 40, 24, false, true},  {nullptr, 40, 3, false, true},
      {nullptr, 28, 13, true, true},      {nullptr, 16, 16, false, true},  {nullptr, 64, 40, false, true},
      {nullptr, 40, 10, false, true},
  };
  // A routine that is not the descriptor's own byte comparison (so no kernel may compare inline).
  static int32_t routine_len;
  auto routine = [](const hs_keybld_t *, const void *a, const void *b) {
    const int d = std::memcmp(a, b, static_cast<size_t>(routine_len));
    return d < 0 ? -1 : d > 0 ? 1 : 0;
  };
  std::mt19937 rng(38);
  for (const Layout &l : layouts) {
    // From 4096 entries the fixed-width kernels descend by their bits of sibling order: both sides of that
    // size and a deeper heap are included.
    for (int64_t n : {2, 3, 5, 17, 64, 129, 1000, 4095, 4096, 9000}) {
      for (int distinct : {1, 3, 100000}) {
        for (int common : {0, 3, 11}) {
          if (common >= l.keylen) continue;
          SCOPED_TRACE(::testing::Message() << "width=" << l.width << " key=" << l.keylen << " routine=" << l.routine
                                            << " ptr=" << (l.kernel == nullptr) << " n=" << n
                                            << " distinct=" << distinct << " common=" << common);
          hs_keybld_t kd;
          hsiterinit(&kd, l.keylen, l.width);
          if (l.routine) {
            routine_len = l.keylen;
            kd.compare = routine;
          }
          std::vector<unsigned char> v = tied_entries(l.width, l.keylen, n, distinct, common, rng());
          std::vector<unsigned char> want = v;
          const size_t w = static_cast<size_t>(l.width);
          if (l.kernel != nullptr) {
            plain_heapsort(&kd, want.data(), n, w, l.strict_up);
            ASSERT_EQ(l.kernel(&kd, v.data(), n, nullptr), 0);
            ASSERT_TRUE(v == want);
          } else {
            // The plain sort of the entry numbers, ordered by the entries they name.
            struct Ref {
              const hs_keybld_t *kd;
              const unsigned char *v;
              size_t w;
            };
            static Ref ref;
            ref = {&kd, v.data(), w};
            hs_keybld_t nkd = kd;
            nkd.compare = [](const hs_keybld_t *, const void *a, const void *b) {
              int64_t x, y;
              std::memcpy(&x, a, 8);
              std::memcpy(&y, b, 8);
              return ref.kd->compare(ref.kd, ref.v + static_cast<size_t>(x) * ref.w, ref.v + static_cast<size_t>(y) * ref.w);
            };
            std::vector<int64_t> idx(static_cast<size_t>(n));
            for (int64_t i = 0; i < n; ++i) idx[static_cast<size_t>(i)] = i;
            plain_heapsort(&nkd, reinterpret_cast<unsigned char *>(idx.data()), n, 8, true);
            std::vector<void *> ptrs(static_cast<size_t>(n));
            ASSERT_EQ(sorheapptr(&kd, v.data(), n, ptrs.data(), nullptr), 0);
            ASSERT_TRUE(v == want);
            for (int64_t i = 0; i < n; ++i)
              ASSERT_EQ(ptrs[static_cast<size_t>(i)], v.data() + static_cast<size_t>(idx[static_cast<size_t>(i)]) * w) << i;
          }
        }
      }
    }
  }
}

TEST(SorHeap, ALargeAreaKeepsEveryByte) {
  // Above 32 MB the kernel asks for huge pages under the entries before it sorts: the entries must come out
  // whole and in order. Each entry's data bytes are its key's complement.
  const int64_t n = int64_t{1} << 21;
  std::vector<uint64_t> v(static_cast<size_t>(2 * n));
  uint64_t x = 88172645463325252ull;
  for (int64_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v[static_cast<size_t>(2 * i)] = x;
    v[static_cast<size_t>(2 * i + 1)] = ~x;
  }
  hs_keybld_t kd;
  hsiterinit(&kd, 8, 16);
  ASSERT_EQ(sorheap16(&kd, v.data(), n, nullptr), 0);
  for (int64_t i = 0; i < n; ++i) {
    ASSERT_EQ(v[static_cast<size_t>(2 * i + 1)], ~v[static_cast<size_t>(2 * i)]) << i;
    if (i > 0) {
      ASSERT_LE(__builtin_bswap64(v[static_cast<size_t>(2 * i - 2)]), __builtin_bswap64(v[static_cast<size_t>(2 * i)])) << i;
    }
  }
}

TEST(SorHeap, TieRules) {
  // Three equal keys tagged a, b, c. The fixed-width kernels move an equal entry past its parent in the final
  // sift-up; the general sort and the address sort stop at it.
  struct Tie {
    const char *name;
    Kernel kernel;
    int width;
    const char *order;
  } cases[] = {
      {"sorheap8", sorheap8, 8, "acb"},   {"sorheap12", sorheap12, 12, "acb"}, {"sorheap16", sorheap16, 16, "acb"},
      {"sorheap20", sorheap20, 20, "acb"}, {"sorheap24", sorheap24, 24, "acb"}, {"sorheap", sorheap, 16, "cab"},
      {"sorheapptr", nullptr, 16, "cab"},
  };
  for (const Tie &t : cases) {
    SCOPED_TRACE(t.name);
    hs_keybld_t kd;
    hsiterinit(&kd, 4, t.width);
    std::vector<unsigned char> v(static_cast<size_t>(3 * t.width), 'k');
    for (int i = 0; i < 3; ++i) v[static_cast<size_t>(i * t.width + 4)] = static_cast<unsigned char>('a' + i);
    std::string got;
    if (t.kernel != nullptr) {
      ASSERT_EQ(t.kernel(&kd, v.data(), 3, nullptr), 0);
      for (int i = 0; i < 3; ++i) got += static_cast<char>(v[static_cast<size_t>(i * t.width + 4)]);
    } else {
      void *p[3];
      ASSERT_EQ(sorheapptr(&kd, v.data(), 3, p, nullptr), 0);
      for (void *e : p) got += static_cast<char>(static_cast<unsigned char *>(e)[4]);
    }
    EXPECT_EQ(got, t.order);
  }
}

TEST(SorHeap, AStopFlagSetBeforeTheCallExchangesOnlyTheFirstAndLast) {
  int32_t stop = 1;
  for (Kernel k : {Kernel(sorheap8), Kernel(sorheap24), Kernel(sorheap), Kernel(hsheapsort), Kernel(nullptr)}) {
    const int width = k == Kernel(sorheap8) ? 8 : 24;
    hs_keybld_t kd;
    hsiterinit(&kd, 8, width);
    std::vector<unsigned char> v = entries(width, 8, 50, RANDOM, 9);
    std::vector<unsigned char> want = v;
    std::swap_ranges(want.begin(), want.begin() + width, want.end() - width);
    if (k != nullptr) {
      ASSERT_EQ(k(&kd, v.data(), 50, &stop), 0);
      EXPECT_EQ(v, want);
    } else {
      std::vector<void *> p(50);
      ASSERT_EQ(sorheapptr(&kd, v.data(), 50, p.data(), &stop), 0);
      EXPECT_EQ(p.front(), v.data() + 49 * width);
      EXPECT_EQ(p.back(), v.data());
      for (int i = 1; i < 49; ++i) EXPECT_EQ(p[static_cast<size_t>(i)], v.data() + i * width);
    }
  }
}

TEST(SorHeap, AKernelRefusesADescriptorOfAnotherWidth) {
  hs_keybld_t kd;
  hsiterinit(&kd, 8, 24);
  std::vector<unsigned char> v = entries(24, 8, 10, RANDOM, 3);
  const std::vector<unsigned char> before = v;
  for (Kernel k : {sorheap8, sorheap12, sorheap16, sorheap20}) {
    EXPECT_EQ(k(&kd, v.data(), 10, nullptr), hs_rc(0x80000406));
    EXPECT_EQ(v, before);
  }
  EXPECT_EQ(sorheap24(&kd, v.data(), 10, nullptr), 0);
}

TEST(SorHeap, AddressSortLeavesEntriesInPlace) {
  hs_keybld_t kd;
  hsiterinit(&kd, 4, 4);
  const uint32_t be[3] = {__builtin_bswap32(30), __builtin_bswap32(10), __builtin_bswap32(20)};
  uint32_t v[3];
  std::memcpy(v, be, sizeof v);
  void *p[3];
  ASSERT_EQ(sorheapptr(&kd, v, 3, p, nullptr), 0);
  EXPECT_EQ(std::memcmp(v, be, sizeof v), 0);
  EXPECT_EQ(p[0], &v[1]);
  EXPECT_EQ(p[1], &v[2]);
  EXPECT_EQ(p[2], &v[0]);
}

}  // namespace

namespace {

// 100,000 records of 24 bytes with distinct 8-byte keys (a shuffled counter, most significant byte first) and a
// payload tied to the key: the general heapsort puts them exactly where std::sort of whole records does.
TEST(SorHeap, HundredThousandRecordsLikeStdSort) {
  constexpr int W = 24, N = 100000;
  std::vector<uint32_t> order(N);
  for (uint32_t i = 0; i < N; ++i) order[i] = i * 2654435761u;
  std::mt19937 rng(17);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<std::array<unsigned char, W>> recs(N);
  for (int i = 0; i < N; ++i) {
    auto &r = recs[static_cast<size_t>(i)];
    const uint64_t k = (static_cast<uint64_t>(order[static_cast<size_t>(i)]) << 20) | static_cast<uint64_t>(i);
    for (int b = 0; b < 8; ++b) r[static_cast<size_t>(b)] = static_cast<unsigned char>(k >> (56 - 8 * b));
    for (int b = 8; b < W; ++b) r[static_cast<size_t>(b)] = static_cast<unsigned char>(k * static_cast<uint64_t>(b));
  }
  std::vector<std::array<unsigned char, W>> want = recs;
  std::sort(want.begin(), want.end());
  hs_keybld_t kd;
  hsiterinit(&kd, 8, W);
  int32_t cancel = 0;
  ASSERT_EQ(hsheapsort(&kd, recs.data(), N, &cancel), 0);
  EXPECT_TRUE(recs == want);
  // Set before the call, the cancel flag leaves the records nearly as they were: not sorted.
  std::shuffle(recs.begin(), recs.end(), rng);
  cancel = 1;
  ASSERT_EQ(hsheapsort(&kd, recs.data(), N, &cancel), 0);
  EXPECT_FALSE(recs == want);
  EXPECT_FALSE(std::is_sorted(recs.begin(), recs.end()));
}

}  // namespace

namespace {

// Entries whose compared bytes end with a row number (the key builder's row id, big-endian): with the row
// numbers rising through the entries, the address sort orders them by their ranks instead of the heap; the
// addresses must be those of the sort by the whole compared bytes, and those the same entries get when their
// key description does not tell of the row number. Row numbers that do not rise (one pair exchanged) and keys
// too many to rank take the heap.
TEST(SorHeap, AddressSortOfKeysEndingInARisingRowNumber) {
  constexpr int W = 40, K = 12;
  std::mt19937 rng(71);
  for (int64_t n : {4095, 4096, 9000, 70000}) {
    for (int distinct : {1, 3, 1000, 1 << 30}) {
      for (bool rising : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "n=" << n << " distinct=" << distinct << " rising=" << rising);
        std::vector<std::vector<unsigned char>> keys(static_cast<size_t>(std::min<int64_t>(distinct, n)));
        for (auto &k : keys) {
          k.resize(K);
          for (int b = 0; b < K; ++b) k[static_cast<size_t>(b)] = b < 3 ? 0x41 : static_cast<unsigned char>(rng());
        }
        std::vector<unsigned char> v(static_cast<size_t>(n * W));
        for (int64_t i = 0; i < n; ++i) {
          unsigned char *e = &v[static_cast<size_t>(i * W)];
          std::memcpy(e, keys[rng() % keys.size()].data(), K);
          const uint64_t row = __builtin_bswap64(static_cast<uint64_t>(3 * i + 5));
          std::memcpy(e + K, &row, 8);
          for (int b = K + 8; b < W; ++b) e[b] = static_cast<unsigned char>(rng());
        }
        if (!rising) std::swap_ranges(v.begin() + K, v.begin() + K + 8, v.begin() + (n / 2) * W + K);
        const std::vector<unsigned char> before = v;
        hs_keybld_t plain;
        hsiterinit(&plain, K + 8, W);
        hs_keybld_t rowid = plain;
        rowid.flags |= HS_KB_ROWID;
        rowid.rowidoff = K;
        std::vector<void *> got(static_cast<size_t>(n)), heap(static_cast<size_t>(n));
        ASSERT_EQ(sorheapptr(&rowid, v.data(), n, got.data(), nullptr), 0);
        ASSERT_EQ(sorheapptr(&plain, v.data(), n, heap.data(), nullptr), 0);
        ASSERT_TRUE(v == before);
        std::vector<const unsigned char *> want(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) want[static_cast<size_t>(i)] = v.data() + i * W;
        std::sort(want.begin(), want.end(),
                  [](const unsigned char *a, const unsigned char *b) { return std::memcmp(a, b, K + 8) < 0; });
        for (int64_t i = 0; i < n; ++i) {
          ASSERT_EQ(got[static_cast<size_t>(i)], want[static_cast<size_t>(i)]) << i;
          ASSERT_EQ(heap[static_cast<size_t>(i)], want[static_cast<size_t>(i)]) << i;
        }
      }
    }
  }
}

}  // namespace
