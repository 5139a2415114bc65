// The run-time entry points of the step expressions, in their interpreter form.
#include "sqxcgrun.h"

#include <cstring>

#include "hscgtrap.h"
#include "sqlcg.h"
#include "sqlsym.h"
#include "sqxcgbd.h"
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

// Stores a value at a column.
void storeat(char *at, const sqx_colent_t *col, const sqx_val_t &v);

// Stores the value on top of the stack into the item's target column. A target that is an output column and
// also a carried one (an early assignment the step's own WHERE reads in its work buffer) gets both.
void store(sqx_step_t *step, sql_node_t *item, int32_t depth) {
  sql_node_t *target = sqtchild(item, 0);
  if (target == nullptr || target->code != SQL_SYM || depth < 1) return;
  const sqx_colent_t *col = nullptr;
  char *at = columnat(step, sqlsymof(target), &col);
  if (at == nullptr) return;
  const sqx_val_t &v = static_cast<sqx_val_t *>(step->stepctx->subqblk)[depth - 1];
  storeat(at, col, v);
  const bool output = col >= step->outcols && col < step->outcols + step->noutcols;
  if (!output || step->workbuf == nullptr) return;
  for (int32_t i = 0; i < step->ncarcols; ++i)
    if (step->carcols[i].sym == sqlsymof(target)) storeat(step->workbuf + step->carcols[i].offset, &step->carcols[i], v);
}

void storeat(char *at, const sqx_colent_t *col, const sqx_val_t &v) {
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

sqxcg_state_t *stateof(const sqx_step_t *step) {
  return step->stepctx != nullptr ? static_cast<sqxcg_state_t *>(step->stepctx->cgstate) : nullptr;
}

// A compiled call: the entry at (thread, resume) with the result reported.
int32_t run(sqxcg_state_t *st, int32_t thread, int32_t resume) {
  const int32_t rc = sqxcgcall(st, static_cast<uint32_t>(thread), static_cast<uint32_t>(resume));
  sqlrcmsg(rc);
  return rc;
}

// The compiled case block of an expression root, or null.
const int32_t *compiled(const sqx_step_t *step, const sql_node_t *expr) {
  sqxcg_state_t *st = stateof(step);
  if (expr == nullptr || st == nullptr || st->entry == nullptr) return nullptr;
  return sqlcgcell(expr);
}

// Resumes the compiled case block waiting for a sub-query: the sub-query step's row is handed over as the
// values of the call's resume record, then the block continues at its resume point.
int32_t resumecompiled(sqx_step_t *step) {
  sqxcg_state_t *st = stateof(step);
  sql_node_t *subq = step->cgsqnode;
  auto *rec = subq != nullptr ? static_cast<sqxcg_resume_t *>(sqtgetx(subq)) : nullptr;
  auto *qs = subq != nullptr ? static_cast<sqx_step_t *>(subq->data) : nullptr;
  if (st == nullptr || st->entry == nullptr || rec == nullptr || qs == nullptr) return -1;
  step->cgsqpend = 0;
  rec->norows = qs->stepctx != nullptr && qs->eof != 0 && qs->outrec == nullptr ? 1 : 0;
  rec->nvalues = qs->noutcols;
  // The sub-query step's answer is its output record, as the interpreter reads it (a quantified comparison's
  // step carries the caller's rows in its input slots).
  const char *row = qs->outrec != nullptr ? qs->outrec : qs->inrecs[1];
  for (int32_t i = 0; i < qs->noutcols && rec->values != nullptr && row != nullptr; ++i) {
    const sqx_colent_t &e = qs->outcols[i];
    sqxcg_value_t &v = rec->values[i];
    if (e.type == 2) {
      v.type = 2;
      X_STRING x{e.length, e.length, const_cast<char *>(row + e.offset)};
      std::memcpy(&v.value, &x, 8);
      v.text = x.data;
    } else {
      v.type = 1;
      hsrftrc(const_cast<char *>(row + e.offset), e.length, &v.value);
    }
  }
  return run(st, rec->thread, rec->resume);
}

}  // namespace

sqx_cginterp_t *sqxcginterp(void) { return &g_interp; }

int32_t sqxcgeval(sqx_step_t *step, sql_node_t *expr) {
  if (expr == nullptr) return SQXOK;
  if (const int32_t *cell = compiled(step, expr)) return run(stateof(step), *cell, 0);
  if (g_interp.eval == nullptr) return -1;
  int32_t depth = 0;
  return g_interp.eval(step, expr, 0, &depth, 0);
}

int32_t sqxcgparm(sqx_step_t *step) {
  if (step->istate == nullptr && step->cgsqpend != 0) return resumecompiled(step);
  if (g_interp.resume == nullptr) return -1;
  int32_t depth = 0;
  return g_interp.resume(step, &depth);
}

int32_t sqxcgobjv(sqx_step_t *step, sql_node_t *list) {
  if (list == nullptr) return 0;
  if (const int32_t *cell = compiled(step, list)) {
    const int32_t rc = (step->statflags & 0x40) != 0 && step->istate == nullptr && step->cgsqpend != 0
                           ? resumecompiled(step)
                           : run(stateof(step), *cell, 0);
    if (rc == SQXSUBQ)
      step->statflags |= 0x40;
    else
      step->statflags &= ~0x40;
    return rc;
  }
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
  sqxcg_state_t *st = stateof(step);
  if (step->cgmove != nullptr && st != nullptr && st->entry != nullptr) {
    st->targ = target;
    return sqlrcmsg(sqxcgcall(st, static_cast<uint32_t>(*step->cgmove), 0));
  }
  for (int32_t i = 0; i < step->noutcols; ++i) {
    const sqx_colent_t &c = step->outcols[i];
    if (c.source < 1 || c.source > 7 || step->inrecs[c.source] == nullptr) continue;
    std::memmove(target + c.offset, step->inrecs[c.source] + c.offset2, static_cast<size_t>(c.length));
  }
  return 0;
}
