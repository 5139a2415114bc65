// Sub-queries: one walk builds the tree of query blocks and classifies each; quantified comparisons become
// IN and NOT IN where they can; every nested block goes under a call whose values are the outer columns it
// uses, each use inside becoming a numbered parameter, so that a value passes up level by level to the
// block that owns its table.
#include "sqlsubq.h"

#include <cstring>

#include "sqlsym.h"
#include "sqltprint.h"
#include "sqtnode.h"
#include "sqtwalk.h"
#include "xpline.h"
#include "xpprint.h"

namespace {

// Messages of group 3.
enum : int32_t { kMsgUnresolved = 290, kMsgBefore = 291, kMsgAfter = 292 };

constexpr int32_t kWhere = 2;

bool isquery(const sql_node_t *n) { return n != nullptr && n->code >= SQL_STLO && n->code <= SQL_STHI; }
bool isquant(const sql_node_t *n) { return n->code == SQL_SALL || n->code == SQL_SANY; }
bool issetop(const sql_node_t *n) { return n->code >= SQL_SETL && n->code <= SQL_SETH; }
bool tracing(const sql_stmtctx_t *ctx) {
  return (ctx->opts.optflags & SQL_OPT_SUBQ) != 0 || sqltrace(ctx, "lsubq$") != 0;
}

// Whether a query operator under the parent node stands for a block of its own.
bool ownblock(const sql_node_t *parent, int32_t index) {
  if (parent == nullptr) return false;
  if (isquant(parent) || parent->code == SQL_IVAL || parent->code == SQL_FROM) return false;
  if (isquery(parent)) {
    // A source is read by its parent; the operands of a set operation are that operation.
    if (index == 1 || issetop(parent)) return false;
  }
  return true;
}

// Makes the record of the current walk node and appends it under the current record.
sql_subq_t *makerecord(sql_stmtctx_t *ctx, sql_node_t *node, sql_subq_t *cur) {
  auto *r = static_cast<sql_subq_t *>(sqlalloc(ctx, sizeof(sql_subq_t), 0));
  r->node = node;
  r->parent = cur;
  if (cur != nullptr) {
    if (cur->last != nullptr) cur->last->next = r;
    else cur->first = r;
    cur->last = r;
  }
  node->lflags |= SQL_LF_SUBQ;
  if (node->code == SQL_AGGR) r->flags |= SQL_SUBQ_AGGR;
  sqtwup(ctx, 1, &r->pnode, &r->pindex);
  sqtwup(ctx, 2, &r->gpnode, &r->gpindex);
  if (r->pnode != nullptr) r->pnode->lflags |= SQL_LF_SUBQ;
  if (r->gpnode != nullptr) r->gpnode->lflags |= SQL_LF_SUBQ;
  if (cur != nullptr) {
    // A top-level conjunct: the predicate is the enclosing WHERE, or a member of the AND that is.
    bool top = r->gpnode == cur->node && r->gpindex == kWhere;
    if (!top && r->gpnode != nullptr && r->gpnode->code == SQL_LAND) {
      sql_node_t *ggp = nullptr;
      int32_t ggi = -1;
      sqtwup(ctx, 3, &ggp, &ggi);
      top = ggp == cur->node && ggi == kWhere;
    }
    if (!top) r->flags |= SQL_SUBQ_NOTTOP;
  }
  return r;
}

// The record tree of the statement.
sql_subq_t *build(sql_stmtctx_t *ctx, sql_node_t *root) {
  sql_subq_t *top = nullptr, *cur = nullptr;
  sqt_walk_t w{ctx, root, -(SQT_PRE | SQT_POST), 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (w.kind == SQT_VPOST) {
      if (cur != nullptr && cur->node == n && cur->parent != nullptr) cur = cur->parent;
      continue;
    }
    if (n->code == SQL_SYM) {
      if ((n->symb.ref & SQL_SYMREF_OUTER) != 0 && cur != nullptr) cur->flags |= SQL_SUBQ_CORR;
      continue;
    }
    bool block = isquant(n);
    if (!block && isquery(n)) {
      sql_node_t *p = nullptr;
      int32_t i = -1;
      sqtwup(ctx, 1, &p, &i);
      // A query the walk starts at is the root block.
      block = (p == nullptr && top == nullptr) || ownblock(p, i);
    }
    if (!block) continue;
    cur = makerecord(ctx, n, cur);
    if (top == nullptr) top = cur;
  }
  return top;
}

// Whether a value under the call is the reference: the same symbol, reference word and type.
bool samevalue(const sql_node_t *v, const sql_node_t *ref) {
  return v != nullptr && v->code == SQL_SYM && v->symb.sym == ref->symb.sym && v->symb.ref == ref->symb.ref &&
         v->symb.type == ref->symb.type && v->symb.length == ref->symb.length && v->vtype == ref->vtype;
}

}  // namespace

void sqlsubq(sql_stmtctx_t *ctx) {
  sql_node_t *root = ctx->stmt;
  if (root == nullptr) return;
  const bool trace = tracing(ctx);
  if (trace) {
    xpmsgn(SQL_MSGGROUP, kMsgBefore);
    sqltprint(ctx, root);
  }
  sql_subq_t *top = build(ctx, root);
  ctx->blocks = top;
  if (top != nullptr) {
    sqlsubqany(ctx, top);
    sqlsubqcorr(ctx, top);
  }
  if (trace) {
    xpmsgn(SQL_MSGGROUP, kMsgAfter);
    sqltprint(ctx, root);
  }
}

void sqlsubqany(sql_stmtctx_t *ctx, sql_subq_t *rec) {
  for (sql_subq_t *c = rec->first; c != nullptr; c = c->next) {
    sqlsubqany(ctx, c);
    sql_node_t *q = c->node;
    sql_node_t *p = c->pnode;
    if (p == nullptr || !isquant(q)) continue;
    if (q->code == SQL_SANY && p->code == SQL_CEQ) p->code = SQL_IN;
    else if (q->code == SQL_SALL && p->code == SQL_CNE) p->code = SQL_NIN;
    else continue;
    // The quantifier's node takes over its query; the blocks directly inside follow the move.
    sql_node_t *inner = sqtchild(q, 0);
    if (inner == nullptr) continue;
    const int16_t marks = q->lflags;
    sqtcopy1(inner, q);
    q->lflags |= marks;
    if (q->code == SQL_AGGR) c->flags |= SQL_SUBQ_AGGR;
    for (sql_subq_t *g = c->first; g != nullptr; g = g->next) {
      if (g->pnode == inner) g->pnode = q;
      if (g->gpnode == inner) g->gpnode = q;
    }
    sqtfree(ctx, &inner);
  }
}

void sqlsubqcorr(sql_stmtctx_t *ctx, sql_subq_t *rec) {
  for (sql_subq_t *c = rec->first; c != nullptr; c = c->next) sqlsubqcorr(ctx, c);
  sql_node_t *block = rec->node;
  const int64_t tabset = block->tabset;
  sql_node_t *call = nullptr;
  if (rec->parent != nullptr && rec->pnode != nullptr) {
    call = sqtnew(ctx, SQL_SUBC);
    call->vtype = block->vtype;
    call->tabset = tabset;
    sqtsetchild(ctx, call, 0, block);
    sqtsetchild(ctx, rec->pnode, rec->pindex, call);
    rec->node = call;
  }
  sqt_walk_t w{ctx, block, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (n->code != SQL_SYM || (n->symb.ref & SQL_SYMREF_OUTER) == 0) continue;
    const sql_sym_t *s = sqlsymof(n);
    const int64_t bit = s != nullptr ? static_cast<int64_t>(s->tabbit) : 0;
    sql_node_t *p = nullptr;
    int32_t i = 0;
    sqtwparent(ctx, &p, &i);
    if (p != nullptr && p->code == SQL_SUBC && i > 0 && bit != 0 && (bit & ~tabset) == 0) {
      // A value passed to a deeper block from a table of this one.
      n->symb.ref &= ~SQL_SYMREF_OUTER;
      n->tabset = bit;
      continue;
    }
    if (call == nullptr) {
      if (s != nullptr) xpmsg(SQL_MSGGROUP, kMsgUnresolved, static_cast<int32_t>(s->namelen), s->name);
      else xpmsg(SQL_MSGGROUP, kMsgUnresolved, 0, "");
      ctx->status |= SQL_ST_ERROR;
      continue;
    }
    int32_t at = 0;
    for (int32_t j = 1; j < call->nkids && at == 0; ++j)
      if (samevalue(sqtchild(call, j), n)) at = j;
    // The value passes through this block: it depends on an enclosing one.
    rec->flags |= SQL_SUBQ_CORR;
    sql_node_t *value;
    if (at == 0) {
      value = sqtdup(ctx, n);
      value->tabset = bit;
      at = call->nkids;
      sqtsetchild(ctx, call, -1, value);
    } else {
      value = sqtchild(call, at);
    }
    std::memset(static_cast<void *>(n), 0, sizeof *n);
    n->code = SQL_SUBP;
    n->vtype = value->vtype;
    n->subp.value = static_cast<int16_t>(at);
  }
}
