// The parallel join operator "sqxjpll": at the first getrec it gathers the rows of its two inputs (unless the
// join's own threads read both tables themselves), then a driver thread and the method's workers join them in
// key order and hand the paired rows through a worker queue of fixed-size buffers; getrec finishes one pair
// per call into the step's output record.
#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include "hslog.h"
#include "pllj.h"
#include "sqlplljrng.h"
#include "sqlplljut.h"
#include "sqlrow.h"
#include "sqltprint.h"
#include "sqxdisp.h"
#include "sqxjpage.h"
#include "sqxstep.h"
#include "vvgcb.h"
#include "xpline.h"
#include "xpprint.h"

namespace {

constexpr const char *kFile = "ssql/src/sqlplljoin";
// The join's threads see the statement thread's libraries: a directly read table is opened through them.
constexpr unsigned kThreadFlags = VV_OWNPRINT | VV_SHAREPOOL | VV_INHLIBLIST;
// Continuations: a row (or the end) of the first or the second input has arrived.
constexpr int16_t kRead0 = 41;
constexpr int16_t kRead1 = 42;

sqx_step_t *stepof(sql_node_t *n) { return n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr; }
sql_node_t *inputof(sql_node_t *node, int32_t which) { return sqtchild(sqtchild(node, 1), which); }

// The table leaf under an input (a filter looked through).
const sql_node_t *tableleaf(const sql_node_t *in) {
  if (in != nullptr && in->code == SQL_FIL) in = sqtchild(in, 1);
  if (in == nullptr || in->code != SQL_SRC) return nullptr;
  const sql_node_t *leaf = sqtchild(in, 1);
  return leaf != nullptr && leaf->code == SQL_TABL ? leaf : nullptr;
}

// The failure tail: logged once, the code kept as the state's and the statement's status; -3.
hs_rc_t errtail(pllj_state_t *st, hs_rc_t rc, int32_t line) {
  PllJoinErr(st, rc, kFile, line);
  hs_rc_t code = st->status.load();
  if (code >= 0) {
    code = rc == -4 ? PLLJ_RC_NOMEM : (rc == -3 || rc >= 0) ? PLLJ_RC_FAIL : rc;
    st->status.store(code);
  }
  st->ctx->lastrc = code;
  return SQX_RC_FAIL;
}

// The keys of the join condition, located in the two inputs' records. 0, or -1.
int32_t keysof(pllj_state_t *st) {
  const sql_node_t *cond = sqtchild(st->node, 2);
  if (cond == nullptr || (cond->code != SQL_CEQ && cond->code != SQL_LAND)) cond = sqtchild(st->node, 3);
  if (cond == nullptr) return -1;
  const int32_t n = cond->code == SQL_LAND ? cond->nkids : 1;
  if (n != st->nkeys || n > PLLJ_MAXKEYS) return -1;
  for (int32_t k = 0; k < n; ++k) {
    const sql_node_t *c = cond->code == SQL_LAND ? sqtchild(cond, k) : cond;
    if (c == nullptr || c->code != SQL_CEQ) return -1;
    const sql_node_t *a = sqtchild(c, 0), *b = sqtchild(c, 1);
    if (a == nullptr || b == nullptr || a->code != SQL_SYM || b->code != SQL_SYM || !a->symb.bound || !b->symb.bound)
      return -1;
    if (a->symb.input == 2) std::swap(a, b);
    if (a->symb.input != 1 || b->symb.input != 2) return -1;
    st->tab[0].keys[k] = {a->symb.offset, a->symb.loclen, a->symb.loctype};
    st->tab[1].keys[k] = {b->symb.offset, b->symb.loclen, b->symb.loctype};
  }
  return 0;
}

// The requested thread count: CONCURRENCY (at most 64), else half the processors, at least 2.
int32_t requested(const sql_stmtctx_t *ctx) {
  if (ctx->concurrency > 0) return std::min(ctx->concurrency, 64);
  const int32_t half = static_cast<int32_t>(std::thread::hardware_concurrency() / 2);
  return half > 2 ? half : 2;
}

// Stops every thread of the join and waits for the driver (which waits for its workers).
void stopall(pllj_state_t *st) {
  st->cancel.store(1);
  if (st->onstop != nullptr) st->onstop(st);
  if (st->outq != nullptr) (void)pllqclose(st->outq, PLLQ_EOD);
  {
    std::lock_guard<std::mutex> hold(st->startlock);
  }
  st->startcond.notify_all();
  if (st->drvthread != nullptr) (void)hsthrjoin(st->drvthread, &st->drvthread, nullptr);
  st->drvthread = nullptr;
  pllqfree(st->outq);
  st->outq = nullptr;
  st->curbuf = nullptr;
  st->started = 0;
  st->cancel.store(0);
}

// Starts the join over the gathered rows: the method's setup, the output queue and the driver thread.
hs_rc_t startjoin(sqx_step_t *s, pllj_state_t *st) {
  st->status.store(0);
  st->flags.fetch_and(~(PLLJ_EMPTY | PLLJ_QUIET));
  hs_rc_t rc = st->setup(st, requested(st->ctx));
  if (rc != 0) return errtail(st, rc, 1342);
  st->bufcount = st->bufsperthread * st->threads;
  const int32_t len = std::max(st->outrowlen, 1);
  st->rowsperbuf = st->outrowlen > 0 ? std::max(1048576 / st->outrowlen, 256) : 256;
  for (;;) {
    rc = pllqnew(len, st->rowsperbuf, st->bufcount, &st->outq);
    if (rc == 0 || st->rowsperbuf / 2 < 256) break;
    st->rowsperbuf /= 2;
  }
  if (rc != 0) return errtail(st, PLLJ_RC_NOMEM, 1043);
  try {
    st->workers.assign(static_cast<size_t>(st->threads), pllj_worker_t{});
  } catch (const std::bad_alloc &) {
    return errtail(st, -4, 1043);
  }
  st->drvsignalled = 0;
  std::unique_lock<std::mutex> hold(st->drvlock);
  rc = vvcrthrd(nullptr, nullptr, st->driver, s->stepnode, 0, &st->drvthread, kThreadFlags);
  if (rc != 0) {
    st->drvthread = nullptr;
    hold.unlock();
    xpprintf("%1zParallel Join: Unable to start Join Driver thread");
    return errtail(st, rc, 1451);
  }
  st->started = 1;
  st->drvcond.wait(hold, [st] { return st->drvsignalled != 0; });
  return 0;
}

// Appends the input's current record to its table's rows: false when memory runs out.
bool gather(sqx_step_t *s, pllj_state_t *st, int32_t t) {
  const sqx_step_t *in = stepof(inputof(s->stepnode, t));
  pllj_table_t &tb = st->tab[t];
  try {
    if (tb.rowlen > 0 && in->outrec != nullptr) tb.rows.insert(tb.rows.end(), in->outrec, in->outrec + tb.rowlen);
  } catch (const std::bad_alloc &) {
    return false;
  }
  ++tb.rowcount;
  return true;
}

// Hands out the next finished pair, reading buffers from the output queue.
hs_rc_t deliver(sqx_step_t *s, sql_node_t *node, pllj_state_t *st) {
  if (!st->started) {
    const hs_rc_t rc = startjoin(s, st);
    if (rc != 0) return rc;
  }
  for (;;) {
    if (st->status.load() != 0) return errtail(st, st->status.load(), 1458);
    if (st->curbuf == nullptr) {
      pllq_buf_t *b = nullptr;
      const hs_rc_t rc = pllqget(st->outq, &b);
      if (rc < 0) return errtail(st, st->status.load() != 0 ? st->status.load() : rc, 1469);
      if (b == nullptr) {
        if (st->status.load() != 0) return errtail(st, st->status.load(), 1458);
        s->eof = 1;
        return SQX_RC_EOF;
      }
      ++st->bufsgot;
      st->curbuf = b;
    }
    pllq_buf_t *b = st->curbuf;
    char *row = reinterpret_cast<char *>(b->data) + b->readoff;
    s->inrecs[1] = row;
    s->inrecs[2] = row + st->tab[0].rowlen;
    char marker = 0;
    const int32_t fin = sqxjfinish(s, node, &marker, 1, SQX_JFROM_EARLY, -1);
    b->readoff += st->outrowlen;
    if (++b->rowsread >= b->rows) {
      const hs_rc_t rc = pllqfreeput(st->outq, b);
      st->curbuf = nullptr;
      ++st->bufsback;
      if (rc < 0) return errtail(st, rc, 1542);
    }
    if (fin == SQX_JDONE) return SQX_RC_OK;
    if (fin == SQX_JDROP) continue;
    return errtail(st, fin == SQX_JSUBQ ? PLLJ_RC_FAIL : fin, 1542);
  }
}

// Prepares the state at init: the kind of join, the keys, the tables' rows and rows of missing values.
hs_rc_t plljprep(sqx_step_t *s, pllj_state_t *st) {
  if (keysof(st) != 0) return PLLJ_RC_FAIL;
  for (int32_t t = 0; t < 2; ++t) {
    sqx_step_t *in = stepof(inputof(s->stepnode, t));
    if (in == nullptr) return PLLJ_RC_FAIL;
    pllj_table_t &tb = st->tab[t];
    tb.rowlen = in->reclen > 0 ? static_cast<int32_t>(in->reclen) : 0;
    // The input delivers its rows into its own record, made here as the serial joins make it.
    if (in->outrec == nullptr)
      in->outrec = static_cast<char *>(sqlalloc(st->ctx, static_cast<size_t>(std::max(tb.rowlen, 8)), 0));
    tb.nullrow.assign(static_cast<size_t>(std::max(tb.rowlen, 1)), 0);
    sqx_keycol_t col{};
    for (int32_t c = 0; c < in->noutcols; ++c) {
      col.length = in->outcols[c].length;
      col.kind = in->outcols[c].type;
      col.offset = in->outcols[c].offset;
      if (col.offset + col.length <= tb.rowlen && sqlsetmiss(tb.nullrow.data(), &col, 1) != 0) return PLLJ_RC_FAIL;
    }
    tb.getrow = PllJoinGetRow;
    tb.putrow = PllJoinPutRow;
    tb.ordflags = 0;
    if (const sql_node_t *leaf = tableleaf(inputof(s->stepnode, t))) {
      const auto *ref = static_cast<const sql_tabref_t *>(leaf->tabl.tabref);
      tb.libref = leaf->tabl.libref;
      tb.name = leaf->tabl.name;
      tb.namelen = leaf->tabl.namelen;
      tb.alias = ref != nullptr ? ref->alias : nullptr;
      tb.aliaslen = ref != nullptr ? ref->aliaslen : 0;
    }
  }
  // Both tables are read by the join's own threads when both can be, except by the index method of an outer
  // join, whose rows beyond a table's ranges only the gathered rows show.
  bool direct = st->method == 2 || (st->flags.load() & PLLJ_INNER) != 0;
  for (int32_t t = 0; t < 2; ++t)
    direct = pllj_directok(st, stepof(inputof(s->stepnode, t)), inputof(s->stepnode, t), &st->tab[t]) && direct;
  st->direct = direct ? 1 : 0;
  if (!direct)
    for (pllj_table_t &tb : st->tab) tb.direct = nullptr;
  st->readorder[0] = 0;
  st->readorder[1] = 1;
  st->outrowlen = st->tab[0].rowlen + st->tab[1].rowlen;
  st->filebase = static_cast<int32_t>(reinterpret_cast<uintptr_t>(st) >> 4) % 65535;
  xpsinkget(&st->sink, &st->sinkuser);
  return 0;
}

void clearrows(pllj_state_t *st) {
  pllj_wherefree(st);
  for (pllj_table_t &tb : st->tab) {
    std::vector<char>().swap(tb.rows);
    tb.rowcount = 0;
  }
  st->loaded = 0;
}

}  // namespace

void PllJoinFinish(pllj_state_t *st) {
  const hs_rc_t rc = st->status.load();
  (void)pllqclose(st->outq, rc != 0 ? rc : PLLQ_EOD);
}

hs_rc_t sqxjpll(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *s = stepof(node);
  sql_stmtctx_t *ctx = s->stepctx;
  auto *st = static_cast<pllj_state_t *>(s->opstate);
  sql_node_t *first = inputof(node, 0), *second = inputof(node, 1);
  if (st == nullptr) return last;
  switch (action) {
    case SQX_INIT: {
      sqxsteptrace(s);
      if ((ctx->opts.optflags & 0x20) != 0 || sqltrace(ctx, "pllj$") != 0)
        xpprintf(st->method == 1 ? "%3zParallel Index Join Method Selected" : "%3zParallel Merge Join Method Selected");
      // Join kinds as the planner records them: 0 inner, 1 one-sided keeping the second input, else full.
      const int64_t k = s->flags & 3;
      int32_t f = st->flags.load() & PLLJ_COUNT;
      if (node->code == SQL_JOIN || k == 0) f |= PLLJ_INNER;
      else if (k == 1) f |= PLLJ_ONESIDED;
      else f |= PLLJ_FULL;
      st->flags.store(f);
      st->preserved = 1;
      st->finish = PllJoinFinish;
      st->bufsperthread = 2;
      const hs_rc_t rc = plljprep(s, st);
      if (rc != 0) return errtail(st, rc, 1342);
      sqxpush(ctx, second, SQX_INIT);
      sqxpush(ctx, first, SQX_INIT);
      return last;
    }
    case SQX_OPEN:
      if (st->started) stopall(st);
      clearrows(st);
      s->eof = 0;
      sqxpush(ctx, second, SQX_OPEN);
      sqxpush(ctx, first, SQX_OPEN);
      return last;
    case SQX_GETREC:
      if (!st->loaded && st->direct) {
        // The join's threads read the tables themselves: nothing to gather; each of them evaluates the tables'
        // WHERE with its own tree (the driver's is the last).
        if (pllj_wherebuild(st, requested(ctx) + 1) != 0) return errtail(st, PLLJ_RC_FAIL, 1215);
        for (pllj_table_t &tb : st->tab) tb.rowcount = tb.none != 0 ? 0 : tb.nobs;
        st->loaded = 1;
      }
      if (st->loaded) return deliver(s, node, st);
      sqxpush(ctx, node, kRead0);
      sqxpush(ctx, first, SQX_GETREC);
      return 0;
    case kRead0:
    case kRead1: {
      const int32_t t = action == kRead0 ? 0 : 1;
      if (last == SQX_RC_OK) {
        if (!gather(s, st, t)) return errtail(st, -4, 1215);
        sqxpush(ctx, node, action);
        sqxpush(ctx, t == 0 ? first : second, SQX_GETREC);
        return 0;
      }
      if (last != SQX_RC_EOF) return last < 0 ? last : errtail(st, PLLJ_RC_FAIL, 1469);
      if (t == 0) {
        sqxpush(ctx, node, kRead1);
        sqxpush(ctx, second, SQX_GETREC);
        return 0;
      }
      st->loaded = 1;
      return deliver(s, node, st);
    }
    case SQX_CLOSE:
      sqxpush(ctx, second, SQX_CLOSE);
      sqxpush(ctx, first, SQX_CLOSE);
      return last;
    case SQX_TERM:
      // The state lives in the statement pool and is never destroyed: everything it holds on the heap goes
      // back here.
      stopall(st);
      clearrows(st);
      for (pllj_table_t &tb : st->tab) std::vector<char>().swap(tb.nullrow);
      std::vector<const char *>().swap(st->stream);
      std::vector<pllj_worker_t>().swap(st->workers);
      PllRngFree(st);
      return last;
    case SQX_REOPN:
      // The gathered rows stay: the next getrec runs the join over them again from the first pair.
      stopall(st);
      s->eof = 0;
      return last;
    default:
      return errtail(st, PLLJ_RC_FAIL, 1629);
  }
}
