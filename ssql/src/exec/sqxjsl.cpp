// The step-loop join (block nested loop): the outer input gathered whole into work pages, the inner input
// one page at a time, every inner row of a page paired with every outer row; matched bytes in the slots
// tell which rows of a kept side found no partner.
#include "sqxjsl.h"

#include <cstring>

#include "sqltprint.h"
#include "sqxdisp.h"
#include "sqxjpage.h"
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

struct jsl_t {
  int32_t kind;
  int32_t state;
  char marker;
  int32_t padded;  // the row being finished is a padded one (early list and assignment list only)
  sqx_jside_t o, i;
};

sqx_step_t *stepof(sql_node_t *n) { return n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr; }
sql_node_t *inputof(sql_node_t *node, int32_t which) { return sqtchild(sqtchild(node, 1), which); }

hs_rc_t readrow(sqx_step_t *s, sql_node_t *node, int32_t which, int16_t cont) {
  sqxpush(s->stepctx, node, cont);
  sqxpush(s->stepctx, inputof(node, which), SQX_GETREC);
  return 0;
}

hs_rc_t finishend(sqx_step_t *s) {
  s->eof = 1;
  return SQX_RC_EOF;
}

hs_rc_t pair(sqx_step_t *s, sql_node_t *node, jsl_t *st);
hs_rc_t unmatchedinner(sqx_step_t *s, sql_node_t *node, jsl_t *st);

// Outputs a padded row: the outer (or inner) record given, the other side's null row.
hs_rc_t padded(sqx_step_t *s, sql_node_t *node, jsl_t *st, char *outer, char *inner) {
  s->inrecs[1] = outer;
  s->inrecs[2] = inner;
  st->padded = 1;
  const int32_t fin = sqxjfinish(s, node, &st->marker, st->padded, SQX_JFROM_EARLY, -1);
  return fin == SQX_JDONE ? SQX_RC_OK : fin == SQX_JSUBQ ? SQX_RC_SUBQ : fin;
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
  sqxjcount(st->i.page) = 0;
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
  if (fin == SQX_JSUBQ) return SQX_RC_SUBQ;
  if (fin < 0) return fin;
  if (fin == SQX_JDONE) {
    if ((st->kind & kKeepOuter) != 0) {
      sqxjslot(st->o, st->o.page, st->o.at)[st->o.rowlen] = 1;
      sqxbwrt(st->o.buf);  // the outer page is dirty
    }
    if ((st->kind & kKeepInner) != 0) sqxjslot(st->i, st->i.page, st->i.at)[st->i.rowlen] = 1;
    ++st->i.at;
    return SQX_RC_OK;
  }
  ++st->i.at;
  return pair(s, node, st);
}

// Pairing: for each outer page in order, each of its rows with every row of the inner page.
hs_rc_t pair(sqx_step_t *s, sql_node_t *node, jsl_t *st) {
  sqx_jside_t &o = st->o, &i = st->i;
  const int32_t icount = sqxjcount(i.page);
  if (icount == 0) return pageend(s, node, st);
  for (;;) {
    if (i.at >= icount) {
      i.at = 0;
      ++o.at;
    }
    if (o.at >= sqxjcount(o.page)) {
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
    s->inrecs[1] = sqxjslot(o, o.page, o.at);
    s->inrecs[2] = sqxjslot(i, i.page, i.at);
    st->padded = 0;
    const int32_t fin = sqxjfinish(s, node, &st->marker, st->padded, SQX_JFROM_EARLY, -1);
    if (fin == SQX_JDROP) {
      ++i.at;
      continue;
    }
    return afterpair(s, node, st, fin);
  }
}

// The unmatched outer rows of every outer page with the inner null row (state 5).
hs_rc_t unmatchedouter(sqx_step_t *s, sql_node_t *node, jsl_t *st) {
  sqx_jside_t &o = st->o;
  for (;;) {
    if (o.at >= sqxjcount(o.page)) {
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
    char *r = sqxjslot(o, o.page, o.at++);
    if (r[o.rowlen] == 0) return padded(s, node, st, r, st->i.nullrow);
  }
}

// The unmatched rows of the inner page with the outer null row (states 6, 7 and 8).
hs_rc_t unmatchedinner(sqx_step_t *s, sql_node_t *node, jsl_t *st) {
  sqx_jside_t &i = st->i;
  while (i.at < sqxjcount(i.page)) {
    char *r = sqxjslot(i, i.page, i.at++);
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
  for (sqx_jside_t *sd : {&st->o, &st->i}) {
    sd->page = sqxbstart(sd->buf, 1);
    if (sd->page == nullptr) {
      xpmsg(SQL_MSGGROUP, kMsgRestart);
      return SQX_RC_BUG;
    }
    sd->pageno = 1;
    sd->at = 0;
    sqxjcount(sd->page) = 0;
  }
  return readrow(s, node, 1, kFirstInner);
}

// A row (or the end) of an input has arrived for the continuation `cont`.
hs_rc_t arrived(sqx_step_t *s, sql_node_t *node, jsl_t *st, int16_t cont, hs_rc_t last) {
  if (last < 0) return last;
  const bool end = last == SQX_RC_EOF;
  sqx_jside_t &o = st->o, &i = st->i;
  switch (cont) {
    case kFirstInner:
      if (end) {
        i.eof = 1;
        if ((st->kind & kKeepOuter) == 0) return finishend(s);
        st->state = 3;
        return readrow(s, node, 0, kRestOuter);
      }
      sqxjappend(i);
      return readrow(s, node, 0, kFirstOuter);
    case kFirstOuter:
      if (end) {
        o.eof = 1;
        if ((st->kind & kKeepInner) == 0) return finishend(s);
        st->state = 4;
        return padded(s, node, st, o.nullrow, sqxjslot(i, i.page, 0));
      }
      sqxjappend(o);
      return readrow(s, node, 0, kGatherOuter);
    case kGatherOuter:
      if (end) {
        o.eof = 1;
        sqxbwrt(o.buf);
        if (!i.eof && sqxjcount(i.page) < i.perpage) return readrow(s, node, 1, kGatherInner);
        return beginpairs(s, node, st);
      }
      if (sqxjcount(o.page) >= o.perpage) {
        sqxbwrt(o.buf);
        unsigned char *p = sqxbnext(o.buf);
        if (p == nullptr) {
          xpmsg(SQL_MSGGROUP, kMsgNewPage);
          return SQX_RC_FAIL;
        }
        o.page = p;
        ++o.pageno;
        sqxjcount(o.page) = 0;
      }
      sqxjappend(o);
      return readrow(s, node, 0, kGatherOuter);
    case kGatherInner:
      if (end) {
        i.eof = 1;
        return beginpairs(s, node, st);
      }
      sqxjappend(i);
      if (sqxjcount(i.page) >= i.perpage) return beginpairs(s, node, st);
      return readrow(s, node, 1, kGatherInner);
    case kRestOuter:
      if (end) return finishend(s);
      return padded(s, node, st, o.rec, i.nullrow);
    case kRestInner:
      if (end) return finishend(s);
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
  for (sqx_jside_t *sd : {&st->o, &st->i}) {
    sd->at = 0;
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
      const hs_rc_t rc = sqxjsetup(s, inner, st->i, 1, (st->kind & kKeepInner) != 0 ? 1 : 0,
                                 (st->kind & kKeepOuter) != 0, kMsgInnerFit, nullptr);
      if (rc != 0) return rc;
      s->inrecs[2] = sqxjslot(st->i, st->i.page, 0);
      return last;
    }
    case -29: {
      if (last < 0) return last;
      const hs_rc_t rc = sqxjsetup(s, outer, st->o, 10, (st->kind & kKeepOuter) != 0 ? 1 : 0,
                                 (st->kind & kKeepInner) != 0, kMsgOuterFit, nullptr);
      if (rc != 0) return rc;
      s->inrecs[1] = sqxjslot(st->o, st->o.page, 0);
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
      for (sqx_jside_t *sd : {&st->o, &st->i}) {
        if (sd->buf == nullptr) continue;
        sd->page = sqxbstart(sd->buf, 1);
        if (sd->page == nullptr) {
          xpmsg(SQL_MSGGROUP, kMsgReopn);
          return SQX_RC_BUG;
        }
        sd->pageno = 1;
        sqxjcount(sd->page) = 0;
      }
      if (st->o.buf != nullptr) s->inrecs[1] = sqxjslot(st->o, st->o.page, 0);
      if (st->i.buf != nullptr) s->inrecs[2] = sqxjslot(st->i, st->i.page, 0);
      return last;
    case SQX_SUBQR: {
      const int32_t fin = sqxjresume(s, node, &st->marker, st->padded, kMsgAction);
      if (st->padded) return fin == SQX_JDONE ? SQX_RC_OK : fin == SQX_JSUBQ ? SQX_RC_SUBQ : fin;
      return afterpair(s, node, st, fin);
    }
    default:
      return arrived(s, node, st, static_cast<int16_t>(action), last);
  }
}
