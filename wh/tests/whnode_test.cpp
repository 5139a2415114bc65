// WHERE nodes: the pool (zeroed nodes, blocks of 20, shared by threads), child chains of 13 slots, whole-tree
// release (continuation nodes, shared value lists, owned texts), plans and their release.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "whtree.h"

using namespace whtest;

namespace {

TEST(WhNode, FreshNodesAreZeroedAndPointAtTheirOwnPlanningArea) {
  wh_node_t *a = node(WH_LITN);
  a->plan->usable = 3;
  a->u.litn.value = 5;
  ASSERT_EQ(whfreenode(a, nullptr, nullptr), 0);
  wh_node_t *b = nullptr;
  ASSERT_EQ(whnewnode(&b), 0);
  EXPECT_EQ(b->kind, 0);
  EXPECT_EQ(b->plan, &b->planarea);
  EXPECT_EQ(b->plan->usable, 0);
  EXPECT_EQ(b->u.litn.value, 0.0);
  EXPECT_EQ(whfreenode(b, nullptr, nullptr), 0);
  EXPECT_EQ(whfreenode(nullptr, nullptr, nullptr), WH_RC_BADTREE);
}

TEST(WhNode, KindNamesAreInNameOrderAndComplete) {
  int leaves = 0;
  for (int i = 0; i < WH_NKINDS; ++i) {
    EXPECT_EQ(std::strlen(wh_kindtab[i].name), 8u) << i;
    if (i > 0) {
      EXPECT_LT(std::strcmp(wh_kindtab[i - 1].name, wh_kindtab[i].name), 0) << wh_kindtab[i].name;
    }
    leaves += wh_kindtab[i].kind < WH_FIRSTOP;
  }
  EXPECT_EQ(leaves, 30);
}

TEST(WhNode, PoolGrowsByBlocksOfTwenty) {
  // Drain the free list, then count the blocks the next allocations make.
  std::vector<wh_node_t *> held;
  while (whpoolstat().freenodes > 0) held.push_back(node(WH_NULL));
  int64_t before = whpoolstat().blocks;
  for (int i = 0; i < 20; ++i) held.push_back(node(WH_NULL));
  EXPECT_EQ(whpoolstat().blocks, before + 1);
  EXPECT_EQ(whpoolstat().freenodes, 0);
  held.push_back(node(WH_NULL));  // the 21st
  EXPECT_EQ(whpoolstat().blocks, before + 2);
  for (wh_node_t *n : held) whfreenode(n, nullptr, nullptr);
}

TEST(WhNode, ChildChainsOfThirteenSlots) {
  Tree t(node(WH_LAND));
  std::vector<wh_node_t *> kids;
  for (int i = 0; i < 14; ++i) {
    kids.push_back(num(i));
    ASSERT_EQ(whsetkid(t.root, i, kids.back()), 0);
  }
  EXPECT_EQ(whkidcount(t.root), 14);
  ASSERT_NE(t->u.op.next, nullptr);            // exactly one continuation node
  EXPECT_EQ(t->u.op.next->u.op.next, nullptr);
  EXPECT_EQ(whgetkid(t.root, 13), t->u.op.next->u.op.kids[0]);
  EXPECT_EQ(whgetkid(t.root, 13), kids[13]);
  EXPECT_EQ(whgetkid(t.root, -1), nullptr);
  EXPECT_EQ(whgetkid(t.root, 14), nullptr);
  // Replacing a child keeps the count; a slot beyond the count, or more than one missing chain node, fails.
  wh_node_t *x = num(99);
  EXPECT_EQ(whsetkid(t.root, 2, x), 0);
  EXPECT_EQ(whgetkid(t.root, 2), x);
  EXPECT_EQ(whkidcount(t.root), 14);
  whfreenode(kids[2], nullptr, nullptr);
  wh_node_t *y = num(1);
  EXPECT_EQ(whsetkid(t.root, 27, y), WH_RC_BADTREE);
  EXPECT_EQ(whsetkid(t.root, -1, y), WH_RC_BADTREE);
  EXPECT_EQ(whkidcount(t.root), 14);
  EXPECT_EQ(whsetkid(y, 0, x), WH_RC_BADTREE);  // a leaf has no children
  whfreenode(y, nullptr, nullptr);

  // A parent whose count lies on a chain boundary but lacks two chain nodes refuses the slot.
  wh_node_t *p = node(WH_LOR);
  p->u.op.count = 26;  // claims 26 children with no chain at all
  EXPECT_EQ(whsetkid(p, 26, y = num(2)), WH_RC_BADTREE);
  whfreenode(y, nullptr, nullptr);
  p->u.op.count = 0;
  whfreenode(p, nullptr, nullptr);
}

TEST(WhNode, FreeingATreeReturnsEveryNodeAndKeepsSharedLists) {
  int64_t free0 = whpoolstat().freenodes + whpoolstat().blocks * 20;
  (void)free0;
  std::vector<wh_node_t *> kids;
  for (int i = 0; i < 30; ++i) kids.push_back(num(i));
  wh_node_t *root = opv(WH_LOR, kids);
  ASSERT_NE(root->u.op.next, nullptr);
  ASSERT_NE(root->u.op.next->u.op.next, nullptr);  // three chain nodes for 30 children
  // A shared value list stays with its owner; an owned long text goes with the node.
  std::vector<double> shared = {1, 2, 3};
  wh_node_t *s = node(WH_SETN);
  s->flags = WH_NF_SHARED;
  s->u.set.count = 3;
  s->u.set.width = 8;
  s->u.set.list = shared.data();
  ASSERT_EQ(whsetkid(root, 30, s), 0);
  ASSERT_EQ(whsetkid(root, 31, str(std::string(200, 'q'))), 0);
  int64_t before = whpoolstat().freenodes;
  ASSERT_EQ(whfree(&root, nullptr, nullptr), 0);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(whpoolstat().freenodes, before + 32 + 3);
  EXPECT_EQ(shared[2], 3.0);
  EXPECT_EQ(whfree(nullptr, nullptr, nullptr), WH_RC_BADTREE);
  wh_node_t *empty = nullptr;
  EXPECT_EQ(whfree(&empty, nullptr, nullptr), 0);
}

TEST(WhNode, FunctionNodesClearTheirCacheSlotAndReportSeeds) {
  wh_fncache_t cache[2] = {};
  static int freed = 0;
  cache[1].flags = WH_FC_INUSE | WH_FC_COMPILED;
  cache[1].freepat = [](wh_fncache_t *) { ++freed; };
  wh_fnstate_t fs{cache, 2, 1};
  wh_node_t *f = node(WH_FUNC);
  f->u.func.code = WH_FC_KERNEL | 2;
  f->u.func.args = static_cast<wh_callargs_t *>(hscalloc(1, sizeof(wh_callargs_t)));
  f->u.func.args->count = 2;
  f->u.func.args->args = static_cast<wh_callarg_t *>(hscalloc(2, sizeof(wh_callarg_t)));
  f->u.func.args->args[0].buf = hsmalloc(16);
  f->u.func.result = hsmalloc(32);
  uint32_t word = 0;
  EXPECT_EQ(whfreenode(f, &word, &fs), 0);
  EXPECT_EQ(cache[1].flags, 0u);
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(word, 0u);
  wh_node_t *r = node(WH_FUNC);
  std::memcpy(r->u.func.name, "RANUNI", 6);
  r->u.func.namelen = 6;
  r->u.func.seed = -1;
  EXPECT_EQ(whfreenode(r, &word, nullptr), 0);
  EXPECT_EQ(word, WH_FREE_RANSEED);
}

TEST(WhNode, PlansAndTrimmedLengths) {
  wh_plan_t *p = nullptr;
  ASSERT_EQ(whplanalloc(&p), 0);
  EXPECT_EQ(p->root, nullptr);
  EXPECT_EQ(p->flags, 0u);
  EXPECT_EQ(whplanfree(p), 0);
  EXPECT_EQ(whplanfree(nullptr), WH_RC_BADTREE);
  struct {
    const char *t;
    int32_t len, want;
  } cases[] = {{"ab  ", 4, 2}, {"ab  ", -1, 2}, {"    ", 4, 0}, {"", 0, 0}, {"a b", 3, 3}, {nullptr, 5, 0}};
  for (auto &c : cases) EXPECT_EQ(whtrimlen(c.t, c.len), c.want) << (c.t ? c.t : "null");
}

TEST(WhNode, EightThreadsMakeAndFreeNodes) {
  std::vector<std::thread> th;
  for (int t = 0; t < 8; ++t) {
    th.emplace_back([t] {
      for (int round = 0; round < 200; ++round) {
        std::vector<wh_node_t *> kids;
        for (int i = 0; i < 30; ++i) kids.push_back(num(t * 1000 + i));
        wh_node_t *root = opv(WH_LAND, kids);
        for (int i = 0; i < 30; ++i) {
          wh_node_t *k = whgetkid(root, i);
          if (k == nullptr || k->u.litn.value != t * 1000 + i) ADD_FAILURE() << "child changed under another thread";
        }
        whfree(&root, nullptr, nullptr);
      }
    });
  }
  for (auto &x : th) x.join();
}

}  // namespace
