// CREATE: picks the branch by the node under the statement's root. CREATE TABLE ... AS query is turned
// into a query (root SQL_SSEL) whose data word is the new table's description, so that the planner makes
// the root the step that creates the table and writes the query's rows into it.
#include "sqpcrea.h"

#include <cstring>

#include "sqltprint.h"
#include "sqpstmts.h"
#include "sqxcrta.h"
#include "xpprint.h"

namespace {

constexpr int32_t kMsgCasItems = 165;

hs_rc_t notyet(sql_stmtctx_t *ctx) {
  ctx->lastrc = SQL_RC_NODISP;
  ctx->status |= SQL_ST_ERROR;
  return SQL_RC_NODISP;
}

}  // namespace

int32_t sqpctab(sql_stmtctx_t *ctx, sql_node_t *node) {
  const int32_t n = node->nkids;
  sql_node_t *as = n > 0 ? sqtchild(node, n - 1) : nullptr;
  if (as == nullptr || as->code != SQL_CAS) return notyet(ctx);
  if (n > 2) {
    xpmsg(SQL_MSGGROUP, kMsgCasItems);
    ctx->status |= SQL_ST_ERROR;
    return -1;
  }
  sql_node_t *leaf = sqtchild(node, 0);
  sql_node_t *query = sqtchild(as, 0);
  if (leaf == nullptr || leaf->code != SQL_TABL || query == nullptr) return notyet(ctx);
  // The new table's description, which the root step keeps as its record.
  auto *c = static_cast<sqxcrta_t *>(sqlalloc(ctx, sizeof(sqxcrta_t), 0));
  std::memcpy(c->libref, leaf->tabl.libref, sizeof c->libref);
  c->namelen = leaf->tabl.namelen < 0 ? 0 : (leaf->tabl.namelen > 32 ? 32 : leaf->tabl.namelen);
  std::memset(c->name, ' ', sizeof c->name);
  std::memcpy(c->name, leaf->tabl.name, static_cast<size_t>(c->namelen));
  c->omode = 2;
  c->oflag = 1;
  if (leaf->tabl.opttext != nullptr && leaf->tabl.optlen > 0) {
    auto *t = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(leaf->tabl.optlen) + 1, 0));
    std::memcpy(t, leaf->tabl.opttext, static_cast<size_t>(leaf->tabl.optlen));
    t[leaf->tabl.optlen] = '\0';
    c->options = t;
  }
  // The root becomes the query: child 0 the AS query, no other child.
  sqtsetchild(ctx, as, 0, nullptr);
  sqtsetchild(ctx, node, 1, nullptr);
  sqtsetchild(ctx, node, 0, query);
  node->nkids = 1;
  node->code = SQL_SSEL;
  node->data = c;
  ctx->stmt = node;
  sqtfree(ctx, &as);
  sqtfree(ctx, &leaf);
  return 2;
}

hs_rc_t sqpcrea(sql_stmtctx_t *ctx, hp_sqlsess_t *) {
  sql_node_t *root = ctx->stmt;
  if (root == nullptr) return notyet(ctx);
  sql_node_t *node = root->code == SQL_SALT ? root : sqtchild(root, 0);
  if (node == nullptr || node->code != SQL_CTBL) return notyet(ctx);
  ctx->stmt = node;
  const int32_t rc = sqpctab(ctx, node);
  if (rc < 0) ctx->status |= SQL_ST_ERROR;
  return rc;
}
