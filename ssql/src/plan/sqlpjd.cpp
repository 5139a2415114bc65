// The join graph pass: for every join of the tree, inner ones first, the join graph and the closure of its
// column comparisons, the computed join keys and the pushdown of single-input conditions; for every outer
// join its computed keys, its conditions kept at the join. The join order search and the steps of the
// joins' inputs come with the join-order routines.
#include "sqlpjd.h"

#include <vector>

#include "grfops.h"
#include "pjdgraph.h"
#include "pjdkeys.h"
#include "sqtnode.h"
#include "sqtwalk.h"

int32_t sqlpjd(sqlp_plan_t *plan) {
  sql_stmtctx_t *ctx = plan->ctx;
  if (ctx == nullptr || ctx->stmt == nullptr) return 0;
  // The joins in post-order (children before parents), gathered first: the pass rewrites below them.
  std::vector<sql_node_t *> joins;
  sqt_walk_t w{ctx, ctx->stmt, -SQT_POST, 0};
  while (sql_node_t *n = sqtwalk(&w))
    if (n->code == SQL_JOIN || n->code == SQL_OTRJ) joins.push_back(n);
  if (joins.empty()) return 0;
  grf_ops_t ops{};
  lst_ops_t lst{};
  grfopsinit(&ops, &lst);
  int32_t rc = 0;
  for (sql_node_t *j : joins) {
    if (j->code == SQL_JOIN) {
      grf_graph_t *graph = nullptr;
      int32_t eq = 0;
      if (pjdgraph(ctx, &ops, &graph, j, &eq) < 0) rc = -1;
      // Without the join order search the graph has served its purpose.
      pjdgraphfree(ctx, &ops, &graph);
    }
    pjdjoinkeys(ctx, j);
  }
  return rc;
}
