// The index join: one keyed position of the inner table source per outer row, the inner rows of that key
// paired with the outer row, outer keys that cannot equal any inner value skipped without a lookup, and
// outer rows without a partner padded with the inner null row when the join keeps them.
#include "sqxjndx.h"

#include <cstring>

#include "hsutil.h"
#include "sqlpbind.h"
#include "sqlpjtech.h"
#include "sqlprep.h"
#include "sqlrow.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqxcgrun.h"
#include "sqxdisp.h"
#include "sqxinput.h"
#include "xomem.h"
#include "xikobtn.h"
#include "xmkpool.h"
#include "xomrow.h"
#include "xpline.h"
#include "xpprint.h"

namespace {

constexpr int32_t kMsgMarker = 551;
constexpr int32_t kMsgAction = 553;

constexpr int16_t kInnerCount = 29;  // after the inner source's keyed set-up
constexpr int16_t kPositioned = 30;  // after the keyed position
constexpr int16_t kInnerRow = 31;    // a row (or the end) of the key's inner rows
constexpr int32_t kNoCount = 2147483647;

// Where a row's finishing resumes after a sub-query (markers '1' to '3').
constexpr int32_t kFromEarly = 1, kFromCond = 2, kFromAssign = 3;
constexpr int32_t kDone = 0, kDrop = 2, kSubq = 3;

struct jndx_t {
  char marker;
  int32_t phase;       // 1 an outer row is needed; 2 the inner rows of the current outer row are read
  int32_t first;       // the first lookup of the current outer row
  int32_t keepouter;
  char *nullrow;       // the inner null row (outer rows kept)
  char *realinner;     // the inner record buffer
  int32_t matched;     // the current outer row found a partner
  int32_t condon;      // 0 while a padded row is finished
  int64_t innerrows;   // the inner table's rows (2147483647 unknown)
  int32_t eod;
  int32_t ownvalues;   // the value table was made here (freed at term)
};

sqx_step_t *stepof(sql_node_t *n) { return n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr; }
sql_node_t *inputof(sql_node_t *node, int32_t which) { return sqtchild(sqtchild(node, 1), which); }

bool traceplan(const sql_stmtctx_t *ctx) {
  return (ctx->opts.optflags & SQL_OPT_PLAN) != 0 || sqltrace(ctx, "plan$") != 0;
}

// The open table under a table source (directly or below one more table source level), or null.
sql_opentab_t *sourcetable(sql_node_t *n) {
  for (int32_t depth = 0; n != nullptr && n->code == SQL_SRC && depth < 2; ++depth) {
    sql_node_t *t = sqtchild(n, 1);
    if (t != nullptr && t->code == SQL_TABL) return static_cast<sql_opentab_t *>(t->tabl.tabref);
    n = t;
  }
  return nullptr;
}

// With OUTRSRTJNDX: the outer table is asked to deliver its rows in the order of its column in the join
// equality (child 3), so that equal keys are looked up one after the other.
void implicitsort(sqx_step_t *s, sql_node_t *node) {
  sql_stmtctx_t *ctx = s->stepctx;
  if ((ctx->opts.optflags2 & 0x100000) == 0) return;
  sql_opentab_t *tab = sourcetable(inputof(node, 0));
  const sql_node_t *eq = sqtchild(node, 3);
  if (tab == nullptr || tab->member == nullptr || eq == nullptr || eq->code != SQL_CEQ || eq->nkids != 2) return;
  const sql_node_t *op = sqtchild(eq, 0);
  if (op == nullptr || op->code != SQL_SYM) return;
  sql_sym_t *sym = sqlsymof(op);
  if (sym != nullptr && sym->kind == SYM_ASGN) {
    sql_node_t *ref = nullptr;
    sql_sym_t *base = nullptr;
    if (sqxsymbase(sym, &ref, &base) != 1) return;
    sym = base;
  }
  if (sym == nullptr || sym->kind != SYM_VAR || sym->var.tabref != tab) return;
  const int32_t col = sym->ordinal;
  int32_t applied = 0;
  if (xoorder(tab->member, 0, 1, &col, &applied) != 0) return;
  if (traceplan(ctx))
    xpprintf("%3zVORN Implicit Sort of outer join table %.*s by var %.*s", static_cast<int>(tab->namelen),
             tab->name, static_cast<int>(sym->namelen), sym->name);
}

// Whether the listed outer key values can equal an inner value: a missing number or a character stretch
// beyond the inner column's length that is not all blanks cannot.
bool canmatch(const sqx_jndxlk_t *lk, const char *outer) {
  if (lk->checks == nullptr) return true;
  for (const sqx_jndxchk_t *c = lk->checks; c->length != 0; ++c) {
    const char *at = outer + c->offset;
    if (c->length < 0) {
      const int32_t n = -c->length < 8 ? -c->length : 8;
      double d = 0;
      // A shortened number holds the double's high-order bytes.
      std::memcpy(reinterpret_cast<char *>(&d) + (8 - n), at, static_cast<size_t>(n));
      if (hsismiss(d)) return false;
    } else {
      for (int32_t k = 0; k < c->length; ++k)
        if (at[k] != ' ') return false;
    }
  }
  return true;
}

// The finishing of a row from `from`: early list, the join condition (child 2, with the comparison word
// set from the missing-key flag) unless the row is padded, the assignment list and the move.
int32_t finish(sqx_step_t *s, sql_node_t *node, jndx_t *st, int32_t from, int32_t rc) {
  if (from <= kFromEarly) {
    const int32_t r = sqxcgobjv(s, sqtchild(node, 5));
    if (r == SQXSUBQ) {
      st->marker = '1';
      return kSubq;
    }
    if (r < 0) return r;
  }
  if (from <= kFromCond && st->condon) {
    int32_t r = rc;
    if (from != kFromCond || rc < 0) {
      s->stepctx->cmpmode = (s->flags & 8) != 0 ? 1 : 0;
      r = sqxcgeval(s, sqtchild(node, 2));
      s->stepctx->cmpmode = 0;
    }
    if (r == SQXSUBQ) {
      st->marker = '2';
      return kSubq;
    }
    if (r == SQXFALSE) return kDrop;
    if (r < 0) return r;
  }
  const int32_t r = sqxcgobjv(s, sqtchild(node, 6));
  if (r == SQXSUBQ) {
    st->marker = '3';
    return kSubq;
  }
  if (r < 0) return r;
  return sqxcgmove(s, s->outrec) != 0 ? SQX_RC_BUG : kDone;
}

hs_rc_t nextouter(sqx_step_t *s, sql_node_t *node) {
  sqxpush(s->stepctx, node, -SQX_GETREC);
  sqxpush(s->stepctx, inputof(node, 0), SQX_GETREC);
  return 0;
}

hs_rc_t nextinner(sqx_step_t *s, sql_node_t *node) {
  sqxpush(s->stepctx, node, kInnerRow);
  sqxpush(s->stepctx, inputof(node, 1), SQX_GETREC);
  return 0;
}

// Outputs the current outer row with the inner null row.
hs_rc_t padded(sqx_step_t *s, sql_node_t *node, jndx_t *st) {
  st->phase = 1;
  s->inrecs[2] = st->nullrow;
  st->condon = 0;
  const int32_t fin = finish(s, node, st, kFromEarly, -1);
  return fin == kDone ? SQX_RC_OK : fin == kSubq ? SQX_RC_SUBQ : fin;
}

// What follows a finished pair (or padded row).
hs_rc_t afterrow(sqx_step_t *s, sql_node_t *node, jndx_t *st, int32_t fin) {
  if (fin == kSubq) return SQX_RC_SUBQ;
  if (fin < 0) return fin;
  if (fin == kDrop) return nextinner(s, node);
  if (st->condon) st->matched = 1;
  return SQX_RC_OK;
}

// A new outer row: its key checked, built and positioned at.
hs_rc_t newouter(sqx_step_t *s, sql_node_t *node, jndx_t *st, sqx_jndxlk_t *lk) {
  st->phase = 2;
  st->first = 1;
  st->matched = 0;
  st->condon = 1;
  if (st->realinner != nullptr) s->inrecs[2] = st->realinner;
  if (st->innerrows == 0) return padded(s, node, st);
  if (!canmatch(lk, s->inrecs[1])) {
    st->phase = 1;
    if (st->keepouter) return padded(s, node, st);
    return nextouter(s, node);
  }
  const hs_rc_t rc = lk->src->keyset != nullptr ? xkeyfill(lk->src->keyset, s->inrecs[1], lk->src->keybuf)
                                                : hs_rc(0x8004000D);
  if (rc != 0) {
    (void)sqlrcmsg(rc);
    return SQX_RC_FAIL;
  }
  sqxpush(s->stepctx, node, kPositioned);
  sqxpush(s->stepctx, inputof(node, 1), 28);
  return 0;
}

// The lookup description of a planned index join, made once from the planner's index join state on the
// join's key description: the inner keyed lookup over the state's member, index, key buffer and outer
// value table, per index key column the outer step's column that supplies it, and the outer key checks
// (missing numbers when missing values make comparisons unknown; the characters of an outer key beyond
// the inner key's length). Null when the step has no such state or an outer column is not found.
sqx_jndxlk_t *fromplan(sqx_step_t *s, sql_node_t *node) {
  sql_stmtctx_t *ctx = s->stepctx;
  const auto *ki = static_cast<const sqlp_keyinfo_t *>(s->keyinfo);
  auto *ij = ki != nullptr ? static_cast<sqlp_ijstate_t *>(ki->ijstate) : nullptr;
  sqx_step_t *out = stepof(inputof(node, 0));
  if (ij == nullptr || ij->index == nullptr || ij->ncols < 1 || out == nullptr) return nullptr;
  const auto nc = static_cast<size_t>(ij->ncols);
  auto *cols = static_cast<int32_t *>(sqlalloc(ctx, sizeof(int32_t) * nc, 0));
  auto *checks = static_cast<sqx_jndxchk_t *>(sqlalloc(ctx, sizeof(sqx_jndxchk_t) * (nc + 1), 0));
  int32_t nchecks = 0;
  for (int32_t c = 0; c < ij->ncols; ++c) {
    const int32_t pos = ij->condpos[c];
    if (pos < 0 || pos >= ki->count) return nullptr;
    auto *sym = static_cast<sql_sym_t *>(ki->left[pos]);
    int32_t col = 0;
    for (int32_t k = 0; k < out->noutcols && col == 0; ++k)
      if (out->outcols[k].sym == sym) col = k + 1;
    if (col == 0 && sym != nullptr) {
      // A computed outer value: the outer step's column at the place binding gives it.
      sqx_colent_t loc{};
      if (sqlpbindcol(ctx, sym, sqtchild(node, 1), s, &loc) == 0 && loc.sym != nullptr && loc.source == 1)
        for (int32_t k = 0; k < out->noutcols && col == 0; ++k)
          if (out->outcols[k].offset == loc.offset2) col = k + 1;
    }
    if (col == 0) return nullptr;
    cols[c] = col;
    const sqx_colent_t &oc = out->outcols[col - 1];
    const int32_t keylen = ij->index->slot()[c].length;
    if (ij->outtype[c] == 2 && ij->outlen[c] > keylen)
      checks[nchecks++] = {oc.offset + keylen, ij->outlen[c] - keylen};
    else if (ij->outtype[c] != 2 && (s->flags & 8) != 0)
      checks[nchecks++] = {oc.offset, -(oc.length > 0 && oc.length < 8 ? oc.length : 8)};
  }
  checks[nchecks] = {0, 0};
  auto *src = static_cast<sqx_srclkup_t *>(sqlalloc(ctx, sizeof(sqx_srclkup_t), 0));
  std::memset(static_cast<void *>(src), 0, sizeof *src);
  src->member = ij->member;
  src->index = const_cast<xik_key_t *>(ij->index);
  src->nkeys = ij->ncols;
  src->widths = ij->outlen;
  src->types = ij->outtype;
  src->keybuf = static_cast<char *>(ij->keybuf[0]);
  auto *lk = static_cast<sqx_jndxlk_t *>(sqlalloc(ctx, sizeof(sqx_jndxlk_t), 0));
  lk->src = src;
  lk->nkeys = ij->ncols;
  lk->outcols = cols;
  lk->checks = nchecks > 0 ? checks : nullptr;
  lk->values = ij->outval;
  lk->misskey = 0;
  return lk;
}

// Open set-up: the implicit sort, record buffers, the null row, the table of key value addresses; then
// the inner source's keyed set-up.
hs_rc_t opensetup(sqx_step_t *s, sql_node_t *node, jndx_t *st, sqx_jndxlk_t *lk) {
  sql_stmtctx_t *ctx = s->stepctx;
  implicitsort(s, node);
  sqx_step_t *out = stepof(inputof(node, 0));
  sqx_step_t *in = stepof(inputof(node, 1));
  if (out == nullptr || in == nullptr || lk == nullptr || lk->src == nullptr) return SQX_RC_BUG;
  for (sqx_step_t *x : {out, in})
    if (x->outrec == nullptr) x->outrec = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(x->reclen > 0 ? x->reclen : 8), 0));
  s->inrecs[1] = out->outrec;
  s->inrecs[2] = in->outrec;
  if (st->keepouter) {
    if (st->nullrow == nullptr)
      st->nullrow = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(in->reclen > 0 ? in->reclen : 8), 0));
    sqx_keycol_t col{};
    for (int32_t c = 0; c < in->noutcols; ++c) {
      col.length = in->outcols[c].length;
      col.kind = in->outcols[c].type;
      col.offset = in->outcols[c].offset;
      if (sqlsetmiss(st->nullrow, &col, 1) != 0) return SQX_RC_FAIL;
    }
    st->realinner = in->outrec;
  }
  if (lk->values == nullptr) {
    lk->values = static_cast<const void **>(
        sqlalloc(ctx, sizeof(void *) * static_cast<size_t>(lk->nkeys > 0 ? lk->nkeys : 1), 0));
    st->ownvalues = 1;
  }
  for (int32_t k = 0; k < lk->nkeys; ++k) {
    const int32_t c = lk->outcols[k];
    if (c < 1 || c > out->noutcols) return SQX_RC_BUG;
    lk->values[k] = out->outrec + out->outcols[c - 1].offset;
  }
  lk->src->values = lk->values;
  in->srclkup = lk->src;
  st->phase = 1;
  st->eod = 0;
  sqxpush(ctx, node, kInnerCount);
  sqxpush(ctx, inputof(node, 1), 27);
  return 0;
}

}  // namespace

hs_rc_t sqxjndx(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *s = stepof(node);
  sql_stmtctx_t *ctx = s->stepctx;
  auto *st = static_cast<jndx_t *>(s->opstate);
  auto *lk = static_cast<sqx_jndxlk_t *>(s->lkup);
  sql_node_t *outer = inputof(node, 0);
  sql_node_t *inner = inputof(node, 1);
  const bool known = action == SQX_INIT || action == SQX_OPEN || action == -SQX_OPEN || action == SQX_GETREC ||
                     action == -SQX_GETREC || action == SQX_CLOSE || action == SQX_TERM || action == SQX_REOPN ||
                     action == SQX_SUBQR || action == kInnerCount || action == kPositioned || action == kInnerRow;
  if (!known || (st == nullptr && action != SQX_INIT)) {
    xpmsg(SQL_MSGGROUP, kMsgAction, action);
    return SQX_RC_BUG;
  }
  switch (action) {
    case SQX_INIT:
      sqxsteptrace(s);
      if (st == nullptr) {
        st = static_cast<jndx_t *>(sqlalloc(ctx, sizeof(jndx_t), SQL_ALLOC_NULLOK));
        if (st == nullptr) return SQX_RC_NOMEM;
        std::memset(st, 0, sizeof *st);
        s->opstate = st;
      }
      st->keepouter = (s->flags & 1) != 0 ? 1 : 0;
      if (lk == nullptr && s->keyinfo != nullptr) {
        lk = fromplan(s, node);
        if (lk == nullptr) return SQX_RC_BUG;
        s->lkup = lk;
      }
      if (lk != nullptr) lk->misskey = (s->flags & 8) != 0 ? 1 : 0;
      sqxpush(ctx, inner, SQX_INIT);
      sqxpush(ctx, outer, SQX_INIT);
      return last;
    case SQX_OPEN:
      // The inner source opens knowing that it is read by key (no kept rows, its WHERE tested locally).
      if (lk != nullptr && stepof(inner) != nullptr) stepof(inner)->srclkup = lk->src;
      sqxpush(ctx, node, -SQX_OPEN);
      sqxpush(ctx, inner, SQX_OPEN);
      sqxpush(ctx, outer, SQX_OPEN);
      return last;
    case -SQX_OPEN:
      if (last < 0) return last;
      return opensetup(s, node, st, lk);
    case kInnerCount: {
      if (last < 0) return last;
      if (last == SQX_RC_EOF) {
        st->innerrows = 0;
        return 0;
      }
      int64_t n = 0;
      xo_member_t *m = lk != nullptr && lk->src != nullptr ? lk->src->member : nullptr;
      st->innerrows = m != nullptr && xoinfo(m, 3, &n) == 0 && n >= 0 ? n : kNoCount;
      return 0;
    }
    case SQX_GETREC:
      if (st->eod) return SQX_RC_EOF;
      if (st->innerrows == 0 && !st->keepouter) {
        st->eod = 1;
        s->eof = 1;
        return SQX_RC_EOF;
      }
      if (st->phase == 2) return nextinner(s, node);
      return nextouter(s, node);
    case -SQX_GETREC:
      if (last < 0) return last;
      if (last == SQX_RC_EOF) {
        st->eod = 1;
        s->eof = 1;
        return SQX_RC_EOF;
      }
      return newouter(s, node, st, lk);
    case kPositioned:
      if (last < 0) return last;
      st->first = 0;
      if (last != SQX_RC_EOF) return nextinner(s, node);
      [[fallthrough]];
    case kInnerRow:
      if (last < 0) return last;
      if (last == SQX_RC_EOF) {
        st->phase = 1;
        if (!st->matched && st->keepouter) return padded(s, node, st);
        return nextouter(s, node);
      }
      return afterrow(s, node, st, finish(s, node, st, kFromEarly, -1));
    case SQX_CLOSE:
      sqxpush(ctx, inner, SQX_CLOSE);
      sqxpush(ctx, outer, SQX_CLOSE);
      return last;
    case SQX_TERM:
      if (lk != nullptr && st != nullptr && st->ownvalues) {
        xmkfree(ctx->stmtpool, const_cast<void **>(lk->values), -1);
        st->ownvalues = 0;
        lk->values = nullptr;
        if (lk->src != nullptr) lk->src->values = nullptr;
      }
      return last;
    case SQX_REOPN:
      sqxpush(ctx, outer, SQX_REOPN);
      st->eod = 0;
      s->eof = 0;
      st->phase = 1;
      return last;
    case SQX_SUBQR: {
      int32_t from = 0, rc = -1;
      if (st->marker == '1') {
        from = kFromEarly;
      } else if (st->marker == '2') {
        ctx->cmpmode = (s->flags & 8) != 0 ? 1 : 0;
        rc = sqxcgparm(s);
        ctx->cmpmode = 0;
        if (rc == SQXSUBQ) return SQX_RC_SUBQ;
        if (rc < 0) return rc;
        from = kFromCond;
      } else if (st->marker == '3') {
        from = kFromAssign;
      } else {
        const char text[2] = {st->marker != 0 ? st->marker : '?', 0};
        xpmsg(SQL_MSGGROUP, kMsgMarker, static_cast<const char *>(text));
        return SQX_RC_BUG;
      }
      return afterrow(s, node, st, finish(s, node, st, from, rc));
    }
    default:
      xpmsg(SQL_MSGGROUP, kMsgAction, action);
      return SQX_RC_BUG;
  }
}
