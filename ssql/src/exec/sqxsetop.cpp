// The set operators: one state machine over the two inputs, with the union forms reading them one after
// the other and the intersect and except forms merging them row against row.
#include "sqxsetop.h"

#include <cstring>

#include "sqlrow.h"
#include "sqltprint.h"
#include "sqxcgrun.h"
#include "sqxdisp.h"
#include "sqxfil.h"
#include "xpprint.h"

namespace {

enum kind_t : int32_t { kUall = 0, kOtru = 1, kNsct = 2, kXcpt = 3 };

// Messages of group 3: an unknown resume marker and an unknown action, per operator.
constexpr int32_t kMsgMarker[4] = {514, 464, 458, 545};
constexpr int32_t kMsgAction[4] = {515, 465, 463, 550};

struct setop_t {
  char marker;
  int32_t cur;          // the input being read: 1 or 2
  int32_t needsecond;   // the merge needs a new row of the second input
  int32_t exhausted;    // the second input has ended (EXCEPT)
  char *saved;          // the current row of the second input, in the output layout (merge forms)
  char *shadow;         // the current row of the second input, in the first input's layout
};

sqx_step_t *stepof(sql_node_t *n) { return n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr; }

sql_node_t *inputof(sql_node_t *node, int32_t which) { return sqtchild(sqtchild(node, 1), which - 1); }

// Reads the next row of the current input: own post-getrec first, the input's getrec on top.
hs_rc_t readcur(sqx_step_t *s, sql_node_t *node, setop_t *st) {
  sqxsetcnt(s->stepctx, node, st->cur);
  sqxpush(s->stepctx, node, -SQX_GETREC);
  sqxpush(s->stepctx, inputof(node, st->cur), SQX_GETREC);
  return 0;
}

// Sets the record of an input missing over its column list (0, or -3 when a length cannot be taken).
hs_rc_t setmissing(sqx_step_t *in) {
  if (in == nullptr || in->outrec == nullptr) return 0;
  sqx_keycol_t col{};
  for (int32_t i = 0; i < in->noutcols; ++i) {
    col.length = in->outcols[i].length;
    col.kind = in->outcols[i].type;
    col.offset = in->outcols[i].offset;
    if (sqlsetmiss(in->outrec, &col, 1) != 0) return SQX_RC_FAIL;
  }
  return 0;
}

// A row of the second input in the first input's layout: the step's columns are bound to the first input,
// so the second input's i-th column goes where the first input keeps its i-th (OUTER UNION binds every
// column to the input that has it, and reads the records as they are).
void shadowrow(sqx_step_t *s, sql_node_t *node, setop_t *st) {
  const sqx_step_t *a = stepof(inputof(node, 1));
  const sqx_step_t *b = stepof(inputof(node, 2));
  const char *rec = s->inrecs[2];
  if (a == nullptr || b == nullptr || rec == nullptr || st->shadow == nullptr) return;
  for (int32_t i = 0; i < a->noutcols; ++i) {
    const sqx_colent_t &to = a->outcols[i];
    char *at = st->shadow + to.offset;
    const auto len = static_cast<size_t>(to.length);
    if (i >= b->noutcols) {
      sqx_keycol_t col{};
      col.length = to.length;
      col.kind = to.type;
      col.offset = to.offset;
      (void)sqlsetmiss(st->shadow, &col, 1);
      continue;
    }
    const sqx_colent_t &from = b->outcols[i];
    const size_t have = static_cast<size_t>(from.length) < len ? static_cast<size_t>(from.length) : len;
    std::memmove(at, rec + from.offset, have);
    // A shorter text is blank padded; a shorter number keeps its high-order bytes.
    if (have < len) std::memset(at + have, to.type == 2 ? ' ' : 0, len - have);
  }
}

// Points input slot 1 at the record the current row is read from.
void slotfor(sqx_step_t *s, sql_node_t *node, const setop_t *st, int32_t kind) {
  const sqx_step_t *a = stepof(inputof(node, 1));
  if (st->cur == 2 && kind != kOtru && st->shadow != nullptr) s->inrecs[1] = st->shadow;
  else if (a != nullptr && a->outrec != nullptr) s->inrecs[1] = a->outrec;
}

// The row-finishing steps on the current input's row, from `from`, then the move into target.
int32_t finish(sqx_step_t *s, sql_node_t *node, setop_t *st, int32_t kind, int32_t from, int32_t whererc) {
  if (from <= SQX_FIN_EARLY && st->cur == 2 && kind != kOtru) shadowrow(s, node, st);
  slotfor(s, node, st, kind);
  if ((kind != kNsct && kind != kXcpt) || st->cur != 2 || st->saved == nullptr)
    return sqxfinrow(s, node, from, whererc, s->outrec, &st->marker);
  // A second-input row of a merge is built in the saved row: the assignment list stores into the step's
  // output record, which holds the first input's waiting row, so the output record is the saved row while
  // the row is finished.
  char *const held = s->outrec;
  s->outrec = st->saved;
  const int32_t fin = sqxfinrow(s, node, from, whererc, st->saved, &st->marker);
  s->outrec = held;
  return fin;
}

// Column-by-column comparison of the output record (first input) with the saved row (second input).
int compare(sqx_step_t *s, const setop_t *st) {
  for (int32_t i = 0; i < s->noutcols; ++i) {
    const sqx_colent_t &c = s->outcols[i];
    const int r = sqlcmpkey(s->stepctx, s->outrec + c.offset, st->saved + c.offset, c.length, c.length,
                            c.type);
    if (r != 0) return r;
  }
  return 0;
}

// The merge after a row of either input is in place: what INTERSECT and EXCEPT do next.
hs_rc_t merge(sqx_step_t *s, sql_node_t *node, setop_t *st, int32_t kind) {
  const int c = compare(s, st);
  if (c == 0) {
    st->cur = 1;
    st->needsecond = 1;
    sqxsetcnt(s->stepctx, node, 1);
    if (kind == kNsct) return 0;   // in both inputs: returned; both advance
    return readcur(s, node, st);   // EXCEPT: dropped; both advance
  }
  if (c < 0) {
    st->cur = 1;
    if (kind == kXcpt) {
      sqxsetcnt(s->stepctx, node, 1);
      return 0;                    // not in the second input: returned, its row kept
    }
    return readcur(s, node, st);
  }
  st->cur = 2;
  return readcur(s, node, st);
}

// What follows a finished row (fin) of the current input.
hs_rc_t afterrow(sqx_step_t *s, sql_node_t *node, setop_t *st, int32_t kind, int32_t fin) {
  if (fin == SQX_FIN_DROP) return readcur(s, node, st);
  if (fin == SQX_FIN_SUBQ) return SQX_RC_SUBQ;
  if (fin < 0) return fin;
  if (kind == kUall || kind == kOtru) return 0;
  if (st->cur == 2) {
    st->needsecond = 0;
    return merge(s, node, st, kind);
  }
  if (kind == kXcpt && st->exhausted != 0) return 0;
  if (st->needsecond != 0) {
    st->cur = 2;
    return readcur(s, node, st);
  }
  return merge(s, node, st, kind);
}

// A row or the end of the current input.
hs_rc_t postget(sqx_step_t *s, sql_node_t *node, setop_t *st, int32_t kind, hs_rc_t last) {
  if (last < 0) return last;
  if (last == SQX_RC_EOF) {
    if (kind == kXcpt && st->cur == 2) {
      // The second input ended: the first input's waiting row and all after it are returned.
      st->exhausted = 1;
      st->cur = 1;
      sqxsetcnt(s->stepctx, node, 1);
      return 0;
    }
    if ((kind == kUall || kind == kOtru) && st->cur == 1) {
      st->cur = 2;
      if (kind == kOtru) {
        const hs_rc_t rc = setmissing(stepof(inputof(node, 1)));
        if (rc < 0) return rc;
      }
      return readcur(s, node, st);
    }
    s->eof = 1;
    return SQX_RC_EOF;
  }
  sqxsetcnt(s->stepctx, node, st->cur);
  return afterrow(s, node, st, kind, finish(s, node, st, kind, SQX_FIN_EARLY, -1));
}

// Gives an input a record buffer of its record length and makes it the step's input slot.
void inputbuffer(sqx_step_t *s, sql_node_t *input, int32_t slot) {
  sqx_step_t *in = stepof(input);
  if (in == nullptr || in->reclen <= 0) return;
  if (in->outrec == nullptr) in->outrec = static_cast<char *>(sqlalloc(s->stepctx, static_cast<size_t>(in->reclen), 0));
  s->inrecs[slot] = in->outrec;
}

void resetstate(setop_t *st) {
  st->cur = 1;
  st->needsecond = 1;
  st->exhausted = 0;
  st->marker = 0;
}

hs_rc_t setop(int32_t action, sql_node_t *node, hs_rc_t last, int32_t kind) {
  sqx_step_t *s = stepof(node);
  sql_stmtctx_t *ctx = s->stepctx;
  auto *st = static_cast<setop_t *>(s->opstate);
  sql_node_t *in1 = inputof(node, 1);
  sql_node_t *in2 = inputof(node, 2);
  if (kind == kOtru && (action < -3 || action > 10 || action == -1 || action == 0 || action == 6 ||
                        action == 7 || action == 8)) {
    xpmsg(SQL_MSGGROUP, kMsgAction[kind], action);
    return last;
  }
  if (st == nullptr && action != SQX_INIT) {
    xpmsg(SQL_MSGGROUP, kMsgAction[kind], action);
    return SQX_RC_BUG;
  }
  switch (action) {
    case SQX_INIT:
      sqxsteptrace(s);
      if (st == nullptr) {
        st = static_cast<setop_t *>(sqlalloc(ctx, sizeof(setop_t), SQL_ALLOC_NULLOK));
        if (st == nullptr) return SQX_RC_NOMEM;
        s->opstate = st;
      }
      resetstate(st);
      sqxsetcnt(ctx, node, 1);
      sqxpush(ctx, in2, SQX_INIT);
      sqxpush(ctx, in1, SQX_INIT);
      return last;
    case SQX_OPEN:
      sqxpush(ctx, node, -SQX_OPEN);
      sqxpush(ctx, in2, SQX_OPEN);
      sqxpush(ctx, in1, SQX_OPEN);
      return last;
    case -SQX_OPEN:
      if (last < 0) return last;
      inputbuffer(s, in1, 1);
      inputbuffer(s, in2, 2);
      if (kind != kOtru && st->shadow == nullptr && stepof(in1) != nullptr && stepof(in1)->reclen > 0)
        st->shadow = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(stepof(in1)->reclen), 0));
      if ((kind == kNsct || kind == kXcpt) && st->saved == nullptr && s->reclen > 0)
        st->saved = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(s->reclen), 0));
      if (kind == kOtru) return setmissing(stepof(in2)) < 0 ? SQX_RC_FAIL : last;
      return last;
    case SQX_GETREC:
      if (s->eof != 0) return SQX_RC_EOF;
      return readcur(s, node, st);
    case -SQX_GETREC:
      return postget(s, node, st, kind, last);
    case SQX_CLOSE:
      sqxpush(ctx, in2, SQX_CLOSE);
      sqxpush(ctx, in1, SQX_CLOSE);
      return last;
    case SQX_TERM:
      return last;
    case SQX_REOPN:
      sqxpush(ctx, in2, SQX_REOPN);
      sqxpush(ctx, in1, SQX_REOPN);
      resetstate(st);
      sqxsetcnt(ctx, node, 1);
      s->eof = 0;
      if (kind == kOtru) {
        // Both records: the first input's may have been set missing when it ended.
        if (setmissing(stepof(in2)) < 0) return SQX_RC_FAIL;
      }
      return last;
    case SQX_SUBQR: {
      const char m = st->marker;
      int32_t from = 0, whererc = -1;
      if (m == '1') {
        from = SQX_FIN_EARLY;
      } else if (m == '2') {
        whererc = sqxcgparm(s);
        if (whererc < 0) return whererc;
        from = SQX_FIN_WHERE;
      } else if (m == '3') {
        from = SQX_FIN_ASSIGN;
      } else {
        const char text[2] = {m != 0 ? m : '?', 0};
        xpmsg(SQL_MSGGROUP, kMsgMarker[kind], static_cast<const char *>(text));
        return SQX_RC_BUG;
      }
      return afterrow(s, node, st, kind, finish(s, node, st, kind, from, whererc));
    }
    default:
      xpmsg(SQL_MSGGROUP, kMsgAction[kind], action);
      return SQX_RC_BUG;
  }
}

}  // namespace

hs_rc_t sqxuall(int32_t action, sql_node_t *node, hs_rc_t last) { return setop(action, node, last, kUall); }
hs_rc_t sqxotru(int32_t action, sql_node_t *node, hs_rc_t last) { return setop(action, node, last, kOtru); }
hs_rc_t sqxnsct(int32_t action, sql_node_t *node, hs_rc_t last) { return setop(action, node, last, kNsct); }
hs_rc_t sqxxcpt(int32_t action, sql_node_t *node, hs_rc_t last) { return setop(action, node, last, kXcpt); }
