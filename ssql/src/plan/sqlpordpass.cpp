// The sort reuse pass: hash join admission of inner merge joins. The removal of sorts that the input orders
// make unnecessary comes with the order records of table sources; until then every sort stays.
#include "sqlpordpass.h"

#include <cstring>
#include <utility>
#include <vector>

#include "sqlpjtech.h"
#include "sqtnode.h"
#include "sqtwalk.h"
#include "sqxstep.h"
#include "xmkpool.h"

int32_t sqlpordpass(sqlp_plan_t *plan) {
  sql_stmtctx_t *ctx = plan->ctx;
  if (ctx == nullptr || ctx->stmt == nullptr) return 0;
  plan->nhash = 0;
  // The merge joins in post-order with their parents, gathered first: the admission rewrites below them.
  std::vector<std::pair<sql_node_t *, sql_node_t *>> joins;
  sqt_walk_t w{ctx, ctx->stmt, -SQT_POST, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (n->code != SQL_JOIN || n->data == nullptr) continue;
    const auto *s = static_cast<const sqx_step_t *>(n->data);
    if (std::memcmp(s->steptag, "QxSt", 4) != 0 || std::strncmp(s->methname, "sqxjm", 8) != 0) continue;
    sql_node_t *parent = nullptr;
    int32_t index = 0;
    sqtwup(ctx, 1, &parent, &index);
    joins.emplace_back(n, parent);
  }
  for (auto &[j, parent] : joins) (void)sqlphashadm(plan, static_cast<sqx_step_t *>(j->data), j, parent);
  if (plan->hashpool != nullptr) {
    xmkpooldel(plan->hashpool);
    plan->hashpool = nullptr;
  }
  return 0;
}
