// Row replication: the sources of the node are only counted (a table source whose table's row count is
// known and that has no WHERE by that count alone, any other by reading it to its end), and each input
// row, or the one row without an input, is returned the product of the counts times.
#include "sqxreps.h"

#include "sqltprint.h"
#include "sqxdisp.h"
#include "sqxfil.h"
#include "xpline.h"

namespace {

constexpr int32_t kMsgMarker = 466;
constexpr int32_t kMsgWhere = 467;
constexpr int32_t kMsgAction = 468;
constexpr int64_t kOneRow = 0x200;  // step flag: every source counts as one row at most

struct reps_t {
  int64_t known;      // product of the known row counts
  int64_t counted;    // product of the counted row counts
  int64_t total;      // rows to return per input row, once ready
  int64_t returned;   // rows returned for the current input row
  int32_t next;       // the next source to count
  int32_t ready;      // every source is counted
  int64_t count;      // rows of the source being counted
  int32_t haverow;    // an input row is in hand
  int32_t once;       // without an input: the rows were returned
  char marker;
};

sqx_step_t *stepof(const sql_node_t *n) { return n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr; }

int32_t nsources(const sql_node_t *node) {
  const sql_node_t *from = sqtchild(node, 3);
  if (from == nullptr) return 0;
  return from->code == SQL_FROM ? from->nkids : 1;
}
sql_node_t *source(sql_node_t *node, int32_t i) {
  sql_node_t *from = sqtchild(node, 3);
  if (from == nullptr) return nullptr;
  return from->code == SQL_FROM ? sqtchild(from, i) : (i == 0 ? from : nullptr);
}

// The row count of a table source that need not be read: known, with no WHERE; else -1.
int64_t knowncount(const sql_node_t *src) {
  if (src == nullptr || src->code != SQL_SRC || sqtchild(src, 2) != nullptr) return -1;
  const sql_node_t *t = sqtchild(src, 1);
  const auto *ref = t != nullptr && t->code == SQL_TABL ? static_cast<const sql_tabref_t *>(t->tabl.tabref) : nullptr;
  return ref != nullptr && ref->nobs >= 0 ? ref->nobs : -1;
}

// Queues the action for the input and every source that is read.
void toall(sql_stmtctx_t *ctx, sql_node_t *node, int16_t action) {
  for (int32_t i = nsources(node) - 1; i >= 0; --i) {
    sql_node_t *src = source(node, i);
    if (src != nullptr && knowncount(src) < 0) sqxpush(ctx, src, action);
  }
  if (sql_node_t *input = sqtchild(node, 1)) sqxpush(ctx, input, action);
}

void allocrec(sql_stmtctx_t *ctx, sqx_step_t *in) {
  if (in != nullptr && in->outrec == nullptr && in->reclen > 0)
    in->outrec = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(in->reclen), 0));
}

// Counting: the next source that must be read, or the total once none is left.
hs_rc_t countnext(sqx_step_t *s, sql_node_t *node, reps_t *st) {
  const int32_t n = nsources(node);
  while (st->next < n && knowncount(source(node, st->next)) >= 0) ++st->next;
  if (st->next >= n) {
    st->total = st->known * st->counted;
    if ((s->flags & kOneRow) != 0 && st->total > 0) st->total = 1;
    st->ready = 1;
    return 0;
  }
  st->count = 0;
  sqxpush(s->stepctx, node, SQX_ACT_REPSROW);
  sqxpush(s->stepctx, source(node, st->next), SQX_GETREC);
  return 0;
}

hs_rc_t countrow(sqx_step_t *s, sql_node_t *node, reps_t *st, hs_rc_t last) {
  if (last < 0) return last;
  if (last == SQX_RC_EOF || (last == SQX_RC_OK && (s->flags & kOneRow) != 0)) {
    if (last == SQX_RC_OK) st->count = 1;
    if (st->count == 0) {
      st->total = 0;  // an empty source: no row at all
      st->ready = 1;
      return 0;
    }
    st->counted *= st->count;
    ++st->next;
    sqxpush(s->stepctx, node, SQX_ACT_REPSCOUNT);
    return 0;
  }
  ++st->count;
  sqxpush(s->stepctx, node, SQX_ACT_REPSROW);
  sqxpush(s->stepctx, source(node, st->next), SQX_GETREC);
  return 0;
}

// One more copy of the current row through the early list, the assignment list and the move.
hs_rc_t emit(sqx_step_t *s, sql_node_t *node, reps_t *st, int32_t from) {
  if (sqtchild(node, 2) != nullptr) {
    xpmsg(SQL_MSGGROUP, kMsgWhere);
    return SQX_RC_BUG;
  }
  const int32_t fin = sqxfinrow(s, node, from, -1, s->outrec, &st->marker);
  if (fin == SQX_FIN_SUBQ) return SQX_RC_SUBQ;
  if (fin < 0) return fin;
  ++st->returned;
  return SQX_RC_OK;
}

hs_rc_t getrec(sqx_step_t *s, sql_node_t *node, reps_t *st) {
  if (st->total == 0) return SQX_RC_EOF;
  sql_node_t *input = sqtchild(node, 1);
  if (input == nullptr) {
    if (st->returned < st->total) return emit(s, node, st, SQX_FIN_EARLY);
    return SQX_RC_EOF;
  }
  if (st->haverow != 0 && st->returned < st->total) return emit(s, node, st, SQX_FIN_EARLY);
  st->haverow = 0;
  sqxpush(s->stepctx, node, -SQX_GETREC);
  sqxpush(s->stepctx, input, SQX_GETREC);
  return SQX_RC_OK;
}

}  // namespace

hs_rc_t sqxreps(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *s = stepof(node);
  sql_stmtctx_t *ctx = s->stepctx;
  auto *st = static_cast<reps_t *>(s->opstate);
  if (st == nullptr && action != SQX_INIT && action != SQX_TERM) return SQX_RC_BUG;
  switch (action) {
    case SQX_INIT: {
      sqxsteptrace(s);
      st = static_cast<reps_t *>(sqlalloc(ctx, sizeof(reps_t), 0));
      s->opstate = st;
      st->known = 1;
      st->counted = 1;
      st->total = -1;
      for (int32_t i = 0; i < nsources(node); ++i) {
        const int64_t n = knowncount(source(node, i));
        if (n >= 0) st->known *= n;
      }
      toall(ctx, node, SQX_INIT);
      return last;
    }
    case SQX_OPEN:
      sqxpush(ctx, node, -SQX_OPEN);
      toall(ctx, node, SQX_OPEN);
      return last;
    case -SQX_OPEN: {
      if (last < 0) return last;
      sql_node_t *input = sqtchild(node, 1);
      allocrec(ctx, stepof(input));
      if (input != nullptr) s->inrecs[1] = stepof(input)->outrec;
      for (int32_t i = 0; i < nsources(node); ++i) allocrec(ctx, stepof(source(node, i)));
      if (st->known > 0) {
        sqxpush(ctx, node, SQX_ACT_REPSCOUNT);
      } else {
        st->total = 0;
        st->ready = 1;
      }
      return last;
    }
    case SQX_ACT_REPSCOUNT:
      return countnext(s, node, st);
    case SQX_ACT_REPSROW:
      return countrow(s, node, st, last);
    case SQX_GETREC:
      return getrec(s, node, st);
    case -SQX_GETREC:
      if (last == SQX_RC_EOF || last < 0) return last;
      st->haverow = 1;
      st->returned = 0;
      return emit(s, node, st, SQX_FIN_EARLY);
    case SQX_REOPN:
      st->counted = 1;
      st->total = st->known > 0 ? -1 : 0;
      st->returned = 0;
      st->count = 0;
      st->next = 0;
      st->ready = st->known > 0 ? 0 : 1;
      st->haverow = 0;
      s->eof = 0;
      if (st->known > 0) sqxpush(ctx, node, SQX_ACT_REPSCOUNT);
      toall(ctx, node, SQX_REOPN);
      return last;
    case SQX_CLOSE:
      toall(ctx, node, SQX_CLOSE);
      return last;
    case SQX_TERM:
      return last;
    case SQX_SUBQR: {
      const char m = st->marker;
      if (m == '1') return emit(s, node, st, SQX_FIN_EARLY);
      if (m == '2' || m == '3') return emit(s, node, st, SQX_FIN_ASSIGN);
      xpmsg(SQL_MSGGROUP, kMsgMarker, static_cast<const char *>(&st->marker));
      return SQX_RC_BUG;
    }
    default:
      xpmsg(SQL_MSGGROUP, kMsgAction, action);
      return last;
  }
}

int64_t sqxrepstotal(const sql_node_t *node) {
  const sqx_step_t *s = stepof(node);
  const auto *st = s != nullptr && node->code == SQL_REPS ? static_cast<const reps_t *>(s->opstate) : nullptr;
  return st != nullptr && st->ready != 0 ? st->total : -1;
}
