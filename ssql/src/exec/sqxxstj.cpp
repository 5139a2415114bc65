// The star-join operator (see sqxxstj.h): the XSTJ step's method, the state's four operations with the
// result queue and the method thread, and the dimension readers, which read a dimension's rows into 4 MiB
// blocks (spilling further blocks to a temporary stream) or set up its keyed lookups.
#include "sqxxstj.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "hsthread.h"
#include "hsutil.h"
#include "sqlstarutl.h"
#include "sqlstream.h"
#include "sqlsym.h"
#include "sqxsrc.h"
#include "sqxdisp.h"
#include "vvgcb.h"
#include "whnode.h"
#include "xiindex.h"
#include "xmkpool.h"
#include "xomem.h"
#include "xomrow.h"
#include "xpline.h"
#include "xvplan.h"
#include "zavl.h"

namespace {

// Runs a star join on threads of its own behind a step method that serves rows one at a time.
// stj_init prepares, on the statement thread, the blocks, get plans and WHERE trees the threads
// use; stj_open then starts the method thread, which passes result buffers through the queue to
// stj_getrec, and stj_term stops and joins it before freeing anything. Dimension rows are
// collected by stj_dimkeep, finished by stj_dimdone and read back through the dimension's next and
// rewind pointers, whether they stayed in memory or were spilled. stj_dimlookups can turn those
// rows into a keyed lookup, and without one stj_dimstart sets up an index.
constexpr unsigned kWorkerFlags = VV_OWNPRINT | VV_OWNLIBLIST | VV_SHAREPOOL;  // 22

sql_sym_t *symbolof(const void *p) { return static_cast<sql_sym_t *>(const_cast<void *>(p)); }

// A named expression followed through its plain-symbol expressions; null when one is no SYM leaf.
sql_sym_t *chain(sql_sym_t *s) {
  // The bound of 1000 steps ends the walk even if the expressions refer to each other in a circle.
  // The result may then still be an expression symbol, so callers that need a table column test
  // for SYM_VAR themselves.
  for (int32_t guard = 0; s != nullptr && s->kind == SYM_ASGN && guard < 1000; ++guard) {
    const sql_node_t *e = s->tmp.expr;
    if (e == nullptr || e->code != SQL_SYM) return nullptr;
    s = static_cast<sql_sym_t *>(e->symb.sym);
  }
  return s;
}

// Finds the step's output column for a resolved symbol. Two different symbols also match when both
// name the same column object of the same table reference; the test for a non-null column object
// keeps two unresolved columns of one table from being taken as equal. A null step gives null.
const sqx_colent_t *findcol(const sqx_step_t *s, const sql_sym_t *want) {
  for (int32_t i = 0; s != nullptr && i < s->noutcols; ++i) {
    const sql_sym_t *c = chain(symbolof(s->outcols[i].sym));
    if (c == want || (c != nullptr && want != nullptr && c->kind == SYM_VAR && want->kind == SYM_VAR &&
                      c->var.tabref == want->var.tabref && c->var.col != nullptr && c->var.col == want->var.col))
      return &s->outcols[i];
  }
  return nullptr;
}

// A get plan of the source's row layout on the member: every entry a table column.
hs_rc_t getplan(xo_member_t *m, const sqx_step_t *s, char *target, void **out) {
  // The plan is built in three stages: begun for a number of columns, given one entry per column,
  // then completed. The caller's pointer is set only after the last stage succeeds, so a failure
  // leaves it as it was.
  xv_getplan_t *p = nullptr;
  hs_rc_t rc = xvgeti(m, s->noutcols, &p);
  if (rc < 0) return rc;
  for (int32_t i = 0; i < s->noutcols; ++i) {
    const sql_sym_t *sym = chain(symbolof(s->outcols[i].sym));
    if (sym == nullptr || sym->kind != SYM_VAR) return STJ_RC_TREE;
    rc = xvgetd(p, sym->ordinal, s->outcols[i].offset, target, s->outcols[i].length);
    if (rc < 0) return rc;
  }
  rc = xvgete(p);
  if (rc < 0) return rc;
  *out = p;
  return 0;
}

// Body of the method thread. Whatever way the method ends, its code is kept in methodrc and the
// queue is closed with it, which is how a reader waiting in stj_getrec learns that no more buffers
// will come.
void *methodthread(void *arg) {
  auto *st = static_cast<stj_state_t *>(arg);
  (void)xpsinkset(stj_msgsink, st);
  hs_rc_t rc = st->method(st);
  // The method may end with a partly filled buffer still in hand. One with rows is queued as the
  // last result, and an empty one goes back to the free buffers, because stj_getrec copies a row
  // before it looks at the row count.
  if ((rc == 0 || rc == STJ_RC_EOD) && st->outbuf != nullptr) {
    if (st->outbuf->rows > 0) rc = pllqput(st->queue, st->outbuf);
    else rc = pllqfreeput(st->queue, st->outbuf);
    if (rc == 0) rc = STJ_RC_EOD;
  }
  st->outbuf = nullptr;
  if (rc == 0) rc = STJ_RC_EOD;
  st->methodrc = rc;
  (void)pllqclose(st->queue, rc);
  return nullptr;
}

// The reader of a phase-1 dimension on its own thread: every row that passes the WHERE clause into the
// dimension's blocks.
void *dimthread(void *arg) {
  auto *d = static_cast<stj_dim_t *>(arg);
  stj_state_t *st = d->state;
  (void)xpsinkset(stj_msgsink, st);
  hs_rc_t rc = 0;
  xo_member_t *m = d->tabref != nullptr ? d->tabref->member : nullptr;
  // The block must already have been made by stj_init: with it in place the stj_dimblock call
  // below only resets the counters and does not allocate from the statement's memory on this
  // thread.
  if (m == nullptr || d->step == nullptr || d->stage == nullptr || d->block == nullptr) rc = STJ_RC_TREE;
  if (rc == 0) rc = stj_dimblock(d, d->rowlen, st->dimblock);
  if (rc == 0) rc = xoseek2(m);
  // Until here nrows holds the figure stj_init summed into phase1rows; from now on stj_dimkeep
  // counts the rows really kept.
  d->nrows = 0;
  while (rc == 0) {
    // Both flags are polled for each record, before the WHERE clause, so a long run of rejected
    // rows cannot delay a stop.
    if (*d->stop != 0 || st->ctx->cancel.load(std::memory_order_acquire) != 0) {
      rc = STJ_RC_STOP;
      break;
    }
    void *rec = nullptr;
    const hs_rc_t r = xoread(m, &rec);
    if (r == STJ_RC_EOD || r > 0) break;
    if (r < 0) {
      rc = r;
      break;
    }
    const int32_t w = stj_whtrue(d->whtree, rec);
    if (w < 0) {
      rc = w;
      break;
    }
    if (w == 0) continue;
    (void)xgmove(static_cast<xv_getplan_t *>(d->getplan), d->stage);
    rc = stj_dimkeep(d, d->stage);
  }
  if (rc == 0) rc = stj_dimdone(d);
  // A requested stop is not reported as an error, but like a failure it drops the spill stream.
  // The status is stored last and is read by stj_dimwait after it has joined the thread.
  if (rc != 0 && rc != STJ_RC_STOP) (void)stj_error(st->ctx, rc, "sqxxstj", __LINE__);
  if (rc != 0) stj_dimspillfree(d);
  d->status = rc;
  return nullptr;
}

}  // namespace

hs_rc_t sqxxstj(int32_t action, sql_node_t *node, hs_rc_t last) {
  auto *s = node != nullptr ? static_cast<sqx_step_t *>(node->data) : nullptr;
  auto *plan = s != nullptr ? static_cast<stj_plan_t *>(s->opstate) : nullptr;
  // Without a plan the incoming status passes through unchanged. With a plan but no state, init
  // and open fail, getrec reports end of rows, and close and term do nothing.
  if (plan == nullptr) return last;
  stj_state_t *st = plan->state;
  sql_stmtctx_t *ctx = s->stepctx;
  switch (action) {
    case 1: {
      sqxsteptrace(s);
      if (st == nullptr) return SQX_RC_FAIL;
      const hs_rc_t rc = st->init(st, node);
      if (rc != 0) {
        ctx->lastrc = rc;
        return SQX_RC_FAIL;
      }
      return last;
    }
    case 2: {
      if (st == nullptr) return SQX_RC_FAIL;
      const hs_rc_t rc = st->open(st, node);
      if (rc != 0) {
        (void)sqlrcmsg(rc < 0 ? rc : -rc);
        ctx->lastrc = rc;
        return SQX_RC_FAIL;
      }
      return last;
    }
    case 3: {
      ++plan->getrecs;
      if (st == nullptr) return SQX_RC_EOF;
      const hs_rc_t rc = st->getrec(st, node);
      // Zero means a row is in the step's record, a positive code is the end of the rows, and a
      // negative one is a failure kept as the statement's status.
      if (rc == 0) return last;
      if (rc > 0) return SQX_RC_EOF;
      (void)sqlrcmsg(rc);
      ctx->lastrc = rc;
      return SQX_RC_FAIL;
    }
    // Close and term share one path. Clearing the plan's state makes whichever comes second a
    // no-op and turns a later getrec into end of rows.
    case 4:
    case 5:
      if (st != nullptr) {
        const hs_rc_t rc = st->term(st, node);
        if (rc != 0) (void)sqlrcmsg(rc < 0 ? rc : -rc);
        plan->state = nullptr;
      }
      return last;
    default:
      xpprintf("%1zsqxxstj: Unexpected action code=%d", action);
      return SQX_RC_FAIL;
  }
}

// Resolves each output column to its source and creates what the threads will need. Most
// allocations are guarded by a null test, so what already exists is kept.
hs_rc_t stj_init(stj_state_t *st, sql_node_t *xstj) {
  sqx_step_t *xs = st->xstep;
  if (xs == nullptr || xstj == nullptr) return STJ_RC_TREE;
  st->rowlen = xs->reclen;
  if (xs->outrec == nullptr && xs->reclen > 0)
    xs->outrec = static_cast<char *>(sqlalloc(st->ctx, static_cast<size_t>(xs->reclen), 0));
  st->noutcols = xs->noutcols;
  st->outcols = static_cast<stj_outcol_t *>(
      sqlalloc(st->ctx, sizeof(stj_outcol_t) * static_cast<size_t>(xs->noutcols + 1), 0));
  for (int32_t i = 0; i < xs->noutcols; ++i) {
    sql_sym_t *want = chain(symbolof(xs->outcols[i].sym));
    if (want == nullptr || want->kind != SYM_VAR) return stj_error(st->ctx, STJ_RC_TREE, "sqxxstj", __LINE__);
    stj_outcol_t &c = st->outcols[i];
    // The fact table is tried first, then the dimensions in order, and the first source that
    // delivers the column wins. A column found in none of them fails the init.
    if (const sqx_colent_t *e = findcol(st->factstep, want); e != nullptr) {
      c = {st->plan->facttabl, e, nullptr};
      continue;
    }
    for (int32_t k = 0; k < st->n && c.ent == nullptr; ++k) {
      stj_dim_t *d = &st->dims[k];
      if (const sqx_colent_t *e = findcol(d->step, want); e != nullptr) {
        c = {d->tabl, e, d};
        ++d->noutcols;
      }
    }
    if (c.ent == nullptr) return stj_error(st->ctx, STJ_RC_TREE, "sqxxstj", __LINE__);
  }
  // What the worker threads use is made here, on the statement thread: row blocks, get plans and the
  // WHERE trees over the members' records.
  st->phase1rows = 0;
  for (int32_t k = 0; k < st->n; ++k) {
    stj_dim_t *d = &st->dims[k];
    if (d->step == nullptr || d->tabref == nullptr || d->tabref->member == nullptr)
      return stj_error(st->ctx, STJ_RC_TREE, "sqxxstj", __LINE__);
    if (d->step->noutcols == 1) d->flags |= STJ_ONECOL;
    if ((d->flags & STJ_PHASE1) != 0) st->phase1rows += static_cast<double>(d->nrows > 0 ? d->nrows : 0);
    // The row length is raised to at least 8 bytes, so a step with a very short record still gets
    // usable buffers.
    d->rowlen = std::max<int64_t>(d->step->reclen, 8);
    if (d->stage == nullptr) d->stage = static_cast<char *>(sqlalloc(st->ctx, static_cast<size_t>(d->rowlen), 0));
    // A phase-1 dimension gets a full block for many rows; any other one gets room for a single
    // row, which is overwritten by each fetch.
    if ((d->flags & STJ_PHASE1) != 0 && d->block == nullptr) {
      if (hs_rc_t rc = stj_dimblock(d, d->rowlen, st->dimblock); rc != 0) return stj_error(st->ctx, rc, "sqxxstj", __LINE__);
    } else if (d->block == nullptr) {
      d->block = static_cast<char *>(sqlalloc(st->ctx, static_cast<size_t>(d->rowlen), 0));
    }
    if (d->getplan == nullptr) {
      // Phase-1 rows are decoded into the stage area and then copied by stj_dimkeep, since their
      // place in the block moves with every row. The other dimensions have one fixed place, so
      // they decode straight into it.
      char *target = (d->flags & STJ_PHASE1) != 0 ? d->stage : d->block;
      if (hs_rc_t rc = getplan(d->tabref->member, d->step, target, &d->getplan); rc != 0)
        return stj_error(st->ctx, rc, "sqxxstj", __LINE__);
    }
    if (d->where != nullptr && d->whtree == nullptr) {
      d->whtree = sqxsrcwhtree(d->step, d->tabref, d->tabref->member, d->where);
      if (d->whtree == nullptr) return stj_error(st->ctx, STJ_RC_TREE, "sqxxstj", __LINE__);
    }
  }
  // The fact-side join columns as WHERE names over the fact record, for the IN-sets of the method thread.
  auto *fact = st->plan->facttabl != nullptr ? static_cast<sql_tabref_t *>(st->plan->facttabl->tabl.tabref) : nullptr;
  for (int32_t k = 0; k < st->n && fact != nullptr && fact->member != nullptr; ++k) {
    stj_dim_t *d = &st->dims[k];
    if (d->factname == nullptr && d->factsymnode != nullptr)
      d->factname = sqxsrcwhtree(st->factstep, fact, fact->member, d->factsymnode);
  }
  // The fact row buffer has to exist before the get plan below, which is built with its address as
  // the target.
  if (st->factstep != nullptr && st->factrow == nullptr)
    st->factrow = static_cast<char *>(sqlalloc(st->ctx, static_cast<size_t>(std::max<int64_t>(st->factstep->reclen, 8)), 0));
  auto *ft = st->plan->facttabl != nullptr ? static_cast<sql_tabref_t *>(st->plan->facttabl->tabl.tabref) : nullptr;
  if (ft != nullptr && ft->member != nullptr && st->factstep != nullptr) {
    st->factmember = ft->member;
    if (st->factplan == nullptr) {
      if (hs_rc_t rc = getplan(ft->member, st->factstep, st->factrow, &st->factplan); rc != 0)
        return stj_error(st->ctx, rc, "sqxxstj", __LINE__);
    }
    if (st->plan->factwhere != nullptr && st->factwh == nullptr) {
      st->factwh = sqxsrcwhtree(st->factstep, ft, ft->member, st->plan->factwhere);
      if (st->factwh == nullptr) return stj_error(st->ctx, STJ_RC_TREE, "sqxxstj", __LINE__);
    }
  }
  // The lockmade mark ensures the lock is initialised once and that stj_term destroys it only if
  // it was made.
  if (st->lockmade == 0) {
    const hs_rc_t rc = hsrwinit(&st->lock, 0, nullptr);
    if (rc != 0) return stj_error(st->ctx, rc, "sqxxstj", __LINE__);
    st->lockmade = 1;
  }
  xpsinkget(&st->sink, &st->sinkuser);
  return 0;
}

hs_rc_t stj_open(stj_state_t *st, sql_node_t *) {
  if (st->queue == nullptr) {
    const hs_rc_t rc = pllqnew(static_cast<int32_t>(std::max<int64_t>(st->rowlen, 1)), st->rowsperbuf, st->nbufs, &st->queue);
    if (rc != 0) return stj_error(st->ctx, rc, "sqxxstj", __LINE__);
  }
  if (st->method == nullptr) return stj_error(st->ctx, STJ_RC_THREAD, "sqxxstj", __LINE__);
  // These fields are reset before the thread is started, because the running thread reads the stop
  // flag and writes methodrc.
  st->stop = 0;
  st->methodrc = 0;
  st->inbuf = nullptr;
  const hs_rc_t rc = vvcrthrd(nullptr, nullptr, methodthread, st, 0, &st->thread, kWorkerFlags);
  if (rc != 0) {
    st->thread = nullptr;
    xpprintf("%1zSTARJOIN(%d): Unable to start thread on STARJOIN", 1554);
    return stj_error(st->ctx, STJ_RC_THREAD, "sqxxstj", 1554);
  }
  return 0;
}

// Serves one row per call from a buffer held in inbuf between calls. With 40-byte rows and two
// already read, the next row starts at byte 80. Each queued buffer must hold at least one row.
hs_rc_t stj_getrec(stj_state_t *st, sql_node_t *) {
  if (st->inbuf == nullptr) {
    pllq_buf_t *b = nullptr;
    const hs_rc_t rc = pllqget(st->queue, &b);
    if (rc < 0) return rc;
    if (b == nullptr) return STJ_RC_EOD;
    st->inbuf = b;
  }
  pllq_buf_t *b = st->inbuf;
  std::memcpy(st->xstep->outrec, b->data + static_cast<int64_t>(b->rowsread) * st->rowlen, static_cast<size_t>(st->rowlen));
  // A drained buffer is returned at once so the method thread can fill it again; the queue has
  // only nbufs of them.
  if (++b->rowsread >= b->rows) {
    st->inbuf = nullptr;
    (void)pllqfreeput(st->queue, b);
  }
  return 0;
}

hs_rc_t stj_term(stj_state_t *st, sql_node_t *) {
  // The order matters: the stop flag ends the scan loops, closing the queue releases a thread
  // waiting on it, and only then can the join return. The queue, trees and lock are freed further
  // down, when the thread can no longer use them.
  if (st->thread != nullptr) {
    st->stop = 1;
    (void)pllqclose(st->queue, STJ_RC_STOP);
    void *res = nullptr;
    (void)hsthrjoin(st->thread, &st->thread, &res);
    st->thread = nullptr;
    st->stop = 0;
  }
  // The dimension threads are joined by the method thread; any left (a method that ended early) here.
  for (int32_t k = 0; k < st->n; ++k) {
    stj_dim_t *d = &st->dims[k];
    if (d->thread != nullptr) {
      void *res = nullptr;
      (void)hsthrjoin(d->thread, &d->thread, &res);
      d->thread = nullptr;
    }
    stj_dimspillfree(d);
  }
  pllqfree(st->queue);
  st->queue = nullptr;
  st->inbuf = nullptr;
  st->outbuf = nullptr;
  for (int32_t k = 0; k < st->n; ++k) {
    if (st->dims[k].whtree != nullptr) whfree(&st->dims[k].whtree, nullptr, nullptr);
    if (st->dims[k].factname != nullptr) whfree(&st->dims[k].factname, nullptr, nullptr);
  }
  if (st->factwh != nullptr) whfree(&st->factwh, nullptr, nullptr);
  if (st->lockmade != 0) (void)hsrwdestroy(&st->lock);
  st->lockmade = 0;
  return 0;
}

// Makes the block size a whole multiple of the row length, so no row straddles two blocks. With
// 4194304 bytes and 24-byte rows that is 174762 rows in 4194288 bytes; a row longer than the
// requested block gets a block of exactly one row.
hs_rc_t stj_dimblock(stj_dim_t *d, int64_t rowlen, int64_t blockbytes) {
  if (rowlen <= 0) rowlen = 8;
  d->rowlen = rowlen;
  d->perblock = std::max(blockbytes, rowlen) / rowlen;
  d->blocksize = d->perblock * rowlen;
  if (d->block == nullptr) {
    // Made on the statement thread (stj_init); the reading thread only fills it.
    d->block = static_cast<char *>(sqlalloc(d->state->ctx, static_cast<size_t>(d->blocksize), SQL_ALLOC_NULLOK));
    if (d->block == nullptr) {
      xpprintf("STARJOIN: ASSERTION FAILED: FILE=%s LINE=%d\n", "sqxxstj", __LINE__);
      return STJ_RC_NOMEM;
    }
  }
  d->used = d->served = d->inblock = d->spilled = 0;
  return 0;
}

hs_rc_t stj_dimkeep(stj_dim_t *d, const void *row) {
  // A full block is written out only when another row arrives, so a dimension that exactly fills
  // one block stays in memory and never opens a stream.
  if (d->used + d->rowlen > d->blocksize) {
    if (d->spill == nullptr) {
      const hs_rc_t rc = sqlstopen(&d->spill);
      if (rc != 0) return rc;
    }
    if (sqlstwrite(d->spill, d->block, d->used) != d->used) return hs_rc(0x80010004);
    ++d->spilled;
    d->used = 0;
    d->inblock = 0;
  }
  std::memcpy(d->block + d->used, row, static_cast<size_t>(d->rowlen));
  d->used += d->rowlen;
  ++d->inblock;
  ++d->nrows;
  return 0;
}

// Chooses how the rows are read back. Once anything has spilled, the last block is written too, so
// the stream holds the whole dimension in order and the block is free to serve as the read buffer.
// Ends positioned before the first row.
hs_rc_t stj_dimdone(stj_dim_t *d) {
  if (d->spill != nullptr) {
    if (d->used > 0 && sqlstwrite(d->spill, d->block, d->used) != d->used) return hs_rc(0x80010004);
    ++d->spilled;
    d->next = stj_spillnext;
    d->rewind = stj_spillrewind;
  } else {
    d->next = stj_memnext;
    d->rewind = stj_memrewind;
  }
  return d->rewind(d);
}

void stj_dimspillfree(stj_dim_t *d) {
  if (d->spill != nullptr) (void)sqlstclose(d->spill);
  d->spill = nullptr;
}

hs_rc_t stj_memnext(stj_dim_t *d) {
  if (d->served >= d->inblock) return STJ_RC_EOD;
  d->cur = d->block + d->served * d->rowlen;
  ++d->served;
  return 0;
}

hs_rc_t stj_memrewind(stj_dim_t *d) {
  d->served = 0;
  return 0;
}

// Steps through the block and refills it from the stream when its rows are used up. The current
// row points into that block, so it is valid only until the refill; callers that keep a row must
// copy it. A short last read is handled by the division: 4800 bytes of 24-byte rows give 200 rows.
hs_rc_t stj_spillnext(stj_dim_t *d) {
  if (d->served >= d->inblock) {
    const int64_t got = sqlstread(d->spill, d->block, d->blocksize);
    if (got < 0) return hs_rc(0x80010009);
    if (got == 0) return STJ_RC_EOD;
    d->inblock = got / d->rowlen;
    d->served = 0;
  }
  d->cur = d->block + d->served * d->rowlen;
  ++d->served;
  return 0;
}

hs_rc_t stj_spillrewind(stj_dim_t *d) {
  if (sqlstrewind(d->spill) != 0) return hs_rc(0x80010009);
  // Zeroing both counters makes the next call to stj_spillnext see an exhausted block and read the
  // first one again.
  d->served = d->inblock = 0;
  return 0;
}

// Mode 1 starts the thread that reads a whole dimension into its blocks; mode 2 readies the
// dimension for lookups by key. Other modes are refused.
hs_rc_t stj_dimstart(stj_dim_t *d, int32_t mode) {
  stj_state_t *st = d->state;
  if (mode == 1) {
    if ((d->flags & (STJ_SEQREAD | STJ_THREAD)) == 0) return STJ_RC_THREAD;
    // A dimension stored in join-column order is read on the same terms as one read by a thread: its rows
    // go to the blocks in the order the table keeps.
    d->nrows = 0;
    const hs_rc_t rc = vvcrthrd(nullptr, nullptr, dimthread, d, 0, &d->thread, kWorkerFlags);
    if (rc != 0) {
      d->thread = nullptr;
      xpprintf("%1zSTARJOIN(%d): Unable to start dim thread on %*s", 1304, static_cast<int>(d->tabref->namelen),
               d->tabref->name);
      return stj_error(st->ctx, STJ_RC_THREAD, "sqxxstj", 1304);
    }
    // Counts only threads that really started; stj_dimwait takes one off for each it joins.
    ++st->nrunning;
    return 0;
  }
  if (mode != 2) return STJ_RC_THREAD;
  if (d->step == nullptr) return stj_error(st->ctx, STJ_RC_TREE, "sqxxstj", __LINE__);
  // A dimension that stj_dimlookups has already put in a sorted array or a tree needs no index.
  if ((d->flags & (STJ_HASH | STJ_BSEARCH)) != 0) return 0;
  xo_member_t *m = d->tabref != nullptr ? d->tabref->member : nullptr;
  if (m == nullptr || d->primary == nullptr) return stj_error(st->ctx, STJ_RC_TREE, "sqxxstj", __LINE__);
  d->member = m;
  xik_key_t *list = nullptr;
  hs_rc_t rc = xikobtn(m, &list);
  if (rc != 0) return stj_error(st->ctx, rc, "sqxxstj", __LINE__);
  d->keyed = nullptr;
  // The index is picked by name, with equal length and ignoring case, from the list the member
  // reports. The dimension cannot be used for lookups if the name is not there.
  for (xik_key_t *k = list; k != nullptr && d->keyed == nullptr; k = k->next)
    if (k->namelen == d->primary->namelen && strncasecmp(k->name, d->primary->name, static_cast<size_t>(k->namelen)) == 0)
      d->keyed = k;
  if (d->keyed == nullptr) return stj_error(st->ctx, STJ_RC_TREE, "sqxxstj", __LINE__);
  if (d->keybuf == nullptr)
    d->keybuf = static_cast<char *>(sqlalloc(st->ctx, static_cast<size_t>(std::max<int64_t>(d->keyed->keylen, 8)), 0));
  // The member is reopened first and the index attached to it afterwards; if either fails,
  // stj_dimclose detaches the index and clears the keyed fields.
  rc = xoreopen(m, 0x401);
  if (rc == 0) rc = xiuse(m, d->keyed);
  if (rc != 0) {
    (void)stj_dimclose(d, 0);
    return stj_error(st->ctx, rc, "sqxxstj", __LINE__);
  }
  return 0;
}

// Undoes the keyed setup and may be called when none was made. The lowest bit of mode also drops
// the spill stream; without it the spilled rows remain readable.
hs_rc_t stj_dimclose(stj_dim_t *d, int32_t mode) {
  if (d->member != nullptr) (void)xiuse(d->member, nullptr);
  d->member = nullptr;
  d->keyed = nullptr;
  std::memset(d->lib.name, ' ', 8);
  if ((mode & 0x1) != 0) stj_dimspillfree(d);
  return 0;
}

// Joins the first `count` phase-1 readers and multiplies their row counts into the number of row
// combinations: 10, 20 and 5 rows give 1000. The product is a double, so large dimensions do not
// overflow an integer.
hs_rc_t stj_dimwait(stj_state_t *st, int32_t count, double *product) {
  const bool tr = (st->ctx->opts.optflags & SQL_OPT_VERBOSE) != 0 || sqltrace(st->ctx, "stj$") != 0;
  hs_rc_t rc = 0;
  *product = 1;
  for (int32_t i = 0; i < count; ++i) {
    stj_dim_t *d = st->phase1[i];
    if (d->thread == nullptr) {
      // Never started (a start failed before it): no rows.
      *product = 0;
      continue;
    }
    void *res = nullptr;
    (void)hsthrjoin(d->thread, &d->thread, &res);
    d->thread = nullptr;
    --st->nrunning;
    // The first failure is kept, but the loop goes on so that the remaining threads are joined
    // too. A failed dimension leaves the product alone, so callers must look at the return code
    // before using it.
    if (d->status < 0 && rc == 0) rc = d->status;
    if (tr)
      xpprintf("%3zDIM: %*s STATUS=%d TOTROWS=%ll OFFSET=%ld ROW=%d NROWS=%d", static_cast<int>(d->tabref->namelen),
               d->tabref->name, static_cast<int>(d->status), static_cast<int64_t>(d->nrows),
               static_cast<long>(d->used), static_cast<int>(d->served), static_cast<int>(d->inblock));
    if (d->status >= 0) *product *= static_cast<double>(d->nrows);
  }
  return rc;
}

hs_rc_t stj_factrewind(stj_state_t *st) {
  if (st->factmember == nullptr || st->factplan == nullptr) return stj_error(st->ctx, STJ_RC_TREE, "sqxxstj", __LINE__);
  return xoseek2(st->factmember);
}

// Delivers the next fact row that passes the WHERE clause, decoded into factrow. Rejected records
// are skipped inside the loop and are not counted in probes.
hs_rc_t stj_factnext(stj_state_t *st) {
  for (;;) {
    if (st->stop != 0 || st->ctx->cancel.load(std::memory_order_acquire) != 0) return STJ_RC_STOP;
    void *rec = nullptr;
    const hs_rc_t rc = xoread(st->factmember, &rec);
    if (rc == STJ_RC_EOD || rc > 0) return STJ_RC_EOD;
    if (rc < 0) return stj_error(st->ctx, rc, "sqxxstj", __LINE__);
    const int32_t w = stj_whtrue(st->factwh, rec);
    if (w < 0) return stj_error(st->ctx, w, "sqxxstj", __LINE__);
    if (w == 0) continue;
    (void)xgmove(static_cast<xv_getplan_t *>(st->factplan), st->factrow);
    ++st->probes;
    return 0;
  }
}

namespace {

struct sortkey_t {
  int64_t off;
  int32_t len;
};

// Copies the key out bytewise because a row need not be aligned for a double. A column shorter
// than 8 bytes is not decoded and yields 0.
double keyof(const char *row, const sortkey_t &k) {
  double d = 0;
  if (k.len >= 8) std::memcpy(&d, row + k.off, 8);
  return d;
}

// Compares raw bytes over the whole column length, so letter case and trailing blanks make keys
// different.
int hashcmp2(const void *a, const void *b, void *arg) {
  return std::memcmp(a, b, static_cast<size_t>(static_cast<const sortkey_t *>(arg)->len));
}

}  // namespace

// Loads the finished dimension into memory and builds a sorted array for a numeric join column or
// a tree for a character one. Returns 0 when the lookup is ready, 1 when a repeated key rules it
// out, or the error code. It needs the reader pointers set by stj_dimdone.
hs_rc_t stj_dimlookups(stj_dim_t *d) {
  stj_state_t *st = d->state;
  if (d->joinent < 0 || d->next == nullptr) return stj_error(st->ctx, STJ_RC_TREE, "sqxxstj", __LINE__);
  const sqx_colent_t &je = d->step->outcols[d->joinent];
  const bool numeric = je.type == 1;
  // Tree entries carry 24 bytes in front of the row for the tree's own use. A 40-byte row thus
  // takes 64 bytes, and a key at offset 8 of the row lies at offset 32 of the entry.
  const int64_t entry = numeric ? d->rowlen : 24 + d->rowlen;
  const int64_t bytes = std::max<int64_t>(d->nrows, 1) * entry;
  char *mem = static_cast<char *>(sqlalloc(st->ctx, static_cast<size_t>(bytes), SQL_ALLOC_NULLOK));
  if (mem == nullptr) return stj_error(st->ctx, STJ_RC_NOMEM, "sqxxstj", __LINE__);
  hs_rc_t rc = d->rewind(d);
  int64_t n = 0;
  // The row limit keeps the copy within the allocation sized from nrows. The loop may therefore
  // end on the limit or on end of data, and both count as success below.
  while (rc == 0 && (rc = d->next(d)) == 0 && n < d->nrows) {
    std::memcpy(mem + n * entry + (numeric ? 0 : 24), d->cur, static_cast<size_t>(d->rowlen));
    ++n;
  }
  if (rc != STJ_RC_EOD && rc != 0) return stj_error(st->ctx, rc, "sqxxstj", __LINE__);
  d->dups = 0;
  if (numeric) {
    // Rows sorted by their key for the binary search; a repeated key leaves the dimension to its index.
    std::vector<int64_t> idx(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) idx[static_cast<size_t>(i)] = i;
    const sortkey_t k{je.offset, je.length};
    auto cmp = [&](int64_t a, int64_t b) {
      const double x = keyof(mem + a * entry, k), y = keyof(mem + b * entry, k);
      const bool mx = hsismiss(x), my = hsismiss(y);
      // Missing values sort before all numbers and are equal to each other. Comparing them as
      // plain doubles would not give the consistent order that the sort requires.
      if (mx || my) return mx && !my;
      return x < y;
    };
    std::sort(idx.begin(), idx.end(), cmp);
    char *sorted = static_cast<char *>(sqlalloc(st->ctx, static_cast<size_t>(bytes), SQL_ALLOC_NULLOK));
    if (sorted == nullptr) return stj_error(st->ctx, STJ_RC_NOMEM, "sqxxstj", __LINE__);
    for (int64_t i = 0; i < n; ++i) {
      std::memcpy(sorted + i * entry, mem + idx[static_cast<size_t>(i)] * entry, static_cast<size_t>(entry));
      // In sorted order a predecessor that does not compare as less must be equal, so this counts
      // repeats: keys 3, 7, 7, 9 give one.
      if (i > 0 && !cmp(idx[static_cast<size_t>(i - 1)], idx[static_cast<size_t>(i)])) ++d->dups;
    }
    d->sorted = sorted;
    d->nsorted = n;
    // The flags are set only when every key is distinct, since they tell stj_dimstart to skip the
    // index.
    if (d->dups == 0) d->flags |= STJ_BSEARCH | STJ_UNIQUE;
  } else {
    sortkey_t k{je.offset, je.length};
    d->hashroot = nullptr;
    for (int64_t i = 0; i < n; ++i) {
      char *e = mem + i * entry;
      // An insert that returns another entry than the one offered is counted as a repeated key.
      if (zavlins(&d->hashroot, e, static_cast<int32_t>(24 + je.offset), hashcmp2, &k) != e) ++d->dups;
    }
    d->hashmem = mem;
    d->hashsize = bytes;
    if (d->dups == 0) d->flags |= STJ_HASH | STJ_UNIQUE;
  }
  return d->dups == 0 ? 0 : 1;
}
