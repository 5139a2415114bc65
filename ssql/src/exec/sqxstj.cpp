// The spooling step: every row its input delivers is copied into the next slot of a page buffer of three
// page slots (pages beyond them go to the dump file), so that a rewind replays the rows without asking the
// input again; after the replay the input is read on where it stopped.
#include "sqxstj.h"

#include <cstring>

#include "sqltprint.h"
#include "sqxcgrun.h"
#include "sqxdisp.h"
#include "sqxwpage.h"
#include "sqxxbuf.h"
#include "xpline.h"

namespace {

constexpr int32_t kMsgNoRoom = 485;
constexpr int32_t kMsgPage = 592;
constexpr int32_t kMsgAction = 489;

struct stj_t {
  sqx_xbuf_t *buf;
  int64_t inlen;      // bytes of an input row
  int64_t slot;       // the row's slot: inlen rounded up to 8
  int64_t perpage;
  int64_t spooled;
  int64_t replay;     // next row to hand out from the pages
  int32_t rpage;      // page of the replay position held in rarea, 0 none
  unsigned char *rarea;
  int32_t wpage;      // page being written, held in warea
  unsigned char *warea;
  char *cur;          // the current row
};

sqx_step_t *stepof(const sql_node_t *n) { return n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr; }

// The current row in the step's output record: its columns moved from the row, or the row as it is when
// the step's columns are not bound to it.
void emit(sqx_step_t *s, stj_t *st, char *row) {
  st->cur = row;
  s->inrecs[1] = row;
  if (s->outrec == nullptr || row == nullptr) return;
  bool bound = false;
  for (int32_t i = 0; i < s->noutcols && !bound; ++i) bound = s->outcols[i].source == 1;
  if (bound) {
    (void)sqxcgmove(s, s->outrec);
    return;
  }
  const int64_t n = s->reclen < st->inlen ? s->reclen : st->inlen;
  if (n > 0) std::memmove(s->outrec, row, static_cast<size_t>(n));
}

// Pages start over: nothing spooled, page 1 for writing.
void restart(stj_t *st) {
  st->warea = sqxbstart(st->buf, 1);
  st->wpage = 1;
  st->rpage = 0;
  st->rarea = nullptr;
  st->spooled = 0;
  st->replay = 0;
}

// The slot of spooled row k for writing (a new page after a full one), or null on a failure. A page held
// is used again only while the buffer's position is still on it (a replay may have moved it).
char *writeslot(stj_t *st, int64_t k) {
  sqx_xbuf_t *b = st->buf;
  const auto page = static_cast<int32_t>(k / st->perpage + 1);
  if (page != st->wpage || st->warea == nullptr || sqxbpos(b) != page) {
    if (page == 1 && b->written == 0) st->warea = sqxbstart(b, 1);
    else if (page > b->written) st->warea = sqxbnext(b);
    else st->warea = sqxbseek(b, page);
    st->wpage = page;
    if (st->warea == nullptr) return nullptr;
  }
  return reinterpret_cast<char *>(st->warea) + (k % st->perpage) * st->slot;
}

// The slot of spooled row k for reading, or null on a failure.
char *readslot(stj_t *st, int64_t k) {
  sqx_xbuf_t *b = st->buf;
  const auto page = static_cast<int32_t>(k / st->perpage + 1);
  if (page != st->rpage || st->rarea == nullptr || sqxbpos(b) != page) {
    st->rarea = sqxbseek(b, page);
    st->rpage = page;
    if (st->rarea == nullptr) return nullptr;
  }
  return reinterpret_cast<char *>(st->rarea) + (k % st->perpage) * st->slot;
}

hs_rc_t postopen(sqx_step_t *s, sql_node_t *node) {
  sql_stmtctx_t *ctx = s->stepctx;
  sqx_step_t *in = stepof(sqtchild(node, 1));
  auto *st = static_cast<stj_t *>(s->opstate);
  if (st == nullptr) {
    st = static_cast<stj_t *>(sqlalloc(ctx, sizeof(stj_t), 0));
    s->opstate = st;
  }
  st->inlen = in != nullptr && in->reclen > 0 ? in->reclen : s->reclen;
  if (in != nullptr && in->outrec == nullptr && in->reclen > 0)
    in->outrec = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(in->reclen), 0));
  if (s->outrec == nullptr && s->reclen > 0)
    s->outrec = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(s->reclen), 0));
  st->slot = (st->inlen + 7) / 8 * 8;
  if (st->slot <= 0) st->slot = 8;
  int64_t usable = 0;
  if (st->buf == nullptr) st->buf = sqxbnew(s, 3, &usable);
  else usable = sqxhpgsz(ctx);
  st->perpage = usable / st->slot;
  if (st->perpage <= 0) {
    xpmsg(SQL_MSGGROUP, kMsgNoRoom, static_cast<long>(st->slot));
    return SQX_RC_BUG;
  }
  restart(st);
  if (st->warea == nullptr) return SQX_RC_FAIL;
  s->eof = 0;
  return 0;
}

}  // namespace

hs_rc_t sqxstj(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *s = stepof(node);
  sql_stmtctx_t *ctx = s->stepctx;
  sql_node_t *input = sqtchild(node, 1);
  auto *st = static_cast<stj_t *>(s->opstate);
  switch (action) {
    case SQX_INIT:
      sqxsteptrace(s);
      sqxpush(ctx, input, SQX_INIT);
      return last;
    case SQX_OPEN:
      sqxpush(ctx, node, -SQX_OPEN);
      sqxpush(ctx, input, SQX_OPEN);
      return last;
    case -SQX_OPEN:
      if (last < 0) return last;
      return postopen(s, node);
    case SQX_GETREC: {
      if (st == nullptr) return SQX_RC_BUG;
      if (st->replay < st->spooled) {
        char *row = readslot(st, st->replay);
        if (row == nullptr) {
          xpmsg(SQL_MSGGROUP, kMsgPage);
          return SQX_RC_BUG;
        }
        ++st->replay;
        emit(s, st, row);
        return last;
      }
      if (s->eof != 0) return SQX_RC_EOF;
      sqxpush(ctx, node, -SQX_GETREC);
      sqxpush(ctx, input, SQX_GETREC);
      return last;
    }
    case -SQX_GETREC: {
      if (last == SQX_RC_EOF) {
        s->eof = 1;
        return last;
      }
      if (last < 0) return last;
      const sqx_step_t *in = stepof(input);
      char *row = writeslot(st, st->spooled);
      if (row == nullptr || in == nullptr || in->outrec == nullptr) return SQX_RC_FAIL;
      std::memcpy(row, in->outrec, static_cast<size_t>(st->inlen));
      sqxbwrt(st->buf);
      ++st->spooled;
      st->replay = st->spooled;
      emit(s, st, row);
      return last;
    }
    case SQX_REWIND:
      if (st == nullptr) return SQX_RC_EOF;
      st->replay = 0;
      return last;
    case SQX_REOPN: {
      const sql_node_t *in = input;
      if (in != nullptr && in->code == SQL_EXTR) {
        // A pass-through query cannot be read again: its rows are replayed.
        if (st != nullptr) st->replay = 0;
        return last;
      }
      sqxpush(ctx, input, SQX_REOPN);
      s->eof = 0;
      if (st != nullptr && st->buf != nullptr) {
        restart(st);
        if (st->warea == nullptr) return SQX_RC_FAIL;
      }
      return last;
    }
    case SQX_CLOSE:
      sqxpush(ctx, input, SQX_CLOSE);
      return last;
    case SQX_TERM:
      if (st != nullptr && st->buf != nullptr) {
        sqxbfree(st->buf);
        st->buf = nullptr;
      }
      return last;
    default:
      xpmsg(SQL_MSGGROUP, kMsgAction, action);
      return last;
  }
}

int64_t sqxstjrows(const sql_node_t *node) {
  const sqx_step_t *s = stepof(node);
  const auto *st = s != nullptr ? static_cast<const stj_t *>(s->opstate) : nullptr;
  return st != nullptr ? st->spooled : -1;
}
