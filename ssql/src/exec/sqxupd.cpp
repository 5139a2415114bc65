// UPDATE of one target table: the new values of each row the source delivers are moved into the member's
// current row and the row rewritten, at once or after the source rows were gathered, in which case each is
// found again by its row identity; with undo by the operator, the old values are saved and written back,
// newest first, when a row fails.
#include <cstring>

#include "sqlsym.h"
#include "sqxdisp.h"
#include "sqxins.h"
#include "sqxundochk.h"
#include "xomrow.h"
#include "xpline.h"
#include "xpprint.h"
#include "xvcol.h"
#include "xvplan.h"

namespace {

constexpr int32_t kGroup = 3;
constexpr int32_t kMsgOutobs = 520;
constexpr int32_t kMsgUndo = 521;
constexpr int32_t kMsgNoRid = 522;
constexpr int32_t kMsgAction = 523;
constexpr int32_t kMsgUndoStop = 605;
constexpr int32_t kUndoTries = 10;
constexpr int64_t kNoteLen = 48;  // the row identity a member notes for its current row

struct updstate_t {
  sql_opentab_t *tab;
  xo_member_t *member;
  int32_t undo;
  int32_t direct;
  xv_putplan_t *plan;      // the new values, from a source record
  xv_getplan_t *oldget;    // undo mode 1: the updated columns' current values into a saved slot
  xv_putplan_t *oldput;    // and back from it
  int64_t oldlen;          // bytes of the old values
  int64_t tried;
  int64_t failed;
  int64_t outobs;
  int32_t stopped;
  int32_t reported;
  int32_t replayed;
  sqx_rowpg_t saved;       // undo mode 1: row identity followed by the old values
  sqx_rowpg_t rows;        // gathered: row identity followed by the source record
};

sqx_step_t *stepof(sql_node_t *n) { return n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr; }

// The target column of a source value column.
int32_t targetcol(xo_member_t *m, const sqx_colent_t &c) {
  const auto *s = static_cast<const sql_sym_t *>(c.sym);
  if (s == nullptr) return 0;
  if (s->kind == SYM_VAR && s->var.tabref != nullptr && s->var.tabref->member == m) return s->ordinal;
  int32_t n = 0;
  return xvfind(m, s->name, s->namelen, &n) == 0 ? n : 0;
}

// Post-open: target preparation and the plans and pages. 0, or a negative answer.
hs_rc_t setup(sql_stmtctx_t *ctx, sqx_step_t *s, updstate_t *st, sqx_step_t *src) {
  const sql_sym_t *rid = src != nullptr && src->noutcols > 0 ? static_cast<const sql_sym_t *>(src->outcols[0].sym) : nullptr;
  if (rid == nullptr || rid->kind != SYM_RID || rid->var.tabref == nullptr || rid->var.tabref->member == nullptr) {
    xpmsgn(kGroup, kMsgNoRid);
    return SQX_RC_BUG;
  }
  st->tab = rid->var.tabref;
  if (sqxundochk(ctx, st->tab, "UPDATE", &st->undo, &st->direct) != 0) return SQX_RC_FAIL;
  st->member = st->tab->member;
  xo_member_t *m = st->member;
  const int32_t nvals = src->noutcols - 1;
  if (xvputi(m, nvals, &st->plan) < 0) return SQX_RC_FAIL;
  if (st->undo == SQX_UNDO_RECLEV) {
    if (xvgeti(m, nvals, &st->oldget) < 0 || xvputi(m, nvals, &st->oldput) < 0) return SQX_RC_FAIL;
  }
  int64_t off = kNoteLen;
  for (int32_t i = 1; i < src->noutcols; ++i) {
    const sqx_colent_t &c = src->outcols[i];
    const int32_t col = targetcol(m, c);
    void *d = nullptr;
    if (col <= 0 || xvname(m, col, &d) != 0) return SQX_RC_FAIL;
    const auto *var = static_cast<const xv_var_t *>(d);
    int32_t len = c.length;
    if (c.type == 2 && var->length > 0 && var->length < len) len = var->length;
    if (xvputd(st->plan, var, c.offset, nullptr, len) < 0) return SQX_RC_FAIL;
    if (st->undo == SQX_UNDO_RECLEV) {
      const int32_t own = c.type == 1 ? 8 : var->length;
      if (xvgetd(st->oldget, col, off, nullptr, own) < 0) return SQX_RC_FAIL;
      if (xvputd(st->oldput, var, off, nullptr, own) < 0) return SQX_RC_FAIL;
      off += own;
    }
  }
  if (xvpute(st->plan) < 0) return SQX_RC_FAIL;
  if (st->undo == SQX_UNDO_RECLEV) {
    if (xvgete(st->oldget) < 0 || xvpute(st->oldput) < 0) return SQX_RC_FAIL;
    st->oldlen = off - kNoteLen;
    if (sqxrpinit(s, &st->saved, off) != 0) return SQX_RC_FAIL;
  }
  if (src->outrec == nullptr)
    src->outrec = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(src->reclen > 0 ? src->reclen : 8), 0));
  if (!st->direct && sqxrpinit(s, &st->rows, kNoteLen + (src->reclen > 0 ? src->reclen : 1)) != 0)
    return SQX_RC_FAIL;
  return 0;
}

// Reads a noted row by its row number: one direct get, which leaves the member on that row for the rewrite.
// (A position by note would restart the member's read stream from that row under the source's WHERE
// clause: a new stream a row.) 0, or the status.
hs_rc_t seekrow(xo_member_t *m, const unsigned char *note) {
  hpde_req_t pos[3];
  std::memcpy(pos, note, sizeof pos);
  pos[0].letter = '#';
  void *row = nullptr;
  hs_rc_t rc = xopoint(m, pos, &row);
  if (rc == 0 && row == nullptr) rc = xoread(m, &row);
  return rc;
}

// Undo mode 1: the saved old values written back, last saved first.
void undorows(updstate_t *st) {
  xpmsgn(kGroup, kMsgUndo);
  sqxrpend(&st->saved);
  int32_t failures = 0;
  for (int32_t pg = st->saved.pages; pg >= 1 && failures < kUndoTries; --pg) {
    int64_t count = 0;
    unsigned char *page = sqxrppage(&st->saved, pg, &count);
    if (page == nullptr) break;
    for (int64_t i = count - 1; i >= 0 && failures < kUndoTries; --i) {
      const unsigned char *slot = page + 8 + i * st->saved.slot;
      hs_rc_t rc = seekrow(st->member, slot);
      if (rc == 0) rc = xgmove2(st->oldput, slot);
      if (rc == 0) rc = xoupdate(st->member, st->member->row);
      if (rc != 0) {
        xpnewln(rc);
        if (++failures == kUndoTries) xpmsgn(kGroup, kMsgUndoStop);
      }
    }
  }
}

hs_rc_t undo(sql_stmtctx_t *ctx, updstate_t *st) {
  st->stopped = 1;
  if (st->undo == SQX_UNDO_TABLE) {
    if (st->member != nullptr) (void)xoclose(st->member, SQX_CLOSE_UNDO);
    st->member = nullptr;
    st->tab->member = nullptr;
  } else {
    undorows(st);
  }
  ctx->rowcount = 0;
  ctx->status |= SQL_ST_ERROR;
  return SQX_RC_FAIL;
}

// The outcome of one row: 0 changed; 1 failed under undo mode 0; -3 after the undo.
hs_rc_t outcome(sql_stmtctx_t *ctx, updstate_t *st, hs_rc_t rc) {
  if (rc == 0) return 0;
  xpnewln(rc);
  ++st->failed;
  --ctx->rowcount;
  if (st->undo == SQX_UNDO_NO) return 1;
  return undo(ctx, st);
}

// Direct: the member stands on the row the source just read.
hs_rc_t directrow(sql_stmtctx_t *ctx, updstate_t *st, const char *rec) {
  ++st->tried;
  ++ctx->rowcount;
  xo_member_t *m = st->member;
  hs_rc_t rc = m->row != nullptr ? 0 : hs_rc(0x8004002E);
  if (rc == 0 && st->undo == SQX_UNDO_RECLEV) {
    unsigned char *slot = st->saved.buf != nullptr ? sqxrpadd(&st->saved) : nullptr;
    if (slot == nullptr) return undo(ctx, st);
    rc = xoeng43(m, slot);
    if (rc == 0) rc = xgmove(st->oldget, slot);
  }
  if (rc == 0) rc = xgmove2(st->plan, rec);
  if (rc == 0) rc = xoupdate(m, m->row);
  return outcome(ctx, st, rc);
}

// Gathered: each row found again by its row identity, its old values saved, the new ones written.
hs_rc_t replay(sql_stmtctx_t *ctx, updstate_t *st) {
  st->replayed = 1;
  sqxrpend(&st->rows);
  for (int32_t pg = 1; pg <= st->rows.pages; ++pg) {
    int64_t count = 0;
    unsigned char *page = sqxrppage(&st->rows, pg, &count);
    if (page == nullptr) return SQX_RC_FAIL;
    for (int64_t i = 0; i < count; ++i) {
      const unsigned char *slot = page + 8 + i * st->rows.slot;
      ++st->tried;
      ++ctx->rowcount;
      unsigned char *keep = nullptr;
      if (st->undo == SQX_UNDO_RECLEV) {
        keep = sqxrpadd(&st->saved);
        if (keep == nullptr) return undo(ctx, st);
        std::memcpy(keep, slot, static_cast<size_t>(kNoteLen));
      }
      hs_rc_t rc = seekrow(st->member, slot);
      if (rc == 0 && keep != nullptr) rc = xgmove(st->oldget, keep);
      if (rc == 0) rc = xgmove2(st->plan, slot + kNoteLen);
      if (rc == 0) rc = xoupdate(st->member, st->member->row);
      const hs_rc_t a = outcome(ctx, st, rc);
      if (a < 0) return a;
    }
  }
  return 0;
}

}  // namespace

hs_rc_t sqxupd(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *s = stepof(node);
  sql_stmtctx_t *ctx = s->stepctx;
  auto *st = static_cast<updstate_t *>(s->opstate);
  sql_node_t *src = sqtchild(node, 0);
  sqx_step_t *in = stepof(src);
  switch (action) {
    case SQX_INIT:
      sqxsteptrace(s);
      st = static_cast<updstate_t *>(sqlalloc(ctx, sizeof(updstate_t), 0));
      std::memset(st, 0, sizeof *st);
      s->opstate = st;
      ctx->rowcount = 0;
      // The rows are rewritten (or compared) whole: a table source over the target delivers every column,
      // never a kept subset, which would leave the member with a shorter row than the table's.
      if (src != nullptr && src->code == SQL_SRC) src->lflags |= 0x20;
      sqxpush(ctx, node, -SQX_OPEN);
      sqxpush(ctx, src, SQX_OPEN);
      sqxpush(ctx, src, SQX_INIT);
      return last;
    case -SQX_OPEN: {
      const hs_rc_t rc = setup(ctx, s, st, in);
      if (rc != 0) return rc;
      [[fallthrough]];
    }
    case SQX_GETREC:
      if (ctx->opts.outobs >= 0 && st->outobs >= ctx->opts.outobs) {
        xpmsgn(kGroup, kMsgOutobs, st->outobs);
        ctx->status |= SQL_ST_WARN;
        st->stopped = 1;
        sqxpush(ctx, node, SQX_CLOSE);
        return 0;
      }
      ++st->outobs;
      sqxpush(ctx, node, -SQX_GETREC);
      sqxpush(ctx, src, SQX_GETREC);
      return last;
    case -SQX_GETREC: {
      if (last < 0) return last;
      if (last == SQX_RC_EOF || st->stopped) {
        sqxpush(ctx, node, SQX_CLOSE);
        return 0;
      }
      if (st->direct) {
        const hs_rc_t a = directrow(ctx, st, in->outrec);
        if (a < 0) return a;
      } else {
        unsigned char *slot = sqxrpadd(&st->rows);
        if (slot == nullptr) return SQX_RC_FAIL;
        // The member stands on the row the source just read: its identity goes in front of the values.
        std::memset(slot, 0, static_cast<size_t>(kNoteLen));
        if (xoeng43(st->member, slot) != 0) return SQX_RC_FAIL;
        std::memcpy(slot + kNoteLen, in->outrec, static_cast<size_t>(in->reclen));
      }
      sqxpush(ctx, node, SQX_GETREC);
      return 0;
    }
    case SQX_CLOSE: {
      if (st == nullptr) return last;
      hs_rc_t rc = last;
      if (!st->direct && !st->replayed && st->member != nullptr && st->rows.buf != nullptr) {
        const hs_rc_t r = replay(ctx, st);
        if (r < 0) rc = r;
      }
      if (!st->reported && st->member != nullptr) {
        st->reported = 1;
        sqxchgmsg(2, st->tab, ctx->rowcount, st->tried, st->failed, st->undo);
        if (st->failed > 0 && st->undo == SQX_UNDO_NO) rc = SQX_RC_UPDFAILED;
      }
      sqxpush(ctx, src, SQX_CLOSE);
      return rc;
    }
    case SQX_TERM:
      if (st != nullptr) {
        sqxrpfree(&st->saved);
        sqxrpfree(&st->rows);
      }
      return last;
    default:
      xpmsgn(kGroup, kMsgAction, action);
      return SQX_RC_BUG;
  }
}
