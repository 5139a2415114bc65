// INSERT into one target table from a VALUES list, SET clauses or a query, written directly or gathered in
// work pages first; the undo of a failed INSERT; the gathering pages and the closing messages that UPDATE
// and DELETE share.
#include "sqxins.h"

#include <cstring>

#include "sqlsym.h"
#include "sqxcgrun.h"
#include "sqxdisp.h"
#include "sqxundochk.h"
#include "xomrow.h"
#include "xpline.h"
#include "hsutil.h"
#include "xpprint.h"
#include "xvcol.h"
#include "xvplan.h"

namespace {

constexpr int32_t kGroup = 3;
constexpr int32_t kActSet = 900;
constexpr int32_t kMsgOutobs = 379;
constexpr int32_t kMsgUndo = 380;
constexpr int32_t kMsgAction = 381;
constexpr int32_t kMsgUndoStop = 604;
constexpr int32_t kMsgRowFailed = 734;
constexpr int32_t kUndoTries = 10;
// The row identity a member notes for its current row (a position record at its head).
constexpr int64_t kNoteLen = 48;

enum form_t : int32_t { kValues = 1, kSet = 2, kQuery = 3 };

struct insstate_t {
  sql_opentab_t *tab;
  xo_member_t *member;
  int32_t undo;
  int32_t direct;
  int32_t form;
  xv_putplan_t *plan;
  int64_t tried;
  int64_t failed;
  int64_t outobs;      // rows counted against OUTOBS
  int32_t nextset;     // next SET clause
  int32_t stopped;     // the changes ended (OUTOBS, an undo)
  int32_t reported;
  sqx_step_t *src;
  char *srcrec;        // the source's own record (direct)
  sqx_rowpg_t rids;    // undo mode 1: the row identities of the rows added
  sqx_rowpg_t rows;    // a gathered query source
  int64_t ridlen;
  sql_node_t *srcnode; // child 2, looked up once
};

sqx_step_t *stepof(sql_node_t *n) { return n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr; }

sql_opentab_t *targetof(sql_node_t *node) {
  sql_node_t *t = sqtchild(node, 1);
  if (t == nullptr) return nullptr;
  if (t->code == SQL_TABL) return static_cast<sql_opentab_t *>(t->tabl.tabref);
  if (t->code == SQL_SYM && sqlsymof(t) != nullptr) return sqlsymof(t)->var.tabref;
  return nullptr;
}

// The member column number of a column-list entry.
int32_t colnumber(xo_member_t *m, const sql_node_t *item) {
  if (item == nullptr) return 0;
  if (item->code == SQL_SYM && sqlsymof(item) != nullptr) {
    const sql_sym_t *s = sqlsymof(item);
    if (s->kind == SYM_VAR) return s->ordinal;
    int32_t n = 0;
    return xvfind(m, s->name, s->namelen, &n) == 0 ? n : 0;
  }
  if (item->code == SQL_NAME) {
    int32_t n = 0;
    return xvfind(m, item->name.name, item->name.namelen, &n) == 0 ? n : 0;
  }
  return 0;
}

// OUTOBS: 1 when the limit is reached before this row (message `msgno`), else the row is counted.
bool outobsreached(sql_stmtctx_t *ctx, int64_t *count, int32_t msgno) {
  if (ctx->opts.outobs < 0) return false;
  if (*count >= ctx->opts.outobs) {
    xpmsgn(kGroup, msgno, static_cast<int64_t>(*count));
    ctx->status |= SQL_ST_WARN;
    return true;
  }
  ++*count;
  return false;
}

// Undo mode 2: the member takes back its changes as it is closed; the table record forgets it.
void undotable(insstate_t *st) {
  if (st->member != nullptr) (void)xoclose(st->member, SQX_CLOSE_UNDO);
  st->member = nullptr;
  if (st->tab != nullptr) st->tab->member = nullptr;
}

// Undo mode 1: every remembered row is positioned on and deleted again.
void undorows(sql_stmtctx_t *ctx, insstate_t *st) {
  xpmsgn(kGroup, kMsgUndo);
  sqxrpend(&st->rids);
  int32_t failures = 0;
  for (int32_t pg = 1; pg <= st->rids.pages && failures < kUndoTries; ++pg) {
    int64_t count = 0;
    unsigned char *page = sqxrppage(&st->rids, pg, &count);
    if (page == nullptr) break;
    for (int64_t i = 0; i < count && failures < kUndoTries; ++i) {
      auto *note = reinterpret_cast<hpde_req_t *>(page + 8 + i * st->rids.slot);
      void *row = nullptr;
      hs_rc_t rc = xopoint(st->member, note, &row);
      if (rc == 0) rc = xodelete(st->member);
      if (rc != 0) {
        xpnewln(rc);
        if (++failures == kUndoTries) xpmsgn(kGroup, kMsgUndoStop);
      } else {
        --ctx->rowcount;
      }
    }
  }
}

// The changes of a failed statement taken back as its undo mode allows. -3.
hs_rc_t undo(sql_stmtctx_t *ctx, insstate_t *st) {
  st->stopped = 1;
  if (st->undo == SQX_UNDO_TABLE) {
    undotable(st);
    ctx->rowcount = 0;
  } else if (st->undo == SQX_UNDO_RECLEV) {
    undorows(ctx, st);
  }
  ctx->status |= SQL_ST_ERROR;
  return SQX_RC_FAIL;
}

// Appends the member's current record as a new row. 0, or the status.
hs_rc_t append(xo_member_t *m) {
  void *row = m->row;
  return xowrite(m, &row);
}

// One row added: fill (through the plan from `source`, or by the caller when `source` is null) and
// append. 0 when added; 1 when it failed under undo mode 0; -3 after the undo.
hs_rc_t addrow(sql_stmtctx_t *ctx, insstate_t *st, const void *source, hs_rc_t fillrc) {
  ++st->tried;
  ++ctx->rowcount;
  hs_rc_t rc = fillrc;
  if (rc == 0 && source != nullptr) rc = xgmove2(st->plan, source);
  if (rc == 0) rc = append(st->member);
  if (rc == 0 && st->undo == SQX_UNDO_RECLEV) {
    unsigned char *slot = sqxrpadd(&st->rids);
    if (slot == nullptr) return undo(ctx, st);
    rc = xoeng43(st->member, slot);
  }
  if (rc == 0) return 0;
  xpnewln(rc);
  ++st->failed;
  --ctx->rowcount;
  if (st->undo == SQX_UNDO_NO) return 1;
  return undo(ctx, st);
}

// The put plan from the source step's output columns to the target columns of the column list.
hs_rc_t makeplan(insstate_t *st, sql_node_t *list, const sqx_step_t *src) {
  xo_member_t *m = st->member;
  const int32_t n = list != nullptr && !sqtisleaf(list) ? list->nkids : 0;
  if (xvputi(m, n, &st->plan) < 0) return SQX_RC_FAIL;
  for (int32_t i = 0; i < n && i < src->noutcols; ++i) {
    const int32_t col = colnumber(m, sqtchild(list, i));
    void *d = nullptr;
    if (col <= 0 || xvname(m, col, &d) != 0) return SQX_RC_FAIL;
    const auto *var = static_cast<const xv_var_t *>(d);
    const sqx_colent_t &c = src->outcols[i];
    int32_t len = c.length;
    if (c.type == 2 && var->length > 0 && var->length < len) len = var->length;
    if (xvputd(st->plan, var, c.offset, nullptr, len) < 0) return SQX_RC_FAIL;
  }
  return xvpute(st->plan) < 0 ? SQX_RC_FAIL : 0;
}

// The VALUES form, done entirely at init.
hs_rc_t values(sql_stmtctx_t *ctx, insstate_t *st, sql_node_t *node) {
  sql_node_t *list = sqtchild(node, 0);
  sql_node_t *rows = sqtchild(node, 2);
  const int32_t ncols = list != nullptr && !sqtisleaf(list) ? list->nkids : 0;
  int32_t cols[256];
  if (ncols > 256) return SQX_RC_FAIL;
  for (int32_t i = 0; i < ncols; ++i) cols[i] = colnumber(st->member, sqtchild(list, i));
  bool warned = false;
  for (int32_t r = 0; rows != nullptr && r < rows->nkids; ++r) {
    if (outobsreached(ctx, &st->outobs, kMsgOutobs)) break;
    sql_node_t *row = sqtchild(rows, r);
    hs_rc_t rc = xonullrow(st->member, nullptr);
    for (int32_t k = 0; rc == 0 && row != nullptr && k < row->nkids && k < ncols; ++k) {
      const sql_node_t *v = sqtchild(row, k);
      if (v == nullptr) continue;
      if (v->code == SQL_LITN) rc = xvputnull(st->member, cols[k], &v->litn.value, XV_NUMVALUE);
      else if (v->code == SQL_LITC) rc = xvputnull(st->member, cols[k], v->litc.text, v->litc.length);
      else rc = hs_rc(0x80040027);
    }
    const hs_rc_t a = addrow(ctx, st, nullptr, rc);
    if (a < 0) return a;
    if (a == 1) {
      xpmsgn(kGroup, kMsgRowFailed, st->tried, st->failed);
      warned = true;
    }
  }
  st->stopped = 1;
  if (warned) {
    ctx->status |= SQL_ST_WARN;
    return SQX_RC_INSFAILED;
  }
  return 0;
}

// The SET form: the next SET clause evaluated into the step's record and added as a row; queues itself
// again until every clause made its row.
hs_rc_t setclause(sql_stmtctx_t *ctx, insstate_t *st, sqx_step_t *s, sql_node_t *node, hs_rc_t last) {
  sql_node_t *sets = sqtchild(node, 2);
  if (st->stopped || sets == nullptr || st->nextset >= sets->nkids) return last;
  if (outobsreached(ctx, &st->outobs, kMsgOutobs)) {
    st->stopped = 1;
    return last;
  }
  if (s->outrec != nullptr && s->reclen > 0) {
    // The input record starts as missing values: numbers missing, texts blank.
    for (int32_t i = 0; i < s->noutcols; ++i) {
      const sqx_colent_t &c = s->outcols[i];
      if (c.type == 1) {
        const double miss = hsmissval('.');
        std::memcpy(s->outrec + c.offset, &miss, static_cast<size_t>(c.length < 8 ? c.length : 8));
      } else {
        std::memset(s->outrec + c.offset, ' ', static_cast<size_t>(c.length));
      }
    }
  }
  const int32_t rc = sqxcgobjv(s, sqtchild(sets, st->nextset));
  if (rc == 3) return SQX_RC_SUBQ;
  if (rc < 0) return rc;
  ++st->nextset;
  const hs_rc_t a = addrow(ctx, st, s->outrec, xonullrow(st->member, nullptr));
  if (a < 0) return a;
  if (st->nextset < sets->nkids) sqxpush(ctx, node, static_cast<int16_t>(kActSet));
  return last;
}

// A gathered query source: its rows added in the order they were gathered.
hs_rc_t replay(sql_stmtctx_t *ctx, insstate_t *st) {
  sqxrpend(&st->rows);
  for (int32_t pg = 1; pg <= st->rows.pages; ++pg) {
    int64_t count = 0;
    unsigned char *page = sqxrppage(&st->rows, pg, &count);
    if (page == nullptr) return SQX_RC_FAIL;
    for (int64_t i = 0; i < count; ++i) {
      if (outobsreached(ctx, &st->outobs, kMsgOutobs)) return 0;
      const hs_rc_t a = addrow(ctx, st, page + 8 + i * st->rows.slot, 0);
      if (a < 0) return a;
    }
  }
  return 0;
}

// One row or the end of a query source.
hs_rc_t queryrow(sql_stmtctx_t *ctx, insstate_t *st, sql_node_t *node, hs_rc_t last) {
  sql_node_t *src = st->srcnode;
  if (last < 0) return last;
  if (last == SQX_RC_EOF) {
    if (!st->direct) {
      const hs_rc_t rc = replay(ctx, st);
      if (rc < 0) return rc;
    }
    sqxpush(ctx, node, SQX_CLOSE);
    return 0;
  }
  if (st->direct) {
    if (outobsreached(ctx, &st->outobs, kMsgOutobs)) {
      st->stopped = 1;
      sqxpush(ctx, node, SQX_CLOSE);
      return 0;
    }
    const hs_rc_t a = addrow(ctx, st, st->src->outrec, 0);
    if (a < 0) return a;
  } else {
    // The row just read stays in its slot; the source reads the next into the next slot.
    unsigned char *slot = sqxrpadd(&st->rows);
    if (slot == nullptr) return SQX_RC_FAIL;
    std::memcpy(slot, st->src->outrec, static_cast<size_t>(st->src->reclen));
  }
  sqxpush(ctx, node, -SQX_GETREC);
  sqxpush(ctx, src, SQX_GETREC);
  return 0;
}

}  // namespace

int32_t sqxrpinit(sqx_step_t *step, sqx_rowpg_t *p, int64_t slot) {
  std::memset(p, 0, sizeof *p);
  int64_t usable = 0;
  p->buf = sqxbnew(step, 2, &usable);
  p->slot = slot > 0 ? slot : 1;
  p->perpage = (usable - 8) / p->slot;
  if (p->perpage <= 0) {
    sqxbfree(p->buf);
    p->buf = nullptr;
    return SQX_RC_FAIL;
  }
  return 0;
}

unsigned char *sqxrpadd(sqx_rowpg_t *p) {
  if (p->buf == nullptr) return nullptr;
  int64_t n = 0;
  if (p->page != nullptr) std::memcpy(&n, p->page, 8);
  if (p->page == nullptr || n == p->perpage) {
    unsigned char *next;
    if (p->page == nullptr) {
      next = sqxbstart(p->buf, 1);
    } else {
      sqxbwrt(p->buf);
      next = sqxbnext(p->buf);
    }
    if (next == nullptr) return nullptr;
    p->page = next;
    ++p->pages;
    n = 0;
  }
  unsigned char *slot = p->page + 8 + n * p->slot;
  ++n;
  std::memcpy(p->page, &n, 8);
  ++p->rows;
  return slot;
}

void sqxrpend(sqx_rowpg_t *p) {
  if (p->buf != nullptr && p->page != nullptr) sqxbwrt(p->buf);
}

unsigned char *sqxrppage(sqx_rowpg_t *p, int32_t n, int64_t *count) {
  *count = 0;
  if (p->buf == nullptr || n < 1 || n > p->pages) return nullptr;
  unsigned char *page = sqxbseek(p->buf, n);
  if (page != nullptr) std::memcpy(count, page, 8);
  p->page = nullptr;  // reading: a later add starts no page over a read one
  return page;
}

void sqxrpfree(sqx_rowpg_t *p) {
  if (p->buf != nullptr) sqxbfree(p->buf);
  std::memset(p, 0, sizeof *p);
}

void sqxchgmsg(int32_t kind, const sql_opentab_t *tab, int64_t changed, int64_t tried, int64_t failed,
               int32_t undomode) {
  static const int32_t many[] = {598, 600, 599}, one[] = {595, 597, 596}, none[] = {525, 527, 526};
  const int32_t k = kind - 1;
  int32_t liblen = 8, memlen = tab != nullptr ? tab->namelen : 0;
  const char *lib = tab != nullptr ? tab->libref : "", *mem = tab != nullptr ? tab->name : "";
  while (liblen > 0 && (lib[liblen - 1] == ' ' || lib[liblen - 1] == '\0')) --liblen;
  if (memlen > 32) memlen = 32;
  if (memlen < 0) memlen = 0;
  if (changed > 1) xpmsgn(kGroup, many[k], changed, liblen, lib, memlen, mem);
  else if (changed == 1) xpmsgn(kGroup, one[k], liblen, lib, memlen, mem);
  else xpmsgn(kGroup, none[k], liblen, lib, memlen, mem);
  if (failed > 0 && undomode == SQX_UNDO_NO && kind != 3)
    sqxundomsg(kind == 1 ? 674 : 676, tab != nullptr ? tab->libref : "        ",
               tab != nullptr ? tab->name : "", tried, failed);
  xplogline();
}

hs_rc_t sqxins(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *s = stepof(node);
  sql_stmtctx_t *ctx = s->stepctx;
  auto *st = static_cast<insstate_t *>(s->opstate);
  sql_node_t *src = st != nullptr ? st->srcnode : sqtchild(node, 2);
  switch (action) {
    case SQX_INIT: {
      sqxsteptrace(s);
      st = static_cast<insstate_t *>(sqlalloc(ctx, sizeof(insstate_t), 0));
      std::memset(st, 0, sizeof *st);
      s->opstate = st;
      st->srcnode = src;
      st->tab = targetof(node);
      if (st->tab == nullptr || st->tab->member == nullptr) return SQX_RC_BUG;
      ctx->rowcount = 0;
      if (sqxundochk(ctx, st->tab, "INSERT", &st->undo, &st->direct) != 0) return SQX_RC_FAIL;
      st->member = st->tab->member;
      if (st->undo == SQX_UNDO_RECLEV) {
        int32_t len = 0;
        if (xoinfo(st->member, 9, &len) != 0 || len < kNoteLen) len = static_cast<int32_t>(kNoteLen);
        st->ridlen = len;
        if (sqxrpinit(s, &st->rids, len) != 0) return SQX_RC_FAIL;
      }
      if (xorecbuf(st->member) != 0) return SQX_RC_FAIL;
      if (src != nullptr && src->code == SQL_IVAL) {
        st->form = kValues;
        return values(ctx, st, node);
      }
      if (src != nullptr && src->code == SQL_USET) {
        st->form = kSet;
        if (makeplan(st, sqtchild(node, 0), s) != 0) return SQX_RC_FAIL;
        sqxpush(ctx, node, static_cast<int16_t>(kActSet));
        return last;
      }
      st->form = kQuery;
      st->src = stepof(src);
      if (st->src == nullptr) return SQX_RC_BUG;
      if (makeplan(st, sqtchild(node, 0), st->src) != 0) return SQX_RC_FAIL;
      sqxpush(ctx, node, -SQX_OPEN);
      sqxpush(ctx, src, SQX_OPEN);
      sqxpush(ctx, src, SQX_INIT);
      return last;
    }
    case -SQX_OPEN:
      if (st->src->outrec == nullptr)
        st->src->outrec = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(st->src->reclen > 0 ? st->src->reclen : 8), 0));
      if (!st->direct) {
        int64_t slot = (st->src->reclen + 7) / 8 * 8;
        if (sqxrpinit(s, &st->rows, slot) != 0) return SQX_RC_FAIL;
      }
      sqxpush(ctx, node, -SQX_GETREC);
      sqxpush(ctx, src, SQX_GETREC);
      return last;
    case -SQX_GETREC:
      if (st->stopped) return last;
      return queryrow(ctx, st, node, last);
    case kActSet:
    case SQX_SUBQR:
      return setclause(ctx, st, s, node, last);
    case SQX_CLOSE:
      if (st == nullptr) return last;
      if (st->form == kQuery) sqxpush(ctx, src, SQX_CLOSE);
      if (!st->reported && st->member != nullptr) {
        st->reported = 1;
        sqxchgmsg(1, st->tab, ctx->rowcount, st->tried, st->failed, st->undo);
      }
      return last;
    case SQX_TERM:
      if (st != nullptr) {
        sqxrpfree(&st->rids);
        sqxrpfree(&st->rows);
      }
      return last;
    default:
      xpmsgn(kGroup, kMsgAction, action);
      return SQX_RC_BUG;
  }
}
