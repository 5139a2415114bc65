// DELETE from one target table: each row the source delivers is compared byte for byte with the member's
// current row as the member holds it now, and deleted only when they agree, so that a row another session
// changed after it was read is never deleted.
#include <cstring>

#include "sqlsym.h"
#include "sqxdisp.h"
#include "sqxins.h"
#include "xomrow.h"
#include "xpline.h"
#include "xpprint.h"

namespace {

constexpr int32_t kGroup = 3;
constexpr int32_t kMsgOutobs = 350;
constexpr int32_t kMsgNoRid = 351;
constexpr int32_t kMsgAction = 352;
constexpr int32_t kMsgClosed = 694;
constexpr int32_t kAttrUndo = 61;

struct dltstate_t {
  sql_opentab_t *tab;
  xo_member_t *member;
  char *rowbuf;        // the member's current row, as read again before the delete
  char *delivered;     // the row as the source read it, when the source record does not hold it
  int64_t rowlen;
  int32_t attr61;      // the member's undo support: a failure closes it
  int64_t outobs;
  int64_t rowoff;      // where the delivered row starts in the source record
  int32_t reported;
  int32_t stopped;
};

sqx_step_t *stepof(sql_node_t *n) { return n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr; }

int64_t rowlength(xo_member_t *m) {
  if (m->reclen > 0) return m->reclen;
  int32_t len = 0;
  (void)xoinfo(m, 8, &len);
  return len;
}

// Post-open: the target from the source's row-identity column, the row buffer and the member's answer
// to its undo support. 0, or -1 after message 351.
hs_rc_t setup(sql_stmtctx_t *ctx, dltstate_t *st, sqx_step_t *src) {
  const sql_sym_t *rid = src != nullptr && src->noutcols > 0 ? static_cast<const sql_sym_t *>(src->outcols[0].sym) : nullptr;
  if (rid == nullptr || rid->kind != SYM_RID || rid->var.tabref == nullptr || rid->var.tabref->member == nullptr) {
    xpmsgn(kGroup, kMsgNoRid);
    return SQX_RC_BUG;
  }
  if (src->outrec == nullptr)
    src->outrec = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(src->reclen > 0 ? src->reclen : 8), 0));
  st->tab = rid->var.tabref;
  st->member = st->tab->member;
  st->rowlen = rowlength(st->member);
  st->rowbuf = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(st->rowlen > 0 ? st->rowlen : 8), 0));
  st->attr61 = 0;
  (void)xoinfo(st->member, kAttrUndo, &st->attr61);
  st->rowoff = src->noutcols > 1 ? src->outcols[1].offset : 0;
  if (st->rowoff + st->rowlen > src->reclen) st->rowoff = 0;
  // A source whose record is only the row identity (as planned from DELETE text): the row it read is
  // taken from the member as delivered, before the member is asked for its current row.
  if (src->noutcols <= 1 || src->outcols[1].offset + st->rowlen > src->reclen)
    st->delivered = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(st->rowlen > 0 ? st->rowlen : 8), 0));
  return 0;
}

// A failed delete: a member that must be closed after a failure is closed with its changes taken back.
hs_rc_t failed(sql_stmtctx_t *ctx, dltstate_t *st) {
  st->stopped = 1;
  if (st->attr61 != 0 && st->member != nullptr) {
    (void)xoclose(st->member, SQX_CLOSE_UNDO);
    st->member = nullptr;
    st->tab->member = nullptr;
    xpmsgn(kGroup, kMsgClosed);
  }
  ctx->status |= SQL_ST_ERROR;
  return SQX_RC_FAIL;
}

// One delivered row: read the member's current row again, compare, delete.
hs_rc_t onerow(sql_stmtctx_t *ctx, dltstate_t *st, const sqx_step_t *src) {
  hpde_req_t note[3] = {};
  void *row = nullptr;
  const char *want = src->outrec + st->rowoff;
  if (st->delivered != nullptr) {
    if (st->member->row == nullptr) {
      xpprintf("SQXDLT: record to be deleted is not current.");
      return failed(ctx, st);
    }
    std::memcpy(st->delivered, st->member->row, static_cast<size_t>(st->rowlen));
    want = st->delivered;
  }
  // The current row by its row number: one direct get, which leaves the member on that row for the delete
  // and the source's read where it was.
  hs_rc_t rc = xoeng43(st->member, note);
  note[0].letter = '#';
  if (rc == 0) rc = xopoint(st->member, note, &row);
  if (rc == 0 && row != nullptr) std::memcpy(st->rowbuf, row, static_cast<size_t>(st->rowlen));
  if (rc != 0 || row == nullptr || std::memcmp(st->rowbuf, want, static_cast<size_t>(st->rowlen)) != 0) {
    xpprintf("SQXDLT: record to be deleted is not current.");
    return failed(ctx, st);
  }
  rc = xodelete(st->member);
  if (rc != 0) {
    xpnewln(rc);
    return failed(ctx, st);
  }
  ++ctx->rowcount;
  return 0;
}

}  // namespace

hs_rc_t sqxdlt(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *s = stepof(node);
  sql_stmtctx_t *ctx = s->stepctx;
  auto *st = static_cast<dltstate_t *>(s->opstate);
  sql_node_t *src = sqtchild(node, 0);
  switch (action) {
    case SQX_INIT:
      sqxsteptrace(s);
      st = static_cast<dltstate_t *>(sqlalloc(ctx, sizeof(dltstate_t), 0));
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
      const hs_rc_t rc = setup(ctx, st, stepof(src));
      if (rc != 0) return rc;
      sqxpush(ctx, node, -SQX_GETREC);
      sqxpush(ctx, src, SQX_GETREC);
      return last;
    }
    case SQX_GETREC:
      sqxpush(ctx, node, -SQX_GETREC);
      sqxpush(ctx, src, SQX_GETREC);
      return last;
    case -SQX_GETREC: {
      if (last < 0) return last;
      if (last == SQX_RC_EOF || st->stopped) {
        sqxpush(ctx, node, SQX_CLOSE);
        return 0;
      }
      if (ctx->opts.outobs >= 0 && st->outobs >= ctx->opts.outobs) {
        xpmsgn(kGroup, kMsgOutobs, st->outobs);
        ctx->status |= SQL_ST_WARN;
        st->stopped = 1;
        sqxpush(ctx, node, SQX_CLOSE);
        return 0;
      }
      ++st->outobs;
      const hs_rc_t rc = onerow(ctx, st, stepof(src));
      if (rc < 0) return rc;
      sqxpush(ctx, node, -SQX_GETREC);
      sqxpush(ctx, src, SQX_GETREC);
      return 0;
    }
    case SQX_CLOSE:
      if (st != nullptr && !st->reported && st->tab != nullptr) {
        st->reported = 1;
        sqxchgmsg(3, st->tab, ctx->rowcount, 0, 0, 0);
      }
      sqxpush(ctx, src, SQX_CLOSE);
      return last;
    case SQX_TERM:
      return last;
    default:
      xpmsgn(kGroup, kMsgAction, action);
      return last;
  }
}
