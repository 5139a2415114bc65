// The sort and unique operators over the executor sort.
#include "sqxuniq.h"

#include <cstring>

#include "sqlsym.h"
#include "sqxcgrun.h"
#include "sqltprint.h"
#include "sqxdisp.h"
#include "sqxfil.h"
#include "sqxsort.h"
#include "sqxxbuf.h"
#include "xpprint.h"

namespace {

constexpr int32_t kMsgMarker = 477;
constexpr int32_t kMsgCount = 479;
constexpr int32_t kMsgAction = 480;
constexpr int32_t kMsgUniqMarker = 517;
constexpr int32_t kMsgRowTooLong = 535;
constexpr int16_t kActPassRow = 29;  // unique without output columns: rows pass through

// The private record of a sort or unique step.
struct sortop_t {
  sqx_sort_t sort;
  sqx_xbuf_t *gbuf;        // gathering buffer, null when the sort reads a table source itself
  unsigned char *gpage;    // the page being filled
  int32_t slot;            // row slot (the row length rounded up to 8, the stride the sort reads with)
  int32_t perpage;
  int64_t goff;            // of the next free slot in the page
  int32_t gathering;
  unsigned char *target;   // unique: the slot that receives the next output row
  char marker;
};

sqx_step_t *stepof(sql_node_t *n) { return n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr; }
int32_t &pagerows(unsigned char *page) { return *reinterpret_cast<int32_t *>(page); }

// A fresh gathering buffer: -1 when not one row fits a page (reported).
int32_t makebuf(sortop_t *st, sqx_step_t *s) {
  int64_t usable = 0;
  st->gbuf = sqxbnew(s, 1, &usable);
  st->gpage = sqxbstart(st->gbuf, 1);
  pagerows(st->gpage) = 0;
  st->goff = 8;
  st->slot = static_cast<int32_t>((st->sort.rowlen + 7) & ~7);
  const int64_t per = st->slot > 0 ? (usable - 8) / st->slot : 0;
  if (per < 1) {
    xpmsg(SQL_MSGGROUP, kMsgRowTooLong, static_cast<int64_t>(st->slot));
    sqxbfree(st->gbuf);
    st->gbuf = nullptr;
    return -1;
  }
  st->perpage = static_cast<int32_t>(per);
  st->sort.inbuf = st->gbuf;
  return 0;
}

void dropbuf(sortop_t *st) {
  if (st->gbuf != nullptr) sqxbfree(st->gbuf);
  st->gbuf = nullptr;
  st->sort.inbuf = nullptr;
}

// The next free slot, taking the next page when this one is full; null when no page can be had.
unsigned char *room(sortop_t *st) {
  if (pagerows(st->gpage) == st->perpage) {
    sqxbwrt(st->gbuf);
    unsigned char *p = sqxbnext(st->gbuf);
    if (p == nullptr) return nullptr;
    st->gpage = p;
    pagerows(p) = 0;
    st->goff = 8;
  }
  return st->gpage + st->goff;
}

// Counts the row just written into the free slot.
void gathered(sortop_t *st) {
  st->goff += st->slot;
  ++pagerows(st->gpage);
  ++st->sort.ingathered;
}

// The column entry of a symbol in a column list, or null.
const sqx_colent_t *colof(const sqx_step_t *s, const void *sym) {
  if (s == nullptr) return nullptr;
  for (int32_t i = 0; i < s->noutcols; ++i)
    if (s->outcols[i].sym == sym) return &s->outcols[i];
  return nullptr;
}

// The key entries of the key list (child 3). Sort: a column takes its place in the input row, a number the
// column of the step's own list at that position. Unique: the column's place in the step's own row.
void buildkeys(sortop_t *st, sqx_step_t *s, sql_node_t *node, bool uniq) {
  sql_node_t *list = sqtchild(node, 3);
  const int32_t n = list != nullptr ? list->nkids : 0;
  auto *keys = static_cast<sqx_sortkey_t *>(sqlalloc(s->stepctx, sizeof(sqx_sortkey_t) * (n + 1), 0));
  int32_t k = 0;
  const sqx_step_t *in = stepof(sqtchild(node, 1));
  for (int32_t i = 0; i < n; ++i) {
    sql_node_t *item = sqtchild(list, i);
    sql_node_t *e = item != nullptr ? sqtchild(item, 0) : nullptr;
    if (e == nullptr) continue;
    const sqx_colent_t *c = nullptr;
    if (e->code == SQL_SYM) {
      c = uniq ? colof(s, e->symb.sym) : colof(in, e->symb.sym);
      if (c == nullptr) c = colof(s, e->symb.sym);
    } else if (e->code == SQL_LITN && !uniq) {
      const int64_t pos = static_cast<int64_t>(e->litn.value);
      if (pos >= 1 && pos <= s->noutcols) c = &s->outcols[pos - 1];
    }
    if (c == nullptr) continue;
    keys[k].offset = static_cast<int32_t>(c->offset);
    keys[k].width = c->length;
    keys[k].type = c->type;
    if (uniq && e->code == SQL_SYM) {
      const auto *sym = sqlsymof(e);
      keys[k].width = sym->type == 2 ? sym->length : c->length;
      keys[k].type = sym->type == 2 ? 2 : 1;
    }
    keys[k].dir = item->code == SQL_ASC ? 1 : SQX_SKEY_DESC;
    ++k;
  }
  st->sort.keys = keys;
  st->sort.nkeys = k;
}

// Sort: the next sorted row through the row-finishing steps; a false WHERE takes the next sorted row.
// `fetch` false: the current row again from `from` (a resumed row).
hs_rc_t sortdeliver(sortop_t *st, sqx_step_t *s, sql_node_t *node, bool fetch, int32_t from, int32_t whererc) {
  for (;;) {
    if (fetch) {
      if (s->eof != 0) return SQX_RC_EOF;
      unsigned char *row = nullptr;
      const int rc = sqxsortnext(&st->sort, &row);
      if (rc == 1) {
        s->eof = 1;
        return SQX_RC_EOF;
      }
      if (rc < 0) return rc;
      s->inrecs[1] = reinterpret_cast<char *>(row);
    }
    const int32_t fin = sqxfinrow(s, node, from, whererc, s->outrec, &st->marker);
    if (fin == SQX_FIN_DONE) return SQX_RC_OK;
    if (fin == SQX_FIN_SUBQ) return SQX_RC_SUBQ;
    if (fin < 0) return fin;
    fetch = true;
    from = SQX_FIN_EARLY;
    whererc = -1;
  }
}

// Sort: the input is done; sorts what was gathered and delivers the first row.
hs_rc_t sortend(sortop_t *st, sqx_step_t *s, sql_node_t *node) {
  if (st->sort.ingathered == 0) {
    dropbuf(st);
    st->gathering = 0;
    s->eof = 1;
    return SQX_RC_EOF;
  }
  st->gathering = 0;
  const int64_t n = sqxsortrun(s, &st->sort);
  dropbuf(st);
  if (n < 0) return static_cast<hs_rc_t>(n);
  if (st->sort.dupmode != SQX_SORT_NODUP && n != st->sort.ingathered) {
    xpmsg(SQL_MSGGROUP, kMsgCount, n, st->sort.ingathered);
    return SQX_RC_BUG;
  }
  return sortdeliver(st, s, node, true, SQX_FIN_EARLY, -1);
}

// Sort gathering: the next input row goes straight into the next free slot.
hs_rc_t sortgather(sortop_t *st, sqx_step_t *s, sql_node_t *node, hs_rc_t last) {
  unsigned char *slot = room(st);
  if (slot == nullptr) return SQX_RC_FAIL;
  sql_node_t *input = sqtchild(node, 1);
  stepof(input)->outrec = reinterpret_cast<char *>(slot);
  sqxpush(s->stepctx, node, -SQX_GETREC);
  sqxpush(s->stepctx, input, SQX_GETREC);
  return last;
}

// Unique gathering: the next input row is asked for, its output row to be moved into the next free slot.
hs_rc_t uniqgather(sortop_t *st, sqx_step_t *s, sql_node_t *node, hs_rc_t last) {
  sql_node_t *input = sqtchild(node, 1);
  if (s->reclen == 0) {
    sqxpush(s->stepctx, node, -kActPassRow);
    sqxpush(s->stepctx, input, SQX_GETREC);
    return last;
  }
  st->target = room(st);
  if (st->target == nullptr) return SQX_RC_FAIL;
  sqxpush(s->stepctx, node, -SQX_GETREC);
  sqxpush(s->stepctx, input, SQX_GETREC);
  return last;
}

hs_rc_t uniqdeliver(sortop_t *st, sqx_step_t *s) {
  unsigned char *row = nullptr;
  const int rc = sqxsortnext(&st->sort, &row);
  if (rc != 0) {
    if (rc == 1) s->eof = 1;
    return rc;
  }
  std::memcpy(s->outrec, row, static_cast<size_t>(s->reclen));
  return SQX_RC_OK;
}

// Unique: the row-finishing steps of the current input row, then the next input row (gathering) or the
// row itself (passing rows through).
hs_rc_t uniqrow(sortop_t *st, sqx_step_t *s, sql_node_t *node, int32_t from, int32_t whererc, hs_rc_t last) {
  const bool pass = s->reclen == 0;
  char *target = pass ? s->outrec : reinterpret_cast<char *>(st->target);
  const int32_t fin = sqxfinrow(s, node, from, whererc, target, &st->marker);
  if (fin == SQX_FIN_SUBQ) return SQX_RC_SUBQ;
  if (fin < 0) return fin;
  if (pass) {
    if (fin == SQX_FIN_DONE) return SQX_RC_OK;
    return uniqgather(st, s, node, last);
  }
  if (fin == SQX_FIN_DONE) gathered(st);
  return uniqgather(st, s, node, last);
}

// Reopn of both: the input again from the start, gathering into an empty buffer.
hs_rc_t reopen(sortop_t *st, sqx_step_t *s, sql_node_t *node, hs_rc_t last, bool needbuf) {
  sqxpush(s->stepctx, sqtchild(node, 1), SQX_REOPN);
  s->eof = 0;
  if (st == nullptr) return last;
  st->gathering = 1;
  st->sort.ingathered = 0;
  if (!needbuf) return last;
  dropbuf(st);
  return makebuf(st, s) < 0 ? SQX_RC_BUG : last;
}

void term(sqx_step_t *s) {
  auto *st = static_cast<sortop_t *>(s->opstate);
  if (st == nullptr) return;
  dropbuf(st);
  sqxsortdrop(&st->sort);
  s->opstate = nullptr;
}

}  // namespace

hs_rc_t sqxsort(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *s = stepof(node);
  sql_stmtctx_t *ctx = s->stepctx;
  sql_node_t *input = sqtchild(node, 1);
  auto *st = static_cast<sortop_t *>(s->opstate);
  switch (action) {
    case SQX_INIT:
      sqxsteptrace(s);
      sqxpush(ctx, input, SQX_INIT);
      return last;
    case SQX_OPEN:
      sqxpush(ctx, node, -SQX_OPEN);
      sqxpush(ctx, input, SQX_OPEN);
      return last;
    case -SQX_OPEN: {
      st = static_cast<sortop_t *>(sqlalloc(ctx, sizeof(sortop_t), 0));
      s->opstate = st;
      sqx_step_t *in = stepof(input);
      st->gathering = 1;
      st->sort.ctx = ctx;
      st->sort.rowlen = static_cast<int32_t>(in->reclen);
      if (input->code == SQL_SRC) {
        st->sort.srcstep = in;
        st->sort.srcrow = reinterpret_cast<unsigned char **>(&in->outrec);
      } else if (makebuf(st, s) < 0) {
        return SQX_RC_BUG;
      }
      if ((s->flags & SQX_SORT_FLAG_NODUP) != 0) st->sort.dupmode = SQX_SORT_NODUP;
      buildkeys(st, s, node, false);
      return last;
    }
    case SQX_GETREC:
      if (st == nullptr) return SQX_RC_BUG;
      if (!st->gathering) return sortdeliver(st, s, node, true, SQX_FIN_EARLY, -1);
      if (st->sort.srcstep != nullptr) {
        const int64_t n = sqxsortrun(s, &st->sort);
        if (n < 0) return static_cast<hs_rc_t>(n);
        st->gathering = 0;
        return sortdeliver(st, s, node, true, SQX_FIN_EARLY, -1);
      }
      return sortgather(st, s, node, last);
    case -SQX_GETREC:
      if (last < 0) return last;
      if (last != SQX_RC_EOF) {
        gathered(st);
        return sortgather(st, s, node, last);
      }
      return sortend(st, s, node);
    case SQX_CLOSE:
      sqxpush(ctx, input, SQX_CLOSE);
      return last;
    case SQX_TERM:
      term(s);
      return last;
    case SQX_REOPN:
      return reopen(st, s, node, last, st != nullptr && st->sort.srcstep == nullptr);
    case SQX_SUBQR: {
      const char m = st != nullptr ? st->marker : 0;
      if (m == '1') return sortdeliver(st, s, node, false, SQX_FIN_EARLY, -1);
      if (m == '2') {
        const int32_t rc = sqxcgparm(s);
        if (rc < 0) return rc;
        return sortdeliver(st, s, node, false, SQX_FIN_WHERE, rc);
      }
      if (m == '3') return sortdeliver(st, s, node, false, SQX_FIN_ASSIGN, -1);
      xpmsg(SQL_MSGGROUP, kMsgMarker, static_cast<const char *>(st != nullptr ? &st->marker : "?"));
      return SQX_RC_BUG;
    }
    default:
      xpmsg(SQL_MSGGROUP, kMsgAction, action);
      return last;
  }
}

hs_rc_t sqxuniq(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *s = stepof(node);
  sql_stmtctx_t *ctx = s->stepctx;
  sql_node_t *input = sqtchild(node, 1);
  auto *st = static_cast<sortop_t *>(s->opstate);
  switch (action) {
    case SQX_INIT:
      sqxsteptrace(s);
      sqxpush(ctx, input, SQX_INIT);
      return last;
    case SQX_OPEN:
      sqxpush(ctx, node, -SQX_OPEN);
      sqxpush(ctx, input, SQX_OPEN);
      return last;
    case -SQX_OPEN: {
      st = static_cast<sortop_t *>(sqlalloc(ctx, sizeof(sortop_t), 0));
      s->opstate = st;
      st->gathering = 1;
      st->sort.ctx = ctx;
      st->sort.rowlen = static_cast<int32_t>(s->reclen);
      if (s->reclen != 0 && makebuf(st, s) < 0) return SQX_RC_BUG;
      if (s->reclen > 0) {
        st->sort.dupmode = SQX_SORT_NODUP;
        buildkeys(st, s, node, true);
      }
      sqx_step_t *in = stepof(input);
      if (in != nullptr && in->reclen > 0) {
        in->outrec = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(in->reclen), 0));
        s->inrecs[1] = in->outrec;
      }
      return last;
    }
    case SQX_GETREC:
      if (st == nullptr) return SQX_RC_BUG;
      if (!st->gathering) return uniqdeliver(st, s);
      return uniqgather(st, s, node, last);
    case -SQX_GETREC:
      if (last < 0) return last;
      if (last != SQX_RC_EOF) return uniqrow(st, s, node, SQX_FIN_EARLY, -1, last);
      st->gathering = 0;
      if (st->sort.ingathered == 0 || s->reclen == 0) {
        dropbuf(st);
        s->eof = 1;
        return SQX_RC_EOF;
      }
      {
        const int64_t n = sqxsortrun(s, &st->sort);
        dropbuf(st);
        if (n < 0) return static_cast<hs_rc_t>(n);
      }
      return uniqdeliver(st, s);
    case -kActPassRow:
      if (last < 0 || last == SQX_RC_EOF) return last;
      return uniqrow(st, s, node, SQX_FIN_EARLY, -1, last);
    case SQX_CLOSE:
      sqxpush(ctx, input, SQX_CLOSE);
      return last;
    case SQX_TERM:
      term(s);
      return last;
    case SQX_REOPN:
      return reopen(st, s, node, last, s->reclen != 0);
    case SQX_SUBQR: {
      const char m = st != nullptr ? st->marker : 0;
      if (m == '1') return uniqrow(st, s, node, SQX_FIN_EARLY, -1, 0);
      if (m == '2') {
        const int32_t rc = sqxcgparm(s);
        if (rc < 0) return rc;
        return uniqrow(st, s, node, SQX_FIN_WHERE, rc, 0);
      }
      if (m == '3') return uniqrow(st, s, node, SQX_FIN_ASSIGN, -1, 0);
      xpmsg(SQL_MSGGROUP, kMsgUniqMarker, static_cast<const char *>(st != nullptr ? &st->marker : "?"));
      return SQX_RC_BUG;
    }
    default:
      xpmsg(SQL_MSGGROUP, kMsgAction, action);
      return last;
  }
}

namespace {
bool nolist(const sql_node_t *n) { return n == nullptr || (!sqtisleaf(n) && n->nkids == 0); }
}  // namespace

hs_rc_t sqxsortread(sql_node_t *node, int32_t *at) {
  sqx_step_t *s = node != nullptr && node->code == SQL_SORT ? stepof(node) : nullptr;
  auto *st = s != nullptr ? static_cast<sortop_t *>(s->opstate) : nullptr;
  if (st == nullptr || st->gathering != 0) return SQX_RC_BUG;
  const hs_rc_t rc = sortdeliver(st, s, node, true, SQX_FIN_EARLY, -1);
  if (rc == SQX_RC_SUBQ && at != nullptr) *at = st->marker == '2' ? 1 : st->marker == '3' ? 2 : 0;
  return rc;
}

sqx_sort_t *sqxsortdirect(sql_node_t *node) {
  if (node == nullptr || node->code != SQL_SORT) return nullptr;
  const sqx_step_t *s = stepof(node);
  const sqx_step_t *in = stepof(sqtchild(node, 1));
  auto *st = s != nullptr ? static_cast<sortop_t *>(s->opstate) : nullptr;
  if (st == nullptr || in == nullptr || st->gathering != 0 || st->sort.out == nullptr) return nullptr;
  if (sqtchild(node, 2) != nullptr || !nolist(sqtchild(node, 5)) || !nolist(sqtchild(node, 6))) return nullptr;
  if (s->reclen != in->reclen || s->noutcols != in->noutcols) return nullptr;
  for (int32_t i = 0; i < s->noutcols; ++i) {
    const sqx_colent_t &a = s->outcols[i], &b = in->outcols[i];
    if (a.sym != b.sym || a.source != 1 || a.length != b.length || a.type != b.type || a.offset != b.offset ||
        a.offset2 != b.offset)
      return nullptr;
  }
  return &st->sort;
}
