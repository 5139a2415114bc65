// Group-by over a parallel join ("sqxxpjn"): the join under the group-by node runs as the parallel join,
// but its workers hand their pair rows to a group-by computed in their own threads (whgsgetr), after the
// post-join WHERE each of them evaluates, or only count pairs; the join's driver merges the groups at the
// end (PllGrpFinish) into a queue of group rows, one of which getrec moves into the step's record.
#include "sqxxpjn.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "daliom.h"
#include "hslog.h"
#include "hsmempool.h"
#include "pllj.h"
#include "sqlpgbsel.h"
#include "sqlplljut.h"
#include "sqlsym.h"
#include "sqxdisp.h"
#include "sqxsrc.h"
#include "sqxstep.h"
#include "wheval.h"
#include "whgs.h"
#include "whgsfree.h"
#include "whgsmerge.h"
#include "whgsnotes.h"
#include "whnode.h"
#include "xpprint.h"

namespace {

constexpr const char *kFile = "ssql/src/sqxxpjn";
// Continuations: the join's init, the join's pass (it delivers no rows of its own) and its term are done.
constexpr int16_t kInited = 43;
constexpr int16_t kJoined = 44;

// One column the join delivers: its place in the pair row (the first table's record, then the second's).
struct pjn_col_t {
  sql_sym_t *sym;
  int16_t table;
  int16_t length;
  int16_t type;
  int64_t offset;
};

// The step's own record (statement pool; what it holds on the heap goes back at term).
struct pjn_t {
  pgb_state_t *pgb;
  pllj_state_t *pl;
  sql_node_t *join;
  int32_t ncols;
  pjn_col_t *cols;
  da_namestr_t *descs;
  whgs_sel_t *sel;
  int32_t count;            // only the pairs are counted
  sql_node_t *where;        // the post-join WHERE over the pair row, null none
  wh_node_t **wheres;       // each worker's own evaluation copy of it (gsthreads entries)
  wh_node_t *having;        // the HAVING tree over the group row, null none
  whgs_t *gs;
  int32_t gsthreads;
  pllq_t *q;                // group rows
  int32_t rowlen;           // bytes of one group row
  int32_t rowsperbuf;
  pllq_buf_t *fill;         // the buffer the finish routine fills
  pllq_buf_t *cur;          // the buffer getrec reads
  int32_t ran;              // the join's pass for this open has run
  int64_t rows;
};

sqx_step_t *stepof(sql_node_t *n) { return n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr; }
pjn_t *grpof(pllj_state_t *st) { return static_cast<pjn_t *>(st->grp); }

void assertion(int32_t line) { hslog("PARALLELJOIN: ASSERTION FAILED: FILE=%s LINE=%d\n", kFile, line); }

// The failure tail: logged once, kept as the join's and the statement's status; -3.
hs_rc_t errtail(pjn_t *p, hs_rc_t rc, int32_t line) {
  pllj_state_t *st = p->pl;
  PllJoinErr(st, rc, kFile, line);
  hs_rc_t code = st->status.load();
  if (code >= 0) {
    code = rc == -4 ? PLLJ_RC_NOMEM : (rc == -3 || rc >= 0) ? PLLJ_RC_FAIL : rc;
    pllj_fail(st, code);
  }
  p->pgb->ctx->lastrc = code;
  return SQX_RC_FAIL;
}

// The column of the pair row a symbol names (resolved), 1-based; 0 none, -1 when two columns are it.
int32_t colof(const pjn_t *p, sql_sym_t *sym) {
  sql_sym_t *want = pgbsel_resolve(sym);
  if (want == nullptr) return 0;
  int32_t at = 0;
  for (int32_t j = 0; j < p->ncols; ++j) {
    if (pgbsel_resolve(p->cols[j].sym) != want) continue;
    if (at != 0) return -1;
    at = j + 1;
  }
  return at;
}

// The join step's column table: every column its two inputs deliver, the first input's first.
hs_rc_t columns(sql_stmtctx_t *ctx, pjn_t *p) {
  const sql_node_t *pair = sqtchild(p->join, 1);
  int32_t n = 0;
  for (int32_t t = 0; t < 2; ++t) {
    const sqx_step_t *in = stepof(sqtchild(pair, t));
    if (in == nullptr) return PLLJ_RC_FAIL;
    n += in->noutcols;
  }
  p->ncols = n;
  p->cols = static_cast<pjn_col_t *>(sqlalloc(ctx, sizeof(pjn_col_t) * static_cast<size_t>(std::max(n, 1)), 0));
  int32_t j = 0;
  int64_t base = 0;
  for (int32_t t = 0; t < 2; ++t) {
    const sqx_step_t *in = stepof(sqtchild(pair, t));
    for (int32_t c = 0; c < in->noutcols; ++c) {
      const sqx_colent_t &e = in->outcols[c];
      p->cols[j++] = {static_cast<sql_sym_t *>(e.sym), static_cast<int16_t>(t + 1), e.length, e.type,
                      base + e.offset};
    }
    base += in->reclen > 0 ? in->reclen : 0;
  }
  return 0;
}

// COUNT(*) as the only item, with nothing that needs the rows: no groups, HAVING or post-join WHERE.
bool countonly(const pgb_state_t *g) {
  return g->nsel == 1 && g->req.nstats == 1 && g->req.ngroup == 0 && g->havtree == nullptr &&
         g->postwhere == nullptr && g->items[0].statcode != 0 && g->items[0].argsym == nullptr;
}

// The select entries of the group-by and the column numbers of the GROUP BY columns and the statistics.
hs_rc_t numbering(sql_stmtctx_t *ctx, pjn_t *p) {
  pgb_state_t *g = p->pgb;
  p->descs = static_cast<da_namestr_t *>(sqlalloc(ctx, sizeof(da_namestr_t) * static_cast<size_t>(std::max(p->ncols, 1)), 0));
  for (int32_t j = 0; j < p->ncols; ++j) {
    const pjn_col_t &c = p->cols[j];
    da_namestr_t &d = p->descs[j];
    d = da_namestr_t{};
    const sql_sym_t *s = c.sym;
    const int16_t nl = s != nullptr ? std::clamp<int16_t>(s->namelen, 0, 32) : 0;
    char *name = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(nl) + 1, 0));
    if (nl > 0) std::memcpy(name, s->name, static_cast<size_t>(nl));
    name[nl] = '\0';
    d.name = name;
    d.namelen = nl;
    d.npos = static_cast<int32_t>(c.offset);
    d.nvar0 = j + 1;
    d.nlng = c.length;
    d.type = static_cast<uint8_t>(c.type == 2 ? 2 : 1);
  }
  for (int32_t i = 0; i < g->req.ngroup; ++i) {
    const int32_t at = colof(p, g->groupsyms[i]);
    if (at < 0) assertion(2068);
    g->groupcols[i] = at > 0 ? at : -1;
  }
  p->sel = static_cast<whgs_sel_t *>(sqlalloc(ctx, sizeof(whgs_sel_t) * static_cast<size_t>(std::max(g->req.nstats, 1)), 0));
  for (int32_t i = 0; i < g->req.nstats; ++i) {
    const pgb_stat_t &e = g->stats[i];
    whgs_sel_t &s = p->sel[i];
    std::memset(&s, 0, sizeof s);
    std::memcpy(s.keyword, e.raw, 8);
    sql_sym_t *col = pgbsel_statcol(g, i);
    int32_t at = col != nullptr ? colof(p, col) : 0;
    if (at < 0) assertion(2120);
    if (col != nullptr && at == 0) at = -1;
    s.col1 = at;
    s.col2 = 0;
    s.outoff = e.w[2];
    s.outlen = e.w[3];
    s.outtype = e.type;
    s.fmtlen = std::clamp<int16_t>(e.namelen, 0, 32);
    std::memcpy(s.fmtname, e.name, 32);
    s.fmtwidth = e.v[0];
    s.value6 = e.v[1];
  }
  for (int32_t i = 0; i < g->req.ngroup; ++i)
    if (g->groupcols[i] < 1) {
      assertion(2130);
      return errtail(p, PLLJ_RC_FAIL, 2134);
    }
  for (int32_t i = 0; i < g->req.nstats; ++i)
    if (p->sel[i].col1 < 0) {
      assertion(2142);
      return errtail(p, PLLJ_RC_FAIL, 2146);
    }
  return 0;
}

// The threads the group-by keeps a slot for: as many as the join may start (CONCURRENCY, at most 64,
// else half the processors and at least 2).
int32_t slots(const sql_stmtctx_t *ctx) {
  if (ctx->concurrency > 0) return std::min(ctx->concurrency, 64);
  const int32_t half = static_cast<int32_t>(std::thread::hardware_concurrency() / 2);
  return std::max(half, 2);
}

// Creates the group-by of one pass (the previous one goes).
hs_rc_t mkgroup(pjn_t *p) {
  pgb_state_t *g = p->pgb;
  if (p->gs != nullptr) (void)whgsfree(p->gs);
  p->gs = nullptr;
  if (p->count) return 0;
  whgs_req_t rq{g->req.nstats, g->req.reclen, g->req.nsel, g->req.selreclen, g->req.ngroup, g->req.norder, 0};
  rq.flags = g->req.flags & static_cast<int32_t>(WHGS_RQ_FMTGRP | WHGS_RQ_HAVING | WHGS_RQ_SHARED);
  // Ready-made HAVING and ORDER BY; the caller's mark always.
  if (p->having != nullptr || g->req.norder > 0) rq.flags |= static_cast<int32_t>(WHGS_RQ_READY);
  rq.flags |= static_cast<int32_t>(WHGS_RQ_CALLER);
  char *msg = nullptr;
  hs_rc_t rc = whgskeyinit();
  if (rc == 0)
    rc = whgsinitsq(nullptr, &rq, p->sel, p->ncols, p->descs, g->req.ngroup > 0 ? g->groupcols : nullptr,
                    g->req.norder > 0 ? g->orderspec : nullptr, p->having, p->gsthreads, &p->gs, &msg);
  if (msg != nullptr) {
    xpprintf("%1z%s", msg);
    hsmemfre(msg);
  }
  if (rc != 0) {
    p->gs = nullptr;
    PllJoinErr(p->pl, rc, kFile, 2172);
    return rc;
  }
  return 0;
}

// The worker's sink: its buffer's pairs into its slot of the group-by; the buffer stays its own, emptied.
hs_rc_t sink(pllj_state_t *st, pllj_worker_t *w) {
  pjn_t *p = grpof(st);
  pllq_buf_t *b = w->out;
  if (b == nullptr || b->rows == 0) return 0;
  if (w->thrno < 0 || w->thrno >= p->gsthreads) return PLLJ_RC_FAIL;
  const hs_rc_t rc = whgsgetr(p->gs, w->thrno, b->data, st->outrowlen, b->rows);
  b->rows = 0;
  return rc;
}

// The post-join WHERE over a pair, with the worker's own copy: 1 keep, 0 drop, or a failure.
int32_t test(pllj_worker_t *w, const char *row) {
  pjn_t *p = grpof(w->st);
  if (w->thrno < 0 || w->thrno >= p->gsthreads) return PLLJ_RC_FAIL;
  wh_node_t *&t = p->wheres[w->thrno];
  if (t == nullptr) t = sqxwhcopy(nullptr, p->where);
  if (t == nullptr) return PLLJ_RC_FAIL;
  const wh_ctx_t ctx{nullptr, nullptr};
  int truth = 0;
  const hs_rc_t rc = wheval(&ctx, t, row, nullptr, 1, nullptr, &truth);
  if (rc != 0) return rc < 0 ? rc : PLLJ_RC_FAIL;
  return truth != 0 ? 1 : 0;
}

// Before the join's threads are stopped: the group queue is closed, so that a finish routine waiting for
// a free buffer ends.
void stopq(pllj_state_t *st) {
  pjn_t *p = grpof(st);
  if (p != nullptr && p->q != nullptr) (void)pllqclose(p->q, PLLQ_EOD);
}

// Releases what the step holds on the heap and unhooks it from the join state.
void release(pjn_t *p) {
  if (p->gs != nullptr) (void)whgsfree(p->gs);
  p->gs = nullptr;
  for (int32_t i = 0; p->wheres != nullptr && i < p->gsthreads; ++i)
    if (p->wheres[i] != nullptr) whfree(&p->wheres[i], nullptr, nullptr);
  if (p->having != nullptr) whfree(&p->having, nullptr, nullptr);
  pllqfree(p->q);
  p->q = nullptr;
  p->cur = p->fill = nullptr;
  if (p->pl != nullptr) {
    p->pl->grp = nullptr;
    p->pl->rowsink = nullptr;
    p->pl->rowtest = nullptr;
    p->pl->onstop = nullptr;
  }
}

// Init, once the join's own init has run: the finish routine, one buffer per worker, the group-by.
hs_rc_t inited(sql_stmtctx_t *ctx, pjn_t *p, hs_rc_t last) {
  if (last < 0) return last;
  pllj_state_t *st = p->pl;
  st->finish = PllGrpFinish;
  st->bufsperthread = 1;
  st->grp = p;
  st->onstop = stopq;
  st->rowtest = p->where != nullptr ? test : nullptr;
  st->rowsink = p->count ? nullptr : sink;
  if (!p->count) {
    const hs_rc_t rc = numbering(ctx, p);
    if (rc != 0) return rc;
    if (p->pgb->havtree != nullptr) {
      p->having = sqxwhcopy(nullptr, p->pgb->havtree);
      if (p->having == nullptr) {
        assertion(2160);
        return errtail(p, PLLJ_RC_FAIL, 2160);
      }
    }
    const hs_rc_t grc = mkgroup(p);
    if (grc != 0) {
      (void)sqlrcmsg(grc);
      return errtail(p, grc, 2172);
    }
  }
  return last;
}

hs_rc_t init(sql_node_t *node, sqx_step_t *s) {
  sql_stmtctx_t *ctx = s->stepctx;
  sqxsteptrace(s);
  const sql_node_t *extl = sqtchild(node, 1);
  auto *g = extl != nullptr && extl->code == SQL_EXTL ? static_cast<pgb_state_t *>(extl->data) : nullptr;
  sql_node_t *join = sqtchild(node, 2);
  sqx_step_t *js = stepof(join);
  if (g == nullptr || js == nullptr || js->opstate == nullptr || std::memcmp(js->methname, "sqxjpll", 7) != 0) {
    // The join under the node was not made the parallel join the group-by reads.
    assertion(1990);
    if (g != nullptr) g->ctx->lastrc = PLLJ_RC_FAIL;
    return SQX_RC_FAIL;
  }
  auto *st = static_cast<pllj_state_t *>(js->opstate);
  if ((ctx->opts.optflags & 0x20) != 0 || sqltrace(ctx, "pllj$") != 0)
    xpprintf(st->method == 1 ? "%3zParallel Index Join with Group By Method Selected"
                             : "%3zParallel Merge Join with Group By Method Selected");
  auto *p = static_cast<pjn_t *>(sqlalloc(ctx, sizeof(pjn_t), 0));
  std::memset(p, 0, sizeof *p);
  p->pgb = g;
  p->pl = st;
  p->join = join;
  s->opstate = p;
  g->pllj = st;
  st->grp = p;  // plljcopyexpr finds the columns through it
  hs_rc_t rc = columns(ctx, p);
  if (rc != 0) return errtail(p, rc, 2030);
  p->count = countonly(g) ? 1 : 0;
  if (p->count) st->flags.fetch_or(PLLJ_COUNT);
  p->gsthreads = slots(ctx);
  p->wheres = static_cast<wh_node_t **>(sqlalloc(ctx, sizeof(wh_node_t *) * static_cast<size_t>(p->gsthreads), 0));
  std::memset(p->wheres, 0, sizeof(wh_node_t *) * static_cast<size_t>(p->gsthreads));
  if (g->postwhere != nullptr) {
    rc = plljcopyexpr(st, g->postwhere, &p->where);
    if (rc != 0) return errtail(p, rc, 2044);
    // The workers' copies are made from it; one made here shows at once that the table layer takes it.
    p->wheres[0] = sqxwhcopy(nullptr, p->where);
    if (p->wheres[0] == nullptr) {
      assertion(2048);
      return errtail(p, PLLJ_RC_FAIL, 2048);
    }
  }
  sqxpush(ctx, node, kInited);
  sqxpush(ctx, join, SQX_INIT);
  return 0;
}

// Open, and a reopen (action 9, the gathered rows joined again): a second pass first ends the join's
// threads, then the group-by and its queue start anew.
hs_rc_t open(sqx_step_t *s, pjn_t *p, int32_t action, hs_rc_t last) {
  sql_stmtctx_t *ctx = s->stepctx;
  pllj_state_t *st = p->pl;
  if (p->q != nullptr) {
    stopq(st);
    const hs_rc_t rc = sqxjpll(action, p->join, last);
    if (rc < 0) return rc;
    pllqfree(p->q);
    p->q = nullptr;
    p->cur = p->fill = nullptr;
    const hs_rc_t grc = mkgroup(p);
    if (grc != 0) {
      (void)sqlrcmsg(grc);
      return errtail(p, grc, 2172);
    }
  } else if (action == SQX_OPEN) {
    sqxpush(ctx, p->join, SQX_OPEN);
  }
  s->eof = 0;
  p->ran = 0;
  p->rows = 0;
  p->rowlen = std::max(p->pgb->req.selreclen, 1);
  int32_t nbufs = 1;
  if (p->count) {
    p->rowsperbuf = 1;
  } else {
    p->rowsperbuf = std::max(1048576 / std::max(st->outrowlen, 1), 256);
    nbufs = 2;
  }
  if (pllqnew(p->rowlen, p->rowsperbuf, nbufs, &p->q) != 0) {
    p->q = nullptr;
    return errtail(p, PLLJ_RC_NOMEM, 2205);
  }
  if (p->pgb->xfer == nullptr) p->pgb->xfer = pgbsel_xfer(p->pgb, s);
  if (p->pgb->xfer == nullptr) {
    (void)sqlrcmsg(PLLJ_RC_NOMEM);
    return errtail(p, PLLJ_RC_NOMEM, 2230);
  }
  return last;
}

// One group row into the step's record.
hs_rc_t getrow(sqx_step_t *s, pjn_t *p) {
  if (p->pl->status.load() != 0) return errtail(p, p->pl->status.load(), 2276);
  if (p->cur == nullptr) {
    pllq_buf_t *b = nullptr;
    const hs_rc_t rc = pllqget(p->q, &b);
    if (rc < 0) return errtail(p, rc, 2290);
    if (b == nullptr) {
      if (p->pl->status.load() != 0) return errtail(p, p->pl->status.load(), 2276);
      s->eof = 1;
      return SQX_RC_EOF;
    }
    b->readoff = 0;
    b->rowsread = 0;
    p->cur = b;
  }
  pllq_buf_t *b = p->cur;
  pgbsel_move(p->pgb, reinterpret_cast<const char *>(b->data) + b->readoff, s->outrec);
  b->readoff += p->rowlen;
  ++p->rows;
  if (++b->rowsread >= b->rows) {
    p->cur = nullptr;
    const hs_rc_t rc = pllqfreeput(p->q, b);
    if (rc < 0) return errtail(p, rc, 2310);
  }
  return SQX_RC_OK;
}

hs_rc_t term(sql_node_t *node, sqx_step_t *s, pjn_t *p, hs_rc_t last) {
  // The join's threads end first (its own term may come before or after this one: it is idempotent).
  stopq(p->pl);
  const hs_rc_t jrc = sqxjpll(SQX_TERM, p->join, last);
  if (p->gs != nullptr) {
    const char *text = nullptr;
    int32_t len = 0;
    whgsnotes(p->gs, &text, &len);
    if (text != nullptr && len > 1) xpprintf("%*s", static_cast<int>(len - 1), text);
  }
  release(p);
  pgbsel_free(p->pgb);
  s->opstate = nullptr;
  if (sql_node_t *extl = sqtchild(node, 1); extl != nullptr && extl->code == SQL_EXTL) extl->data = nullptr;
  if (jrc < 0 && jrc != last) return SQX_RC_FAIL;
  return last;
}

}  // namespace

hs_rc_t plljcopyexpr(pllj_state_t *st, const sql_node_t *expr, sql_node_t **out) {
  *out = nullptr;
  if (expr == nullptr) return 0;
  const pjn_t *p = grpof(st);
  sql_stmtctx_t *ctx = st->ctx;
  if (expr->code >= 36) {
    sql_node_t *c = sqtnew(ctx, expr->code);
    c->vtype = expr->vtype;
    for (int32_t i = 0; i < expr->nkids; ++i) {
      sql_node_t *k = nullptr;
      const hs_rc_t rc = plljcopyexpr(st, sqtchild(expr, i), &k);
      if (rc != 0) return rc;
      sqtsetchild(ctx, c, i, k);
    }
    *out = c;
    return 0;
  }
  if (expr->code == SQL_SUBP) {  // a value of an enclosing query has no place in the pair
    assertion(1712);
    return PLLJ_RC_FAIL;
  }
  if (expr->code != SQL_SYM) {
    *out = sqtdup(ctx, expr);
    return 0;
  }
  sql_sym_t *sym = pgbsel_resolve(static_cast<sql_sym_t *>(expr->symb.sym));
  if (sym == nullptr || sym->kind != SYM_VAR) {
    assertion(1735);
    return PLLJ_RC_FAIL;
  }
  const int32_t at = p != nullptr ? colof(p, sym) : 0;
  if (at < 1) {
    assertion(1712);
    return PLLJ_RC_FAIL;
  }
  const pjn_col_t &c = p->cols[at - 1];
  sql_node_t *n = sqtnew(ctx, SQL_NAME);
  std::memset(n->name.name, ' ', sizeof n->name.name);
  const int16_t nl = std::clamp<int16_t>(sym->namelen, 0, 32);
  std::memcpy(n->name.name, sym->name, static_cast<size_t>(nl));
  n->name.namelen = nl;
  n->name.object = nullptr;
  n->name.seqno = at;
  n->name.colno = at;
  n->name.collen = c.length;
  n->name.colval = c.offset;
  n->vtype = static_cast<int16_t>(c.type == 2 ? c.length : -c.length);
  *out = n;
  return 0;
}

hs_rc_t PllGrpPutRows(const void *rows, int32_t count, const int32_t layout[2], void *arg) {
  auto *st = static_cast<pllj_state_t *>(arg);
  pjn_t *p = grpof(st);
  const auto *r = static_cast<const char *>(rows) + layout[0];
  const int64_t stride = static_cast<int64_t>(layout[0]) + layout[1];
  const int32_t n = std::min(layout[1], p->rowlen);
  for (int32_t i = 0; i < count; ++i, r += stride) {
    if (p->fill == nullptr) {
      const hs_rc_t rc = pllqfreeget(p->q, &p->fill);
      if (rc != 0) {
        p->fill = nullptr;
        return rc;
      }
    }
    char *to = reinterpret_cast<char *>(p->fill->data) + static_cast<int64_t>(p->fill->rows) * p->rowlen;
    std::memcpy(to, r, static_cast<size_t>(n));
    if (n < p->rowlen) std::memset(to + n, 0, static_cast<size_t>(p->rowlen - n));
    if (++p->fill->rows >= p->rowsperbuf) {
      const hs_rc_t rc = pllqput(p->q, p->fill);
      p->fill = nullptr;
      if (rc != 0) return rc;
    }
  }
  return 0;
}

void PllGrpFinish(pllj_state_t *st) {
  pjn_t *p = grpof(st);
  hs_rc_t rc = st->status.load();
  // Nothing came through the join's own queue: its reader ends here.
  (void)pllqclose(st->outq, rc != 0 ? rc : PLLQ_EOD);
  if (p == nullptr) return;
  if (rc == 0 && st->cancel.load() == 0) {
    if (p->gs != nullptr) {
      rc = whgsmerge(p->gs, PllGrpPutRows, st);
      if (rc == 0 && p->fill != nullptr && p->fill->rows > 0) {
        rc = pllqput(p->q, p->fill);
        p->fill = nullptr;
      }
    } else {
      rc = pllqfreeget(p->q, &p->fill);
      if (rc == 0) {
        std::memcpy(p->fill->data, &st->pairs, sizeof(double));
        p->fill->rows = 1;
        rc = pllqput(p->q, p->fill);
        p->fill = nullptr;
      }
    }
    if (p->fill != nullptr) {
      (void)pllqfreeput(p->q, p->fill);
      p->fill = nullptr;
    }
    if (rc == PLLQ_EOD) rc = 0;  // the reader stopped first
    if (rc != 0) {
      PllJoinErr(st, rc, kFile, 2470);
      pllj_fail(st, rc);
    }
  }
  (void)pllqclose(p->q, rc != 0 ? rc : PLLQ_EOD);
}

hs_rc_t sqxxpjn(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *s = stepof(node);
  if (s == nullptr) return SQX_RC_FAIL;
  sql_stmtctx_t *ctx = s->stepctx;
  auto *p = static_cast<pjn_t *>(s->opstate);
  if (action == SQX_INIT) return init(node, s);
  if (p == nullptr) return action == SQX_TERM || action == SQX_CLOSE ? last : SQX_RC_FAIL;
  switch (action) {
    case kInited:
      return inited(ctx, p, last);
    case SQX_OPEN:
    case SQX_REOPN:
      return open(s, p, action, last);
    case SQX_GETREC:
      if (p->ran) return getrow(s, p);
      sqxpush(ctx, node, kJoined);
      sqxpush(ctx, p->join, SQX_GETREC);
      return 0;
    case kJoined:
      if (last < 0) return last;
      if (last != SQX_RC_EOF) {
        assertion(2269);
        return errtail(p, PLLJ_RC_FAIL, 2269);
      }
      p->ran = 1;
      return getrow(s, p);
    case SQX_CLOSE:
      sqxpush(ctx, p->join, SQX_CLOSE);
      return last;
    case SQX_TERM:
      return term(node, s, p, last);
    default:
      return errtail(p, PLLJ_RC_FAIL, 2390);
  }
}
