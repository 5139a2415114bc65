// The WHERE tree dump for planner traces: one line per node, children indented by 10 columns, the first child
// above its parent and the others below it, joined by guide characters.
#pragma once

#include <cstdio>

#include "whnode.h"

// The dump context of one whprtree call.
struct wh_dumpctx_t {
  FILE *out;
  int prefixlen;
  char prefix[273];  // the deepest prefix (255 columns), the guide of a child below it, a terminator
  char scratch[32];
  const char *names[562];
};

// Writes the message line (or "TREE GRAPH :"), then the tree, then flushes the stream. With a message that
// holds "wh-tree" the planner's index choices are not shown.
void whprtree(const char *msg, const wh_node_t *tree, FILE *out);
// Draws one sub-tree with the connector c ('/' first child, '-' middle child, '\\' last child).
void print_treenode(const wh_node_t *parent, const wh_node_t *node, wh_dumpctx_t *ctx, char c, int annotate);
