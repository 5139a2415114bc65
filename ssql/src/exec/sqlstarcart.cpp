// The COMPOSITE star-join method: the phase-1 dimensions are read by their threads, and every combination of
// their join keys becomes one key range of the fact table's composite index; each fact row of a range is
// completed by the phase-2 lookups and handed to the statement thread as a result row.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "hslog.h"
#include "sqlstarutl.h"
#include "sqlsym.h"
#include "sqxxstj.h"
#include "xiindex.h"
#include "xkeyset.h"
#include "xomem.h"
#include "xomrow.h"
#include "xpline.h"
#include "xvplan.h"
#include "zbtext.h"

namespace {

constexpr const char *kMod = "sqlstarcart";
constexpr int32_t kBound = 69;  // the bound code of both ends of a probe's key range

bool tracing(const sql_stmtctx_t *ctx) {
  return (ctx->opts.optflags & SQL_OPT_VERBOSE) != 0 || sqltrace(ctx, "stj$") != 0;
}

bool cancelled(const stj_state_t *st) {
  return st->stop != 0 || st->ctx->cancel.load(std::memory_order_acquire) != 0;
}

hs_rc_t interrupted(const stj_state_t *st) {
  if (st->ctx->cancel.load(std::memory_order_acquire) != 0) xpprintf("%1zSTARJOIN(%d): Execution interrupted", __LINE__);
  return STJ_RC_STOP;
}

const xkeydef_t *keydef(const stj_state_t *st) { return static_cast<const xkeydef_t *>(st->keydef); }

// Stores the current row's join value of the dimension at `depth` as index column depth+1 of both keys.
// 1 when stored; 0 when a character key is longer (trailing blanks aside) than the index column, so that it
// can match no fact row; negative a failure.
hs_rc_t storekey(stj_state_t *st, int32_t depth, const stj_dim_t *d) {
  const sqx_colent_t &je = d->step->outcols[d->joinent];
  const char *v = d->cur + je.offset;
  const xik_col_t &col = st->probeindex->slot()[depth];
  if (je.type == 2 && zlentrim(v, je.length) > col.length) return 0;
  hs_rc_t rc = xvstore(keydef(st), depth + 1, v, je.length, st->lokey);
  if (rc == 0) rc = xvstore(keydef(st), depth + 1, v, je.length, st->hikey);
  return rc < 0 ? rc : 1;
}

bool samename(const xik_key_t *a, const xik_key_t *b) {
  return a->namelen == b->namelen && strncasecmp(a->name, b->name, static_cast<size_t>(a->namelen)) == 0;
}

std::string colnames(const stj_state_t *st, const xik_key_t *k) {
  std::string s;
  for (int32_t j = 0; j < k->ncols; ++j) {
    if (j > 0) s += " ";
    const int32_t c = k->slot()[j].colnum;
    bool named = false;
    for (int32_t i = 0; i < st->n && !named; ++i)
      if (st->dims[i].factsym != nullptr && st->dims[i].factsym->ordinal == c) {
        s.append(st->dims[i].factsym->name, static_cast<size_t>(st->dims[i].factsym->namelen));
        named = true;
      }
    if (!named) s += std::to_string(c);
  }
  return s;
}

// The fact index of the probes: the first of the member's list whose leading columns are the phase-1 join
// columns in recursion order with no more columns than the planned one, else the planned one. The phase-1
// dimensions then take the order of the index's columns.
hs_rc_t replan(stj_state_t *st, bool tr) {
  const int32_t F = st->nphase1;
  const auto *fact = static_cast<const sql_tabref_t *>(st->plan->facttabl->tabl.tabref);
  xik_key_t *list = nullptr;
  hs_rc_t rc = xikobtn(st->factmember, &list);
  if (rc != 0) return stj_error(st->ctx, rc, kMod, __LINE__);
  const xik_key_t *planned = st->probeindex;
  xik_key_t *use = nullptr;
  for (xik_key_t *k = list; k != nullptr && use == nullptr; k = k->next) {
    if (k->ncols < F || k->ncols > planned->ncols) continue;
    bool fits = true;
    for (int32_t j = 0; j < F && fits; ++j) fits = k->slot()[j].colnum == st->phase1[j]->factsym->ordinal;
    if (fits) use = k;
  }
  if (use != nullptr) {
    if (!samename(use, planned) && tr)
      xpprintf("%3zFACT TABLE=%*s: REPLAN INDEX SWITCHED FROM %*s TO %*s", static_cast<int>(fact->namelen), fact->name,
               static_cast<int>(planned->namelen), planned->name, static_cast<int>(use->namelen), use->name);
  } else {
    for (xik_key_t *k = list; k != nullptr && use == nullptr; k = k->next)
      if (samename(k, planned)) use = k;
    if (use == nullptr) return stj_error(st->ctx, STJ_RC_TREE, kMod, __LINE__);
    std::string cols;
    for (int32_t j = 0; j < F; ++j) {
      if (j > 0) cols += " ";
      cols.append(st->phase1[j]->factsym->name, static_cast<size_t>(st->phase1[j]->factsym->namelen));
    }
    xpprintf("%3zFACT TABLE=%*s: BEST INDEX FOR THIS QUERY=(%s)", static_cast<int>(fact->namelen), fact->name,
             cols.c_str());
  }
  if (tr)
    xpprintf("%3zFACT TABLE=%*s: USING INDEX %*s=(%s)", static_cast<int>(fact->namelen), fact->name,
             static_cast<int>(use->namelen), use->name, colnames(st, use).c_str());
  st->probeindex = use;
  // Depth j takes the dimension whose join column is index column j.
  std::vector<stj_dim_t *> order(static_cast<size_t>(F), nullptr);
  for (int32_t j = 0; j < F; ++j)
    for (int32_t i = 0; i < F && order[static_cast<size_t>(j)] == nullptr; ++i) {
      stj_dim_t *d = st->phase1[i];
      if (d->factsym->ordinal != use->slot()[j].colnum) continue;
      if (d->joinent < 0) return stj_error(st->ctx, STJ_RC_TREE, kMod, __LINE__);
      order[static_cast<size_t>(j)] = d;
    }
  for (int32_t j = 0; j < F; ++j) {
    stj_dim_t *d = order[static_cast<size_t>(j)];
    if (d == nullptr) return stj_error(st->ctx, STJ_RC_TREE, kMod, __LINE__);
    st->phase1[j] = d;
    st->factsyms[j] = d->factsymnode;
    st->dimsyms[j] = d->dimsymnode;
    d->order = j;
    st->lmap[j] = {d, &d->step->outcols[d->joinent]};
  }
  return 0;
}

}  // namespace

hs_rc_t stj_probe(stj_state_t *st) {
  if ((st->ctx->opts.optflags & SQL_OPT_TRACE) != 0 || sqltrace(st->ctx, "probe$") != 0) stj_traceprobe(st);
  const int64_t keylen = st->probeindex->keylen;
  if (st->probed != 0 && std::memcmp(st->lokey, st->prevkey, static_cast<size_t>(keylen)) >= 0) ++st->sorted;
  std::memcpy(st->prevkey, st->lokey, static_cast<size_t>(keylen));
  st->probed = 1;
  ++st->probes;
  hs_rc_t rc = xikeyset(st->factmember, st->probeindex, st->lokey, kBound, st->hikey, kBound);
  if (rc < 0) return stj_error(st->ctx, rc, kMod, __LINE__);
  rc = 0;
  bool first = true;
  while (rc == 0) {
    if (cancelled(st)) return interrupted(st);
    void *rec = nullptr;
    const hs_rc_t r = xoread(st->factmember, &rec);
    if (r == STJ_RC_EOD || r > 0) break;
    if (r < 0) return stj_error(st->ctx, r, kMod, __LINE__);
    if (first) ++st->hits;
    first = false;
    const int32_t w = stj_whtrue(st->factwh, rec);
    if (w < 0) return stj_error(st->ctx, w, kMod, __LINE__);
    if (w == 0) continue;
    (void)xgmove(static_cast<xv_getplan_t *>(st->factplan), st->factrow);
    rc = st->nphase2 > 0 ? stj_lookup(st, st->nphase1) : stj_emit(st);
  }
  if (rc < 0) return rc;
  // The rows of the probe go to the statement thread at once.
  if (st->outbuf != nullptr && st->outbuf->rows > 0) {
    const hs_rc_t q = pllqput(st->queue, st->outbuf);
    st->outbuf = nullptr;
    if (q != 0) return q;
  }
  return rc;
}

hs_rc_t stj_cartnext(stj_state_t *st, int32_t depth) {
  stj_dim_t *d = st->phase1[depth];
  for (;;) {
    if (cancelled(st)) return interrupted(st);
    const hs_rc_t r = d->next(d);
    if (r == STJ_RC_EOD) return d->rewind(d);
    if (r < 0) return stj_error(st->ctx, r, kMod, __LINE__);
    const hs_rc_t k = storekey(st, depth, d);
    if (k < 0) return stj_error(st->ctx, k, kMod, __LINE__);
    if (k == 0) continue;
    const hs_rc_t rc = depth + 1 < st->nphase1 ? stj_cartnext(st, depth + 1) : stj_probe(st);
    if (rc != 0) return rc;
  }
}

hs_rc_t stj_composite(stj_state_t *st) {
  sql_stmtctx_t *ctx = st->ctx;
  const bool tr = tracing(ctx);
  const int32_t F = st->nphase1;
  hslog("STARCARTESIAN: STARTED\n");
  st->probes = st->hits = st->produced = st->sorted = 0;
  st->probed = 0;
  hs_rc_t rc = 0;
  if (st->factmember == nullptr || st->factplan == nullptr || st->probeindex == nullptr || F < 1)
    rc = stj_error(ctx, STJ_RC_TREE, kMod, __LINE__);
  int32_t started = 0;
  if (rc == 0) {
    hslog("STARCARTESIAN: STARTING DIMENSION THREADS: NPRECONDS=%d\n", F);
    for (int32_t i = 0; i < F && rc == 0; ++i, ++started) {
      stj_dim_t *d = st->phase1[i];
      d->stop = &st->stop;
      rc = d->start(d, 1);
    }
  }
  double product = 0;
  const hs_rc_t wrc = stj_dimwait(st, started, &product);
  if (rc == 0) rc = wrc;
  hslog("STARCARTESIAN: DIMENSION THREADS DONE\n");
  bool done = rc != 0;
  if (!done && ctx->cancel.load(std::memory_order_acquire) != 0) {
    xpprintf("%1zSTARJOIN(%d): Execution interrupted", __LINE__);
    rc = STJ_RC_STOP;
    done = true;
  } else if (rc < 0) {
    xpprintf("%1zSTARJOIN(%d): Dimension threads terminated with error", __LINE__);
    (void)sqlrcmsg(rc);
    done = true;
  } else if (!done) {
    if (tr) xpprintf("%3zDIMENSION CARTESIAN PRODUCT PRODUCES %.0f ROWS", product);
    // A dimension without a qualifying row: no combination, no probe.
    done = product == 0;
  }
  std::vector<char> keys;
  std::vector<xkeycol_t> cols;
  xkeydef_t def{};
  if (!done) {
    // The recursion order: ascending rows read, the earlier of equal ones first.
    for (int32_t i = 0; i < F; ++i) {
      int32_t best = i;
      for (int32_t k = i + 1; k < F; ++k)
        if (st->phase1[k]->nrows < st->phase1[best]->nrows) best = k;
      std::swap(st->phase1[i], st->phase1[best]);
      std::swap(st->factsyms[i], st->factsyms[best]);
      std::swap(st->dimsyms[i], st->dimsyms[best]);
      st->phase1[i]->order = i;
    }
    rc = replan(st, tr);
    done = rc != 0;
  }
  if (!done) {
    const xik_key_t *ix = st->probeindex;
    const int64_t keylen = ix->keylen > 0 ? ix->keylen : 1;
    cols.resize(static_cast<size_t>(ix->ncols));
    for (int32_t j = 0; j < ix->ncols; ++j)
      cols[static_cast<size_t>(j)] = {reinterpret_cast<const xv_var_t *>(ix->slot()[j].col),
                                      static_cast<int32_t>(ix->slot()[j].keyoff)};
    def = {ix->ncols, cols.data()};
    st->keydef = &def;
    keys.assign(static_cast<size_t>(5 * keylen), 0);
    st->lokey = keys.data();
    st->hikey = st->lokey + keylen;
    st->prevkey = st->hikey + keylen;
    st->lofill = st->prevkey + keylen;
    st->hifill = st->lofill + keylen;
    // Columns after the phase-1 ones range over every key: all-zero to all-0xFF key bytes, numbers
    // included, whose key form keeps their order (a missing value below every number stays inside).
    std::memset(st->lofill, 0x00, static_cast<size_t>(keylen));
    std::memset(st->hifill, 0xFF, static_cast<size_t>(keylen));
    // Phase 2: keyed lookups of the other dimensions.
    for (int32_t i = F; i < st->n && rc == 0; ++i) {
      stj_dim_t *d = st->phase1[i];
      d->stop = &st->stop;
      rc = d->start(d, 2);
    }
    if (rc == 0 && st->nphase2 > 0) rc = stj_lmap(st, F);
    if (rc == 0) {
      rc = xiuse(st->factmember, st->probeindex);
      if (rc != 0) rc = stj_error(ctx, rc, kMod, __LINE__);
    }
    done = rc != 0;
  }
  if (!done) {
    hslog("STARCARTESIAN: SETUP FACT JOIN FINISHED\n");
    stj_traceorder(st);
    stj_dim_t *d0 = st->phase1[0];
    const int64_t keylen = st->probeindex->keylen;
    for (;;) {
      if (cancelled(st)) {
        rc = interrupted(st);
        break;
      }
      const hs_rc_t r = d0->next(d0);
      if (r == STJ_RC_EOD) {
        (void)d0->rewind(d0);
        break;
      }
      if (r < 0) {
        rc = stj_error(ctx, r, kMod, __LINE__);
        break;
      }
      std::memcpy(st->lokey, st->lofill, static_cast<size_t>(keylen));
      std::memcpy(st->hikey, st->hifill, static_cast<size_t>(keylen));
      const hs_rc_t k = storekey(st, 0, d0);
      if (k < 0) {
        rc = stj_error(ctx, k, kMod, __LINE__);
        break;
      }
      if (k == 0) continue;
      rc = F >= 2 ? stj_cartnext(st, 1) : stj_probe(st);
      if (rc != 0) break;
    }
    if (tr)
      xpprintf("%3zFACT PROBES=%ll(SORTED=%ll); FACT HITS=%ll; JOIN PRODUCED=%ll", static_cast<int64_t>(st->probes),
               static_cast<int64_t>(st->sorted), static_cast<int64_t>(st->hits),
               static_cast<int64_t>(st->produced));
    (void)xiuse(st->factmember, nullptr);
  }
  stj_closeall(st);
  st->keydef = nullptr;
  st->lokey = st->hikey = st->prevkey = st->lofill = st->hifill = nullptr;
  hslog("STARCARTESIAN: FINISHED\n");
  return rc;
}
