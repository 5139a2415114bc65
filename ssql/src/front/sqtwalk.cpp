// The statement tree walker over the three walk stacks of the statement context: each walk pushes a marker
// level that keeps the enclosing walk's mode, so walks nest; no recursion, whatever the tree's depth.
#include "sqtwalk.h"

#include "xmkpool.h"

namespace {

constexpr int32_t kGrow = 30;
constexpr int32_t kSkip = 0x7ffffff5;  // above any child count and never equal to one

// Codes 95 to 165 have their first two children visited in reverse order when the mode asks for
// it; later children keep their places, and a single child is never swapped.
bool swapped(int32_t mode, const sql_node_t *node, int32_t n) {
  return (mode & SQT_SWAP01) != 0 && node->code >= 95 && node->code <= 165 && n > 1;
}

// The child index that next index c stands for at a level of this node.
int32_t childindex(int32_t mode, const sql_node_t *node, int32_t c) {
  if (c < 2 && c >= 0 && !sqtisleaf(node) && swapped(mode, node, node->nkids)) return 1 - c;
  return c;
}

void grow(sql_stmtctx_t *ctx) {
  int32_t cap = ctx->wcap + kGrow;
  auto resize = [&](void *p, size_t entry) -> void * {
    if (ctx->allocfail != nullptr && ctx->allocfail(ctx->allocuser) != 0) return nullptr;
    return xmkrealloc(XMK_POOL_THREAD, p, static_cast<int64_t>(ctx->wcap * entry), cap * entry, XMK_ZERO);
  };
  void *a = resize(ctx->wnodes, sizeof(sql_node_t *));
  if (a == nullptr) sqlnomem(ctx);
  // Each new array is stored at once, since the old pointer may be stale if a later resize fails.
  // The capacity rises only when all three arrays have the room.
  ctx->wnodes = static_cast<sql_node_t **>(a);
  void *b = resize(ctx->wblocks, sizeof(sql_node_t *));
  if (b == nullptr) sqlnomem(ctx);
  ctx->wblocks = static_cast<sql_node_t **>(b);
  void *c = resize(ctx->wnext, sizeof(int32_t));
  if (c == nullptr) sqlnomem(ctx);
  ctx->wnext = static_cast<int32_t *>(c);
  ctx->wcap = cap;
}

void push(sql_stmtctx_t *ctx, sql_node_t *node, int32_t next) {
  if (ctx->wtop + 1 >= ctx->wcap) grow(ctx);
  int32_t t = ++ctx->wtop;
  ctx->wnodes[t] = node;
  ctx->wblocks[t] = node;
  ctx->wnext[t] = next;
}

// The level of the current walk's marker (-1 when there is none).
int32_t markerlevel(const sql_stmtctx_t *ctx) {
  int32_t i = ctx->wtop;
  while (i >= 0 && ctx->wnodes[i] != nullptr) --i;
  return i;
}

}  // namespace

// A negative kind starts a walk in the negated mode; later calls resume from the top stack level.
// Null means the walk has ended and its marker is gone.
sql_node_t *sqtwalk(sqt_walk_t *w) {
  sql_stmtctx_t *ctx = w->ctx;
  if (w->kind < 0) {
    if (w->start == nullptr) return nullptr;
    int32_t mode = -w->kind;
    // The marker is a null node whose next field holds the enclosing walk's mode, put back when
    // this walk ends.
    push(ctx, nullptr, ctx->wmode);
    ctx->wmode = mode;
    w->kind = mode;
    push(ctx, w->start, 0);
    if (mode & SQT_PRE) {
      w->kind = SQT_VPRE;
      w->index = 0;
      return w->start;
    }
  }
  for (;;) {
    int32_t t = ctx->wtop;
    sql_node_t *node = ctx->wnodes[t];
    if (node == nullptr) {
      ctx->wmode = ctx->wnext[t];
      --ctx->wtop;
      return nullptr;
    }
    int32_t mode = ctx->wmode;
    bool leaf = sqtisleaf(node);
    int32_t n = leaf ? 0 : node->nkids;
    int32_t c = ctx->wnext[t];
    // Counting on before the tests gives one post visit: with 2 children, 0 and 1 fetch them, 2
    // makes the post visit and 3 pops the level. A skipped level keeps its value and pops without
    // a post visit.
    if (c != kSkip) ctx->wnext[t] = c + 1;
    if (c < n) {
      // This must precede the null test below, or a null child 13 would leave the later children
      // read from the wrong block.
      if (c > 0 && c % SQT_SLOTS == 0) ctx->wblocks[t] = ctx->wblocks[t]->more;
      int32_t cc = c < SQT_SLOTS && swapped(mode, node, n) && c < 2 ? 1 - c : c;
      sql_node_t *child = ctx->wblocks[t]->kids[cc % SQT_SLOTS];
      if (child == nullptr) continue;
      push(ctx, child, 0);
      if (mode & SQT_PRE) {
        w->kind = SQT_VPRE;
        w->index = 0;
        return child;
      }
      continue;
    }
    // A leaf already returned by a pre visit gets no post visit.
    if ((mode & SQT_POST) && c == n && !(leaf && (mode & SQT_PRE))) {
      w->kind = SQT_VPOST;
      w->index = n;
      return node;
    }
    --ctx->wtop;
    sql_node_t *parent = ctx->wnodes[ctx->wtop];
    if (parent == nullptr) {
      ctx->wmode = ctx->wnext[ctx->wtop];
      --ctx->wtop;
      return nullptr;
    }
    int32_t pn = ctx->wnext[ctx->wtop];
    // The parent's next index is already past the finished child, so the between visit reports the
    // position about to be fetched. A skipped parent fails the range test.
    if ((mode & 7) == 7 && !sqtisleaf(parent) && pn < parent->nkids) {
      w->kind = SQT_VBETWEEN;
      w->index = pn;
      return parent;
    }
  }
}

// After a pre visit this drops the node's children and its post visit; after a between visit, the
// parent's remaining children.
void sqtwskip(sql_stmtctx_t *ctx) {
  if (ctx->wtop >= 0) ctx->wnext[ctx->wtop] = kSkip;
}

// For the start node the level below is the marker, so node is null and index is no child number.
void sqtwparent(sql_stmtctx_t *ctx, sql_node_t **node, int32_t *index) {
  if (ctx->wtop < 1) {
    *node = nullptr;
    *index = 0;
    return;
  }
  int32_t p = ctx->wtop - 1;
  *node = ctx->wnodes[p];
  int32_t c = ctx->wnext[p] - 1;
  *index = *node != nullptr ? childindex(ctx->wmode, *node, c) : c;
}

// Level 0 is the current node. A range that reaches the marker gives null and -1, so the enclosing
// walk is not exposed.
void sqtwup(sql_stmtctx_t *ctx, int32_t n, sql_node_t **node, int32_t *index) {
  *node = nullptr;
  *index = -1;
  if (n < 0 || ctx->wtop - n < 0) return;
  for (int32_t i = ctx->wtop - n; i <= ctx->wtop; ++i)
    if (ctx->wnodes[i] == nullptr) return;
  int32_t l = ctx->wtop - n;
  *node = ctx->wnodes[l];
  *index = childindex(ctx->wmode, *node, ctx->wnext[l] - 1);
}

// Only the stack level changes, not the parent's child slot. The next index is kept, so after a
// pre visit all children of the new node are walked.
void sqtwreplace(sql_stmtctx_t *ctx, sql_node_t *node) {
  if (node == nullptr) {
    sqtwskip(ctx);
    return;
  }
  int32_t t = ctx->wtop;
  if (t < 0) return;
  ctx->wnodes[t] = node;
  ctx->wblocks[t] = node;
  int32_t c = ctx->wnext[t];
  if (!sqtisleaf(node) && c >= 0 && c < node->nkids) {
    int32_t k = c / SQT_SLOTS;
    // With next index 13 the level stays on block 0 and the fetch moves to block 1; with 14 it
    // must already be on block 1.
    if (c > 0 && c % SQT_SLOTS == 0) --k;  // the walk advances on fetching such a child
    sql_node_t *b = node;
    for (int32_t j = 0; j < k && b->more != nullptr; ++j) b = b->more;
    ctx->wblocks[t] = b;
  }
}

// The start node has depth 0.
int32_t sqtwdepth(sql_stmtctx_t *ctx) {
  if (ctx->wtop < 0 || ctx->wnodes[ctx->wtop] == nullptr) return -1;
  return ctx->wtop - markerlevel(ctx) - 1;
}

// Ends a walk before its null return, dropping its levels and marker so that the enclosing walk
// can resume.
void sqtwpop(sql_stmtctx_t *ctx) {
  int32_t m = markerlevel(ctx);
  if (m < 0) {
    ctx->wtop = -1;
    return;
  }
  ctx->wmode = ctx->wnext[m];
  ctx->wtop = m - 1;
}

// The entries run upward to the current node, one more than the answer. They point into the stack
// itself, which a later push may reallocate.
int32_t sqtwstack(sql_stmtctx_t *ctx, int32_t n, sql_node_t ***entries) {
  if (n >= 0) {
    if (ctx->wtop - n < 0) return -1;
    *entries = &ctx->wnodes[ctx->wtop - n];
    return n;
  }
  int32_t d = sqtwdepth(ctx);
  if (d < 0) return -1;
  *entries = &ctx->wnodes[markerlevel(ctx) + 1];
  return d;
}
