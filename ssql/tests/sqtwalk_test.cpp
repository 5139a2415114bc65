// The tree walker: visit-order goldens for every mode (pre, post, both, between children, query operators'
// first two children exchanged), walks nested on the shared stacks, skip, replace, the path lookups, an
// early end, children across overflow blocks and a chain deeper than the stacks' first size.
#include <gtest/gtest.h>

#include <string>

#include "sqlctxfix.h"
#include "sqttree.h"
#include "sqtwalk.h"

namespace {

class SqtWalk : public SqlCtxFix {
 protected:
  static std::string visit(const sql_node_t *n, const sqt_walk_t &w) {
    std::string s(1, static_cast<char>(n->vtype));
    if (w.kind == SQT_VPOST && !sqtisleaf(n)) s += "-";
    if (w.kind == SQT_VPRE && !sqtisleaf(n)) s += "+";
    if (w.kind == SQT_VBETWEEN) s += "|" + std::to_string(w.index);
    return s;
  }
  // The whole walk of a tree in one mode.
  std::string walk(sql_node_t *t, int32_t mode) {
    sqt_walk_t w{ctx, t, -mode, 0};
    std::string out;
    while (sql_node_t *n = sqtwalk(&w)) out += visit(n, w) + " ";
    return out;
  }
};

TEST_F(SqtWalk, VisitOrderOfEveryMode) {
  sql_node_t *t = sqtbuild(ctx, "A(B,C(D,E),F)");
  struct {
    int32_t mode;
    const char *golden;
  } cases[] = {
      {1, "A+ B C+ D E F "},
      {2, "B D E C- F A- "},
      {3, "A+ B C+ D E C- F A- "},
      {7, "A+ B A|1 C+ D C|1 E C- A|2 F A- "},
      {0x11, "A+ B C+ D E F "},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(walk(t, c.mode), c.golden) << "mode " << c.mode;
    EXPECT_EQ(ctx->wtop, -1);
    EXPECT_EQ(ctx->wmode, 0);
  }
  // Query operators give child 1 before child 0 under bit 0x10, other nodes keep their order.
  sql_node_t *q = sqtbuild(ctx, "J:A(B,J:C(D,E,F),G)");
  EXPECT_EQ(walk(q, 0x11), "A+ C+ E D F B G ");
  EXPECT_EQ(walk(q, 0x12), "E D F C- B G A- ");
  EXPECT_EQ(walk(q, 1), "A+ B C+ D E F G ");
  // A null start ends at once and leaves nothing on the stacks.
  EXPECT_EQ(walk(nullptr, 3), "");
  EXPECT_EQ(ctx->wtop, -1);
}

TEST_F(SqtWalk, NullChildrenAreSkippedAndChildrenCrossOverflowBlocks) {
  sql_node_t *t = sqtbuild(ctx, "A(_,B,_)");
  EXPECT_EQ(walk(t, 3), "A+ B A- ");
  sql_node_t *w = sqtnew(ctx, SQL_CLST);
  w->vtype = 'W';
  std::string golden = "W+ ";
  for (int i = 0; i < 40; ++i) {
    if (i % 7 == 3) {
      sqtsetchild(ctx, w, -1, nullptr);
      continue;
    }
    sql_node_t *l = sqtnew(ctx, SQL_NAME);
    l->vtype = static_cast<int16_t>('0' + i);
    sqtsetchild(ctx, w, -1, l);
    golden += std::string(1, static_cast<char>('0' + i)) + " ";
  }
  EXPECT_EQ(walk(w, 3), golden + "W- ");
}

TEST_F(SqtWalk, AWalkInsideAWalkEndsOnItsOwnAndTheOuterGoesOn) {
  sql_node_t *t = sqtbuild(ctx, "A(B,C(D,E),F)");
  sqt_walk_t outer{ctx, t, -3, 0};
  std::string out, in;
  while (sql_node_t *n = sqtwalk(&outer)) {
    out += visit(n, outer) + " ";
    if (n->vtype == 'C' && outer.kind == SQT_VPRE) {
      sqt_walk_t inner{ctx, n, -2, 0};
      while (sql_node_t *m = sqtwalk(&inner)) in += visit(m, inner) + " ";
      EXPECT_EQ(ctx->wmode, 3);
      // An inner walk left early with sqtwpop leaves the outer one as it was too.
      sqt_walk_t early{ctx, n, -1, 0};
      EXPECT_EQ(sqtwalk(&early), n);
      EXPECT_NE(sqtwalk(&early), nullptr);
      EXPECT_EQ(sqtwdepth(ctx), 1);
      sqtwpop(ctx);
      EXPECT_EQ(ctx->wmode, 3);
      EXPECT_EQ(sqtwdepth(ctx), 1);
    }
  }
  EXPECT_EQ(out, "A+ B C+ D E C- F A- ");
  EXPECT_EQ(in, "D E C- ");
  EXPECT_EQ(ctx->wtop, -1);
}

TEST_F(SqtWalk, SkipAndReplace) {
  sql_node_t *t = sqtbuild(ctx, "A(B,C(D,E),F)");
  {
    sqt_walk_t w{ctx, t, -3, 0};
    std::string out;
    while (sql_node_t *n = sqtwalk(&w)) {
      out += visit(n, w) + " ";
      if (n->vtype == 'C') sqtwskip(ctx);
    }
    EXPECT_EQ(out, "A+ B C+ F A- ");
  }
  {
    // C replaced before its children are walked: the walk goes into the new node's children.
    sqt_walk_t w{ctx, t, -3, 0};
    std::string out;
    while (sql_node_t *n = sqtwalk(&w)) {
      out += visit(n, w) + " ";
      if (n->vtype == 'C' && w.kind == SQT_VPRE) {
        sql_node_t *x = sqtbuild(ctx, "X(Y,Z)");
        sql_node_t *parent;
        int32_t index;
        sqtwparent(ctx, &parent, &index);
        sqtsetchild(ctx, parent, index, x);
        sqtwreplace(ctx, x);
      }
    }
    EXPECT_EQ(out, "A+ B C+ Y Z X- F A- ");
    EXPECT_EQ(sqtshow(t), "A(B,X(Y,Z),F)");
  }
}

TEST_F(SqtWalk, ReplacingTheNodeOfALevelPastItsFirstBlock) {
  // A level whose next index is 13 or 26 is still in the block before: the walk advances on fetching.
  for (int stop : {12, 13, 14, 25, 26, 27}) {
    sql_node_t *a = sqtnew(ctx, SQL_CLST), *b = sqtnew(ctx, SQL_CLST);
    a->vtype = 'P';
    b->vtype = 'Q';
    for (int i = 0; i < 30; ++i) {
      sql_node_t *l = sqtnew(ctx, SQL_NAME), *m = sqtnew(ctx, SQL_NAME);
      l->vtype = static_cast<int16_t>(i);
      m->vtype = static_cast<int16_t>(100 + i);
      sqtsetchild(ctx, a, -1, l);
      sqtsetchild(ctx, b, -1, m);
    }
    // Mode 7 stops at the between-children visit of a: there the level of a is the top.
    sqt_walk_t w{ctx, a, -7, 0};
    std::string got;
    while (sql_node_t *n = sqtwalk(&w)) {
      if (w.kind == SQT_VBETWEEN && w.index == stop) sqtwreplace(ctx, b);
      if (sqtisleaf(n)) got += std::to_string(n->vtype) + " ";
    }
    std::string golden;
    for (int i = 0; i < 30; ++i) golden += std::to_string(i < stop ? i : 100 + i) + " ";
    EXPECT_EQ(got, golden) << "stop " << stop;
  }
}

TEST_F(SqtWalk, PathLookupsAtEveryLevel) {
  sql_node_t *t = sqtbuild(ctx, "A(B,C(D,E),F)");
  sqt_walk_t w{ctx, t, -1, 0};
  sql_node_t *n = sqtwalk(&w);
  ASSERT_EQ(n->vtype, 'A');
  sql_node_t *p;
  int32_t i;
  sqtwparent(ctx, &p, &i);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(i, -1);  // the mode of the enclosing (no) walk, 0, less one
  EXPECT_EQ(sqtwdepth(ctx), 0);
  while ((n = sqtwalk(&w))->vtype != 'E') {
  }
  EXPECT_EQ(sqtwdepth(ctx), 2);
  sqtwparent(ctx, &p, &i);
  EXPECT_EQ(p->vtype, 'C');
  EXPECT_EQ(i, 1);
  sqtwup(ctx, 0, &p, &i);
  EXPECT_EQ(p->vtype, 'E');
  sqtwup(ctx, 1, &p, &i);
  EXPECT_EQ(p->vtype, 'C');
  EXPECT_EQ(i, 1);
  sqtwup(ctx, 2, &p, &i);
  EXPECT_EQ(p->vtype, 'A');
  EXPECT_EQ(i, 1);
  sqtwup(ctx, 3, &p, &i);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(i, -1);
  sql_node_t **e = nullptr;
  EXPECT_EQ(sqtwstack(ctx, -1, &e), 2);
  EXPECT_EQ(e[0]->vtype, 'A');
  EXPECT_EQ(e[1]->vtype, 'C');
  EXPECT_EQ(e[2]->vtype, 'E');
  EXPECT_EQ(sqtwstack(ctx, 1, &e), 1);
  EXPECT_EQ(e[0]->vtype, 'C');
  EXPECT_EQ(e[1]->vtype, 'E');
  EXPECT_EQ(sqtwstack(ctx, 9, &e), -1);
  // Under the swap of a query operator the index is the child's own.
  sql_node_t *q = sqtbuild(ctx, "J:A(B,C)");
  sqt_walk_t v{ctx, q, -0x11, 0};
  sqtwalk(&v);
  EXPECT_EQ(sqtwalk(&v)->vtype, 'C');
  sqtwparent(ctx, &p, &i);
  EXPECT_EQ(i, 1);
  sqtwpop(ctx);
  sqtwpop(ctx);
  EXPECT_EQ(ctx->wtop, -1);
  EXPECT_EQ(sqtwdepth(ctx), -1);
}

TEST_F(SqtWalk, AChainDeeperThanTheStacksGrowsThem) {
  sql_node_t *root = sqtnew(ctx, SQL_LNOT);
  root->vtype = 0;
  sql_node_t *at = root;
  for (int i = 1; i < 200; ++i) {
    sql_node_t *n = sqtnew(ctx, i == 199 ? SQL_NAME : SQL_LNOT);
    n->vtype = static_cast<int16_t>(i);
    sqtsetchild(ctx, at, 0, n);
    at = n;
  }
  sqt_walk_t w{ctx, root, -2, 0};
  int expect = 199, deepest = 0;
  while (sql_node_t *n = sqtwalk(&w)) {
    if (n->vtype == 199) deepest = sqtwdepth(ctx);
    EXPECT_EQ(n->vtype, expect--);
  }
  EXPECT_EQ(expect, -1);
  EXPECT_EQ(deepest, 199);
  EXPECT_GE(ctx->wcap, 201);
  // Growing without memory aborts the statement with the memory status.
  sqlctxterm(ctx);
  ASSERT_EQ(sqlctxinit(ctx), 0);
  failfrom(1);
  static sql_node_t *chain;
  chain = root;
  hs_rc_t rc = sqlstmtrun(ctx, [](sql_stmtctx_t *c, void *) {
    sqt_walk_t v{c, chain, -1, 0};
    while (sqtwalk(&v) != nullptr) {
    }
  }, nullptr);
  EXPECT_EQ(rc, SQL_RC_NOMEM);
  EXPECT_NE(ctx->status & SQL_ST_NOMEM, 0);
}

}  // namespace
