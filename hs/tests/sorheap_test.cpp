// Heapsort kernels of the sort library and the general heapsort: order against std::sort over every width and
// input shape, the two tie rules, the stop flag and the width check.
#include <gtest/gtest.h>

#include <algorithm>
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
