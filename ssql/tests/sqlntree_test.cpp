// Balanced name trees: a million random byte keys kept balanced and ordered (checked node by node), the list
// that dismantling leaves, duplicates that leave the tree untouched, the integer, double and routine key
// kinds, and the threaded tree with its threads and missing values first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "hsutil.h"
#include "sqlntree.h"

namespace {

struct Rec {
  sqlnt_node_t h;
  char key[16];
  int64_t id;
};
constexpr int32_t KOFF = offsetof(Rec, key);

// Height of the subtree; fails the test on any broken order or balance.
int check(const sqlnt_node_t *n, const Rec *lo, const Rec *hi, size_t *count) {
  if (n == nullptr) return 0;
  const Rec *r = reinterpret_cast<const Rec *>(n);
  if (lo != nullptr) {
    EXPECT_GT(std::memcmp(r->key, lo->key, 16), 0);
  }
  if (hi != nullptr) {
    EXPECT_LT(std::memcmp(r->key, hi->key, 16), 0);
  }
  const int hl = check(n->left, lo, r, count), hr = check(n->right, r, hi, count);
  EXPECT_EQ(n->balance, hr - hl);
  EXPECT_LE(std::abs(hr - hl), 1);
  ++*count;
  return 1 + std::max(hl, hr);
}

TEST(SqlNtree, MillionRandomKeysStayBalancedAndDismantleInOrder) {
  constexpr size_t N = 1000000;
  std::vector<Rec> recs(N);
  std::mt19937_64 rng(112);
  std::set<std::string> keys;
  void *root = nullptr;
  size_t inserted = 0;
  for (size_t i = 0; i < N; ++i) {
    const uint64_t a = rng(), b = rng() % 4096;  // some repeats among the low bits
    std::memcpy(recs[i].key, &a, 8);
    std::memset(recs[i].key + 8, 0, 8);
    std::memcpy(recs[i].key + 8, &b, 2);
    recs[i].id = static_cast<int64_t>(i);
    void *got = sqlntins(&root, &recs[i], 16, KOFF);
    if (keys.insert(std::string(recs[i].key, 16)).second) {
      ASSERT_EQ(got, &recs[i]);
      ++inserted;
    } else {
      ASSERT_NE(got, &recs[i]);
    }
    if (i < 2000 || i % 100000 == 0) {
      size_t n = 0;
      check(static_cast<sqlnt_node_t *>(root), nullptr, nullptr, &n);
      ASSERT_EQ(n, inserted);
      if (testing::Test::HasFailure()) return;
    }
  }
  size_t n = 0;
  const int height = check(static_cast<sqlnt_node_t *>(root), nullptr, nullptr, &n);
  ASSERT_EQ(n, inserted);
  EXPECT_LE(height, 29);  // 1.44 log2(n) bounds an AVL tree
  for (size_t i = 0; i < N; i += 997) EXPECT_NE(sqlntfind(&root, &recs[i], 16, KOFF), nullptr);
  Rec probe{};
  std::memset(probe.key, 0xff, 16);
  EXPECT_EQ(sqlntfind(&root, &probe, 16, KOFF), nullptr);

  sqlntfree(&root);
  size_t listed = 0;
  auto it = keys.begin();
  for (auto *p = static_cast<sqlnt_node_t *>(root); p != nullptr; p = p->left, ++it, ++listed) {
    ASSERT_NE(it, keys.end());
    ASSERT_EQ(std::string(reinterpret_cast<Rec *>(p)->key, 16), *it);
  }
  EXPECT_EQ(listed, keys.size());
}

TEST(SqlNtree, DuplicateLeavesEveryNodeUnchanged) {
  Rec r[8]{};
  void *root = nullptr;
  const char *names[] = {"delta", "bravo", "foxtrot", "alpha", "charlie", "echo", "golf"};
  for (int i = 0; i < 7; ++i) {
    std::strncpy(r[i].key, names[i], 16);
    ASSERT_EQ(sqlntins(&root, &r[i], 16, KOFF), &r[i]);
  }
  Rec before[7];
  std::memcpy(before, r, sizeof before);
  std::strncpy(r[7].key, "charlie", 16);
  EXPECT_EQ(sqlntins(&root, &r[7], 16, KOFF), &r[4]);
  EXPECT_EQ(std::memcmp(before, r, sizeof before), 0);
  EXPECT_EQ(sqlntadd(&root, &r[7], 16, KOFF, nullptr), &r[4]);
  EXPECT_EQ(std::memcmp(before, r, sizeof before), 0);
  // Byte keys compare exactly their length: blanks and zeros after "AB" are different keys.
  Rec s[2]{};
  void *t = nullptr;
  std::memcpy(s[0].key, "AB              ", 16);
  std::memcpy(s[1].key, "AB", 2);
  EXPECT_EQ(sqlntins(&t, &s[0], 16, KOFF), &s[0]);
  EXPECT_EQ(sqlntins(&t, &s[1], 16, KOFF), &s[1]);
  // Empty trees.
  void *empty = nullptr;
  EXPECT_EQ(sqlntfind(&empty, &s[0], 16, KOFF), nullptr);
  sqlntfree(&empty);
  sqlntfree(nullptr);
  EXPECT_EQ(empty, nullptr);
}

struct NumRec {
  sqlnt_node_t h;
  int32_t i;
  double d;
};

int32_t bylast(const void *a, const void *b, int32_t len, int32_t off) {
  EXPECT_EQ(len, 0);  // passed through untouched
  EXPECT_EQ(off, 1);
  const int32_t x = static_cast<const NumRec *>(a)->i % 10, y = static_cast<const NumRec *>(b)->i % 10;
  return x - y;
}

TEST(SqlNtree, IntegerDoubleAndRoutineKeys) {
  std::vector<NumRec> r(200);
  void *ti = nullptr, *td = nullptr, *tr = nullptr;
  for (int k = 0; k < 100; ++k) {
    r[k].i = (k * 37) % 100 - 50;
    ASSERT_EQ(sqlntins(&ti, &r[k], 0, offsetof(NumRec, i)), &r[k]);
  }
  sqlntfree(&ti);
  int prev = INT32_MIN, n = 0;
  for (auto *p = static_cast<sqlnt_node_t *>(ti); p; p = p->left, ++n) {
    EXPECT_GT(reinterpret_cast<NumRec *>(p)->i, prev);  // numeric order, negatives first
    prev = reinterpret_cast<NumRec *>(p)->i;
  }
  EXPECT_EQ(n, 100);
  // -2: missing values before every number.
  const double vals[] = {3.5, -1.0, hsmissval('.'), 0.0, hsmissval('A'), 2.0};
  for (int k = 0; k < 6; ++k) {
    r[100 + k].d = vals[k];
    ASSERT_EQ(sqlntins(&td, &r[100 + k], -2, offsetof(NumRec, d)), &r[100 + k]);
  }
  NumRec probe{};
  probe.d = hsmissval('.');
  EXPECT_EQ(sqlntfind(&td, &probe, -2, offsetof(NumRec, d)), &r[102]);
  sqlntfree(&td);
  auto *first = reinterpret_cast<NumRec *>(td);
  EXPECT_TRUE(hsismiss(first->d));
  EXPECT_TRUE(hsismiss(reinterpret_cast<NumRec *>(first->h.left)->d));
  // A compare routine gets the length and offset as given and decides equality itself.
  for (int k = 0; k < 30; ++k) {
    r[120 + k].i = k;
    void *got = sqlntadd(&tr, &r[120 + k], 0, 1, bylast);
    EXPECT_EQ(got, &r[120 + k % 10]);
  }
  probe.i = 47;
  EXPECT_EQ(sqlntidx(&tr, &probe, 0, 1, bylast), &r[127]);
}

struct HtRec {
  sqlnt_node_t h;
  double v;
};
constexpr int32_t HOFF = offsetof(HtRec, v);

bool thread_bit(const sqlnt_node_t *l) { return (reinterpret_cast<uintptr_t>(l) & 1u) != 0; }
const HtRec *target(const sqlnt_node_t *l) {
  return reinterpret_cast<const HtRec *>(reinterpret_cast<uintptr_t>(l) & ~uintptr_t{1});
}

// In-order walk through threads only: from the first node, follow right threads or the leftmost of the right
// subtree. Also checks balance and that every thread names the true neighbour.
void walk(void *root, std::vector<const HtRec *> *out) {
  const sqlnt_node_t *p = static_cast<sqlnt_node_t *>(root);
  if (p == nullptr) return;
  while (!thread_bit(p->left)) p = p->left;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p->left), 1u);
  for (;;) {
    out->push_back(reinterpret_cast<const HtRec *>(p));
    if (thread_bit(p->right)) {
      if (reinterpret_cast<uintptr_t>(p->right) == 1u) return;
      p = &target(p->right)->h;
    } else {
      p = p->right;
      while (!thread_bit(p->left)) p = p->left;
      EXPECT_EQ(target(p->left), out->back());  // the left thread names the predecessor
    }
  }
}

int htcheck(const sqlnt_node_t *n) {
  const int hl = thread_bit(n->left) ? 0 : htcheck(n->left);
  const int hr = thread_bit(n->right) ? 0 : htcheck(n->right);
  EXPECT_EQ(n->balance, hr - hl);
  return 1 + std::max(hl, hr);
}

TEST(SqlHtree, ThreadsOrderAndMissingFirst) {
  HtRec a{};
  a.v = 1.0;
  void *root = nullptr;
  ASSERT_EQ(sqlhtadd(&root, &a, HOFF), &a);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.h.left), 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.h.right), 1u);

  std::vector<HtRec> r(50000);
  std::mt19937 rng(7);
  std::vector<double> expect{1.0};
  const char miss[] = {'.', '_', 'Z', 'A'};
  for (size_t i = 0; i < r.size(); ++i) {
    double v = i < 4 ? hsmissval(miss[i]) : static_cast<double>(rng() % 40000) - 20000.0;
    r[i].v = v;
    void *got = sqlhtadd(&root, &r[i], HOFF);
    const bool fresh = std::find_if(expect.begin(), expect.end(), [&](double e) {
                         return std::memcmp(&e, &v, 8) == 0;
                       }) == expect.end();
    if (i >= 4 && fresh) {
      ASSERT_EQ(got, &r[i]);
      expect.push_back(v);
    } else if (i < 4) {
      ASSERT_EQ(got, &r[i]);
    } else {
      ASSERT_NE(got, &r[i]);
      ASSERT_EQ(static_cast<HtRec *>(got)->v, v);
    }
  }
  htcheck(static_cast<sqlnt_node_t *>(root));
  std::vector<const HtRec *> got;
  walk(root, &got);
  ASSERT_EQ(got.size(), expect.size() + 4);
  // The missing values first, by class: "._", ".", A, Z.
  EXPECT_EQ(hsmisstyp(got[0]->v), hsmisstyp(hsmissval('_')));
  EXPECT_EQ(hsmisstyp(got[1]->v), hsmisstyp(hsmissval('.')));
  EXPECT_EQ(hsmisstyp(got[2]->v), hsmisstyp(hsmissval('A')));
  EXPECT_EQ(hsmisstyp(got[3]->v), hsmisstyp(hsmissval('Z')));
  std::sort(expect.begin(), expect.end());
  for (size_t i = 0; i < expect.size(); ++i) ASSERT_EQ(got[i + 4]->v, expect[i]);
}

}  // namespace
