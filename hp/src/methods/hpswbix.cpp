// hpswbix: BY order read through an index. The index chosen at the start (its leading key columns are the BY
// columns) is walked in key order from the first observation to the observation limit; each batch of row ids
// is read and sent as one block by hpswordrows.
#include "byorder.h"
#include "dariom.h"
#include "hpdlvinit.h"
#include "hpfryoe.h"
#include "hpgetstart.h"
#include "hphdl.h"
#include "hpswby.h"

namespace {

hs_rc_t batch(const int64_t *rows, int32_t count, void *arg) {
  return hpswordrows(rows, count, static_cast<hp_dlvthr_t *>(arg));
}

}  // namespace

void *hpswbix(void *handle) {
  auto *t = static_cast<hp_yoehdl_t *>(handle);
  auto *c = static_cast<hp_byctx_t *>(t->byctx);
  // 1. A state with a cursor of its own over every row position, sized for random reads.
  hp_dlvthr_t *st = nullptr;
  hs_rc_t rc = hpdlvinit(t, HP_DT_CURSOR | HP_DT_RANDOM | HP_DT_DELROWS, &st);
  if (rc == 0) {
    t->dlv_activity.fetch_or(HP_ACT_BY);
    auto *f = static_cast<da_fid_t *>(t->table);
    if (c == nullptr || c->ix == nullptr || c->ixdesc == nullptr) {
      rc = HP_RC_DLVBAD;
    } else {
      // 2. The walk, in batches of at most one block of ids.
      by_dlv_t d;
      d.rowfn = batch;
      d.rowbuf = st->rownums;
      d.rowcap = st->rows_per_send;
      d.arg = st;
      d.first = t->obs_first > 1 ? t->obs_first : 1;
      d.last = t->obs_last > 0 ? t->obs_last : f->hdr->rows;
      d.cancel = reinterpret_cast<int32_t *>(&t->dlv_stop);
      rc = byixread(f, c->ixdesc, c->ixmatch, c->ix, &d);
      if (rc == 0 && t->dlv_stop.load() != 0) rc = HP_RC_DLVSTOP;
    }
    // 3. What is pending, then the end-of-data word.
    if (rc == 0) rc = hpdlvflush(st);
    if (rc == 0) rc = t->dlv_ctl->eod(t);
    t->dlv_activity.fetch_and(~HP_ACT_BY);
  }
  t->last_status.store(rc);
  if (st != nullptr) st->flags &= ~HP_DT_PREPARED;
  return nullptr;
}
