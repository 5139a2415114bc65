// hpswbcm: BY order of a cluster whose members are each stored in BY order. One member alone goes out in its
// stored order; several members each become a member stream (hp_sunit_t) read by hpsunread, and the streams
// are merged by the BY key. A member whose rows turn out not to be in BY order fails the delivery.
#include <algorithm>
#include <cstring>

#include "daiocb.h"
#include "dafidops.h"
#include "dariom.h"
#include "hpdlvinit.h"
#include "hpfryoe.h"
#include "hpgcb.h"
#include "hpgetstart.h"
#include "hphdl.h"
#include "hpscan.h"
#include "hpsunfree.h"
#include "hpswby.h"
#include "hpswdrive.h"
#include "hpwhplan.h"
#include "hskeybld.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hsthread.h"
#include "hsutil.h"
#include "whnode.h"

namespace {

// Flags word of a member's recorded sort order (the layout the parallel sort reads: flags at 8, column count
// at 12, columns from 16).
int32_t sortflags(const da_fid_t *f) {
  const uint8_t *si = f->sortinfo;
  int32_t v = 0;
  if (si != nullptr) std::memcpy(&v, si + 8, 4);
  return v;
}

// Table-wide number of the row before member i's first.
int64_t memberbase(da_fid_t *table, int32_t i) {
  uint8_t rec[88] = {};
  std::memcpy(rec, &i, 4);
  if (DAINFO(table, 5, rec, nullptr) != 0) return 0;
  int64_t first = 0;
  std::memcpy(&first, rec + 72, 8);
  return first > 0 ? first - 1 : 0;
}

// Block routine of the single-member delivery: every row with its row number.
hs_rc_t onerows(void *arg, int64_t, hp_scanblk_t *blk, int64_t) {
  auto *st = static_cast<hp_dlvthr_t *>(arg);
  hp_yoehdl_t *t = st->handle;
  const size_t rowlen = static_cast<da_fid_t *>(t->table)->hdr->rowlen;
  for (int32_t i = 0; i < blk->count; ++i) {
    if (t->dlv_stop.load(std::memory_order_relaxed) != 0) return HP_RC_DLVSTOP;
    const int64_t num = blk->obs != nullptr ? blk->obs[i] : blk->first + i;
    if (hs_rc_t rc = hpdlvappend(st, blk->rows + i * rowlen, num); rc != 0) return rc;
  }
  return 0;
}

// Releases a sending state of the driver's thread without ending the delivery.
void release(hp_dlvthr_t *st) {
  if (st == nullptr) return;
  st->flags &= ~(HP_DT_PREPARED | HP_DT_SOCKET);
  hpdlvexit(st);
}

// One member in stored order: table-wide rows first .. last.
hs_rc_t storedorder(hp_yoehdl_t *t, int64_t first, int64_t last) {
  hp_dlvthr_t *st = nullptr;
  hs_rc_t rc = hpdlvinit(t, HP_DT_NOEXIT | 0x2, &st);
  if (rc == 0) rc = hpscanopen(t, std::max(st->rows_per_rdbuf, 1), &st->scan);
  if (rc == 0) {
    st->scan->start = first;
    st->scan->end = last;
    rc = st->scan->run(st->scan, onerows, st, nullptr);
  }
  if (rc == 0) rc = hpdlvflush(st);
  release(st);
  return rc;
}

// A member stream over member i's rows from..to (member-local). 0, or the failure (the stream is in the
// source list then and freed with it).
hs_rc_t openstream(hp_yoehdl_t *t, hp_byctx_t *c, hp_whctx_t &m, int32_t i, hp_sunit_t *u) {
  da_fid_t *f = static_cast<da_fid_t *>(m.member);
  const da_dshdr_t &h = *f->hdr;
  u->handle = t;
  u->member = f;
  u->member_no = i;
  u->first_row = m.first_obs;
  u->last_row = m.last_obs;
  u->next = m.first_obs;
  u->base = memberbase(static_cast<da_fid_t *>(t->table), i);
  u->flags = t->wh_made_here != 0 ? HP_SU_MADE : static_cast<int32_t>(m.wh_status);
  u->sort_flags = sortflags(f);
  u->window.first = -1;
  if ((u->flags & HP_SU_TRUE) == 0) return 0;
  hs_rc_t rc = DAGETIOCB(f, DA_IOF_BUFFERED | DA_IOF_RANDOM | DA_IOF_ROWPOS, &u->cursor);
  if (rc != 0) {
    u->cursor = nullptr;
    return rc;
  }
  // The read buffer as for a delivery thread state: the table's geometry, or SEQIOBUFMIN (at least the
  // table's I/O block) in whole I/O blocks.
  const int32_t rowlen = static_cast<int32_t>(h.rowlen > 0 ? h.rowlen : 1);
  if ((h.flags & 0x1000) != 0 && f->bufbytes > 0) {
    u->rdbuf_bytes = f->bufbytes;
  } else {
    const int32_t opt = t->gcb != nullptr ? t->gcb->seqiobufmin : 0;
    int64_t size = std::max<int64_t>(opt, t->iobytes);
    const int64_t io = f->bufbytes > 0 ? f->bufbytes : rowlen;
    size = std::max<int64_t>(io, size / io * io);
    u->rdbuf_bytes = static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX / 4));
  }
  u->rdbuf_rows = std::max(1, u->rdbuf_bytes / rowlen);
  u->rdbuf_bytes = u->rdbuf_rows * rowlen;
  const bool nums = h.deleted > 0;
  const size_t numbytes = nums ? static_cast<size_t>(u->rdbuf_rows) * 8 : 0;
  const size_t reclen = static_cast<size_t>(c->entry->reclen);
  const size_t dlv = static_cast<size_t>(t->dlvlen > 0 ? t->dlvlen : rowlen);
  u->buf = static_cast<unsigned char *>(hsmemget(numbytes + static_cast<size_t>(u->rdbuf_bytes) + 2 * reclen + dlv));
  u->vec = static_cast<da_iovec_t *>(hsmemcal(1, sizeof(da_iovec_t)));
  if (u->buf == nullptr || u->vec == nullptr) return HP_RC_DLVNOMEM;
  u->window.rownums = nums ? reinterpret_cast<int64_t *>(u->buf) : nullptr;
  u->window.rows = u->buf + numbytes;
  u->keys = u->window.rows + u->rdbuf_bytes;
  u->vec->buf = u->window.rows;
  u->vec->rownums = u->window.rownums;
  u->vec->pos = -1;
  if ((rc = DASETBUF(u->cursor, u->vec, u->rdbuf_bytes)) != 0) return rc;
  if (t->nkeep > 0 && t->keep != nullptr && (rc = hpkeepplan(t, &u->keepplan)) != 0) return rc;
  return 0;
}

hs_rc_t sunstatus(void *run) { return static_cast<hp_sunit_t *>(run)->status; }

hs_rc_t drive(hp_yoehdl_t *t, hp_byctx_t *c) {
  hs_rc_t rc = 0;
  // 1. The member table and the observation range spread over it.
  if (t->wherectx == nullptr) {
    if ((rc = hpwhcinit(t)) != 0) return rc;
    t->wh_made_here = 1;
  }
  if ((rc = hpwhcrange(t)) != 0) return rc;
  auto *ctx = static_cast<hp_whctx_t *>(t->wherectx);
  const bool made = t->wh_made_here != 0;
  // 2. Nothing to deliver.
  if (t->wh_first_member < 0 || (!made && t->wh_true_members == 0)) return 0;
  // 3. One member only: its stored order.
  if (t->wh_first_member == t->wh_last_member || (!made && t->wh_true_members == 1)) {
    if (made) {
      const int64_t last = t->obs_last > 0 ? t->obs_last : 0;
      return storedorder(t, t->obs_first > 1 ? t->obs_first : 1, last);
    }
    for (int32_t i = t->wh_first_member; i <= t->wh_last_member; ++i) {
      hp_whctx_t &m = ctx[i];
      if (m.member == nullptr || (m.wh_status & WH_ALWAYS_TRUE) == 0) continue;
      if (m.first_obs <= 0 || m.last_obs < m.first_obs) return 0;
      const int64_t base = memberbase(static_cast<da_fid_t *>(t->table), i);
      return storedorder(t, base + m.first_obs, base + m.last_obs);
    }
    return 0;
  }
  // 4. One stream per member in range with rows.
  if ((rc = hpbyentry(t, c)) != 0) {
    if (rc == HP_RC_BYNOTKEPT) hslog("Assertion failed: %s/%d\n", "hp/src/hpswbgt", 6750);
    return rc;
  }
  const int32_t n = t->wh_last_member - t->wh_first_member + 1;
  c->units = static_cast<hp_byunit_t *>(hsmemcal(static_cast<size_t>(n), sizeof(hp_byunit_t)));
  void **runs = static_cast<void **>(hsmemcal(static_cast<size_t>(n), sizeof(void *)));
  if (c->units == nullptr || runs == nullptr) {
    hsmemfre(runs);
    return HP_RC_DLVNOMEM;
  }
  c->byengine = 1;
  int32_t k = 0;
  for (int32_t i = t->wh_first_member; rc == 0 && i <= t->wh_last_member; ++i) {
    hp_whctx_t &m = ctx[i];
    if (m.member == nullptr || m.first_obs <= 0 || m.last_obs < m.first_obs) continue;
    auto *u = static_cast<hp_sunit_t *>(hsmemcal(1, sizeof(hp_sunit_t)));
    if (u == nullptr) {
      rc = HP_RC_DLVNOMEM;
      break;
    }
    c->units[k].unit = u;
    c->units[k].rows = m.last_obs - m.first_obs + 1;
    c->nunits = ++k;
    rc = openstream(t, c, m, i, u);
    runs[k - 1] = u;
  }
  // 5. The merge of the streams.
  if (rc == 0 && k > 0) rc = hpbysend(t, c, runs, k, hpsunread, sunstatus, nullptr, nullptr);
  hsmemfre(runs);
  return rc;
}

}  // namespace

void *hpswbcm(void *handle) {
  auto *t = static_cast<hp_yoehdl_t *>(handle);
  // The end of the delivery runs when this thread ends, however it ends.
  hs_rc_t rc = hsexitpush(hpdlvend, t);
  if (rc != 0) {
    t->last_status.store(rc);
    hpdlvend(t);
    return nullptr;
  }
  auto *c = static_cast<hp_byctx_t *>(t->byctx);
  if (c == nullptr) {
    hslog("Assertion failed: %s/%d\n", "hp/src/hpswbgt", 7384);
    t->last_status.store(HP_RC_DLVBAD);
    return nullptr;
  }
  t->dlv_activity.fetch_or(HP_ACT_BY);
  rc = drive(t, c);
  // 6. The end-of-data word after a complete delivery.
  if (rc == 0) rc = t->dlv_ctl->eod(t);
  t->last_status.store(rc);
  t->dlv_activity.fetch_and(~HP_ACT_BY);
  return nullptr;
}
