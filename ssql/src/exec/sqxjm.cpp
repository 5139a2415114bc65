// The merge join: both inputs in key order; a group of equal keys has its outer rows gathered into the
// pages of a ten-slot page buffer (spilling through the dump file) and its inner rows into a one-page
// buffer a page at a time, every inner row of the page paired with every outer row of the group; matched
// bytes in the slots tell which rows of a kept side found no partner. A sorted input is read through getrec
// once, so that the sort runs; its later rows are taken straight from the sort's result.
#include "sqxjm.h"

#include <cstring>
#include <utility>

#include "sqlrow.h"
#include "sqltprint.h"
#include "sqxdisp.h"
#include "sqxjpage.h"
#include "sqxuniq.h"
#include "xpprint.h"

namespace {

// Messages of group 3.
constexpr int32_t kMsgFit = 391;        // a row does not fit a group page ("inner" or "outer")
constexpr int32_t kMsgAction = 392;     // an action the method does not know (also an unknown marker)
constexpr int32_t kMsgReopn = 383;      // the page buffers cannot be started over at reopn
constexpr int32_t kMsgRewind = 385;     // a side's pages cannot be read from the first again
constexpr int32_t kMsgNewPage = 387;    // no further outer page
constexpr int32_t kMsgUnmatched = 388;  // an outer page cannot be read for its unmatched rows

// Internal continuation actions: a row (or the end) of an input has arrived.
constexpr int16_t kFirstInner = 31;
constexpr int16_t kFirstOuter = 32;
constexpr int16_t kNextOuter = 33;    // after an outer row lower than the inner one
constexpr int16_t kNextInner = 34;    // after an inner row lower than the outer one
constexpr int16_t kGatherOuter = 35;
constexpr int16_t kGatherInner = 36;
constexpr int16_t kRestOuter = 37;    // state 3
constexpr int16_t kRestInner = 38;    // state 4

// A direct read's answer waits for the loop in sqxjm that hands it to its continuation (so that a long run
// of rows read straight from a sort does not nest calls).
constexpr hs_rc_t kPending = 77;

constexpr int32_t kKeepInner = 1;
constexpr int32_t kKeepOuter = 2;
constexpr int32_t kMaxKeys = 32;

struct keyloc_t {
  int64_t offset;
  int32_t length;
  int32_t type;
};

struct jm_t {
  int32_t kind;
  int32_t state;
  char marker;
  int32_t padded;
  int32_t nkeys;
  int32_t more;  // the inner group may go on past the full inner page
  sqx_jside_t o, i;
  keyloc_t okeys[kMaxKeys], ikeys[kMaxKeys];  // the key pairs: outer and inner locations
  // Direct reads of a sorted input (0 outer, 1 inner): the first read goes through getrec so that the sort
  // runs, later rows come straight from its result.
  int32_t direct[2];     // the input is a sort step
  int32_t firstread[2];  // its next read is the first
  int16_t dcont[2];      // the continuation of a direct read suspended for a sub-query
  int16_t pcont;         // kPending: the continuation and the answer waiting
  hs_rc_t prc;
};

sqx_step_t *stepof(sql_node_t *n) { return n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr; }
sql_node_t *inputof(sql_node_t *node, int32_t which) { return sqtchild(sqtchild(node, 1), which); }

// The key pairs from the join condition: each equality's operand bound to input 1 is the outer key, the
// one bound to input 2 the inner key. 0, or -1 when the condition holds something else.
int32_t keysof(jm_t *st, const sql_node_t *cond) {
  st->nkeys = 0;
  if (cond == nullptr) return -1;
  const int32_t n = cond->code == SQL_LAND ? cond->nkids : 1;
  for (int32_t k = 0; k < n; ++k) {
    const sql_node_t *c = cond->code == SQL_LAND ? sqtchild(cond, k) : cond;
    if (c == nullptr) continue;
    if (c->code != SQL_CEQ || st->nkeys >= kMaxKeys) return -1;
    const sql_node_t *a = sqtchild(c, 0), *b = sqtchild(c, 1);
    if (a == nullptr || b == nullptr || a->code != SQL_SYM || b->code != SQL_SYM || !a->symb.bound || !b->symb.bound)
      return -1;
    if (a->symb.input == 2) std::swap(a, b);
    if (a->symb.input != 1 || b->symb.input != 2) return -1;
    st->okeys[st->nkeys] = {a->symb.offset, a->symb.loclen, a->symb.loctype};
    st->ikeys[st->nkeys] = {b->symb.offset, b->symb.loclen, b->symb.loctype};
    ++st->nkeys;
  }
  return st->nkeys > 0 ? 0 : -1;
}

// Key order of two rows: the first key pair that differs decides.
int cmprows(sql_stmtctx_t *ctx, const jm_t *st, const keyloc_t *a, const char *ra, const keyloc_t *b,
            const char *rb) {
  for (int32_t k = 0; k < st->nkeys; ++k) {
    const keyloc_t &x = a[k], &y = b[k];
    const int r = sqlcmpkey(ctx, ra + x.offset, rb + y.offset, x.length, y.length, x.type);
    if (r != 0) return r;
  }
  return 0;
}

// A direct read has answered: a sub-query to run first (the sort's subqr frame is handed to this step,
// which resumes the sort's row at markers "A" to "C" or "X" to "Z"), else the answer waits for sqxjm's loop.
hs_rc_t directanswer(sqx_step_t *s, sql_node_t *node, jm_t *st, int32_t which, int16_t cont, hs_rc_t rc,
                     int32_t at) {
  if (rc != SQX_RC_SUBQ) {
    st->pcont = cont;
    st->prc = rc;
    return kPending;
  }
  sql_node_t *in = inputof(node, which);
  sqx_frame_t *f = s->stepctx->frames;
  while (f != nullptr && !(f->node == in && f->action == SQX_SUBQR)) f = f->link;
  if (f == nullptr) return SQX_RC_BUG;
  f->node = node;
  st->dcont[which] = cont;
  st->marker = static_cast<char>((which == 0 ? 'A' : 'X') + at);
  return SQX_RC_SUBQ;
}

hs_rc_t readrow(sqx_step_t *s, sql_node_t *node, jm_t *st, int32_t which, int16_t cont) {
  if (st->direct[which] != 0 && st->firstread[which] == 0) {
    int32_t at = 0;
    const hs_rc_t rc = sqxsortread(inputof(node, which), &at);
    return directanswer(s, node, st, which, cont, rc, at);
  }
  st->firstread[which] = 0;
  sqxpush(s->stepctx, node, cont);
  sqxpush(s->stepctx, inputof(node, which), SQX_GETREC);
  return 0;
}

hs_rc_t finishend(sqx_step_t *s) {
  s->eof = 1;
  return SQX_RC_EOF;
}

hs_rc_t padded(sqx_step_t *s, sql_node_t *node, jm_t *st, char *outer, char *inner) {
  s->inrecs[1] = outer;
  s->inrecs[2] = inner;
  st->padded = 1;
  const int32_t fin = sqxjfinish(s, node, &st->marker, st->padded, SQX_JFROM_EARLY, -1);
  return fin == SQX_JDONE ? SQX_RC_OK : fin == SQX_JSUBQ ? SQX_RC_SUBQ : fin;
}

hs_rc_t compare(sqx_step_t *s, sql_node_t *node, jm_t *st);
hs_rc_t pair(sqx_step_t *s, sql_node_t *node, jm_t *st);
hs_rc_t unmatchedinner(sqx_step_t *s, sql_node_t *node, jm_t *st);

// After a group: the held next rows compared, or the remaining side output padded, or the end.
hs_rc_t nextgroup(sqx_step_t *s, sql_node_t *node, jm_t *st) {
  if (!st->o.eof && !st->i.eof) return compare(s, node, st);
  if (st->i.eof && !st->o.eof && (st->kind & kKeepOuter) != 0) {
    st->state = 3;
    return padded(s, node, st, st->o.rec, st->i.nullrow);
  }
  if (st->o.eof && !st->i.eof && (st->kind & kKeepInner) != 0) {
    st->state = 4;
    return padded(s, node, st, st->o.nullrow, st->i.rec);
  }
  return finishend(s);
}

// A group starts: both current rows become the first rows of their sides' first pages.
hs_rc_t startgroup(sqx_step_t *s, sql_node_t *node, jm_t *st) {
  for (sqx_jside_t *sd : {&st->o, &st->i}) {
    sd->page = sqxbstart(sd->buf, 1);
    sd->pageno = 1;
    sqxjcount(sd->page) = 0;
    sqxjappend(*sd);
    if (sd->rowlen > 0) std::memcpy(sd->first, sd->rec, static_cast<size_t>(sd->rowlen));
  }
  return readrow(s, node, st, 0, kGatherOuter);
}

hs_rc_t beginpairs(sqx_step_t *s, sql_node_t *node, jm_t *st) {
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

// The next inner page of a long inner group.
hs_rc_t nextinner(sqx_step_t *s, sql_node_t *node, jm_t *st) {
  st->i.page = sqxbstart(st->i.buf, 1);
  sqxjcount(st->i.page) = 0;
  st->i.at = 0;
  st->state = 1;
  return readrow(s, node, st, 1, kGatherInner);
}

hs_rc_t unmatchedouter(sqx_step_t *s, sql_node_t *node, jm_t *st) {
  sqx_jside_t &o = st->o;
  for (;;) {
    if (o.at >= sqxjcount(o.page)) {
      if (o.pageno >= o.buf->written) return nextgroup(s, node, st);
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

// The end of pairing one inner page with the whole outer group.
hs_rc_t pageend(sqx_step_t *s, sql_node_t *node, jm_t *st) {
  st->i.at = 0;
  if (st->more) {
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
  return nextgroup(s, node, st);
}

hs_rc_t unmatchedinner(sqx_step_t *s, sql_node_t *node, jm_t *st) {
  sqx_jside_t &i = st->i;
  while (i.at < sqxjcount(i.page)) {
    char *r = sqxjslot(i, i.page, i.at++);
    if (r[i.rowlen] == 0) return padded(s, node, st, st->o.nullrow, r);
  }
  if (st->state == 6) return nextinner(s, node, st);
  if (st->state == 8) return nextgroup(s, node, st);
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

hs_rc_t afterpair(sqx_step_t *s, sql_node_t *node, jm_t *st, int32_t fin) {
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

hs_rc_t pair(sqx_step_t *s, sql_node_t *node, jm_t *st) {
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

// The current outer and inner rows compared: the lower one is passed (padded when its side is kept), equal
// keys start a group.
hs_rc_t compare(sqx_step_t *s, sql_node_t *node, jm_t *st) {
  const int c = cmprows(s->stepctx, st, st->okeys, st->o.rec, st->ikeys, st->i.rec);
  if (c == 0) return startgroup(s, node, st);
  if (c < 0) {
    if ((st->kind & kKeepOuter) != 0) {
      st->state = 10;
      return padded(s, node, st, st->o.rec, st->i.nullrow);
    }
    return readrow(s, node, st, 0, kNextOuter);
  }
  if ((st->kind & kKeepInner) != 0) {
    st->state = 9;
    return padded(s, node, st, st->o.nullrow, st->i.rec);
  }
  return readrow(s, node, st, 1, kNextInner);
}

hs_rc_t arrived(sqx_step_t *s, sql_node_t *node, jm_t *st, int16_t cont, hs_rc_t last) {
  if (last < 0) return last;
  const bool end = last == SQX_RC_EOF;
  sqx_jside_t &o = st->o, &i = st->i;
  sql_stmtctx_t *ctx = s->stepctx;
  switch (cont) {
    case kFirstInner:
      if (end) {
        i.eof = 1;
        if ((st->kind & kKeepOuter) == 0) return finishend(s);
        st->state = 3;
        return readrow(s, node, st, 0, kRestOuter);
      }
      return readrow(s, node, st, 0, kFirstOuter);
    case kFirstOuter:
      if (end) {
        o.eof = 1;
        if ((st->kind & kKeepInner) == 0) return finishend(s);
        st->state = 4;
        return padded(s, node, st, o.nullrow, i.rec);
      }
      return compare(s, node, st);
    case kNextOuter:
      if (end) {
        o.eof = 1;
        return nextgroup(s, node, st);
      }
      return compare(s, node, st);
    case kNextInner:
      if (end) {
        i.eof = 1;
        return nextgroup(s, node, st);
      }
      return compare(s, node, st);
    case kGatherOuter:
      if (end) o.eof = 1;
      if (end || cmprows(ctx, st, st->okeys, o.rec, st->okeys, o.first) != 0) {
        sqxbwrt(o.buf);
        st->more = 1;
        if (sqxjcount(i.page) >= i.perpage) return beginpairs(s, node, st);
        return readrow(s, node, st, 1, kGatherInner);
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
      return readrow(s, node, st, 0, kGatherOuter);
    case kGatherInner:
      if (end) i.eof = 1;
      if (end || cmprows(ctx, st, st->ikeys, i.rec, st->ikeys, i.first) != 0) {
        st->more = 0;
        return beginpairs(s, node, st);
      }
      sqxjappend(i);
      if (sqxjcount(i.page) >= i.perpage) return beginpairs(s, node, st);
      return readrow(s, node, st, 1, kGatherInner);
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

hs_rc_t getrec(sqx_step_t *s, sql_node_t *node, jm_t *st) {
  if (s->eof != 0) return SQX_RC_EOF;
  switch (st->state) {
    case 2:
      return readrow(s, node, st, 1, kFirstInner);
    case 3:
      return readrow(s, node, st, 0, kRestOuter);
    case 4:
      return readrow(s, node, st, 1, kRestInner);
    case 5:
      return unmatchedouter(s, node, st);
    case 6:
    case 7:
    case 8:
      return unmatchedinner(s, node, st);
    case 9:
      return readrow(s, node, st, 1, kNextInner);
    case 10:
      return readrow(s, node, st, 0, kNextOuter);
    default:
      return pair(s, node, st);
  }
}

void clearstate(jm_t *st) {
  st->firstread[0] = st->firstread[1] = 1;
  for (sqx_jside_t *sd : {&st->o, &st->i}) {
    sd->at = 0;
    sd->eof = 0;
  }
  st->marker = 0;
  st->padded = 0;
  st->more = 0;
  st->state = 2;
}

}  // namespace

namespace {

hs_rc_t jmstep(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *s = stepof(node);
  sql_stmtctx_t *ctx = s->stepctx;
  auto *st = static_cast<jm_t *>(s->opstate);
  sql_node_t *outer = inputof(node, 0);
  sql_node_t *inner = inputof(node, 1);
  const bool known = action == SQX_INIT || action == SQX_OPEN || action == SQX_GETREC || action == SQX_CLOSE ||
                     action == SQX_TERM || action == SQX_REOPN || action == SQX_SUBQR || action == -30 ||
                     action == -29 || (action >= 31 && action <= 64);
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
        st = static_cast<jm_t *>(sqlalloc(ctx, sizeof(jm_t), SQL_ALLOC_NULLOK));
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
      if (keysof(st, sqtchild(node, 3)) != 0) {
        xpmsg(SQL_MSGGROUP, kMsgAction, action);
        return SQX_RC_BUG;
      }
      const hs_rc_t rc = sqxjsetup(s, inner, st->i, 1, (st->kind & kKeepInner) != 0 ? 1 : 0,
                                 (st->kind & kKeepOuter) != 0, kMsgFit, "inner");
      if (rc != 0) return rc;
      s->inrecs[2] = sqxjslot(st->i, st->i.page, 0);
      st->direct[1] = inner->code == SQL_SORT ? 1 : 0;
      return last;
    }
    case -29: {
      if (last < 0) return last;
      const hs_rc_t rc = sqxjsetup(s, outer, st->o, 10, (st->kind & kKeepOuter) != 0 ? 1 : 0,
                                 (st->kind & kKeepInner) != 0, kMsgFit, "outer");
      if (rc != 0) return rc;
      s->inrecs[1] = sqxjslot(st->o, st->o.page, 0);
      st->direct[0] = outer->code == SQL_SORT ? 1 : 0;
      clearstate(st);
      s->eof = 0;
      return last;
    }
    case SQX_GETREC:
      return getrec(s, node, st);
    case SQX_CLOSE:
      if (st != nullptr) {
        sqxbfree(st->o.buf);
        sqxbfree(st->i.buf);
        st->o.buf = st->i.buf = nullptr;
      }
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
      clearstate(st);
      s->eof = 0;
      for (sqx_jside_t *sd : {&st->o, &st->i}) {
        if (sd->buf == nullptr) {
          xpmsg(SQL_MSGGROUP, kMsgReopn);
          return SQX_RC_FAIL;
        }
        sd->page = sqxbstart(sd->buf, 1);
        sd->pageno = 1;
        sqxjcount(sd->page) = 0;
      }
      s->inrecs[1] = sqxjslot(st->o, st->o.page, 0);
      s->inrecs[2] = sqxjslot(st->i, st->i.page, 0);
      return last;
    case SQX_SUBQR: {
      if ((st->marker >= 'A' && st->marker <= 'C') || (st->marker >= 'X' && st->marker <= 'Z')) {
        // A direct read of a sort input resumes its row; its answer goes to the waiting continuation.
        const int32_t which = st->marker >= 'X' ? 1 : 0;
        int32_t at = 0;
        const hs_rc_t rc = sqxsort(SQX_SUBQR, inputof(node, which), last);
        if (rc == SQX_RC_SUBQ) at = st->marker - (which == 0 ? 'A' : 'X');
        st->marker = 0;
        return directanswer(s, node, st, which, st->dcont[which], rc, at);
      }
      const int32_t fin = sqxjresume(s, node, &st->marker, st->padded, kMsgAction);
      if (st->padded) return fin == SQX_JDONE ? SQX_RC_OK : fin == SQX_JSUBQ ? SQX_RC_SUBQ : fin;
      return afterpair(s, node, st, fin);
    }
    default:
      return arrived(s, node, st, static_cast<int16_t>(action), last);
  }
}

}  // namespace

hs_rc_t sqxjm(int32_t action, sql_node_t *node, hs_rc_t last) {
  hs_rc_t rc = jmstep(action, node, last);
  while (rc == kPending) {
    sqx_step_t *s = stepof(node);
    auto *st = static_cast<jm_t *>(s->opstate);
    rc = arrived(s, node, st, st->pcont, st->prc);
  }
  return rc;
}
