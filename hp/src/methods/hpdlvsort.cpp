// Sorting of delivered rows for BY order: the entry descriptor of the BY context (the key of a delivered row,
// its row number and the row itself, made by the per-thread column state hpthrnls), one sorter per worker, and the send and end routines of worker states
// whose rows go to the worker's sorter instead of the data path.
#include <algorithm>
#include <cstring>
#include <new>

#include "dafidops.h"
#include "daliom.h"
#include "dariom.h"
#include "hpdlvinit.h"
#include "hpfryoe.h"
#include "hpgetstart.h"
#include "hpobs.h"
#include "hphdl.h"
#include "hpswby.h"
#include "hpswdrive.h"
#include "hptktrans.h"
#include "hskeybld.h"
#include "hslog.h"
#include "hsmempool.h"
#include "srbatch.h"
#include "srfile.h"

namespace {

da_fid_t *fid_of(const hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

}  // namespace

hs_rc_t hpbyentry(hp_yoehdl_t *t, hp_byctx_t *c) {
  if (c->entry != nullptr && c->req != nullptr) return 0;
  da_fid_t *fid = fid_of(t);
  const int32_t n = c->key_count;
  if (n < 1) return HP_RC_DLVBAD;
  // The BY columns become a delivery unit whose column transfer record is the entry descriptor: each BY
  // column by its number in the delivered row (its place among the kept columns when they are set), negative
  // when descending.
  auto *u = static_cast<hp_dlvunit_t *>(hsmemcal(1, sizeof(hp_dlvunit_t) + sizeof(int32_t) * static_cast<size_t>(n)));
  void *rq = hsmemcal(1, sizeof(sor_req_t));
  if (u == nullptr || rq == nullptr) {
    hsmemfre(u);
    hsmemfre(rq);
    return HP_RC_DLVNOMEM;
  }
  auto *cols = reinterpret_cast<int32_t *>(u + 1);
  const bool kept = t->nkeep > 0 && t->keep != nullptr;
  hs_rc_t rc = 0;
  for (int32_t i = 0; rc == 0 && i < n; ++i) {
    const int32_t col = c->keys[i] < 0 ? -c->keys[i] : c->keys[i];
    if (col < 1 || col > fid->ncols) {
      rc = HP_RC_DLVBAD;
      break;
    }
    int32_t k = col - 1;
    if (kept) {
      k = 0;
      while (k < t->nkeep && t->keep[k].colnum != col) ++k;
      if (k == t->nkeep) {
        hslog("Assertion failed: %s/%d\n", "hp/src/hpswbgt", 1479);
        rc = HP_RC_BYNOTKEPT;
        break;
      }
    }
    c->key_aux[i] = k;
    cols[i] = c->keys[i] < 0 ? -(k + 1) : k + 1;
  }
  u->ncols = n;
  u->cols = cols;
  // The rows reach the sorters in their delivered form: already in the client's encoding when the open
  // transcodes them.
  u->rowenc = t->trnrd != nullptr ? t->trnrd->dst : nullptr;
  if (rc == 0) rc = hpthrnls(t, u);
  // The row number ends the compared key (big-endian, mode 135), so rows with equal BY keys keep their table
  // order for any number of workers; in mode 143 it stays in host order outside the key, which the merge reads
  // as such.
  if (rc != 0) {
    hsmemfre(u);
    hsmemfre(rq);
    return rc;
  }
  auto *req = new (rq) sor_req_t{};
  req->keydesc = &u->xfer;
  req->algorithm = c->sort_method == SOR_ALG_QUICK ? SOR_ALG_QUICK : SOR_ALG_OPTION;
  srsortmode(req);
  c->entryunit = u;
  c->entry = &u->xfer;
  c->req = req;
  return 0;
}

hs_rc_t hpbysorters(hp_yoehdl_t *t, hp_byctx_t *c, hp_dlvslot_t *slots, int32_t workers) {
  if (c->units != nullptr) (void)hpfrbysrc(c);  // sources of an earlier member
  hs_rc_t rc = hpbyentry(t, c);
  if (rc != 0) return rc;
  const uint64_t reclen = static_cast<uint64_t>(c->entry->reclen);
  const uint64_t memory = t->sort_limit > 0 ? static_cast<uint64_t>(t->sort_limit) : srsortsize();
  const uint64_t share = std::max<uint64_t>(reclen, memory / static_cast<uint64_t>(std::max(workers, 1)));
  const uint64_t blockrows = static_cast<uint64_t>(std::max(t->xferrows, 1));
  const uint64_t entries = std::max<uint64_t>(1, std::min(share / reclen, blockrows));
  c->req->memsize = entries * reclen;
  // A sorter's own merge of its runs reads through one transfer block of records, not through the whole
  // of its rows.
  c->req->mergesize = blockrows * reclen;
  c->req->flags = (c->req->flags & SOR_F_PATH) | SOR_F_EXACT;
  c->units = static_cast<hp_byunit_t *>(hsmemcal(static_cast<size_t>(workers), sizeof(hp_byunit_t)));
  if (c->units == nullptr) return HP_RC_DLVNOMEM;
  c->byengine = 0;
  for (int32_t i = 0; i < workers; ++i) {
    srfileseq(c->req);
    sor_ctx_t *s = nullptr;
    if ((rc = sorinit(c->req, &s)) != 0) return rc;
    s->cancel = reinterpret_cast<const int32_t *>(&t->dlv_stop);
    c->units[i].unit = s;
    c->nunits = i + 1;
    if (slots != nullptr) slots[i].sorter = s;
  }
  return 0;
}

hs_rc_t hpdlvsort(hp_dlvthr_t *st) {
  auto *c = static_cast<hp_byctx_t *>(st->handle->byctx);
  auto *s = static_cast<sor_ctx_t *>(st->sorter);
  if (c == nullptr || c->entry == nullptr || s == nullptr) return HP_RC_DLVBAD;
  const hs_keybld_t *kb = c->entry;
  int32_t done = 0;
  while (done < st->rows_pending) {
    unsigned char *pos = nullptr;
    int32_t room = 0;
    hs_rc_t rc = srflushbin(s, &pos, &room, nullptr);
    if (rc != 0) return rc;
    if (room <= 0) return SR_RC_OVERFLOW;
    const int32_t want = std::min(room, st->rows_pending - done);
    int64_t built = 0;
    for (int32_t i = 0; i < want; ++i) {
      const unsigned char *at = st->send + static_cast<size_t>(done + i) * static_cast<size_t>(st->stride);
      int64_t rownum = 0;
      std::memcpy(&rownum, at, 8);
      if ((rc = kb->build(kb, at + 8, rownum, pos, &built, nullptr)) != 0) return rc;
    }
    if (built != want) hslog("Assertion failed: %s/%d\n", "hp/src/hpswbgt", 1339);
    if ((rc = sradd(s, static_cast<int32_t>(built))) != 0) return rc == SOR_RC_STOP ? HP_RC_DLVSTOP : rc;
    done += want;
  }
  st->rows_pending = 0;
  st->bytes_pending = 0;
  return 0;
}

hs_rc_t hpdlvsortend(hp_dlvthr_t *st) {
  auto *s = static_cast<sor_ctx_t *>(st->sorter);
  if (s == nullptr) return 0;
  const hs_rc_t rc = srendrun(s, 0);
  return rc == SOR_RC_STOP ? HP_RC_DLVSTOP : rc;
}
