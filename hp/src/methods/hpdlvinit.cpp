// Delivery thread state (see hpdlvinit.h): preparation by the state flags, release at the end of its thread,
// and the row append step every row emitter shares.
#include "hpdlvinit.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "dafidops.h"
#include "daiocb.h"
#include "damdf.h"
#include "dariom.h"
#include "hpaccess.h"
#include "hpgcb.h"
#include "hpgetstart.h"
#include "hphdl.h"
#include "hprdfree.h"
#include "hpscan.h"
#include "hpswby.h"
#include "hpswdrive.h"
#include "hpfryoe.h"
#include "hptktrans.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hssock.h"
#include "hsthread.h"
#include "hsutil.h"
#include "xgtran.h"

namespace {

da_fid_t *fid_of(const hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

void close_dp(hp_yoehdl_t *t) {
  if (t->datasock >= 0) hssockclose(t->datasock);
  t->datasock = -1;
}

// The hidden (masked) byte ranges of the table row as they lie in the delivered row of kept columns: every
// overlap of a masked range with a kept column, moved to the column's kept offset.
hs_rc_t keptfills(hp_dlvthr_t *st) {
  const hp_yoehdl_t *t = st->handle;
  if (t->nkeep <= 0 || t->keep == nullptr || t->nmasked <= 0) return 0;
  const da_fid_t *fid = fid_of(t);
  int32_t n = 0;
  auto *fills = static_cast<hp_maskrng_t *>(hsmemcal(static_cast<size_t>(t->nkeep) * t->nmasked, sizeof(hp_maskrng_t)));
  if (fills == nullptr) return HP_RC_DLVNOMEM;
  for (int32_t k = 0; k < t->nkeep; ++k) {
    const hp_keepcol_t &kc = t->keep[k];
    if (kc.colnum < 1 || kc.colnum > fid->ncols) continue;
    const int32_t src = fid->vars[kc.colnum - 1].npos;
    for (int32_t m = 0; m < t->nmasked; ++m) {
      const int32_t lo = std::max(src, t->masked[m].off);
      const int32_t hi = std::min(src + kc.length, t->masked[m].off + t->masked[m].len);
      if (lo < hi) fills[n++] = hp_maskrng_t{kc.offset + (lo - src), hi - lo};
    }
  }
  st->fills = fills;
  st->nfills = n;
  return 0;
}

// The send area of a state of a group-by delivery, and the rest of its preparation: a WHERE worker hands whole
// table rows (a read buffer of them at a time, no row numbers, no kept-column plan) to the group-by
// accumulation; the sender of merged results (HP_DT_GRPOUT) writes transfer blocks of result records.
hs_rc_t grparea(hp_dlvthr_t *st, uint32_t flags, int32_t rowlen) {
  hp_yoehdl_t *t = st->handle;
  if ((flags & HP_DT_CURSOR) != 0) return HP_RC_NOTYET;  // no group-by state reads with a cursor of its own
  if ((flags & HP_DT_GRPOUT) != 0) {
    const hp_grpctx_t *g = t->grpctx;
    st->stride = g->reclen > 0 ? g->reclen : 1;
    st->rows_per_send = g->recs_per_block > 0 ? g->recs_per_block : 1;
    if ((flags & HP_DT_WORKER) == 0) t->dlv_ack_status.store(0);
    st->sendfn = t->net_codec != 0 ? SendCompressed : SendUncompressed;
    st->flags |= HP_DT_SOCKET | (t->net_codec != 0 ? HP_DT_COMP : 0);
  } else {
    st->stride = rowlen > 0 ? rowlen : 1;
    st->rows_per_send = std::max(st->rows_per_rdbuf, 1);
    st->sendfn = hpdlvgrp;
  }
  st->send_size = st->rows_per_send * st->stride;
  st->rownums = static_cast<int64_t *>(hsmemcal(static_cast<size_t>(st->rows_per_send), 8));
  st->send = static_cast<unsigned char *>(hsmemget(static_cast<size_t>(st->send_size) + 16));
  if ((st->flags & HP_DT_COMP) != 0) st->comp = static_cast<unsigned char *>(hsmemget(static_cast<size_t>(st->send_size) + 4));
  if (st->rownums == nullptr || st->send == nullptr || ((st->flags & HP_DT_COMP) != 0 && st->comp == nullptr))
    return HP_RC_DLVNOMEM;
  if ((st->flags & HP_DT_SOCKET) != 0 && t->datasock >= 0) {
    int size = st->send_size;
    (void)setsockopt(t->datasock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  st->flags |= HP_DT_PREPARED;
  return 0;
}

}  // namespace

hs_rc_t hpdlvinit(hp_yoehdl_t *t, uint32_t flags, hp_dlvthr_t **out) {
  *out = nullptr;
  // 1. The state and its exit routine.
  auto *st = static_cast<hp_dlvthr_t *>(hsmemcal(1, sizeof(hp_dlvthr_t)));
  if (st == nullptr) {
    close_dp(t);
    return HP_RC_DLVNOMEM;
  }
  if ((flags & HP_DT_NOEXIT) == 0) {
    if (hs_rc_t rc = hsexitpush(hpdlvexit, st); rc != 0) {
      hsmemfre(st);
      close_dp(t);
      return rc;
    }
  }
  *out = st;
  // 2. Owner, handle, flags, transcoder.
  st->owner = hsthrid();
  st->handle = t;
  st->flags = flags;
  st->trn = t->trnrd;
  da_fid_t *fid = fid_of(t);
  const int32_t rowlen = static_cast<int32_t>(fid->hdr->rowlen);
  // 3. The read buffer's size.
  if ((fid->hdr->flags & 0x1000) != 0 && (flags & HP_DT_RANDOM) == 0 && fid->bufbytes > 0) {
    st->rdbuf_size = fid->bufbytes;
    st->rows_per_rdbuf = fid->rowsperbuf;
  } else {
    const int32_t opt = t->gcb != nullptr ? ((flags & HP_DT_RANDOM) ? t->gcb->raniobufmin : t->gcb->seqiobufmin) : 0;
    int64_t size = std::max<int64_t>(opt, t->iobytes);
    const int64_t io = fid->bufbytes > 0 ? fid->bufbytes : std::max(rowlen, 1);
    size = std::max<int64_t>(io, size / io * io);
    st->rdbuf_size = static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX / 2));
    st->rows_per_rdbuf = rowlen > 0 ? st->rdbuf_size / rowlen : 0;
  }
  // 4. The send area.
  const int32_t dlv = t->dlvlen > 0 ? t->dlvlen : rowlen;
  if (t->grpctx != nullptr) return grparea(st, flags, rowlen);
  // Rows of a parallel read go without their numbers; every other delivery numbers each row (the sorter's
  // runs always carry them: the merge sends them on).
  const bool numbered = (t->state & HP_OS_ROWSMODE2) == 0 || (flags & HP_DT_SORT) != 0;
  if (numbered) st->flags |= HP_DT_ROWNUM;
  st->stride = dlv + (numbered ? 8 : 0);
  st->rows_per_send = (t->dpflags & HP_DP_LOCKROWS) != 0 ? 1 : std::max(t->xferrows, 1);
  if ((flags & HP_DT_WORKER) == 0) t->dlv_ack_status.store(0);
  if ((flags & HP_DT_SORT) != 0) {
    // Rows go to the worker's sorter a block at a time; the merge sends them (with row locks then).
    st->rows_per_send = std::max(t->xferrows, 1);
    st->sendfn = hpdlvsort;
    st->endfn = hpdlvsortend;
  } else if (t->net_codec != 0) {
    st->sendfn = SendCompressed;
    st->flags |= HP_DT_COMP | HP_DT_SOCKET;
  } else {
    st->sendfn = SendUncompressed;
    st->flags |= HP_DT_SOCKET;
  }
  // A transfer block of the requested buffer size, each row with its row number, may not fit a 32-bit size:
  // such a send area cannot be had.
  const int64_t send = int64_t{st->rows_per_send} * st->stride;
  if (send > INT32_MAX) return HP_RC_DLVNOMEM;
  st->send_size = static_cast<int32_t>(send);
  st->rownums = static_cast<int64_t *>(hsmemcal(static_cast<size_t>(st->rows_per_send), 8));
  st->send = static_cast<unsigned char *>(hsmemget(static_cast<size_t>(st->send_size)));
  if ((st->flags & HP_DT_COMP) != 0) st->comp = static_cast<unsigned char *>(hsmemget(static_cast<size_t>(st->send_size) + 4));
  if (st->rownums == nullptr || st->send == nullptr || ((st->flags & HP_DT_COMP) != 0 && st->comp == nullptr))
    return HP_RC_DLVNOMEM;
  // 5. A cursor of its own.
  if ((flags & HP_DT_CURSOR) != 0) {
    uint32_t mode = DA_IOF_BUFFERED | DA_IOF_RANDOM | DA_IOF_ROWPOS;
    if ((flags & HP_DT_DELROWS) != 0) mode |= DA_IOF_ALLROWS;
    if ((flags & HP_DT_CURNUMS) != 0) mode |= 0x2000;
    if (hs_rc_t rc = DAGETIOCB(fid, mode, &st->cursor); rc != 0) return rc;
    const bool nums = (fid->hdr->deleted > 0 && (flags & HP_DT_DELROWS) == 0) || (flags & HP_DT_CURNUMS) != 0;
    const int32_t extra = (fid->hdr->flags & 0x100000) != 0 ? fid->hdr->padding : 0;
    const size_t numbytes = nums ? static_cast<size_t>(st->rows_per_rdbuf) * 8 : 0;
    st->rdbuf = static_cast<unsigned char *>(hsmemget(numbytes + static_cast<size_t>(st->rdbuf_size + extra)));
    st->rdvec = static_cast<da_iovec_t *>(hsmemcal(1, sizeof(da_iovec_t)));
    if (st->rdbuf == nullptr || st->rdvec == nullptr) return HP_RC_DLVNOMEM;
    st->window.rownums = nums ? reinterpret_cast<int64_t *>(st->rdbuf) : nullptr;
    st->window.rows = st->rdbuf + numbytes;
    st->window.first = -1;
    st->rdvec->buf = st->window.rows;
    st->rdvec->rownums = st->window.rownums;
    if (hs_rc_t rc = DASETBUF(st->cursor, st->rdvec, st->rdbuf_size); rc != 0) return rc;
  }
  // 6. The kept-columns plan, and where hidden columns lie among the kept ones.
  if (t->nkeep > 0 && t->keep != nullptr) {
    if (hs_rc_t rc = hpkeepplan(t, &st->keepplan); rc != 0) return rc;
    if (hs_rc_t rc = keptfills(st); rc != 0) return rc;
  }
  // 7. The socket's send buffer.
  if ((st->flags & HP_DT_SOCKET) != 0 && t->datasock >= 0) {
    int size = st->send_size;
    (void)setsockopt(t->datasock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  // 8. Prepared.
  st->flags |= HP_DT_PREPARED;
  return 0;
}

void hpdlvexit(void *state) {
  auto *st = static_cast<hp_dlvthr_t *>(state);
  if (st == nullptr) return;
  hp_yoehdl_t *t = st->handle;
  // 1. A thread that did not end normally stops the whole delivery.
  if (t != nullptr) {
    if ((st->flags & HP_DT_PREPARED) != 0) {
      t->last_status.store(HP_RC_DLVSTOP);
      t->dlv_stop.store(1);
    } else if (const hs_rc_t s = t->last_status.load(); s < 0 && s != HP_RC_DPCLOSED && s != HP_RC_DLVSTOP) {
      hslog("Error terminated request(%d): Member=%.*s Msg=%s\n", 527, static_cast<int>(t->namelen), t->name,
            hserrtxt(s));
    }
  }
  // 2. Everything the state owns.
  if (st->keepplan != nullptr) xmfreeobj(st->keepplan);
  (void)hpscanclose(st->scan);
  if (st->cursor != nullptr) (void)DAFREEIOCB(st->cursor);
  hsmemfre(st->rdbuf);
  hsmemfre(st->rdvec);
  hsmemfre(st->reply);
  hsmemfre(st->send);
  hsmemfre(st->comp);
  hsmemfre(st->rownums);
  hsmemfre(st->fills);
  hprdfree(st->relock);
  if (t != nullptr) {
    // 3. A send mutex this thread still holds.
    void *mine = st->owner;
    if (mine != nullptr && t->dlv_send_owner.compare_exchange_strong(mine, nullptr)) (void)hsunlock(&t->lock_a);
    // 4. A single-stream sender ends the delivery.
    if ((st->flags & HP_DT_SOCKET) != 0 && (st->flags & HP_DT_WORKER) == 0 && t->dlv_ctl != nullptr &&
        t->dlv_ctl->end != nullptr)
      t->dlv_ctl->end(t);
  }
  hsmemfre(st);
}

hs_rc_t hpdlvappend(hp_dlvthr_t *st, const void *row, int64_t rownum) {
  hp_yoehdl_t *t = st->handle;
  unsigned char *at = st->send + st->bytes_pending;
  unsigned char *dst = at;
  // 1, 2. The place and the row number (table-wide: the WHERE emitters turn a cluster member's own numbers
  // into the cluster's before they append).
  if ((st->flags & HP_DT_ROWNUM) != 0) {
    std::memcpy(at, &rownum, 8);
    dst += 8;
  }
  // 4. The row, or its kept columns.
  if (st->keepplan != nullptr) {
    xgtranrun(st->keepplan, row, dst);
  } else {
    std::memcpy(dst, row, static_cast<size_t>(st->stride - ((st->flags & HP_DT_ROWNUM) != 0 ? 8 : 0)));
  }
  // 3. Transcoded in place, in its delivered form.
  if (st->trn != nullptr) {
    int32_t done = 0;
    if (hs_rc_t rc = hptrnrd(st->trn, dst, 1, t->grpctx != nullptr ? HP_TRS_NOFLAG1 : HP_TRS_NOFLAG, &done); rc < 0)
      return rc;
  }
  st->bytes_pending += st->stride;
  // 5. A full area is sent, never while the read share is held.
  if (++st->rows_pending < st->rows_per_send) return 0;
  return hpdlvflush(st);
}

hs_rc_t hpdlvflush(hp_dlvthr_t *st) {
  if (st->rows_pending == 0) return 0;
  da_fid_t *fid = fid_of(st->handle);
  const bool share = st->holds_share != 0;
  if (share) {
    (void)DASETSHARE(fid, DA_SHRCLEAR);
    st->holds_share = 0;
  }
  const hs_rc_t rc = st->sendfn(st);
  if (share) {
    (void)DASETSHARE(fid, DA_SHRREAD);
    st->holds_share = 1;
  }
  return rc;
}
