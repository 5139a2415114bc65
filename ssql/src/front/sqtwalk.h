// The statement tree walker: pre-order, post-order and between-children visits of a subtree, its stacks
// kept in the statement context (walks nest on them), and the operations that skip, replace and look up
// the path of the current node.
#pragma once

#include <cstdint>

#include "sqtnode.h"

// Walk mode bits.
constexpr int32_t SQT_PRE = 0x1;
constexpr int32_t SQT_POST = 0x2;
constexpr int32_t SQT_BETWEEN = 0x4;   // with SQT_PRE and SQT_POST (mode 7)
constexpr int32_t SQT_SWAP01 = 0x10;   // query operators (codes 95 to 165): child 1 before child 0
// Visit kinds.
constexpr int32_t SQT_VPRE = 1;
constexpr int32_t SQT_VPOST = 2;
constexpr int32_t SQT_VBETWEEN = 7;

// A walk: set ctx, start and kind = -mode, then call sqtwalk until it answers null.
struct sqt_walk_t {
  sql_stmtctx_t *ctx;
  sql_node_t *start;
  int32_t kind;   // the visit kind of the node returned (negative: the walk is to start with that mode)
  int32_t index;  // the child index of the visit (post: nkids; between: the next child)
};

// The next node of the walk, or null when it is over. Growing the stacks without memory aborts.
sql_node_t *sqtwalk(sqt_walk_t *w);
// No children and no post-order visit below the node of the current level.
void sqtwskip(sql_stmtctx_t *ctx);
// The node one level below the top and the child index of the current node under it; null and 0 with one
// level; null and (the enclosing mode - 1) at the root of a walk.
void sqtwparent(sql_stmtctx_t *ctx, sql_node_t **node, int32_t *index);
// The node n levels below the top (0: the current node) and the child index of the node above it, when all
// n levels belong to the current walk; else null and -1.
void sqtwup(sql_stmtctx_t *ctx, int32_t n, sql_node_t **node, int32_t *index);
// The walk goes on with `node` in place of the current node (its children walked from the level's next
// index); null acts like sqtwskip. The caller stores the node into its parent.
void sqtwreplace(sql_stmtctx_t *ctx, sql_node_t *node);
// Depth of the current node in the current walk (0 the start node); -1 without a level above the marker.
int32_t sqtwdepth(sql_stmtctx_t *ctx);
// Ends the current walk early: its levels and marker go and the enclosing walk's mode comes back.
void sqtwpop(sql_stmtctx_t *ctx);
// n >= 0: *entries at the node entries of the top n + 1 levels, answer n (-1 with fewer levels). n < 0: the
// entries from the current walk's start node up, answer the current depth (-1 when the walk has no node).
int32_t sqtwstack(sql_stmtctx_t *ctx, int32_t n, sql_node_t ***entries);
