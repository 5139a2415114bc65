// The step-loop join (block nested loop): the outer input gathered whole into work pages, the inner input
// one page at a time, every inner row of a page paired with every outer row; matched bytes in the slots
// tell which rows of a kept side found no partner.
#include "sqxjsl.h"

#include <cstring>

#include "sqlrow.h"
#include "sqltprint.h"
#include "sqxcgrun.h"
#include "sqxdisp.h"
#include "sqxwpage.h"
#include "sqxxbuf.h"
#include "xpprint.h"

namespace {

// Messages of group 3.
constexpr int32_t kMsgAction = 404;     // an action the method does not know (also an unknown marker)
constexpr int32_t kMsgInnerFit = 407;   // no inner row fits a page
constexpr int32_t kMsgOuterFit = 403;   // no outer row fits a page
constexpr int32_t kMsgRestart = 406;    // the page buffers cannot be started over
constexpr int32_t kMsgNewPage = 400;    // no further outer page
constexpr int32_t kMsgRewind = 397;     // the outer pages cannot be read from the first again
constexpr int32_t kMsgUnmatched = 402;  // an outer page cannot be read for its unmatched rows
constexpr int32_t kMsgReopn = 395;      // the page buffers cannot be started over at reopn

// Internal continuation actions: a row (or the end) of an input has arrived.
constexpr int16_t kFirstInner = 31;
constexpr int16_t kFirstOuter = 32;
constexpr int16_t kGatherOuter = 33;
constexpr int16_t kGatherInner = 34;
constexpr int16_t kRestOuter = 35;  // state 3: outer rows with the inner null row
constexpr int16_t kRestInner = 36;  // state 4: inner rows with the outer null row

constexpr int32_t kKeepInner = 1;
constexpr int32_t kKeepOuter = 2;

// Where the finishing of a row resumes after a sub-query (the markers '1' to '4').
constexpr int32_t kFromEarly = 1, kFromCond = 2, kFromWhere = 3, kFromAssign = 4;
constexpr int32_t kDone = 0, kDrop = 2, kSubq = 3;

struct side_t {
  sqx_xbuf_t *buf;
  unsigned char *page;  // user area of the current page: 8-byte header (row count first), then slots
  int32_t pageno;       // current page (1-based)
  int32_t at;           // row of the current page
  int64_t rowlen;
  int64_t slot;
  int32_t perpage;
  int32_t keep;         // 1: the slots carry a matched byte after the row
  int64_t gathered;     // rows gathered
  int64_t read;         // rows read from the input
  int32_t eof;
  char *nullrow;
  char *rec;            // the input step's own record
};

struct jsl_t {
  int32_t kind;
  int32_t state;
  char marker;
  int32_t padded;  // the row being finished is a padded one (early list and assignment list only)
  side_t o, i;
};

sqx_step_t *stepof(sql_node_t *n) { return n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr; }
sql_node_t *inputof(sql_node_t *node, int32_t which) { return sqtchild(sqtchild(node, 1), which); }

int32_t &count(unsigned char *page) { return *reinterpret_cast<int32_t *>(page); }
char *rowat(const side_t &sd, unsigned char *page, int32_t k) {
  return reinterpret_cast<char *>(page + 8 + sd.slot * k);
}

// Sets a record of an input missing over the input's column list (0, or -3).
hs_rc_t setmissing(const sqx_step_t *in, char *row) {
  sqx_keycol_t col{};
  for (int32_t c = 0; c < in->noutcols; ++c) {
    col.length = in->outcols[c].length;
    col.kind = in->outcols[c].type;
    col.offset = in->outcols[c].offset;
    if (sqlsetmiss(row, &col, 1) != 0) return SQX_RC_FAIL;
  }
  return 0;
}

// Side set-up: the page buffer, slot size and rows per page, the input's record, the null row when the
// other side's unmatched rows are kept.
hs_rc_t setup(sqx_step_t *s, sql_node_t *input, side_t &sd, int32_t nslots, int32_t keep, bool null,
              int32_t fitmsg) {
  sql_stmtctx_t *ctx = s->stepctx;
  sqx_step_t *in = stepof(input);
  if (in == nullptr) return SQX_RC_BUG;
  sd.rowlen = in->reclen > 0 ? in->reclen : 0;
  sd.keep = keep;
  sd.slot = sd.rowlen == 0 ? 8 : (sd.rowlen + keep + 7) / 8 * 8;
  int64_t usable = 0;
  if (sd.buf == nullptr) sd.buf = sqxbnew(s, nslots, &usable);
  else usable = sqxhpgsz(ctx);
  const int64_t per = (usable - 8) / sd.slot;
  if (per < 1) {
    xpmsg(SQL_MSGGROUP, fitmsg);
    return SQX_RC_BUG;
  }
  sd.perpage = per > INT32_MAX ? INT32_MAX : static_cast<int32_t>(per);
  if (in->outrec == nullptr && sd.rowlen > 0)
    in->outrec = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(sd.rowlen), 0));
  sd.rec = in->outrec;
  sd.page = sqxbstart(sd.buf, 1);
  sd.pageno = 1;
  count(sd.page) = 0;
  if (null && sd.nullrow == nullptr) {
    sd.nullrow = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(sd.rowlen > 0 ? sd.rowlen : 8),
                                             SQL_ALLOC_NULLOK));
    if (sd.nullrow == nullptr) return SQX_RC_NOMEM;
    if (sd.rowlen > 0 && setmissing(in, sd.nullrow) != 0) return SQX_RC_FAIL;
  }
  return 0;
}

// Stores the row the input just delivered into slot k of the side's current page.
void store(side_t &sd, int32_t k) {
  char *to = rowat(sd, sd.page, k);
  if (sd.rowlen > 0 && sd.rec != nullptr) std::memcpy(to, sd.rec, static_cast<size_t>(sd.rowlen));
  if (sd.keep) to[sd.rowlen] = 0;
  ++sd.read;
}

hs_rc_t readrow(sqx_step_t *s, sql_node_t *node, int32_t which, int16_t cont) {
  sqxpush(s->stepctx, node, cont);
  sqxpush(s->stepctx, inputof(node, which), SQX_GETREC);
  return 0;
}

hs_rc_t finishend(sqx_step_t *s) {
  s->eof = 1;
  return SQX_RC_EOF;
}

// The row-finishing steps on the current pair from `from`: early list, join condition, WHERE (both with
// the comparison word set from the missing-key flag), assignment list and the move. A padded row runs the
// early list and the assignment list only.
int32_t finish(sqx_step_t *s, sql_node_t *node, jsl_t *st, int32_t from, int32_t rc) {
  sql_stmtctx_t *ctx = s->stepctx;
  const int32_t mode = (s->flags & 8) != 0 ? 1 : 0;
  if (from <= kFromEarly) {
    const int32_t r = sqxcgobjv(s, sqtchild(node, 5));
    if (r == SQXSUBQ) {
      st->marker = '1';
      return kSubq;
    }
    if (r < 0) return r;
  }
  if (!st->padded) {
    for (int32_t at = kFromCond; at <= kFromWhere; ++at) {
      if (from > at) continue;
      int32_t r = rc;
      if (from != at || rc < 0) {
        ctx->cmpmode = mode;
        r = sqxcgeval(s, sqtchild(node, at == kFromCond ? 3 : 2));
        ctx->cmpmode = 0;
      }
      if (r == SQXSUBQ) {
        st->marker = at == kFromCond ? '2' : '3';
        return kSubq;
      }
      if (r == SQXFALSE) return kDrop;
      if (r < 0) return r;
    }
  }
  const int32_t r = sqxcgobjv(s, sqtchild(node, 6));
  if (r == SQXSUBQ) {
    st->marker = '4';
    return kSubq;
  }
  if (r < 0) return r;
  return sqxcgmove(s, s->outrec) != 0 ? SQX_RC_BUG : kDone;
}

hs_rc_t pair(sqx_step_t *s, sql_node_t *node, jsl_t *st);
hs_rc_t unmatchedinner(sqx_step_t *s, sql_node_t *node, jsl_t *st);

// Outputs a padded row: the outer (or inner) record given, the other side's null row.
hs_rc_t padded(sqx_step_t *s, sql_node_t *node, jsl_t *st, char *outer, char *inner) {
  s->inrecs[1] = outer;
  s->inrecs[2] = inner;
  st->padded = 1;
  const int32_t fin = finish(s, node, st, kFromEarly, -1);
  return fin == kDone ? SQX_RC_OK : fin == kSubq ? SQX_RC_SUBQ : fin;
}

// Starts pairing the inner page with the outer pages from the first.
hs_rc_t beginpairs(sqx_step_t *s, sql_node_t *node, jsl_t *st) {
  st->state = 1;
  st->i.at = 0;
  st->o.at = 0;
  unsigned char *p = sqxbfirst(st->o.buf);
  if (p == nullptr) {
    xpmsg(SQL_MSGGROUP, kMsgRewind);
    return SQX_RC_BUG;
  }
  st->o.page = p;
  st->o.pageno = 1;
  return pair(s, node, st);
}

// Gathers the next inner page (the previous one is paired and its unmatched rows are out).
hs_rc_t nextinner(sqx_step_t *s, sql_node_t *node, jsl_t *st) {
  st->i.page = sqxbstart(st->i.buf, 1);
  count(st->i.page) = 0;
  st->i.at = 0;
  st->state = 1;
  return readrow(s, node, 1, kGatherInner);
}

// The end of pairing one inner page with every outer row.
hs_rc_t pageend(sqx_step_t *s, sql_node_t *node, jsl_t *st) {
  st->i.at = 0;
  if (!st->i.eof) {
    if ((st->kind & kKeepInner) != 0) {
      st->state = 6;
      return unmatchedinner(s, node, st);
    }
    return nextinner(s, node, st);
  }
  if ((st->kind & kKeepInner) != 0) {
    st->state = (st->kind & kKeepOuter) != 0 ? 7 : 8;
    return unmatchedinner(s, node, st);
  }
  return finishend(s);
}

// What follows a finished pair.
hs_rc_t afterpair(sqx_step_t *s, sql_node_t *node, jsl_t *st, int32_t fin) {
  if (fin == kSubq) return SQX_RC_SUBQ;
  if (fin < 0) return fin;
  if (fin == kDone) {
    if ((st->kind & kKeepOuter) != 0) {
      rowat(st->o, st->o.page, st->o.at)[st->o.rowlen] = 1;
      sqxbwrt(st->o.buf);  // the outer page is dirty
    }
    if ((st->kind & kKeepInner) != 0) rowat(st->i, st->i.page, st->i.at)[st->i.rowlen] = 1;
    ++st->i.at;
    return SQX_RC_OK;
  }
  ++st->i.at;
  return pair(s, node, st);
}

// Pairing: for each outer page in order, each of its rows with every row of the inner page.
hs_rc_t pair(sqx_step_t *s, sql_node_t *node, jsl_t *st) {
  side_t &o = st->o, &i = st->i;
  const int32_t icount = count(i.page);
  if (icount == 0) return pageend(s, node, st);
  for (;;) {
    if (i.at >= icount) {
      i.at = 0;
      ++o.at;
    }
    if (o.at >= count(o.page)) {
      if (o.pageno >= o.buf->written) return pageend(s, node, st);
      unsigned char *p = sqxbnextr(o.buf);
      if (p == nullptr) {
        xpmsg(SQL_MSGGROUP, kMsgRewind);
        return SQX_RC_BUG;
      }
      o.page = p;
      ++o.pageno;
      o.at = 0;
      continue;
    }
    s->inrecs[1] = rowat(o, o.page, o.at);
    s->inrecs[2] = rowat(i, i.page, i.at);
    st->padded = 0;
    const int32_t fin = finish(s, node, st, kFromEarly, -1);
    if (fin == kDrop) {
      ++i.at;
      continue;
    }
    return afterpair(s, node, st, fin);
  }
}

// The unmatched outer rows of every outer page with the inner null row (state 5).
hs_rc_t unmatchedouter(sqx_step_t *s, sql_node_t *node, jsl_t *st) {
  side_t &o = st->o;
  for (;;) {
    if (o.at >= count(o.page)) {
      if (o.pageno >= o.buf->written) return finishend(s);
      unsigned char *p = sqxbnextr(o.buf);
      if (p == nullptr) {
        xpmsg(SQL_MSGGROUP, kMsgUnmatched);
        return SQX_RC_BUG;
      }
      o.page = p;
      ++o.pageno;
      o.at = 0;
      continue;
    }
    char *r = rowat(o, o.page, o.at++);
    if (r[o.rowlen] == 0) return padded(s, node, st, r, st->i.nullrow);
  }
}

// The unmatched rows of the inner page with the outer null row (states 6, 7 and 8).
hs_rc_t unmatchedinner(sqx_step_t *s, sql_node_t *node, jsl_t *st) {
  side_t &i = st->i;
  while (i.at < count(i.page)) {
    char *r = rowat(i, i.page, i.at++);
    if (r[i.rowlen] == 0) return padded(s, node, st, st->o.nullrow, r);
  }
  if (st->state == 6) return nextinner(s, node, st);
  if (st->state == 8) return finishend(s);
  st->state = 5;
  unsigned char *p = sqxbfirst(st->o.buf);
  if (p == nullptr) {
    xpmsg(SQL_MSGGROUP, kMsgUnmatched);
    return SQX_RC_BUG;
  }
  st->o.page = p;
  st->o.pageno = 1;
  st->o.at = 0;
  return unmatchedouter(s, node, st);
}

// Start: both page buffers from their first page, the first inner row, then the first outer row.
hs_rc_t start(sqx_step_t *s, sql_node_t *node, jsl_t *st) {
  for (side_t *sd : {&st->o, &st->i}) {
    sd->page = sqxbstart(sd->buf, 1);
    if (sd->page == nullptr) {
      xpmsg(SQL_MSGGROUP, kMsgRestart);
      return SQX_RC_BUG;
    }
    sd->pageno = 1;
    sd->at = 0;
    sd->gathered = 0;
    count(sd->page) = 0;
  }
  return readrow(s, node, 1, kFirstInner);
}

// A row (or the end) of an input has arrived for the continuation `cont`.
hs_rc_t arrived(sqx_step_t *s, sql_node_t *node, jsl_t *st, int16_t cont, hs_rc_t last) {
  if (last < 0) return last;
  const bool end = last == SQX_RC_EOF;
  side_t &o = st->o, &i = st->i;
  switch (cont) {
    case kFirstInner:
      if (end) {
        i.eof = 1;
        if ((st->kind & kKeepOuter) == 0) return finishend(s);
        st->state = 3;
        return readrow(s, node, 0, kRestOuter);
      }
      store(i, 0);
      count(i.page) = 1;
      i.gathered = 1;
      return readrow(s, node, 0, kFirstOuter);
    case kFirstOuter:
      if (end) {
        o.eof = 1;
        if ((st->kind & kKeepInner) == 0) return finishend(s);
        st->state = 4;
        return padded(s, node, st, o.nullrow, rowat(i, i.page, 0));
      }
      store(o, 0);
      count(o.page) = 1;
      o.gathered = 1;
      return readrow(s, node, 0, kGatherOuter);
    case kGatherOuter:
      if (end) {
        o.eof = 1;
        sqxbwrt(o.buf);
        if (!i.eof && count(i.page) < i.perpage) return readrow(s, node, 1, kGatherInner);
        return beginpairs(s, node, st);
      }
      if (count(o.page) >= o.perpage) {
        sqxbwrt(o.buf);
        unsigned char *p = sqxbnext(o.buf);
        if (p == nullptr) {
          xpmsg(SQL_MSGGROUP, kMsgNewPage);
          return SQX_RC_FAIL;
        }
        o.page = p;
        ++o.pageno;
        count(o.page) = 0;
      }
      store(o, count(o.page));
      ++count(o.page);
      ++o.gathered;
      return readrow(s, node, 0, kGatherOuter);
    case kGatherInner:
      if (end) {
        i.eof = 1;
        return beginpairs(s, node, st);
      }
      store(i, count(i.page));
      ++count(i.page);
      ++i.gathered;
      if (count(i.page) >= i.perpage) return beginpairs(s, node, st);
      return readrow(s, node, 1, kGatherInner);
    case kRestOuter:
      if (end) return finishend(s);
      ++o.read;
      return padded(s, node, st, o.rec, i.nullrow);
    case kRestInner:
      if (end) return finishend(s);
      ++i.read;
      return padded(s, node, st, o.nullrow, i.rec);
    default:
      return SQX_RC_BUG;
  }
}

hs_rc_t getrec(sqx_step_t *s, sql_node_t *node, jsl_t *st) {
  if (s->eof != 0) return SQX_RC_EOF;
  switch (st->state) {
    case 2:
      return start(s, node, st);
    case 3:
      return readrow(s, node, 0, kRestOuter);
    case 4:
      return readrow(s, node, 1, kRestInner);
    case 5:
      return unmatchedouter(s, node, st);
    case 6:
    case 7:
    case 8:
      return unmatchedinner(s, node, st);
    default:
      return pair(s, node, st);
  }
}

void clearcounts(jsl_t *st) {
  for (side_t *sd : {&st->o, &st->i}) {
    sd->at = 0;
    sd->gathered = 0;
    sd->read = 0;
    sd->eof = 0;
  }
  st->marker = 0;
  st->padded = 0;
  st->state = 2;
}

}  // namespace

hs_rc_t sqxjsl(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *s = stepof(node);
  sql_stmtctx_t *ctx = s->stepctx;
  auto *st = static_cast<jsl_t *>(s->opstate);
  sql_node_t *outer = inputof(node, 0);
  sql_node_t *inner = inputof(node, 1);
  const bool known = action == SQX_INIT || action == SQX_OPEN || action == SQX_GETREC || action == SQX_CLOSE ||
                     action == SQX_TERM || action == SQX_REOPN || action == SQX_SUBQR || action == -30 ||
                     action == -29 || (action >= 31 && action <= 59);
  if (!known || (st == nullptr && action != SQX_INIT && action != SQX_OPEN && action != SQX_CLOSE &&
                 action != SQX_TERM)) {
    xpmsg(SQL_MSGGROUP, kMsgAction, action);
    return SQX_RC_BUG;
  }
  switch (action) {
    case SQX_INIT:
      sqxsteptrace(s);
      sqxpush(ctx, inner, SQX_INIT);
      sqxpush(ctx, outer, SQX_INIT);
      return last;
    case SQX_OPEN:
      if (st == nullptr) {
        st = static_cast<jsl_t *>(sqlalloc(ctx, sizeof(jsl_t), SQL_ALLOC_NULLOK));
        if (st == nullptr) return SQX_RC_NOMEM;
        std::memset(st, 0, sizeof *st);
        s->opstate = st;
      }
      sqxpush(ctx, node, -29);
      sqxpush(ctx, outer, SQX_OPEN);
      sqxpush(ctx, node, -30);
      sqxpush(ctx, inner, SQX_OPEN);
      return last;
    case -30: {
      if (last < 0) return last;
      const int64_t k = s->flags & 3;
      st->kind = k == 0 ? 0 : k == 1 ? kKeepInner : kKeepInner | kKeepOuter;
      const hs_rc_t rc = setup(s, inner, st->i, 1, (st->kind & kKeepInner) != 0 ? 1 : 0,
                               (st->kind & kKeepOuter) != 0, kMsgInnerFit);
      if (rc != 0) return rc;
      s->inrecs[2] = rowat(st->i, st->i.page, 0);
      return last;
    }
    case -29: {
      if (last < 0) return last;
      const hs_rc_t rc = setup(s, outer, st->o, 10, (st->kind & kKeepOuter) != 0 ? 1 : 0,
                               (st->kind & kKeepInner) != 0, kMsgOuterFit);
      if (rc != 0) return rc;
      s->inrecs[1] = rowat(st->o, st->o.page, 0);
      clearcounts(st);
      s->eof = 0;
      return last;
    }
    case SQX_GETREC:
      return getrec(s, node, st);
    case SQX_CLOSE:
      sqxpush(ctx, inner, SQX_CLOSE);
      sqxpush(ctx, outer, SQX_CLOSE);
      return last;
    case SQX_TERM:
      if (st != nullptr) {
        sqxbfree(st->o.buf);
        sqxbfree(st->i.buf);
        st->o.buf = st->i.buf = nullptr;
      }
      return last;
    case SQX_REOPN:
      sqxpush(ctx, inner, SQX_REOPN);
      sqxpush(ctx, outer, SQX_REOPN);
      clearcounts(st);
      s->eof = 0;
      for (side_t *sd : {&st->o, &st->i}) {
        if (sd->buf == nullptr) continue;
        sd->page = sqxbstart(sd->buf, 1);
        if (sd->page == nullptr) {
          xpmsg(SQL_MSGGROUP, kMsgReopn);
          return SQX_RC_BUG;
        }
        sd->pageno = 1;
        count(sd->page) = 0;
      }
      if (st->o.buf != nullptr) s->inrecs[1] = rowat(st->o, st->o.page, 0);
      if (st->i.buf != nullptr) s->inrecs[2] = rowat(st->i, st->i.page, 0);
      return last;
    case SQX_SUBQR: {
      int32_t from = 0, rc = -1;
      switch (st->marker) {
        case '1':
          from = kFromEarly;
          break;
        case '2':
        case '3': {
          ctx->cmpmode = (s->flags & 8) != 0 ? 1 : 0;
          rc = sqxcgparm(s);
          ctx->cmpmode = 0;
          if (rc < 0) return rc;
          from = st->marker == '2' ? kFromCond : kFromWhere;
          break;
        }
        case '4':
          from = kFromAssign;
          break;
        default: {
          const char text[2] = {st->marker != 0 ? st->marker : '?', 0};
          xpmsg(SQL_MSGGROUP, kMsgAction, static_cast<const char *>(text));
          return SQX_RC_BUG;
        }
      }
      const int32_t fin = finish(s, node, st, from, rc);
      if (st->padded) return fin == kDone ? SQX_RC_OK : fin == kSubq ? SQX_RC_SUBQ : fin;
      return afterpair(s, node, st, fin);
    }
    default:
      return arrived(s, node, st, static_cast<int16_t>(action), last);
  }
}
