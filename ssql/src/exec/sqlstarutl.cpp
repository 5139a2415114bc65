// Utilities of the star join: the phase-2 lookups that complete a fact row, the result rows built into the
// result queue, the lookup map, the reporting of failures and traces, and the rewrite of chained comparisons
// shared with the statement normalisation.
#include "sqlstarutl.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "hscgtrap.h"
#include "hsutil.h"
#include "sqlsym.h"
#include "wheval.h"
#include "sqxxstj.h"
#include "xiindex.h"
#include "xkeyset.h"
#include "xomem.h"
#include "xpline.h"
#include "xvplan.h"
#include "zavl.h"

#include "sqtnode.h"

// Completes fact rows of a join by recursion over the depths in st->lmap, which stj_lmap has to
// fill beforehand. stj_lookup finds the dimension row for the fact row's key by hash, binary
// search or index, leaves it in the dimension's cur and goes one depth further. Past the last
// depth stj_emit copies columns from the cur rows and the fact row into a queue buffer. A non-zero
// status unwinds the whole recursion, while 0 also stands for no match. Apart from that, sqlbinop
// turns the links of a chained comparison into children of an AND.
void sqlbinop(sql_stmtctx_t *ctx, sql_node_t *node) {
  if (node == nullptr || sqtisleaf(node) || node->nkids <= 2) return;
  // The first comparison takes the node's whole content; the node becomes the AND over the comparisons.
  sql_node_t *first = sqtnew(ctx, node->code);
  // Callers keep their pointer to node, so its content moves to first and the node itself is
  // cleared and reused. The old children belong to first from here on.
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
    // For a < b <= c the chained node arrives as <= with c as child 0. c moves to slot 1 before
    // slot 0 is overwritten, then b is copied in from the previous comparison, giving (a < b) AND
    // (b <= c). A copy is needed because b also stays the right operand of a < b.
    sqtsetchild(ctx, cj, 1, operand);
    sqtsetchild(ctx, cj, 0, sqtdup(ctx, sqtchild(prev, 1)));
    sqtsetchild(ctx, node, -1, cj);
  }
  // The first comparison keeps its two operands; the overflow blocks of the chain go back to the free list.
  for (int32_t j = 2; j <= k; ++j) sqtsetchild(ctx, first, j, nullptr);
  sqtpack(ctx, first);
}


namespace {

bool stjtrace(const sql_stmtctx_t *ctx) {
  return ctx != nullptr && ((ctx->opts.optflags & SQL_OPT_VERBOSE) != 0 || sqltrace(ctx, "stj$") != 0);
}

// A stored number widened to a double.
double widen(const char *p, int32_t len) {
  double d = 0;
  if (len >= 8) {
    std::memcpy(&d, p, 8);
    return d;
  }
  char buf[8];
  std::memcpy(buf, p, static_cast<size_t>(len));
  (void)hsrftrc(buf, len, &d);
  return d;
}

// Numbers in key order: a missing value below every number, two missing values equal.
int numcmp(double a, double b) {
  // Missing values are sorted out first: with a NaN both comparisons below are false, which would
  // make it equal to any number.
  const bool ma = hsismiss(a), mb = hsismiss(b);
  if (ma || mb) return ma == mb ? 0 : ma ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

struct hashkey_t {
  int32_t off;
  int32_t len;
};

int hashcmp(const void *a, const void *b, void *arg) {
  const auto *k = static_cast<const hashkey_t *>(arg);
  return std::memcmp(a, b, static_cast<size_t>(k->len));
}

bool cancelled(const stj_state_t *st) {
  return st->stop != 0 || (st->ctx != nullptr && st->ctx->cancel.load(std::memory_order_acquire) != 0);
}

}  // namespace

int32_t stj_whtrue(wh_node_t *tree, const void *rec) {
  if (tree == nullptr) return 1;
  if (rec == nullptr) return WH_RC_BADTREE;
  int truth = 0;
  const wh_ctx_t wctx{nullptr, nullptr};
  const hs_rc_t rc = wheval(&wctx, tree, rec, nullptr, 0, nullptr, &truth);
  if (rc < 0) return rc;
  return truth != 0 ? 1 : 0;
}

namespace {

// Keyed lookup through the dimension's index: every row of the key range [key, key].
hs_rc_t xikpnt(stj_state_t *st, stj_dim_t *d, int32_t depth, const char *key, const sqx_colent_t *fent) {
  // Builds a one-column key definition over the first column of the index; xvstore then puts the
  // fact value into key form in keybuf. The same buffer serves as both ends of the range.
  xkeycol_t col{};
  col.col = reinterpret_cast<const xv_var_t *>(d->keyed->slot()[0].col);
  col.keyoff = static_cast<int32_t>(d->keyed->slot()[0].keyoff);
  const xkeydef_t def{1, &col};
  hs_rc_t rc = xvstore(&def, 1, key, fent->length, d->keybuf);
  if (rc == 0) rc = xikeyset(d->member, d->keyed, d->keybuf, 'E', d->keybuf, 'E');
  if (rc < 0) return stj_error(st->ctx, rc, "sqlstarutl", __LINE__);
  bool any = false;
  for (;;) {
    void *row = nullptr;
    rc = xoread(d->member, &row);
    if (rc == STJ_RC_EOD || rc > 0) break;
    if (rc < 0) return stj_error(st->ctx, rc, "sqlstarutl", __LINE__);
    // Counted once per fact key, at its first index row and before the WHERE test, so found can
    // grow although no result row follows.
    if (!any) ++d->found;
    any = true;
    const int32_t w = stj_whtrue(d->whtree, row);
    if (w < 0) return stj_error(st->ctx, w, "sqlstarutl", __LINE__);
    if (w == 0) continue;
    // The get plan moves into the row buffer it was made for: the read buffer of a dimension read in
    // phase 1, the one-row block of a phase-2 one.
    char *target = (d->flags & STJ_PHASE1) != 0 ? d->stage : d->block;
    (void)xgmove(static_cast<xv_getplan_t *>(d->getplan), target);
    d->cur = target;
    // The deeper depths run for this row before the next one is read: two matches here with three
    // below each give six result rows. A non-zero status ends the read loop at once.
    rc = depth + 1 == st->n ? stj_emit(st) : stj_lookup(st, depth + 1);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

hs_rc_t stj_error(sql_stmtctx_t *ctx, hs_rc_t rc, const char *module, int32_t line) {
  xpprintf("%1zSTARJOIN: Error generated in %s at line %d", module, line);
  if (stjtrace(ctx)) (void)sqlrcmsg(rc < 0 ? rc : -rc);
  return rc;
}

void stj_msgsink(void *owner, int code, const char *text, int32_t length) {
  auto *st = static_cast<stj_state_t *>(owner);
  (void)hsrwwrlock(&st->lock);
  if (st->sink != nullptr) st->sink(st->sinkuser, code, text, length);
  (void)hsrwunlock(&st->lock);
}

hs_rc_t stj_emit(stj_state_t *st) {
  // The hand-over waits for the next row: with 100 rows per buffer, the 101st call queues the full
  // one. A partly filled last buffer therefore stays in outbuf when the lookups end.
  if (st->outbuf != nullptr && st->outbuf->rows >= st->rowsperbuf) {
    const hs_rc_t rc = pllqput(st->queue, st->outbuf);
    // Dropped before the status is tested, so a buffer passed to the queue is not written again,
    // even when pllqput fails.
    st->outbuf = nullptr;
    if (rc != 0) return rc == STJ_RC_STOP ? rc : stj_error(st->ctx, rc, "sqlstarutl", __LINE__);
  }
  if (st->outbuf == nullptr) {
    const hs_rc_t rc = pllqfreeget(st->queue, &st->outbuf);
    if (rc != 0) {
      st->outbuf = nullptr;
      return rc == STJ_RC_STOP ? rc : stj_error(st->ctx, rc, "sqlstarutl", __LINE__);
    }
  }
  ++st->produced;
  // The product is formed in 64 bits: 100000 rows of 30000 bytes make 3000000000, more than a
  // 32-bit int holds.
  char *row = reinterpret_cast<char *>(st->outbuf->data) + static_cast<int64_t>(st->outbuf->rows) * st->rowlen;
  std::memset(row, 0, static_cast<size_t>(st->rowlen));
  const sqx_colent_t *out = st->xstep->outcols;
  for (int32_t i = 0; i < st->noutcols; ++i) {
    const stj_outcol_t &c = st->outcols[i];
    const char *from = c.dim != nullptr ? c.dim->cur : st->factrow;
    std::memcpy(row + out[i].offset, from + c.ent->offset, static_cast<size_t>(out[i].length));
  }
  if ((st->ctx->opts.optflags & SQL_OPT_TRACE) != 0 || sqltrace(st->ctx, "result$") != 0) {
    std::printf("%.*s:\n", 6, "RESULT");
    for (int32_t i = 0; i < st->noutcols; ++i) {
      const auto *s = static_cast<const sql_sym_t *>(out[i].sym);
      const char *v = row + out[i].offset;
      if (out[i].type == 1) {
        double d;
        std::memcpy(&d, v, 8);
        std::printf("--COL: %.*s NUM=%e\n", 8, s != nullptr ? s->name : "        ", d);
      } else {
        std::printf("--COL: %.*s CHR=%.*s\n", 8, s != nullptr ? s->name : "        ", static_cast<int>(out[i].length), v);
      }
    }
    std::fflush(stdout);
  }
  ++st->outbuf->rows;
  return 0;
}

hs_rc_t stj_lookup(stj_state_t *st, int32_t depth) {
  // Checked at each depth. A cancelled statement gets a message; when stop is already set the run
  // ends quietly.
  if (cancelled(st)) {
    if (st->stop == 0) xpprintf("%1zSTARJOIN(%d): Execution interrupted", __LINE__);
    return STJ_RC_STOP;
  }
  const stj_lmap_t &m = st->lmap[depth];
  stj_dim_t *d = m.dim;
  const char *key = st->factrow + m.ent->offset;
  ++d->lookups;
  const bool last = depth + 1 == st->n;
  auto next = [&]() -> hs_rc_t {
    const hs_rc_t rc = last ? stj_emit(st) : stj_lookup(st, depth + 1);
    return rc;
  };
  if ((d->flags & (STJ_ONECOL | STJ_INSET | STJ_UNIQUE)) == (STJ_ONECOL | STJ_INSET | STJ_UNIQUE)) {
    // With these three flags together the key inside the fact row serves as the dimension row,
    // without a search. cur then points into factrow and holds only while that row is current.
    d->cur = const_cast<char *>(key);
    ++d->found;
    return next();
  }
  if ((d->flags & STJ_HASH) != 0) {
    if (m.ent->type != 2) {
      xpprintf("STARJOIN: ASSERTION FAILED: FILE=%s LINE=%d\n", "sqlstarutl", __LINE__);
      return STJ_RC_TREE;
    }
    const sqx_colent_t &je = d->step->outcols[d->joinent];
    // The dimension row starts at byte 24 of a tree entry, so a join column at row offset 8 is
    // compared at byte 32. cur is set past the same 24 bytes.
    hashkey_t hk{static_cast<int32_t>(24 + je.offset), je.length};
    void *e = zavlfind(d->hashroot, key, hk.off, hashcmp, &hk);
    if (e == nullptr) return 0;
    ++d->found;
    d->cur = static_cast<char *>(e) + 24;
    return next();
  }
  if ((d->flags & STJ_BSEARCH) != 0) {
    if (m.ent->type != 1) {
      xpprintf("STARJOIN: ASSERTION FAILED: FILE=%s LINE=%d\n", "sqlstarutl", __LINE__);
      return STJ_RC_TREE;
    }
    // Both sides are widened to doubles, so their stored lengths may differ. The rows have to be
    // in numcmp order, missing values first. An empty table starts with hi = -1 and skips the
    // loop. The search stops at an equal row, so a key yields at most one dimension row here.
    const double k = widen(key, m.ent->length);
    const sqx_colent_t &je = d->step->outcols[d->joinent];
    int64_t lo = 0, hi = d->nsorted - 1;
    while (lo <= hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      char *row = d->sorted + mid * d->rowlen;
      const int c = numcmp(k, widen(row + je.offset, je.length));
      if (c == 0) {
        ++d->found;
        d->cur = row;
        return next();
      }
      if (c < 0) hi = mid - 1;
      else lo = mid + 1;
    }
    return 0;
  }
  return xikpnt(st, d, depth, key, m.ent);
}

hs_rc_t stj_lmap(stj_state_t *st, int32_t start) {
  const sqx_step_t *fs = st->factstep;
  // Depth i of the recursion is the dimension at phase1[i]; entries below start are left as they
  // are.
  for (int32_t i = start; i < st->n; ++i) {
    stj_dim_t *d = st->phase1[i];
    if ((d->flags & STJ_NOLOOKUP) != 0) {
      xpprintf("STARJOIN: ASSERTION FAILED: FILE=%s LINE=%d\n", "sqlstarutl", __LINE__);
      return STJ_RC_TREE;
    }
    const sqx_colent_t *ent = nullptr;
    for (int32_t e = 0; fs != nullptr && e < fs->noutcols && ent == nullptr; ++e) {
      const auto *s = static_cast<const sql_sym_t *>(fs->outcols[e].sym);
      if (s != nullptr && s->ordinal == d->factsym->ordinal && s->kind == SYM_VAR) ent = &fs->outcols[e];
    }
    if (ent == nullptr) return stj_error(st->ctx, STJ_RC_TREE, "sqlstarutl", __LINE__);
    st->lmap[i] = {d, ent};
  }
  return 0;
}

void stj_closeall(stj_state_t *st) {
  for (int32_t i = 0; i < st->n; ++i) {
    stj_dim_t *d = &st->dims[i];
    if (d->close != nullptr) (void)d->close(d, 1);
  }
  // The fact get plan stays on the member's plan list, which the member's close frees.
  st->factplan = nullptr;
  st->factmember = nullptr;
}

void stj_traceorder(const stj_state_t *st) {
  if (!stjtrace(st->ctx)) return;
  std::string text = "(";
  for (int32_t i = 0; i < st->n; ++i) {
    if (i > 0) text += "; ";
    const sql_tabref_t *t = st->phase1[i]->tabref;
    text.append(t->name, static_cast<size_t>(t->namelen));
  }
  text += ")";
  // For tables A and B the text is (A; B), in the order the recursion visits them.
  xpprintf("%3zDIMENSION RECURSION ORDER=%s", text.c_str());
}

namespace {

// One key's columns, " | " between them: a number turned back from its key form (widened when shorter than
// 8 bytes) with "%e", a text with "%.*s".
void printkey(const xik_key_t *ix, const char *key) {
  for (int32_t j = 0; j < ix->ncols; ++j) {
    const xik_col_t &c = ix->slot()[j];
    if (j > 0) std::fputs(" | ", stdout);
    const char *v = key + c.keyoff;
    if (c.numeric != 0) {
      char b[8] = {};
      const int32_t len = c.length < 8 ? c.length : 8;
      // Works on a copy because hsdkeyinv converts in place, and the probe key itself has to stay
      // in key form.
      std::memcpy(b, v, static_cast<size_t>(len));
      (void)hsdkeyinv(b, len);
      std::printf("%e", widen(b, len));
    } else {
      std::printf("%.*s", static_cast<int>(c.length), v);
    }
  }
}

}  // namespace

void stj_traceprobe(const stj_state_t *st) {
  const xik_key_t *ix = st->probeindex;
  if (ix == nullptr || st->lokey == nullptr || st->hikey == nullptr) return;
  std::fputs("PROBE: MINKEY=(", stdout);
  printkey(ix, st->lokey);
  std::fflush(stdout);
  std::fputs(") MAXKEY=(", stdout);
  printkey(ix, st->hikey);
  std::fputs(")\n", stdout);
  std::fflush(stdout);
}
