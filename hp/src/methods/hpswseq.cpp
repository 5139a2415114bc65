// The whole-table drivers: hpswseq (every row with its row number, through the delivery thread state, for
// tables with deleted rows, kept columns or a first observation above 1) and hpswblk (raw blocks of rows
// straight from the scan buffers, without row numbers).
#include <algorithm>
#include <cstdint>

#include "dafidops.h"
#include "damdf.h"
#include "dariom.h"
#include "hpdlvinit.h"
#include "hpgcb.h"
#include "hpgetstart.h"
#include "hpobs.h"
#include "hphdl.h"
#include "hpscan.h"
#include "hsmempool.h"
#include "hsthread.h"
#include "hsutil.h"

void *hpswseq(void *handle);
void *hpswblk(void *handle);

namespace {

constexpr uint32_t kPlacedFlags = 0x100003;  // header flags: rows kept in whole physical blocks
constexpr uint32_t kOwnGeometry = 0x1000;    // header flag: the table's own read geometry
constexpr uint32_t kClusterFlag = 0x80;      // header flag: a cluster (which may be a grid table)

// The observation range of the request on the scan.
void range(hp_yoehdl_t *t, hp_scan_t *s) {
  s->start = t->obs_first > 1 ? t->obs_first : 1;
  s->end = t->obs_last > 0 ? t->obs_last : 0;
}

// Block routine of hpswseq: every row of the block appended with its row number.
hs_rc_t seqrows(void *arg, int64_t, hp_scanblk_t *blk, int64_t) {
  auto *st = static_cast<hp_dlvthr_t *>(arg);
  hp_yoehdl_t *t = st->handle;
  if (t->dlv_stop.load() != 0) return HP_RC_DLVSTOP;
  const size_t rowlen = static_cast<da_fid_t *>(t->table)->hdr->rowlen;
  for (int32_t i = 0; i < blk->count; ++i) {
    if (t->dlv_stop.load(std::memory_order_relaxed) != 0) return HP_RC_DLVSTOP;
    const int64_t num = blk->obs != nullptr ? blk->obs[i] : blk->first + i;
    if (hs_rc_t rc = hpdlvappend(st, blk->rows + static_cast<size_t>(i) * rowlen, num); rc != 0) return rc;
  }
  return 0;
}

hs_rc_t rawrows(void *arg, int64_t, hp_scanblk_t *blk, int64_t) {
  auto *st = static_cast<hp_dlvthr_t *>(arg);
  if (st->handle->dlv_stop.load() != 0) return HP_RC_DLVSTOP;
  return hpswsblk(st, blk->rows, blk->count);
}

// The end of a scan driver: the end-of-data word after a complete delivery; the status of the delivery.
hs_rc_t finish(hp_yoehdl_t *t, hs_rc_t rc) {
  if (rc == 0) rc = t->dlv_ctl->eod(t);
  return rc;
}

}  // namespace

void *hpswseq(void *handle) {
  auto *t = static_cast<hp_yoehdl_t *>(handle);
  hp_dlvthr_t *st = nullptr;
  hs_rc_t rc = hpdlvinit(t, 0, &st);
  if (rc == 0) {
    t->dlv_activity.fetch_or(HP_ACT_SEQ);
    rc = hpscanopen(t, std::max(st->rows_per_rdbuf, 1), &st->scan);
    if (rc == 0) {
      range(t, st->scan);
      rc = st->scan->run(st->scan, seqrows, st, nullptr);
    }
    if (rc == 0) rc = hpdlvflush(st);
    rc = finish(t, rc);
    t->dlv_activity.fetch_and(~HP_ACT_SEQ);
  }
  t->last_status.store(rc);
  if (st != nullptr) st->flags &= ~HP_DT_PREPARED;
  return nullptr;
}

void *hpswblk(void *handle) {
  auto *t = static_cast<hp_yoehdl_t *>(handle);
  hs_rc_t rc = 0;
  // 1. The state, a socket sender without a send area of rows.
  auto *st = static_cast<hp_dlvthr_t *>(hsmemcal(1, sizeof(hp_dlvthr_t)));
  if (st == nullptr) {
    t->last_status.store(HP_RC_DLVNOMEM);
    hpdpclose(t);
    return nullptr;
  }
  st->flags = HP_DT_SOCKET;
  st->owner = hsthrid();
  st->handle = t;
  st->trn = t->trnrd;
  if ((rc = hsexitpush(hpdlvexit, st)) != 0) {
    t->last_status.store(rc);
    hpdlvexit(st);
    return nullptr;
  }
  // 2, 3. Read geometry in whole transfer blocks, and one transfer block with its length word.
  const int32_t opt = t->gcb != nullptr ? t->gcb->seqiobufmin : 0;
  const int32_t xb = std::max(t->xferbytes, 1);
  const int32_t xr = std::max(t->xferrows, 1);
  int32_t rdrows = 0;
  const da_fid_t *fid = static_cast<da_fid_t *>(t->table);
  const uint32_t hflags = fid->hdr->flags;
  int32_t grid = 0;
  if ((hflags & kClusterFlag) != 0 && DAINFO(const_cast<da_fid_t *>(fid), 17, &grid, nullptr) != 0) grid = 0;
  if ((hflags & kPlacedFlags) != 0 && grid == 0) {
    // Rows kept in whole physical blocks: the sequential buffer's rows, a multiple of itself that holds at
    // least one transfer block.
    const int32_t base = std::max(hpbufrows(t, opt > 0 ? opt : 0x10000), 1);
    // A transfer block of nearly 2^31 rows has no such multiple in 32 bits: no read buffer for it.
    const int64_t want = int64_t{base} * ((int64_t{xr} + base - 1) / base);
    if (want > INT32_MAX) rc = HP_RC_DLVNOMEM;
    else rdrows = static_cast<int32_t>(want);
  } else if ((hflags & kOwnGeometry) != 0 && fid->rowsperbuf > 0) {
    rdrows = fid->rowsperbuf;
  } else {
    rdrows = std::max(1, std::max(opt, t->iobytes) / xb) * xr;
  }
  if (t->net_codec != 0) {
    st->comp = static_cast<unsigned char *>(hsmemget(static_cast<size_t>(xb) + 4));
    if (st->comp == nullptr) rc = HP_RC_DLVNOMEM;
  }
  st->flags |= HP_DT_PREPARED;
  // 4. The scan with the raw block sender, then the end-of-data word.
  if (rc == 0) {
    t->dlv_activity.fetch_or(HP_ACT_SEQ);
    rc = hpscanopen(t, rdrows, &st->scan);
    if (rc == 0) {
      range(t, st->scan);
      rc = st->scan->run(st->scan, rawrows, st, nullptr);
    }
    rc = finish(t, rc);
    t->dlv_activity.fetch_and(~HP_ACT_SEQ);
  }
  t->last_status.store(rc);
  st->flags &= ~HP_DT_PREPARED;
  return nullptr;
}
