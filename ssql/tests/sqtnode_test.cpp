// Statement tree nodes: the block allocator and free list, children across overflow blocks (13, 14 and 21
// children), packing that gives blocks back, the extra pointer after the last child, copies, whole-tree
// release, the code names, and the out-of-memory abort of a node allocation.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sqlctxfix.h"
#include "sqtnode.h"
#include "sqttree.h"

namespace {

class SqtNode : public SqlCtxFix {
 protected:
  int32_t freelen() const {
    int32_t n = 0;
    for (sql_node_t *p = ctx->nodefree; p != nullptr; std::memcpy(&p, p, sizeof p)) ++n;
    return n;
  }
  bool onfree(const sql_node_t *x) const {
    for (sql_node_t *p = ctx->nodefree; p != nullptr; std::memcpy(&p, p, sizeof p))
      if (p == x) return true;
    return false;
  }
  sql_node_t *leaf(int id) {
    sql_node_t *l = sqtnew(ctx, SQL_NAME);
    l->vtype = static_cast<int16_t>(id);
    return l;
  }
  sql_node_t *withkids(int n) {
    sql_node_t *p = sqtnew(ctx, SQL_CLST);
    for (int i = 0; i < n; ++i) sqtsetchild(ctx, p, -1, leaf(i));
    return p;
  }
};

TEST_F(SqtNode, NodesComeInBlocksOfTwentyFiveAndComeBackThroughTheFreeList) {
  sql_node_t *a = sqtnew(ctx, SQL_LAND);
  EXPECT_EQ(ctx->nodecount, 25);
  EXPECT_EQ(freelen(), 24);
  EXPECT_EQ(a->code, SQL_LAND);
  EXPECT_EQ(a->nkids, 0);
  for (int i = 0; i < 24; ++i) sqtnew(ctx, SQL_NAME);
  EXPECT_EQ(freelen(), 0);
  EXPECT_EQ(ctx->nodecount, 25);
  sqtnew(ctx, SQL_NAME);
  EXPECT_EQ(ctx->nodecount, 50);
  // A freed node is the next one handed out, zero-filled again.
  a->tabset = 77;
  sql_node_t *keep = a;
  sqtfree(ctx, &a);
  EXPECT_EQ(a, nullptr);
  sql_node_t *b = sqtnew(ctx, SQL_LOR);
  EXPECT_EQ(b, keep);
  EXPECT_EQ(b->tabset, 0);
  EXPECT_EQ(b->code, SQL_LOR);
}

TEST_F(SqtNode, ThirteenChildrenFitTheNodeAndTheFourteenthMakesABlockThatPackGivesBack) {
  sql_node_t *p = withkids(13);
  EXPECT_EQ(p->nkids, 13);
  EXPECT_EQ(p->more, nullptr);
  for (int i = 0; i < 13; ++i) EXPECT_EQ(sqtchild(p, i)->vtype, i);
  EXPECT_EQ(sqtchild(p, 13), nullptr);
  EXPECT_EQ(sqtchild(p, -1), nullptr);

  sqtsetchild(ctx, p, 13, leaf(13));
  ASSERT_NE(p->more, nullptr);
  sql_node_t *block = p->more;
  EXPECT_EQ(block->code, 0);
  EXPECT_EQ(p->nkids, 14);
  EXPECT_EQ(sqtchild(p, 13)->vtype, 13);

  sqtsetchild(ctx, p, 4, nullptr);
  sqtpack(ctx, p);
  EXPECT_EQ(p->nkids, 13);
  EXPECT_EQ(p->more, nullptr);
  EXPECT_TRUE(onfree(block));
  std::string order;
  for (int i = 0; i < 13; ++i) order += std::to_string(sqtchild(p, i)->vtype) + " ";
  EXPECT_EQ(order, "0 1 2 3 5 6 7 8 9 10 11 12 13 ");
}

TEST_F(SqtNode, SettingPastTheEndClearsTheGapAndMakesTheBlocks) {
  sql_node_t *p = withkids(3);
  // Something left in the slot after the last child (an extra pointer) must not read as a child.
  sqtsetx(p, p);
  EXPECT_EQ(sqtgetx(p), p);
  sqtsetchild(ctx, p, 20, leaf(20));
  EXPECT_EQ(p->nkids, 21);
  ASSERT_NE(p->more, nullptr);
  EXPECT_EQ(p->more->more, nullptr);
  for (int i = 3; i < 20; ++i) EXPECT_EQ(sqtchild(p, i), nullptr) << i;
  EXPECT_EQ(sqtchild(p, 20)->vtype, 20);

  sql_node_t *e = sqtnew(ctx, SQL_CLST);
  sqtsetchild(ctx, e, -1, leaf(9));
  EXPECT_EQ(e->nkids, 1);
  EXPECT_EQ(sqtchild(e, 0)->vtype, 9);
}

TEST_F(SqtNode, PackKeepsTheOrderAcrossBlocksAndFreesEmptiedBlocks) {
  sql_node_t *p = withkids(30);  // three blocks: the node and two overflow blocks
  sql_node_t *b1 = p->more, *b2 = p->more->more;
  ASSERT_NE(b2, nullptr);
  for (int i : {0, 7, 13, 14, 20, 26, 29}) sqtsetchild(ctx, p, i, nullptr);
  sqtpack(ctx, p);
  EXPECT_EQ(p->nkids, 23);
  EXPECT_TRUE(onfree(b2));
  EXPECT_FALSE(onfree(b1));
  EXPECT_EQ(p->more->more, nullptr);
  std::string got;
  for (int i = 0; i < p->nkids; ++i) got += std::to_string(sqtchild(p, i)->vtype) + " ";
  EXPECT_EQ(got, "1 2 3 4 5 6 8 9 10 11 12 15 16 17 18 19 21 22 23 24 25 27 28 ");
  // All null: nothing left, every block given back.
  for (int i = 0; i < p->nkids; ++i) sqtsetchild(ctx, p, i, nullptr);
  sqtpack(ctx, p);
  EXPECT_EQ(p->nkids, 0);
  EXPECT_TRUE(onfree(b1));
}

TEST_F(SqtNode, AnExtraPointerAfterThirteenChildrenSurvivesAFurtherChild) {
  int marker = 0;
  for (int n : {13, 26}) {
    sql_node_t *p = withkids(n);
    sqtsetx(p, &marker);
    EXPECT_EQ(sqtgetx(p), &marker);
    sqtsetchild(ctx, p, -1, leaf(n));
    EXPECT_EQ(p->nkids, n + 1);
    EXPECT_EQ(sqtchild(p, n)->vtype, n);
    for (int i = 0; i < n; ++i) EXPECT_EQ(sqtchild(p, i)->vtype, i);
    EXPECT_EQ(sqtgetx(p), &marker);
    // And past the end as well.
    sqtsetchild(ctx, p, n + 14, leaf(99));
    EXPECT_EQ(sqtchild(p, n + 14)->vtype, 99);
    EXPECT_EQ(sqtgetx(p), &marker);
    sql_node_t *q = p;
    sqtfreetree(ctx, &q);
  }
}

TEST_F(SqtNode, PackKeepsTheExtraPointerAfterTheLastChild) {
  int marker = 0;
  for (int n : {5, 14, 27}) {
    sql_node_t *p = withkids(n);
    sqtsetchild(ctx, p, 1, nullptr);
    sqtsetx(p, &marker);
    sqtpack(ctx, p);
    EXPECT_EQ(p->nkids, n - 1);
    EXPECT_EQ(sqtgetx(p), &marker) << n;
    for (int i = 0; i < n - 1; ++i) EXPECT_EQ(sqtchild(p, i)->vtype, i == 0 ? 0 : i + 1) << n;
  }
}

TEST_F(SqtNode, ExtraSlotsAfterEachChildCount) {
  // Slot n of the node below 13; then slot n - 13*floor((n-1)/13) of the block, 13 being its more field.
  for (int n : {0, 1, 12, 13, 14, 25, 26, 27, 40}) {
    sql_node_t *p = withkids(n);
    int x = 0;
    sqtsetx(p, &x);
    EXPECT_EQ(sqtgetx(p), &x) << n;
    for (int i = 0; i < n; ++i) ASSERT_EQ(sqtchild(p, i)->vtype, i) << n;
    if (n == 13) {
      EXPECT_EQ(static_cast<void *>(p->more), &x);
    }
  }
}

TEST_F(SqtNode, InsertMovesTheLaterChildrenUpAcrossBlocksAndKeepsTheExtraPointer) {
  // Every count around the block edges, every place that matters, with and without an extra pointer and with
  // the walk started at the node or at a later block.
  int marker = 0;
  for (int n : {0, 1, 12, 13, 14, 25, 26, 27, 39, 40}) {
    for (int at : {0, 1, 12, 13, 14, 25, 26, n - 1, n}) {
      if (at < 0 || at > n) continue;
      for (int variant = 0; variant < 4; ++variant) {
        const bool extra = (variant & 1) != 0, fromblock = (variant & 2) != 0;
        sql_node_t *p = withkids(n);
        if (extra) sqtsetx(p, &marker);
        sql_node_t *from = p;
        int32_t fromk = 0;
        if (fromblock) {
          // The block of the slot (for an append, of the last child).
          const int k = (at < n ? at : (n > 0 ? n - 1 : 0)) / 13;
          for (; fromk < k; ++fromk) from = from->more;
        }
        sqtinsert(ctx, p, at, leaf(100), from, fromk);
        const std::string what = std::to_string(n) + " at " + std::to_string(at) + " variant " +
                                 std::to_string(variant);
        ASSERT_EQ(p->nkids, n + 1) << what;
        std::string got, want;
        for (int i = 0; i <= n; ++i) {
          got += std::to_string(sqtchild(p, i)->vtype) + " ";
          want += std::to_string(i < at ? i : i == at ? 100 : i - 1) + " ";
        }
        EXPECT_EQ(got, want) << what;
        EXPECT_EQ(sqtgetx(p), extra ? &marker : nullptr) << what;
        // Exactly the blocks the children need: the last one's more field is the extra slot or empty.
        int blocks = 1;
        sql_node_t *b = p;
        for (; blocks < (n + 1 + 12) / 13; ++blocks) b = b->more;
        if ((n + 1) % 13 != 0) {
          EXPECT_EQ(b->more, nullptr) << what;
        }
        sql_node_t *q = p;
        if (extra) sqtsetx(p, nullptr);
        sqtfreetree(ctx, &q);
      }
    }
  }
}

TEST_F(SqtNode, PackGivesBackEveryEmptiedBlockInOneCall) {
  int marker = 0;
  sql_node_t *p = withkids(52);  // four full blocks; the extra pointer lies in the last block's more field
  sqtsetx(p, &marker);
  std::vector<sql_node_t *> blocks;
  for (sql_node_t *b = p->more; blocks.size() < 3; b = b->more) blocks.push_back(b);
  for (int i = 0; i < 52; ++i)
    if (i % 5 != 0) sqtsetchild(ctx, p, i, nullptr);
  sqtpack(ctx, p);
  ASSERT_EQ(p->nkids, 11);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(sqtchild(p, i)->vtype, 5 * i);
  EXPECT_EQ(p->more, nullptr);
  for (sql_node_t *b : blocks) EXPECT_TRUE(onfree(b));
  EXPECT_EQ(sqtgetx(p), &marker);
}

TEST_F(SqtNode, CopiesOwnTheirInlineTextAndDeepCopiesShareNoNode) {
  sql_node_t *lit = sqtnew(ctx, SQL_LITC);
  std::strcpy(lit->litc.buf, "inline");
  lit->litc.text = lit->litc.buf;
  lit->litc.length = 6;
  sql_node_t copy{};
  sqtcopy1(lit, &copy);
  EXPECT_EQ(copy.litc.text, copy.litc.buf);
  EXPECT_STREQ(copy.litc.text, "inline");

  static char outside[] = "a text longer than the forty-eight bytes of the inline buffer, kept outside";
  sql_node_t *big = sqtnew(ctx, SQL_LITC);
  big->litc.text = outside;
  big->litc.length = static_cast<int32_t>(std::strlen(outside));

  sql_node_t *t = sqtbuild(ctx, "A(B,C(D,_,E),F(G(H)))");
  sqtsetchild(ctx, sqtchild(t, 1), -1, lit);
  sqtsetchild(ctx, t, -1, big);
  for (int i = 0; i < 15; ++i) sqtsetchild(ctx, sqtchild(t, 2), -1, leaf('a' + i));
  int rec = 0;
  t->data = &rec;
  sql_node_t *d = sqtdup(ctx, t);
  EXPECT_EQ(sqtshow(d), sqtshow(t));
  EXPECT_EQ(d->data, &rec);
  // No node of the copy is a node of the original.
  std::set<const sql_node_t *> orig;
  std::function<void(const sql_node_t *, std::set<const sql_node_t *> &)> collect =
      [&](const sql_node_t *n, std::set<const sql_node_t *> &s) {
        if (n == nullptr) return;
        s.insert(n);
        if (!sqtisleaf(n))
          for (int i = 0; i < n->nkids; ++i) collect(sqtchild(n, i), s);
      };
  collect(t, orig);
  std::set<const sql_node_t *> dup;
  collect(d, dup);
  for (const sql_node_t *n : dup) EXPECT_EQ(orig.count(n), 0u);
  EXPECT_EQ(orig.size(), dup.size());
  sql_node_t *dlit = sqtchild(sqtchild(d, 1), 3);
  EXPECT_EQ(dlit->litc.text, dlit->litc.buf);
  EXPECT_EQ(sqtchild(d, 3)->litc.text, outside);
  EXPECT_EQ(sqtdup(ctx, nullptr), nullptr);
}

TEST_F(SqtNode, FreeingATreeReturnsEveryNodeAndBlock) {
  sql_node_t *t = sqtbuild(ctx, "A(B,C(D,E,F(G,H)),I)");
  for (int i = 0; i < 40; ++i) sqtsetchild(ctx, sqtchild(t, 1), -1, leaf(i));
  // A deep chain as well: freed without recursion.
  sql_node_t *chain = t;
  for (int i = 0; i < 5000; ++i) {
    sql_node_t *n = sqtnew(ctx, SQL_LNOT);
    sqtsetchild(ctx, chain, -1, n);
    chain = n;
  }
  sqtfreetree(ctx, &t);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(freelen(), ctx->nodecount);
  sql_node_t *none = nullptr;
  sqtfreetree(ctx, &none);
}

TEST_F(SqtNode, CodeNames) {
  struct {
    int code;
    const char *name;
  } cases[] = {{0, "NULL"}, {1, "NAME"}, {35, "LFHI"}, {100, "UNIO"}, {106, "OTRU"}, {165, "XPJN"},
               {220, "LOR"}, {221, "LAND"}, {241, "IN"}, {561, "COLL"}, {998, "VEND"}, {1002, "1002"},
               {1003, "1003"}, {77, "0077"}, {999, "0999"}};
  for (const auto &c : cases) EXPECT_STREQ(sqlcodename(ctx, c.code), c.name) << c.code;
  EXPECT_EQ(sqlncodenames, 232);
  EXPECT_STREQ(sqlcodenames[sqlncodenames].name, "z");
  EXPECT_EQ(sqlcodenames[sqlncodenames].code, 999);
}

TEST_F(SqtNode, AnAllocationFailureAbortsTheStatementWithTheMemoryStatus) {
  sqlctxreset(ctx);
  ASSERT_EQ(sqlctxpools(ctx), 0);
  failfrom(1);
  static bool reached;
  reached = false;
  hs_rc_t rc = sqlstmtrun(ctx, [](sql_stmtctx_t *c, void *) {
    sqtnew(c, SQL_LAND);
    reached = true;
  }, nullptr);
  EXPECT_EQ(rc, SQL_RC_NOMEM);
  EXPECT_FALSE(reached);
  EXPECT_NE(ctx->status & SQL_ST_NOMEM, 0);
  // sqlalloc with the null-result flag answers null instead.
  ctx->status = 0;
  rc = sqlstmtrun(ctx, [](sql_stmtctx_t *c, void *) {
    EXPECT_EQ(sqlalloc(c, 64, SQL_ALLOC_NULLOK), nullptr);
    reached = true;
  }, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(reached);
  EXPECT_EQ(ctx->status, 0);
}

}  // namespace
