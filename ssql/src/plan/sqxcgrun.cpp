// The run-time entry points of the step expressions, in their interpreter form.
#include "sqxcgrun.h"

#include <cstring>

#include "sqlsym.h"
#include "sqtnode.h"
#include "sqtwalk.h"
#include "sqxvcmp.h"

namespace {

sqx_cginterp_t g_interp{};

// The column of a symbol in the step: output record first, then the carried columns in the work buffer.
char *columnat(sqx_step_t *step, const void *sym, const sqx_colent_t **col) {
  for (int32_t i = 0; i < step->noutcols; ++i)
    if (step->outcols[i].sym == sym && step->outrec != nullptr) {
      *col = &step->outcols[i];
      return step->outrec + step->outcols[i].offset;
    }
  for (int32_t i = 0; i < step->ncarcols; ++i)
    if (step->carcols[i].sym == sym && step->workbuf != nullptr) {
      *col = &step->carcols[i];
      return step->workbuf + step->carcols[i].offset;
    }
  return nullptr;
}

// Stores the value on top of the stack into the item's target column.
void store(sqx_step_t *step, sql_node_t *item, int32_t depth) {
  sql_node_t *target = sqtchild(item, 0);
  if (target == nullptr || target->code != SQL_SYM || depth < 1) return;
  const sqx_colent_t *col = nullptr;
  char *at = columnat(step, sqlsymof(target), &col);
  if (at == nullptr) return;
  const sqx_val_t &v = static_cast<sqx_val_t *>(step->stepctx->subqblk)[depth - 1];
  if (col->type == 1) {
    const int32_t n = col->length < 8 ? col->length : 8;
    // A shortened number keeps its high-order bytes.
    std::memcpy(at, reinterpret_cast<const char *>(&v.num) + (8 - n), static_cast<size_t>(n));
    return;
  }
  const int32_t have = v.text != nullptr ? v.c.len : 0;
  const int32_t n = have < col->length ? have : col->length;
  if (n > 0) std::memcpy(at, v.text, static_cast<size_t>(n));
  std::memset(at + n, ' ', static_cast<size_t>(col->length - n));
}

// The list item waiting for a sub-query: the one holding a sub-query call whose step is suspended.
int32_t waiting(sql_stmtctx_t *ctx, sql_node_t *list) {
  for (int32_t i = 0; i < list->nkids; ++i) {
    sqt_walk_t w{ctx, sqtchild(list, i), -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w)) {
      const auto *s = n->code == SQL_SUBC ? static_cast<const sqx_step_t *>(n->data) : nullptr;
      if (s != nullptr && (s->statflags & 0x40) != 0) {
        sqtwpop(ctx);
        return i;
      }
    }
  }
  return -1;
}

}  // namespace

sqx_cginterp_t *sqxcginterp(void) { return &g_interp; }

int32_t sqxcgeval(sqx_step_t *step, sql_node_t *expr) {
  if (expr == nullptr) return SQXOK;
  if (g_interp.eval == nullptr) return -1;
  int32_t depth = 0;
  return g_interp.eval(step, expr, 0, &depth, 0);
}

int32_t sqxcgparm(sqx_step_t *step) {
  if (g_interp.resume == nullptr) return -1;
  int32_t depth = 0;
  return g_interp.resume(step, &depth);
}

int32_t sqxcgobjv(sqx_step_t *step, sql_node_t *list) {
  if (list == nullptr) return 0;
  if (g_interp.eval == nullptr) return -3;
  int32_t from = 0;
  if ((step->statflags & 0x40) != 0) {
    const int32_t at = waiting(step->stepctx, list);
    int32_t depth = 0;
    const int32_t rc = g_interp.resume(step, &depth);
    if (rc == SQXSUBQ) return 3;
    if (rc < 0) return -3;
    if (at >= 0) store(step, sqtchild(list, at), depth);
    from = at + 1;
  }
  for (int32_t i = from; i < list->nkids; ++i) {
    sql_node_t *item = sqtchild(list, i);
    if (item == nullptr || item->code != SQL_ASGN) continue;
    int32_t depth = 0;
    const int32_t rc = g_interp.eval(step, sqtchild(item, 1), 0, &depth, 0);
    if (rc == SQXSUBQ) return 3;
    if (rc < 0) return -3;
    store(step, item, depth);
  }
  return 0;
}

int32_t sqxcgmove(sqx_step_t *step, char *target) {
  if (target == nullptr) return 0;
  for (int32_t i = 0; i < step->noutcols; ++i) {
    const sqx_colent_t &c = step->outcols[i];
    if (c.source < 1 || c.source > 7 || step->inrecs[c.source] == nullptr) continue;
    std::memmove(target + c.offset, step->inrecs[c.source] + c.offset2, static_cast<size_t>(c.length));
  }
  return 0;
}
