// CREATE TABLE AS: the new table opened for output at post-open with one column per output column of the
// query, its rows written at each post-getrec, its sort order recorded at the first row, and its close at
// term, with flag 1 (discard) when the statement failed or was cancelled.
#include "sqxcrta.h"

#include <cstring>

#include "lstops.h"
#include "sqlcoldesc.h"
#include "sqlexec.h"
#include "sqlplan.h"
#include "sqlrow.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqxdisp.h"
#include "xhlreq.h"
#include "xomrow.h"
#include "xpprint.h"
#include "xvcol.h"

namespace {

constexpr int32_t kMsgLimit = 339;
constexpr int32_t kMsgAction = 340;
constexpr hs_rc_t kPutWarn = 0x40001;

sqx_step_t *stepof(sql_node_t *n) { return n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr; }

// Closes the new table: discarded (flag 1) after a failure, else closed with its row-count note.
hs_rc_t closetable(sql_stmtctx_t *ctx, sqxcrta_t *c, bool discard) {
  xo_member_t *m = c->member;
  c->member = nullptr;
  c->plan = nullptr;
  if (m == nullptr) return 0;
  if (discard) {
    (void)xoclose(m, 1);
    return SQX_RC_FAIL;
  }
  const hs_rc_t rc = sqlclosemsg(m, 0, ctx->rowcount);
  if (rc < 0) {
    xprcmsg(rc);
    return SQX_RC_FAIL;
  }
  return 0;
}

// Post-open: the child's row buffer, the open (options applied first), the columns and the put plan.
hs_rc_t postopen(sqx_step_t *s, sql_node_t *node, sqxcrta_t *c) {
  sql_stmtctx_t *ctx = s->stepctx;
  sql_node_t *child = sqtchild(node, 0);
  sqx_step_t *in = stepof(child);
  if (in == nullptr) return SQX_RC_BUG;
  // The put plan below is bound to the address of this buffer, so it must exist before the columns
  // are added; a buffer the child already has is kept.
  if (in->reclen > 0 && in->outrec == nullptr)
    in->outrec = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(in->reclen), 0));
  c->omode = 2;
  c->first = 1;
  xo_openreq_t &r = c->req;
  std::memcpy(r.nb.libref, c->libref, 8);
  std::memset(r.nb.name, ' ', sizeof r.nb.name);
  // The length is held to 0 to 32 so that the copy stays inside the blank-filled name: a namelen
  // of 40 copies 32 bytes, a negative one none.
  const int16_t n = c->namelen < 0 ? 0 : (c->namelen > 32 ? 32 : c->namelen);
  std::memcpy(r.nb.name, c->name, static_cast<size_t>(n));
  r.nb.namelen = n;
  std::memcpy(r.nb.type, "DATA    ", 8);
  r.flags = static_cast<uint32_t>(c->omode);
  r.one = c->oflag;
  if (c->options != nullptr && c->options[0] != '\0') {
    const hs_rc_t rc = xoopt(1, c->options, &r);
    if (rc < 0) return SQX_RC_FAIL;
  }
  // Set after the options, so the attribute block replaces anything they put in this field. Only
  // the pointer is stored, so the block must still exist when xoopen runs.
  if (c->attr != nullptr) r.createas = const_cast<void *>(c->attr);
  hs_rc_t rc = xoopen(&c->member, &r);
  if (rc < 0 || c->member == nullptr) {
    if (rc != 0) xprcmsg(rc);
    c->member = nullptr;
    return SQX_RC_FAIL;
  }
  // A positive code is a warning: the table is open and the creation goes on.
  if (rc > 0) {
    ctx->status |= SQL_ST_WARN;
    xprcmsg(rc);
  }
  c->ncols = in->noutcols;
  rc = xvputi(c->member, c->ncols, &c->plan);
  if (rc < 0) {
    xprcmsg(rc);
    return closetable(ctx, c, true);
  }
  // The descriptors stay until the table is closed: the plan of a member being created keeps them.
  auto *descs = static_cast<sql_coldesc_t *>(
      sqlalloc(ctx, sizeof(sql_coldesc_t) * static_cast<size_t>(in->noutcols > 0 ? in->noutcols : 1), 0));
  for (int32_t i = 0; i < in->noutcols; ++i) {
    const sqx_colent_t &e = in->outcols[i];
    sql_coldesc_t &d = descs[i];
    rc = sqlcoldesc(&e, &d);
    if (rc == 0) rc = xvputd(c->plan, &d.var, e.offset, in->outrec, e.length);
    // kPutWarn is positive and would slip past the test for negative codes, so it is picked out
    // here to mark the statement; the column stays in the plan.
    if (rc == kPutWarn) {
      ctx->status |= SQL_ST_WARN;
      xprcmsg(rc);
    } else if (rc < 0) {
      xprcmsg(rc);
      return closetable(ctx, c, true);
    }
  }
  rc = xvpute(c->plan);
  if (rc >= 0) rc = xoeng29(c->member, 0);
  if (rc < 0) {
    xprcmsg(rc);
    return closetable(ctx, c, true);
  }
  return 0;
}

// The name of an order key's symbol.
bool keyname(const sqlp_ordkey_t *k, const char **name, int32_t *len) {
  if (k == nullptr || k->sym == nullptr) return false;
  *name = k->sym->name;
  *len = k->sym->namelen;
  return *len > 0;
}

// At the first row: the child's order as the new table's sort order.
void recordorder(sqx_step_t *s, sql_node_t *node, sqxcrta_t *c) {
  const sqx_step_t *in = stepof(sqtchild(node, 0));
  if (in == nullptr || in->nord <= 0 || in->ord == nullptr) return;
  int32_t cols[SQX_CRTA_MAXSORT];
  int32_t n = 0;
  for (const lst_cell_t *cell = in->ord; cell != nullptr && n < SQX_CRTA_MAXSORT; cell = cell->next) {
    const auto *k = static_cast<const sqlp_ordkey_t *>(cell->value);
    const char *name = nullptr;
    int32_t len = 0;
    if (!keyname(k, &name, &len)) break;
    int32_t number = 0;
    // The lookup is in the new table, so the number is the column's place there and not in the
    // query's sources.
    if (xvfind(c->member, name, len, &number) != 0 || number <= 0) break;
    bool repeat = false;
    // Both signs are compared because a descending column is stored negated; A followed by A
    // descending counts as a repeat.
    for (int32_t j = 0; j < n && !repeat; ++j) repeat = cols[j] == number || cols[j] == -number;
    if (repeat) break;
    cols[n++] = k->dir < 0 ? -number : number;
  }
  if (n == 0) return;
  // The flags start at 1 and become 2 for order bit 0x10, or for bit 2 when the child is a SQL_SRC
  // node. Bit 1 then adds 0x80: order flags of 3 give 0x82 from a SQL_SRC child and 0x81 from
  // another.
  int16_t flags = 1;
  if ((in->ordflags & 0x10) != 0) flags = 2;
  if (in->stepnode != nullptr && in->stepnode->code == SQL_SRC && (in->ordflags & 2) != 0 &&
      (in->ordflags & 0x10) == 0)
    flags = 2;
  if ((in->ordflags & 1) != 0) flags = static_cast<int16_t>(flags | 0x80);
  sqxcrta_sort_t req{n, cols, in->ordflags, flags};
  const hs_rc_t rc = xoinfo(c->member, 57, &req);
  // A failure here is only reported; the rows are still written, without the recorded order.
  if (rc != 0) xprcmsg(rc);
  (void)s;
}

// Post-getrec: one row into the new table, or the end.
hs_rc_t postget(sqx_step_t *s, sql_node_t *node, sqxcrta_t *c, hs_rc_t last) {
  sql_stmtctx_t *ctx = s->stepctx;
  sql_node_t *child = sqtchild(node, 0);
  if (last < 0) return last;
  if (c->member == nullptr) return SQX_RC_FAIL;
  // The new table stays open at the end of the rows, since term decides whether to keep or discard
  // it. A query without rows never reaches the first-row branch, so no order is recorded.
  if (last == SQX_RC_EOF) {
    sqxpush(ctx, child, SQX_CLOSE);
    return last;
  }
  if (c->first != 0) {
    c->first = 0;
    recordorder(s, node, c);
  }
  // A negative OUTOBS means no limit. With OUTOBS of 3, rows one to three only raise the count;
  // the fourth makes it 4 and asks sqlrowlimit, whose nonzero answer ends the query before that
  // row is written.
  if (ctx->opts.outobs >= 0) {
    c->limit.limit = ctx->opts.outobs;
    bool reached = false;
    if (c->limit.count < c->limit.limit) {
      ++c->limit.count;
    } else {
      ++c->limit.count;
      reached = sqlrowlimit(ctx, "OUTOBS", ctx->opts.outobs, &c->limit) != 0;
    }
    if (reached) {
      xpmsg(SQL_MSGGROUP, kMsgLimit, ctx->opts.outobs);
      sqxpush(ctx, child, SQX_CLOSE);
      return SQX_RC_EOF;
    }
  }
  hs_rc_t rc = xgmove2(c->plan, stepof(child)->outrec);
  void *row = c->member->row;  // the record the put plan filled
  if (rc == 0) rc = xowrite(c->member, &row);
  if (rc != 0) (void)xoseteof(c->member, 4, nullptr, nullptr);
  if (rc < 0) {
    xprcmsg(rc);
    ctx->status |= SQL_ST_EXECFAIL;
    return closetable(ctx, c, true);
  }
  ++ctx->rowcount;
  // The child's request is pushed last so that it runs first; this step's post-getrec then
  // receives its result. The pair keeps the row loop going until a return without pushes.
  sqxpush(ctx, node, -SQX_GETREC);
  sqxpush(ctx, child, SQX_GETREC);
  return 0;
}

}  // namespace

// Each action pushes the follow-up work in reverse order of execution: at SQX_INIT the child's
// init goes on top of this node's open, so the child is ready before it is opened. The table is
// created only after the child's open, when its output columns are read.
hs_rc_t sqxcrta(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *s = stepof(node);
  sql_stmtctx_t *ctx = s->stepctx;
  sql_node_t *child = sqtchild(node, 0);
  auto *c = static_cast<sqxcrta_t *>(s->opstate);
  if (c == nullptr) {
    xpmsg(SQL_MSGGROUP, kMsgAction, action);
    return SQX_RC_BUG;
  }
  switch (action) {
    case SQX_INIT:
      sqxsteptrace(s);
      sqxpush(ctx, node, SQX_OPEN);
      sqxpush(ctx, child, SQX_INIT);
      return last;
    case SQX_OPEN:
      sqxpush(ctx, node, -SQX_OPEN);
      sqxpush(ctx, child, SQX_OPEN);
      return last;
    case -SQX_OPEN: {
      if (last < 0) return last;
      const hs_rc_t rc = postopen(s, node, c);
      if (rc != 0) {
        ctx->status |= SQL_ST_EXECFAIL;
        return rc;
      }
      sqxpush(ctx, node, -SQX_GETREC);
      sqxpush(ctx, child, SQX_GETREC);
      return last;
    }
    case SQX_GETREC:
      sqxpush(ctx, node, -SQX_GETREC);
      sqxpush(ctx, child, SQX_GETREC);
      return last;
    case -SQX_GETREC:
      return postget(s, node, c, last);
    case SQX_CLOSE:
      sqxpush(ctx, child, SQX_CLOSE);
      return last;
    case SQX_TERM: {
      // Errors of any step count here, not only those of this one, because they share the
      // statement's status word; the cancel flag is separate and atomic, so it is read as well.
      const bool failed = (ctx->status & (SQL_ST_ERROR | SQL_ST_EXECFAIL | SQL_ST_CANCEL | SQL_ST_NOMEM |
                                          SQL_ST_BUG)) != 0 ||
                          ctx->cancel.load(std::memory_order_acquire) != 0;
      const hs_rc_t rc = closetable(ctx, c, failed);
      // A failed close replaces the incoming code; otherwise that code passes through, also when
      // the table was closed earlier.
      return rc != 0 ? rc : last;
    }
    default:
      xpmsg(SQL_MSGGROUP, kMsgAction, action);
      return last;
  }
}
