// Threaded AVL trees: the rotation cases with their exact shapes, duplicates, search, and a million random
// keys with the tree's invariants checked against std::set as it grows; walks forward and backward.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zavl.h"

namespace {

struct Rec {
  zavl_node_t node;
  int64_t key;
};

constexpr int32_t KEYOFF = offsetof(Rec, key);

int cmp_keys(const void *a, const void *b, void *arg) {
  if (arg != nullptr) ++*static_cast<long *>(arg);
  int64_t x = *static_cast<const int64_t *>(a), y = *static_cast<const int64_t *>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

Rec *L(const Rec *r) { return (r->node.left & 1) ? nullptr : reinterpret_cast<Rec *>(r->node.left); }
Rec *R(const Rec *r) { return (r->node.right & 1) ? nullptr : reinterpret_cast<Rec *>(r->node.right); }
int64_t key(const void *p) { return static_cast<const Rec *>(p)->key; }
uintptr_t thread_to(const Rec *r) { return r == nullptr ? 1 : reinterpret_cast<uintptr_t>(r) | 1; }

// Checks every invariant of the tree below `root` and returns its records in order: balances correct and in
// -1..+1, keys ascending, every missing child a thread to the in-order neighbour (1 at both ends). The first
// broken invariant goes to *fault (empty when none); plain tests keep the check cheap enough to repeat.
std::vector<Rec *> check_tree(Rec *root, std::string *fault) {
  std::vector<Rec *> order;
  fault->clear();
  struct Walk {
    std::vector<Rec *> &order;
    std::string &fault;
    int height(Rec *r) {
      if (r == nullptr) return 0;
      int hl = height(L(r));
      order.push_back(r);
      int hr = height(R(r));
      if (fault.empty() && (r->node.balance != hr - hl || hr - hl < -1 || hr - hl > 1))
        fault = "balance " + std::to_string(r->node.balance) + " at key " + std::to_string(r->key) +
                ", heights " + std::to_string(hl) + "/" + std::to_string(hr);
      return 1 + (hl > hr ? hl : hr);
    }
  } walk{order, *fault};
  walk.height(root);
  for (size_t i = 0; i < order.size() && fault->empty(); i++) {
    Rec *r = order[i];
    Rec *prev = i > 0 ? order[i - 1] : nullptr, *next = i + 1 < order.size() ? order[i + 1] : nullptr;
    if (prev != nullptr && !(prev->key < r->key)) *fault = "order at key " + std::to_string(r->key);
    if ((r->node.left & 1) && r->node.left != thread_to(prev)) *fault = "left thread at " + std::to_string(r->key);
    if ((r->node.right & 1) && r->node.right != thread_to(next))
      *fault = "right thread at " + std::to_string(r->key);
  }
  return order;
}

std::vector<Rec *> check_tree(Rec *root) {
  std::string fault;
  std::vector<Rec *> order = check_tree(root, &fault);
  EXPECT_EQ(fault, "");
  return order;
}

struct Tree {
  void *root = nullptr;
  std::vector<Rec> recs;
  explicit Tree(std::initializer_list<int64_t> keys) : recs(keys.size()) {
    size_t i = 0;
    for (int64_t k : keys) {
      recs[i].key = k;
      EXPECT_EQ(zavlins(&root, &recs[i], KEYOFF, cmp_keys, nullptr), &recs[i]);
      i++;
    }
  }
  Rec *at(int64_t k) {
    for (auto &r : recs)
      if (r.key == k) return &r;
    return nullptr;
  }
};

TEST(ZAvl, EmptyAndSingleRecord) {
  void *root = nullptr;
  int64_t k = 5;
  EXPECT_EQ(zavlfind(root, &k, KEYOFF, cmp_keys, nullptr), nullptr);
  EXPECT_EQ(zavlwalk(nullptr), nullptr);
  EXPECT_EQ(zavlfirst(nullptr), nullptr);
  EXPECT_EQ(zavlnext(nullptr), nullptr);
  Rec r{{0xDEAD, 0xBEEF, 7}, 5};
  EXPECT_EQ(zavlins(&root, &r, KEYOFF, cmp_keys, nullptr), &r);
  EXPECT_EQ(root, &r);
  EXPECT_EQ(r.node.left, 1u);
  EXPECT_EQ(r.node.right, 1u);
  EXPECT_EQ(r.node.balance, 0);
  EXPECT_EQ(zavlfirst(root), &r);
  EXPECT_EQ(zavlnext(&r), nullptr);
  EXPECT_EQ(zavlfind(root, &k, KEYOFF, cmp_keys, nullptr), &r);
  k = 6;
  EXPECT_EQ(zavlfind(root, &k, KEYOFF, cmp_keys, nullptr), nullptr);
}

TEST(ZAvl, DuplicateReturnsThePresentRecord) {
  Tree t{2, 1, 3};
  Rec dup{{0x1234, 0x5678, 9}, 3};
  long compares = 0;
  EXPECT_EQ(zavlins(&t.root, &dup, KEYOFF, cmp_keys, &compares), t.at(3));
  EXPECT_EQ(compares, 2);  // the argument reaches the routine
  EXPECT_EQ(dup.node.left, 0x1234u);  // the new record is untouched
  EXPECT_EQ(dup.node.right, 0x5678u);
  EXPECT_EQ(dup.node.balance, 9);
  EXPECT_EQ(t.root, t.at(2));
  check_tree(static_cast<Rec *>(t.root));
}

// The single rotations (both sides) and the double rotations with the grandchild balanced, heavy on the
// side of the imbalance and heavy on the other side: shape, balances and threads after each.
TEST(ZAvl, RotationCases) {
  for (auto keys : {std::initializer_list<int64_t>{1, 2, 3}, {3, 2, 1}, {3, 1, 2}, {1, 3, 2}}) {
    Tree t(keys);
    Rec *root = static_cast<Rec *>(t.root);
    ASSERT_EQ(root->key, 2);
    EXPECT_EQ(root->node.balance, 0);
    EXPECT_EQ(L(root), t.at(1));
    EXPECT_EQ(R(root), t.at(3));
    EXPECT_EQ(t.at(1)->node.left, 1u);
    EXPECT_EQ(t.at(1)->node.right, thread_to(root));
    EXPECT_EQ(t.at(3)->node.left, thread_to(root));
    EXPECT_EQ(t.at(3)->node.right, 1u);
    check_tree(root);
  }
  {
    // Double rotation at 50 (left-heavy), grandchild 30 heavy to the left: 50 ends right-heavy.
    Tree t{50, 25, 75, 10, 30, 27};
    Rec *root = static_cast<Rec *>(t.root);
    ASSERT_EQ(root->key, 30);
    EXPECT_EQ(L(root), t.at(25));
    EXPECT_EQ(R(root), t.at(50));
    EXPECT_EQ(R(t.at(25)), t.at(27));
    EXPECT_EQ(L(t.at(50)), nullptr);
    EXPECT_EQ(t.at(50)->node.left, thread_to(root));
    EXPECT_EQ(t.at(50)->node.balance, 1);
    EXPECT_EQ(t.at(25)->node.balance, 0);
    check_tree(root);
  }
  {
    // The same with the grandchild heavy to the right: 25 ends left-heavy.
    Tree t{50, 25, 75, 10, 30, 32};
    Rec *root = static_cast<Rec *>(t.root);
    ASSERT_EQ(root->key, 30);
    EXPECT_EQ(L(t.at(50)), t.at(32));
    EXPECT_EQ(R(t.at(25)), nullptr);
    EXPECT_EQ(t.at(25)->node.right, thread_to(root));
    EXPECT_EQ(t.at(25)->node.balance, -1);
    EXPECT_EQ(t.at(50)->node.balance, 0);
    check_tree(root);
  }
  {
    // Mirror image: right-heavy 10, grandchild 30 heavy to the right.
    Tree t{10, 5, 40, 30, 50, 35};
    Rec *root = static_cast<Rec *>(t.root);
    ASSERT_EQ(root->key, 30);
    EXPECT_EQ(t.at(10)->node.balance, -1);
    EXPECT_EQ(t.at(40)->node.balance, 0);
    EXPECT_EQ(L(t.at(40)), t.at(35));
    check_tree(root);
  }
  {
    // A rotation below the root re-links the rotated subtree into its parent.
    Tree t{20, 10, 30, 40, 50};
    Rec *root = static_cast<Rec *>(t.root);
    ASSERT_EQ(root->key, 20);
    EXPECT_EQ(R(root), t.at(40));
    check_tree(root);
  }
}

void expect_walks(void *first, const std::set<int64_t> &want) {
  std::vector<int64_t> fwd;
  void *last = nullptr;
  for (void *p = first; p != nullptr; p = zavlnext(p)) {
    fwd.push_back(key(p));
    last = p;
  }
  EXPECT_EQ(fwd, std::vector<int64_t>(want.begin(), want.end()));
  std::vector<int64_t> back;
  for (Rec *p = static_cast<Rec *>(last); p != nullptr;
       p = (p->node.left == 1) ? nullptr : reinterpret_cast<Rec *>(p->node.left & ~uintptr_t{1}))
    back.push_back(p->key);
  EXPECT_EQ(back, std::vector<int64_t>(want.rbegin(), want.rend()));
}

// A million random keys, about a third of them repeated: every insert returns the record that holds the key;
// every 10,000 inserts the tree's invariants hold and its in-order walk equals the std::set of the keys.
TEST(ZAvl, MillionRandomKeysWithDuplicates) {
  constexpr int n = 1000000;
  std::mt19937_64 rng(42);
  std::vector<Rec> recs(n);
  std::map<int64_t, Rec *> owner;
  std::set<int64_t> keys;
  std::vector<bool> present(700000);
  void *root = nullptr;
  for (int i = 0; i < n; i++) {
    recs[i].key = static_cast<int64_t>(rng() % 700000) - 350000;
    void *got = zavlins(&root, &recs[i], KEYOFF, cmp_keys, nullptr);
    auto it = owner.emplace(recs[i].key, &recs[i]).first;
    if (got != it->second) FAIL() << "insert " << i << " returned another record";
    keys.insert(recs[i].key);
    present[recs[i].key + 350000] = true;
    if ((i + 1) % 10000 == 0) {
      std::string fault;
      std::vector<Rec *> order = check_tree(static_cast<Rec *>(root), &fault);
      ASSERT_EQ(fault, "") << "after " << i + 1 << " inserts";
      // The walk is ascending (checked above), so it equals the set when it has the set's size and holds
      // only keys of the set; every 100,000 inserts it is compared with the set element by element.
      ASSERT_EQ(order.size(), keys.size());
      bool same = true;
      if ((i + 1) % 100000 == 0) {
        auto k = keys.begin();
        for (Rec *r : order) same = same && r->key == *k++;
      } else {
        for (Rec *r : order) same = same && present[r->key + 350000];
      }
      ASSERT_TRUE(same) << "in-order walk differs from the set after " << i + 1 << " inserts";
    }
  }
  ASSERT_EQ(zavlfirst(root), owner.begin()->second);
  size_t wrong = 0;
  for (int probe = -350010; probe < 350010; probe += 7) {
    int64_t k = probe;
    auto it = owner.find(k);
    wrong += zavlfind(root, &k, KEYOFF, cmp_keys, nullptr) != (it == owner.end() ? nullptr : it->second);
  }
  EXPECT_EQ(wrong, 0u);
  // The threaded walk on the tree, then the list: forward along right links, backward along left links,
  // zavlfirst from any record.
  std::vector<int64_t> walked;
  for (void *p = zavlfirst(root); p != nullptr; p = zavlnext(p)) walked.push_back(key(p));
  EXPECT_EQ(walked, std::vector<int64_t>(keys.begin(), keys.end()));
  void *first = zavlwalk(root);
  ASSERT_EQ(first, owner.begin()->second);
  size_t children = 0;
  for (auto &[k, r] : owner) children += !(r->node.left & 1) + !(r->node.right & 1);
  EXPECT_EQ(children, 0u);  // every link a thread
  expect_walks(first, keys);
  EXPECT_EQ(zavlfirst(owner.rbegin()->second), first);
  EXPECT_EQ(zavlfirst(owner.find(*std::next(keys.begin(), keys.size() / 2))->second), first);
}

TEST(ZAvl, WalkOfSmallTrees) {
  for (int size = 1; size <= 40; size++) {
    std::vector<Rec> recs(size);
    std::set<int64_t> keys;
    void *root = nullptr;
    std::mt19937 rng(size);
    for (int i = 0; i < size; i++) {
      recs[i].key = rng() % 1000;
      zavlins(&root, &recs[i], KEYOFF, cmp_keys, nullptr);
      keys.insert(recs[i].key);
    }
    check_tree(static_cast<Rec *>(root));
    expect_walks(zavlwalk(root), keys);
  }
}

}  // namespace
