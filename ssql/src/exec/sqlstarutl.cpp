// Utilities of the star join shared with the statement normalisation: the rewrite of chained comparisons.
#include "sqlstarutl.h"

#include <cstring>

#include "sqtnode.h"

void sqlbinop(sql_stmtctx_t *ctx, sql_node_t *node) {
  if (node == nullptr || sqtisleaf(node) || node->nkids <= 2) return;
  // The first comparison takes the node's whole content; the node becomes the AND over the comparisons.
  sql_node_t *first = sqtnew(ctx, node->code);
  sqtcopy1(node, first);
  std::memset(static_cast<void *>(node), 0, sizeof *node);
  node->code = SQL_LAND;
  sqtsetchild(ctx, node, 0, first);
  const int32_t k = first->nkids - 1;
  for (int32_t j = 2; j <= k; ++j) {
    sql_node_t *cj = sqtchild(first, j);
    if (cj == nullptr || sqtisleaf(cj)) continue;
    sql_node_t *operand = sqtchild(cj, 0);
    const sql_node_t *prev = sqtchild(node, node->nkids - 1);
    sqtsetchild(ctx, cj, 1, operand);
    sqtsetchild(ctx, cj, 0, sqtdup(ctx, sqtchild(prev, 1)));
    sqtsetchild(ctx, node, -1, cj);
  }
  // The first comparison keeps its two operands; the overflow blocks of the chain go back to the free list.
  for (int32_t j = 2; j <= k; ++j) sqtsetchild(ctx, first, j, nullptr);
  sqtpack(ctx, first);
}
