// Member name lists over the stub engine module (members of a scratch library with their types) and the
// heap sort that orders them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "stubroot.h"
#include "xdname.h"
#include "xhlib.h"
#include "xmkpool.h"
#include "zheapsort.h"

namespace {

using stubroot::Fixture;

// Fixture with NAMELIB assigned to the stub engine. The base class is set up first and torn down
// last, so the library is assigned and released while the stub is still there.
class XdName : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    ASSERT_NE(xmkinit(), nullptr);
    ASSERT_EQ(xhlassign("NAMELIB ", "VORNENG ", nullptr, 0, 0, nullptr), 0);
  }
  void TearDown() override {
    EXPECT_EQ(xhldasgn("NAMELIB "), 0);
    Fixture::TearDown();
  }
  // Fills the engine's member slots from the first one on, so a second call would overwrite the
  // earlier members. Names are padded with blanks to 32 bytes; a type must be given as 8
  // characters, because 8 bytes are copied whatever its length.
  void members(std::initializer_list<std::pair<const char *, const char *>> list) {
    int i = 0;
    for (const auto &[name, type] : list) {
      stub_member &m = eng->members[i++];
      m.used = 1;
      std::memset(m.name, ' ', 32);
      std::memcpy(m.name, name, std::strlen(name));
      std::memcpy(m.type, type, 8);
    }
  }
  // name/type/flag of each entry.
  static std::vector<std::string> show(const xd_nameent_t *v, int32_t n) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < n; ++i)
      out.push_back(std::string(v[i].name, static_cast<size_t>(v[i].namelen)) + "/" + std::string(v[i].type, 8) +
                    "/" + std::to_string(v[i].flag));
    return out;
  }
};

using Names = std::vector<std::string>;

TEST_F(XdName, DataSelectorFoldsIndexEntries) {
  // A has both a DATA and an INDEX member. Lists that include DATA show them as one entry with
  // flag 1. The expected order is by name length first, then by name, which puts V before LONGER.
  members({{"B", "DATA    "}, {"A", "INDEX   "}, {"A", "DATA    "}, {"LONGER", "DATA    "}, {"V", "VIEW    "}});
  struct Case {
    const char *selector;
    Names want;
  };
  const Case cases[] = {
      {"data    ", {"A/DATA    /1", "B/DATA    /0", "LONGER/DATA    /0"}},
      {"ALL     ", {"A/DATA    /1", "B/DATA    /0", "V/VIEW    /0", "LONGER/DATA    /0"}},
      {"VIEW    ", {"V/VIEW    /0"}},
      {"INDEX   ", {"A/INDEX   /0"}},  // a list of INDEX members keeps them
  };
  for (const Case &c : cases) {
    xd_nameent_t *v = nullptr;
    int32_t n = -1;
    // The library name is given in lower case, as is the first selector, and both still match the
    // upper-case names.
    ASSERT_EQ(xdname("namelib ", c.selector, &v, &n), 0) << c.selector;
    EXPECT_EQ(show(v, n), c.want) << c.selector;
    ASSERT_NE(v, nullptr);
    // The header lies directly before the first entry, so it is reached by stepping back one
    // header from the returned pointer. The same entry pointer is what xdnamefree takes.
    const auto *h = reinterpret_cast<const xd_namehdr_t *>(v) - 1;
    EXPECT_EQ(std::string(h->tag, 4), "YDST");
    EXPECT_EQ(std::string(h->libref, 8), "NAMELIB ");
    // Name bytes after the name are zeros: the entries are sort keys.
    for (int32_t i = 0; i < n; ++i)
      for (int b = v[i].namelen; b < 32; ++b) ASSERT_EQ(v[i].name[b], '\0');
    EXPECT_EQ(xdnamefree(v), 0);
  }
  EXPECT_EQ(xdnamefree(nullptr), 0);
}

TEST_F(XdName, NoMemberOfTheTypeAndUnknownLibrary) {
  members({{"A", "DATA    "}});
  // The pointer starts as a non-null value that is never followed, so finding null afterwards
  // shows that xdname wrote it. An empty list is a success; an unknown library gives a negative
  // code.
  xd_nameent_t *v = reinterpret_cast<xd_nameent_t *>(this);
  int32_t n = -1;
  EXPECT_EQ(xdname("NAMELIB ", "CATALOG ", &v, &n), 0);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_LT(xdname("NOSUCH  ", "ALL     ", &v, &n), 0);
  EXPECT_EQ(v, nullptr);
}

struct Rec {
  uint32_t key;
  uint32_t seq;
};

TEST(ZHeapSort, MillionEntriesEqualStdSort) {
  ASSERT_NE(xmkinit(), nullptr);
  std::mt19937 rng(7);
  std::vector<Rec> v(1000000);
  // A million keys drawn from 50000 values leave about 20 entries for each value, so equal keys
  // are common. seq records where each entry started.
  for (uint32_t i = 0; i < v.size(); ++i) v[i] = {static_cast<uint32_t>(rng() % 50000), i};
  std::vector<Rec> want = v;
  // Byte order of a big-endian key is its numeric order.
  for (auto &r : v) r.key = __builtin_bswap32(r.key);
  ASSERT_EQ(zheapsort(v.data(), sizeof(Rec), static_cast<int64_t>(v.size()), 4, 0, nullptr), 0);
  std::sort(want.begin(), want.end(), [](const Rec &a, const Rec &b) { return a.key < b.key; });
  for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(__builtin_bswap32(v[i].key), want[i].key) << i;
  // Every entry is still there (equal keys in any order).
  std::vector<uint32_t> seqs(v.size());
  // Once sorted, the numbers must be exactly 0 to 999999, so an entry lost or copied over another
  // would show.
  for (size_t i = 0; i < v.size(); ++i) seqs[i] = v[i].seq;
  std::sort(seqs.begin(), seqs.end());
  for (uint32_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i);
}

// The doubles are copied out because entries of 300 bytes do not all start on an 8-byte boundary:
// the second starts at 300, which is 4 past one.
int bydouble(const void *a, const void *b) {
  double x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  return x < y ? -1 : x > y ? 1 : 0;
}

TEST(ZHeapSort, KeyFormsRefusalsAndLargeEntries) {
  ASSERT_NE(xmkinit(), nullptr);
  // Signed 16-bit keys at offset 2.
  struct E {
    char pad[2];
    int16_t k;
  };
  std::vector<E> e = {{{}, 5}, {{}, -3}, {{}, 300}, {{}, -300}, {{}, 0}};
  // A key length of -3 with no comparison function sorts these as signed 16-bit numbers; comparing
  // their bytes would not put the negative ones first.
  ASSERT_EQ(zheapsort(e.data(), sizeof(E), 5, -3, 2, nullptr), 0);
  std::vector<int16_t> got;
  for (const E &x : e) got.push_back(x.k);
  EXPECT_EQ(got, (std::vector<int16_t>{-300, -3, 0, 5, 300}));
  // A caller's comparison over 300-byte entries (the swap area then comes from the pool).
  std::vector<unsigned char> big(300 * 50);
  for (int i = 0; i < 50; ++i) {
    // 37 and 50 share no factor, so the 50 keys are all different, from -25.5 to 23.5; entry 1
    // gets 11.5. That is why the order check below can demand strictly less.
    const double d = (i * 37) % 50 - 25.5;
    std::memcpy(&big[static_cast<size_t>(i) * 300], &d, 8);
    std::memset(&big[static_cast<size_t>(i) * 300 + 8], i, 292);
  }
  ASSERT_EQ(zheapsort(big.data(), 300, 50, 0, 0, bydouble), 0);
  for (int i = 1; i < 50; ++i) EXPECT_LT(bydouble(&big[(i - 1) * 300u], &big[i * 300u]), 0);
  for (int i = 0; i < 50; ++i) {  // each entry's tail moved with its key
    EXPECT_EQ(std::count(big.begin() + i * 300 + 8, big.begin() + i * 300 + 300, big[i * 300u + 8]), 292);
  }
  // Refusals, and one entry left alone.
  struct Case {
    void *base;
    int64_t size, count;
    int32_t keylen, keyoff;
    int32_t want;
  };
  // A null base is refused with -1 when there are entries but accepted when the count is 0. A key
  // at offset 6 of length 4 would end at 10, past the 8-byte entry, and gives -2.
  unsigned char one[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  const Case cases[] = {
      {nullptr, 8, 3, 8, 0, -1}, {one, 0, 1, 0, 0, -2}, {one, 8, 1, 4, -1, -2}, {one, 8, 1, 6, 4, -2},
      {one, 8, 1, 8, 0, 0},      {nullptr, 8, 0, 8, 0, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(zheapsort(c.base, c.size, c.count, c.keylen, c.keyoff, nullptr), c.want) << c.size << " " << c.keyoff;
  EXPECT_EQ(one[0], 9);
}

}  // namespace
