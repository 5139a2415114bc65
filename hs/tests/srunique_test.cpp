// The sort of entries whose compared bytes are unique: for every width it serves, entries built in rising row
// order (the radix path, with keys that share most of their bytes, keys already in order, keys that differ
// everywhere) and entries in any row order (the introsort path) come out exactly as a byte-wise std::sort
// over the compared bytes puts them, and bytes past the compared ones travel with their entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "hsenc64.h"
#include "hskeybld.h"
#include "srunique.h"

namespace {

// A builder whose entries are `keylen` key bytes, the big-endian row number, then padding to `entlen`.
hs_keybld_t builder(int32_t keylen, int32_t entlen) {
  hs_keybld_t kb;
  hsiterinit(&kb, keylen, entlen);
  kb.flags |= HS_KB_ROWID;
  kb.rowidoff = keylen;
  kb.cmplen = keylen + 8;
  return kb;
}

// Few: two key bytes differ; Three: three differ (an odd number of radix passes); Rising: in order already;
// Random: every byte differs; Small, Large: numbers of a thousand and of a hundred thousand values as a key
// builder makes them (their varying bits cross byte bounds); Ends: only the first and the last bit of the key
// differ; Late: in order but for the last entry.
enum class Keys { Few, Three, Rising, Random, Small, Large, Ends, Late };

struct Case {
  const char *what;
  int32_t keylen, entlen;
  int64_t n;
  Keys keys;
  bool shuffled;  // rows in any order
};

std::vector<uint8_t> entries(const Case &c, std::mt19937_64 &rng) {
  std::vector<uint8_t> v(static_cast<size_t>(c.n * c.entlen));
  std::vector<int64_t> rows(static_cast<size_t>(c.n));
  for (int64_t i = 0; i < c.n; ++i) rows[static_cast<size_t>(i)] = 1000 + i * 3;
  if (c.shuffled) std::shuffle(rows.begin(), rows.end(), rng);
  for (int64_t i = 0; i < c.n; ++i) {
    uint8_t *e = v.data() + i * c.entlen;
    for (int32_t b = 0; b < c.keylen; ++b) {
      uint8_t x = 0;
      if (c.keys == Keys::Random) x = static_cast<uint8_t>(rng());
      else if (c.keys == Keys::Few && b == c.keylen - 2) x = static_cast<uint8_t>(rng() % 3);
      else if (c.keys == Keys::Few && b == c.keylen - 1) x = static_cast<uint8_t>(rng() % 200);
      else if (c.keys == Keys::Three && b >= c.keylen - 3) x = static_cast<uint8_t>(rng() % 50);
      else if (c.keys == Keys::Rising && b >= c.keylen - 4) x = static_cast<uint8_t>(i >> (8 * (c.keylen - 1 - b)));
      else if (c.keys == Keys::Late && b >= c.keylen - 4 && i + 1 < c.n)
        x = static_cast<uint8_t>((i + 1) >> (8 * (c.keylen - 1 - b)));
      e[b] = x;
    }
    if (c.keys == Keys::Small || c.keys == Keys::Large) {
      const double v = c.keys == Keys::Small ? static_cast<double>(rng() % 1000) : static_cast<double>(rng() % 100000);
      uint64_t w;
      std::memcpy(&w, &v, 8);
      w = hsdkey64(w);
      for (int b = 0; b < 8; ++b) e[c.keylen - 8 + b] = static_cast<uint8_t>(w >> (56 - 8 * b));
    } else if (c.keys == Keys::Ends) {
      e[0] = static_cast<uint8_t>(rng() & 0x80);
      e[c.keylen - 1] = static_cast<uint8_t>(rng() & 0x01);
    }
    const uint64_t r = static_cast<uint64_t>(rows[static_cast<size_t>(i)]);
    for (int b = 0; b < 8; ++b) e[c.keylen + b] = static_cast<uint8_t>(r >> (56 - 8 * b));
    // The padding names its entry, so an entry torn apart shows.
    for (int32_t b = c.keylen + 8; b < c.entlen; ++b) e[b] = static_cast<uint8_t>(r * 7 + b);
  }
  return v;
}

TEST(SrUnique, SortsEveryShapeAsAByteSortWould) {
  const Case cases[] = {
      {"16-byte entries, row order, few keys", 8, 16, 300000, Keys::Few, false},
      {"16-byte entries, row order, keys in order", 8, 16, 200000, Keys::Rising, false},
      {"16-byte entries, row order, keys differing in three bytes", 8, 16, 100000, Keys::Three, false},
      {"16-byte entries, row order, random keys", 8, 16, 100000, Keys::Random, false},
      {"16-byte entries, any row order", 8, 16, 100000, Keys::Few, true},
      {"16-byte entries, fewer than the radix takes", 8, 16, 1000, Keys::Random, false},
      {"16-byte entries, row order, numbers of a thousand values", 8, 16, 262144, Keys::Small, false},
      {"16-byte entries, row order, numbers of a hundred thousand values", 8, 16, 262144, Keys::Large, false},
      {"16-byte entries, row order, the first and the last key bit differ", 8, 16, 50000, Keys::Ends, false},
      {"16-byte entries, row order, in order but for the last entry", 8, 16, 50000, Keys::Late, false},
      {"16-byte entries, a 5-byte key, row order, keys differing in three bytes", 5, 16, 50000, Keys::Three, false},
      {"16-byte entries, a 4-byte key, row order, few keys", 4, 16, 50000, Keys::Few, false},
      {"20-byte entries, row order, few keys", 12, 20, 70000, Keys::Few, false},
      {"20-byte entries, row order, keys differing in three bytes", 12, 20, 70000, Keys::Three, false},
      {"24-byte entries with padding, row order", 12, 24, 70000, Keys::Random, false},
      {"24-byte entries with padding, an 8-byte key, row order, numbers of a hundred thousand values", 8, 24, 70000,
       Keys::Large, false},
      {"28-byte entries, any row order", 20, 28, 50000, Keys::Random, true},
      {"32-byte entries with padding, row order, few keys", 16, 32, 90000, Keys::Few, false},
  };
  std::mt19937_64 rng(42);
  int inscratch = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    hs_keybld_t kb = builder(c.keylen, c.entlen);
    sor_heapfn_t fn = srpickunique(&kb, c.entlen);
    ASSERT_NE(fn, nullptr);
    std::vector<uint8_t> got = entries(c, rng), want = got;
    ASSERT_EQ(fn(&kb, got.data(), c.n, nullptr), 0);
    const auto W = static_cast<size_t>(c.entlen), K = static_cast<size_t>(kb.cmplen);
    std::vector<const uint8_t *> order(static_cast<size_t>(c.n));
    for (int64_t i = 0; i < c.n; ++i) order[static_cast<size_t>(i)] = want.data() + i * c.entlen;
    std::sort(order.begin(), order.end(), [K](const uint8_t *a, const uint8_t *b) { return std::memcmp(a, b, K) < 0; });
    for (int64_t i = 0; i < c.n; ++i)
      ASSERT_EQ(std::memcmp(got.data() + i * c.entlen, order[static_cast<size_t>(i)], W), 0) << "entry " << i;
    // The same sort through a caller's scratch area (filled with other bytes), twice in a row as a loader's
    // bins use it, gives the same entries.
    sr_uniqfn_t in = srpickuniquein(&kb, c.entlen);
    ASSERT_NE(in, nullptr);
    std::vector<uint8_t> scratch(want.size(), 0x5A);
    for (int round = 0; round < 2; ++round) {
      std::vector<uint8_t> again = want;
      ASSERT_EQ(in(&kb, again.data(), c.n, nullptr, scratch.data(), nullptr), 0);
      EXPECT_EQ(again, got) << "round " << round;
    }
    // Asked where the entries are, the sort leaves them where its last pass put them: at the start or in the
    // scratch area, in the same order either way.
    std::vector<uint8_t> again = want;
    void *at = nullptr;
    ASSERT_EQ(in(&kb, again.data(), c.n, nullptr, scratch.data(), &at), 0);
    ASSERT_TRUE(at == again.data() || at == scratch.data());
    if (at == scratch.data()) ++inscratch;
    EXPECT_EQ(std::memcmp(at, got.data(), got.size()), 0);
    // Without a scratch area of the caller's the entries always end at the start.
    again = want;
    ASSERT_EQ(in(&kb, again.data(), c.n, nullptr, nullptr, &at), 0);
    EXPECT_EQ(at, again.data());
    EXPECT_EQ(again, got);
  }
  // Some shapes take an odd number of radix passes, which end in the scratch area.
  EXPECT_GT(inscratch, 0);
}

TEST(SrUnique, RefusesEntriesThatMayCompareEqual) {
  hs_keybld_t plain;
  hsiterinit(&plain, 8, 16);  // no row number among the compared bytes
  EXPECT_EQ(srpickunique(&plain, 16), nullptr);
  hs_keybld_t odd = builder(8, 16);
  EXPECT_EQ(srpickunique(&odd, 18), nullptr);  // a width without a routine
  hs_keybld_t host = builder(8, 16);
  host.flags |= HS_KB_HOSTID;
  EXPECT_EQ(srpickunique(&host, 16), nullptr);
  EXPECT_EQ(srpickuniquein(&plain, 16), nullptr);
  EXPECT_EQ(srpickuniquein(&odd, 18), nullptr);
  EXPECT_EQ(srpickuniquein(&host, 16), nullptr);
}

}  // namespace
