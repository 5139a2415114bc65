// Computed join keys, condition pushdown for inner joins, and the outer joins' conditions kept at the join.
#include "pjdkeys.h"

#include <cstring>

#include "sqlsym.h"
#include "sqltfindc.h"
#include "sqtedit.h"
#include "sqtnode.h"
#include "sqxstep.h"

namespace {

constexpr int32_t kList = 0, kIn = 1, kWhere = 2, kKeys = 3, kAsgn = 6;

bool iscmp(const sql_node_t *n) { return n != nullptr && n->code >= SQL_CEQ && n->code <= SQL_CGE; }
bool wrappable(const sql_node_t *s) {
  return s != nullptr && (s->code == SQL_EXTR || s->code == SQL_SRC || s->code == SQL_SOB);
}
bool logical(const sql_node_t *n) {
  return n != nullptr && (n->code == SQL_LAND || n->code == SQL_LOR || n->code == SQL_LNOT);
}

void simplify(sql_stmtctx_t *ctx, sql_node_t *node, int32_t slot) {
  sql_node_t *w = sqtchild(node, slot);
  if (w == nullptr || w->code != SQL_LAND) return;
  sqtpack(ctx, w);
  if (w->nkids == 0) {
    sqtfree(ctx, &w);
    node->kids[slot] = nullptr;
  } else if (w->nkids == 1) {
    sql_node_t *only = sqtchild(w, 0);
    w->kids[0] = nullptr;
    w->nkids = 0;
    sqtfree(ctx, &w);
    node->kids[slot] = only;
  }
}

// Turns the table source into a filter over a copy of itself, which takes over its input, conditions and
// step; the filter keeps the select list.
void wrap(sql_stmtctx_t *ctx, sql_node_t *s) {
  sql_node_t *inner = sqtnew(ctx, s->code);
  sqtcopy1(s, inner);
  // The step goes with the copy, and names the copy as its node.
  if (auto *st = static_cast<sqx_step_t *>(inner->data); st != nullptr && std::memcmp(st->steptag, "QxSt", 4) == 0)
    st->stepnode = inner;
  sqtsetchild(ctx, inner, kList, sqtdup(ctx, sqtchild(s, kList)));
  for (int32_t k = kIn; k < s->nkids && k < SQT_SLOTS; ++k) s->kids[k] = nullptr;
  if (s->nkids > kIn + 1) s->nkids = kIn + 1;
  s->code = SQL_FIL;
  s->data = nullptr;  // the filter gets a step of its own; the table source keeps its one
  s->lflags = 0;
  sqtsetchild(ctx, s, kIn, inner);
}

}  // namespace

void pjdkeystep(sql_stmtctx_t *ctx, sql_node_t *cmp, int32_t i, sql_node_t *sources) {
  sql_node_t *op = sqtchild(cmp, i);
  if (op == nullptr || sqtisleaf(op) || op->tabset == 0) return;
  const int32_t pos = sqltfindc(op->tabset, sources);
  if (pos < 0) return;
  sql_node_t *s = sqtchild(sources, pos);
  // a. The temporary over the expression.
  const char *name = sqltmpname(ctx, 'J');
  sql_node_t *tmp = sqltmpnode(ctx, op, name, SQL_TMPNAMELEN, nullptr, 0);
  tmp->tabset = op->tabset;
  // b. The comparison now reads the temporary.
  sql_node_t *ref = sqtnew(ctx, SQL_SYM);
  sqtcopy1(tmp, ref);
  ref->symb.ref &= ~SQL_SYMREF_TEMP;
  cmp->kids[i] = ref;
  // c. A table source computes nothing itself: a filter over it does.
  if (wrappable(s)) wrap(ctx, s);
  // d. The source delivers the temporary.
  sql_node_t *list = sqtchild(s, kList);
  if (list == nullptr) {
    list = sqtnew(ctx, SQL_OBJ);
    sqtsetchild(ctx, s, kList, list);
  }
  sqtsetchild(ctx, list, -1, tmp);
  list->tabset |= tmp->tabset;
  // e. And computes it for each row.
  sql_node_t *obje = sqtchild(s, kAsgn);
  if (obje == nullptr) {
    obje = sqtnew(ctx, SQL_OBJE);
    sqtsetchild(ctx, s, kAsgn, obje);
  }
  sql_node_t *a = sqtnew(ctx, SQL_ASGN);
  sqtsetchild(ctx, a, 0, sqtdup(ctx, tmp));
  sqtsetchild(ctx, a, 1, op);
  a->tabset = tmp->tabset;
  sqtsetchild(ctx, obje, -1, a);
  obje->tabset |= a->tabset;
}

void pjdkeys(sql_stmtctx_t *ctx, sql_node_t *container, int32_t index, sql_node_t *sources, int32_t andonly,
             int32_t outer) {
  sql_node_t *c = sqtchild(container, index);
  if (c == nullptr || sqtisleaf(c)) return;
  if (iscmp(c)) {
    const int32_t pos = c->tabset != 0 ? sqltfindc(c->tabset, sources) : -1;
    if (outer == 0 && andonly != 0 && pos >= 0) {
      sql_node_t *s = sqtchild(sources, pos);
      if (!wrappable(s)) sqtandin(ctx, container, index, s, kWhere);
      return;
    }
    pjdkeystep(ctx, c, 0, sources);
    pjdkeystep(ctx, c, 1, sources);
    return;
  }
  if (logical(c)) {
    const int32_t keep = andonly != 0 && c->code == SQL_LAND ? 1 : 0;
    for (int32_t k = 0; k < c->nkids; ++k) pjdkeys(ctx, c, k, sources, keep, outer);
  }
}

void pjdjoinkeys(sql_stmtctx_t *ctx, sql_node_t *join) {
  if (join == nullptr || sqtisleaf(join)) return;
  sql_node_t *sources = sqtchild(join, kIn);
  if (sources == nullptr || sqtisleaf(sources)) return;
  const int32_t outer = join->code == SQL_OTRJ ? 1 : 0;
  for (int32_t slot : {kWhere, kKeys}) {
    sql_node_t *c = sqtchild(join, slot);
    if (c == nullptr || sqtisleaf(c)) continue;
    if (iscmp(c)) {
      if (outer != 0) {
        pjdkeystep(ctx, c, 0, sources);
        pjdkeystep(ctx, c, 1, sources);
      } else {
        pjdkeys(ctx, join, slot, sources, 1, 0);
      }
    } else if (logical(c)) {
      const int32_t andonly = c->code == SQL_LAND ? 1 : 0;
      for (int32_t k = 0; k < c->nkids; ++k) pjdkeys(ctx, c, k, sources, andonly, outer);
    }
    simplify(ctx, join, slot);
  }
  while (join->nkids > 0 && join->nkids <= SQT_SLOTS && join->kids[join->nkids - 1] == nullptr) --join->nkids;
}
