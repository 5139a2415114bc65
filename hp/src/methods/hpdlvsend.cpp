// Block send of the delivery threads: the socket send routines with and without compression, the per-block
// acknowledgement, the row check and lock before a block goes out (LockBuffer), and the raw block sender of
// whole-table scans. A block is a length word in the server's byte order (above 0: compressed bytes follow,
// below 0: that many raw bytes follow, 0: end of data) and its payload.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>

#include "dafidops.h"
#include "damdf.h"
#include "dariom.h"
#include "hpaccess.h"
#include "hpdlvinit.h"
#include "hpgetstart.h"
#include "hphdl.h"
#include "hpfryoe.h"
#include "hpobs.h"
#include "hprdnew.h"
#include "hpterm.h"
#include "hptktrans.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsrle.h"
#include "hssock.h"
#include "hsthread.h"
#include "wheval.h"
#include "whgetrowtree.h"
#include "whnode.h"
#include "xgtran.h"

namespace {

da_fid_t *fid_of(const hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

bool acks(const hp_yoehdl_t *t) { return (t->dpflags & HP_DP_ACKEOD) != 0; }
bool has_lmt(const hp_yoehdl_t *t) { return t->lmt.plm != nullptr; }

// Writes all of buf: 0, 0x80000391 when the peer closed, 0x80000333 on a write error.
hs_rc_t write_all(hp_yoehdl_t *t, const void *buf, int64_t len) {
  const auto *p = static_cast<const unsigned char *>(buf);
  while (len > 0) {
    int err = 0;
    const int64_t r = hssocksend(t->datasock, p, len, &err);
    if (r < 0 && err == EINTR) continue;
    if (r == 0 || (r < 0 && (err == EPIPE || err == ECONNRESET))) return HP_RC_DPCLOSED;
    if (r < 0) {
      errno = err;
      hpperror(t->gcb, "Socket write failed");
      return HP_RC_DPIO;
    }
    p += r;
    len -= r;
  }
  return 0;
}

// Writes a block's length word and its rows in one call while the socket takes them (the rows from where they
// lie; `more`: MSG_MORE, further bytes follow at once): 0, or the statuses of write_all.
hs_rc_t write_block(hp_yoehdl_t *t, int32_t word, const void *rows, int64_t len, int more = 0) {
  int64_t off = 0;
  const int64_t total = 4 + len;
  while (off < total) {
    iovec v[2];
    int k = 0;
    if (off < 4) v[k++] = iovec{reinterpret_cast<char *>(&word) + off, static_cast<size_t>(4 - off)};
    const int64_t at = off < 4 ? 0 : off - 4;
    if (at < len)
      v[k++] = iovec{const_cast<char *>(static_cast<const char *>(rows) + at), static_cast<size_t>(len - at)};
    msghdr msg{};
    msg.msg_iov = v;
    msg.msg_iovlen = static_cast<size_t>(k);
    const ssize_t r = sendmsg(t->datasock, &msg, MSG_NOSIGNAL | more);
    const int err = r < 0 ? errno : 0;
    if (r < 0 && err == EINTR) continue;
    if (r == 0 || (r < 0 && (err == EPIPE || err == ECONNRESET))) return HP_RC_DPCLOSED;
    if (r < 0) {
      errno = err;
      hpperror(t->gcb, "Socket write failed");
      return HP_RC_DPIO;
    }
    off += r;
  }
  return 0;
}

// Reads the client's acknowledgement byte: 0 to go on; 775 for any other byte or the end of the connection;
// 0x80000333 when the read fails. A non-zero answer is kept as the delivery's acknowledgement status.
hs_rc_t read_ack(hp_yoehdl_t *t) {
  unsigned char b = 0;
  int64_t r;
  int err = 0;
  do {
    r = hssockrecv(t->datasock, &b, 1, &err);
  } while (r < 0 && err == EINTR);
  hs_rc_t rc = 0;
  if (r < 0) rc = HP_RC_DPIO;
  else if (r != 1 || b != 0) rc = HP_RC_CLSTOP;
  if (rc != 0) t->dlv_ack_status.store(rc);
  return rc;
}

// Clears the set of rows the block locked; a failure is logged and returned.
hs_rc_t clear_locked(hp_yoehdl_t *t) {
  if (!has_lmt(t) || t->lmt.unlockset == nullptr) return 0;
  const hs_rc_t rc = t->lmt.unlockset(t);
  if (rc != 0)
    hslog("Failed to clear locked set: Member=%.*s Reason=%s\n", static_cast<int>(t->namelen), t->name,
          hserrtxt(rc));
  return rc;
}

void take_send(hp_dlvthr_t *st) {
  (void)hslock(&st->handle->lock_a);
  st->handle->dlv_send_owner.store(st->owner);
}

void release_send(hp_dlvthr_t *st) {
  void *mine = st->owner;
  if (st->handle->dlv_send_owner.compare_exchange_strong(mine, nullptr)) (void)hsunlock(&st->handle->lock_a);
}

// Overwrites the hidden columns of every pending row (rows start 8 bytes into each stride, or at its start
// when they go without numbers): at their table offsets in whole rows, at their kept offsets when only kept
// columns are delivered.
void fill_hidden(hp_dlvthr_t *st) {
  hp_yoehdl_t *t = st->handle;
  if (t->grpctx != nullptr || t->nmasked <= 0) return;
  const int32_t at = (st->flags & HP_DT_ROWNUM) != 0 ? 8 : 0;
  if (st->keepplan == nullptr && t->nkeep <= 0) {
    (void)hpcolfill(t, st->send, at, st->stride, st->rows_pending);
    return;
  }
  unsigned char *row = st->send + at;
  for (int32_t r = 0; r < st->rows_pending; ++r, row += st->stride)
    for (int32_t i = 0; i < st->nfills; ++i)
      std::memset(row + st->fills[i].off, HP_MASKBYTE, static_cast<size_t>(st->fills[i].len));
}

// MSG_MORE for the state's last block when the end-of-data word follows it at once (HP_DT_EODNEXT); never
// with acknowledgements or record locks, where the client answers the block before anything else is sent.
int moreflag(const hp_dlvthr_t *st) {
  const hp_yoehdl_t *t = st->handle;
  return (st->flags & HP_DT_EODNEXT) != 0 && !acks(t) && !has_lmt(t) ? MSG_MORE : 0;
}

// After a complete write: nothing pending; with acknowledgements the client's answer (never waited for
// while holding the read share); the locked set cleared.
hs_rc_t after_write(hp_dlvthr_t *st) {
  hp_yoehdl_t *t = st->handle;
  st->rows_pending = st->bytes_pending = 0;
  hs_rc_t rc = 0;
  if (acks(t)) {
    if (st->holds_share != 0) {
      (void)DASETSHARE(fid_of(t), DA_SHRCLEAR);
      st->holds_share = 0;
    }
    rc = read_ack(t);
    if (has_lmt(t)) {
      if (const hs_rc_t u = clear_locked(t); u != 0) rc = u;
    }
  }
  return rc;
}

// Whether a row read again still meets the WHERE clause: 0 when it does (or there is none), 1 when it does
// not, or a negative status. A worker tests its member's tree; a sender without a member in work (the
// merge of a BY delivery) tests the first member's clause, as a point read does.
hs_rc_t qualifies(hp_dlvthr_t *st, const unsigned char *row) {
  hp_yoehdl_t *t = st->handle;
  const wh_ctx_t *ctx = nullptr;
  wh_node_t *tree = nullptr, *own = nullptr;
  da_fid_t *fid = fid_of(t);
  if (hp_whctx_t *m = st->member; m != nullptr) {
    if (st->wtree == nullptr || m->where_handle == nullptr) return 0;
    ctx = &m->where_handle->ctx;
    tree = st->wtree;
    fid = static_cast<da_fid_t *>(m->member);
  } else {
    auto *wc = static_cast<hp_whctx_t *>(t->wherectx);
    if (wc == nullptr || t->wh_members < 1) return 0;
    if ((wc[0].wh_status & WH_ALWAYS_FALSE) != 0) return 1;
    if ((wc[0].wh_status & WH_ALWAYS_TRUE) != 0 || wc[0].where_handle == nullptr) return 0;
    if (const hs_rc_t rc = whgetrowtree(wc[0].where_handle, &own, 0, nullptr); rc != 0) return rc < 0 ? rc : HP_RC_DLVBAD;
    ctx = &wc[0].where_handle->ctx;
    tree = own;
  }
  if (tree == nullptr) return 0;
  int truth = 0;
  hs_rc_t rc = wheval(ctx, tree, row, nullptr, 1, whtablefns(fid), &truth);
  if (own != nullptr) (void)whtreerel(own, nullptr, fid);
  if (rc != 0) return rc < 0 ? rc : hs_rc(0x80000603);
  return truth == 0 ? 1 : 0;
}

// Reads row `num` (table-wide) again once this open holds its lock and puts it at `dst` in its delivered form,
// as the row emitters built it: the columns the WHERE clause reads transcoded in the table row, the clause
// tested, the kept columns gathered and the other columns transcoded. 0; 1 when the row is gone or
// no longer meets the clause; or a negative status.
hs_rc_t relock_row(hp_dlvthr_t *st, int64_t num, unsigned char *dst) {
  hp_yoehdl_t *t = st->handle;
  if (st->relock == nullptr) {
    if (const hs_rc_t rc = hprdnew(t, 1, HP_RP_NOOBS, &st->relock); rc != 0) return rc < 0 ? rc : HP_RC_DLVBAD;
  }
  hp_rdpair_t *p = st->relock;
  int32_t got = 0;
  const int64_t *nums = nullptr;
  const hs_rc_t rc = hprdread(p, num, &got, &nums);
  if (rc == DA_RC_ENDTAB || rc == DA_RC_BADPOS || (rc == 0 && (got < 1 || (nums != nullptr && nums[0] != num))))
    return 1;
  if (rc != 0) return rc < 0 ? rc : HP_RC_DLVBAD;
  unsigned char *row = hprdrow(p, 0);
  if (st->trn != nullptr) {
    int32_t done = 0;
    if (const hs_rc_t x = hptrnrdtab(st->trn, row, 1, HP_TRS_FLAG1, &done); x < 0) return x;
  }
  if (const hs_rc_t x = qualifies(st, row); x != 0) return x;
  if (st->keepplan != nullptr) {
    xgtranrun(st->keepplan, row, dst);
  } else {
    std::memcpy(dst, row, static_cast<size_t>(st->stride - 8));
  }
  if (st->trn != nullptr) {
    int32_t done = 0;
    if (const hs_rc_t x = hptrnrd(st->trn, dst, 1, t->grpctx != nullptr ? HP_TRS_NOFLAG1 : HP_TRS_NOFLAG, &done); x < 0)
      return x;
  }
  return 0;
}

}  // namespace

hs_rc_t LockBuffer(hp_dlvthr_t *st) {
  // Only rows carry their numbers: the result records of a group-by are no rows, and their first bytes are
  // no row number to lock, wait for or look up as deleted.
  if ((st->flags & HP_DT_ROWNUM) == 0) return 0;
  hp_yoehdl_t *t = st->handle;
  da_fid_t *fid = fid_of(t);
  const bool took = st->holds_share == 0;
  const bool lockrows = (t->dpflags & HP_DP_LOCKROWS) != 0 && t->lmt.lock != nullptr;
  // Rows locked here are read again once locked; a lock is never waited for under the share.
  const bool numbered = lockrows && took;
  // 1. The read share for the check, when the state does not hold it: for the whole check when no row is
  // locked, else only around the deleted-row check of a row that was not read again.
  auto share = [&]() -> hs_rc_t {
    if (!took || !fid->share_ok) return 0;
    if (hs_rc_t rc = DASETSHARE(fid, DA_SHRREAD); rc != 0) {
      (void)DASETSHARE(fid, DA_SHRCLEAR);
      return rc;
    }
    return 0;
  };
  auto unshare = [&] {
    if (took && fid->share_ok) (void)DASETSHARE(fid, DA_SHRCLEAR);
  };
  // The row's lock: 0 granted, 883 held by another connection (the row goes with its number negated), or a
  // failure.
  auto lock = [&](int64_t *num, unsigned char *row) -> hs_rc_t {
    const hs_rc_t l = t->lmt.lock(t, *num);
    if (l == 883) {
      *num = -*num;
      std::memcpy(row, num, 8);
    }
    return l;
  };
  if (!numbered) {
    if (hs_rc_t rc = share(); rc != 0) return rc;
  }
  // 2. Every pending row in order: deleted ones dropped, locked ones locked (or marked as another's).
  hs_rc_t rc = 0;
  int32_t kept = 0;
  for (int32_t i = 0; i < st->rows_pending; ++i) {
    unsigned char *row = st->send + static_cast<size_t>(i) * st->stride;
    int64_t num;
    std::memcpy(&num, row, 8);
    bool fresh = false;
    if (numbered) {
      // The lock first: it may wait for another connection, which changes or deletes the row meanwhile.
      const hs_rc_t l = lock(&num, row);
      if (l != 0 && l != 883) {
        rc = l;
        break;
      }
      fresh = l == 0;
    }
    if (fresh) {
      // Held now: the row as it stands, or let go when it is gone or no longer meets the clause.
      if ((rc = relock_row(st, num, row + 8)) < 0) break;
      const bool gone = rc == 1;
      rc = 0;
      if (gone) {
        if (t->lmt.unlock != nullptr) (void)t->lmt.unlock(t, num);
        continue;
      }
    } else if (took && fid->hdr->deleted > 0) {
      if (numbered && (rc = share()) != 0) break;
      int32_t del = 0;
      rc = hpisdel(t, num < 0 ? -num : num, &del);
      if (numbered) unshare();
      if (rc != 0) {
        hslog("LockBuffer: hpisdel failed: Member=%.*s Reason=%s\n", static_cast<int>(t->namelen), t->name,
              hserrtxt(rc));
        break;
      }
      if (del != 0) continue;
    }
    if (lockrows && !numbered) {
      if (const hs_rc_t l = lock(&num, row); l != 0 && l != 883) {
        rc = l;
        break;
      }
    }
    if (kept != i) std::memmove(st->send + static_cast<size_t>(kept) * st->stride, row, static_cast<size_t>(st->stride));
    ++kept;
  }
  // 3. What is left.
  if (rc == 0) {
    st->rows_pending = kept;
    st->bytes_pending = kept * st->stride;
  }
  if (!numbered) unshare();
  return rc;
}

hs_rc_t SendCompressed(hp_dlvthr_t *st) {
  hp_yoehdl_t *t = st->handle;
  // 1.
  if (st->bytes_pending == 0) {
    hslog("0 length SendCompressed");
    return HP_RC_DLVBAD;
  }
  hs_rc_t rc = 0;
  // 2. Record-level locks: the block is checked and locked under the send mutex.
  if (has_lmt(t)) {
    take_send(st);
    if (acks(t) && (rc = t->dlv_ack_status.load()) != 0) {
      release_send(st);
      return rc;
    }
    if ((rc = LockBuffer(st)) != 0 || st->rows_pending == 0) {
      release_send(st);
      return rc;
    }
  }
  // 3. Hidden columns.
  fill_hidden(st);
  // 4. Compression into the area behind its length word.
  const int64_t n = hsrle(0, st->comp + 4, st->send, st->send_size - 4, st->bytes_pending);
  // 5. A worker takes the send mutex now.
  if ((st->flags & HP_DT_WORKER) != 0 && !has_lmt(t)) {
    take_send(st);
    if (acks(t) && (rc = t->dlv_ack_status.load()) != 0) {
      release_send(st);
      return rc;
    }
  }
  // 6. One send with the compressed bytes, or with the negative length and the raw bytes.
  if (n > 0) {
    rc = write_block(t, static_cast<int32_t>(n), st->comp + 4, n, moreflag(st));
  } else {
    rc = write_block(t, -st->bytes_pending, st->send, st->bytes_pending, moreflag(st));
  }
  // 7, 8.
  if (rc == 0) rc = after_write(st);
  release_send(st);
  return rc;
}

hs_rc_t SendUncompressed(hp_dlvthr_t *st) {
  hp_yoehdl_t *t = st->handle;
  hs_rc_t rc = 0;
  if (has_lmt(t)) {
    take_send(st);
    if (acks(t) && (rc = t->dlv_ack_status.load()) != 0) {
      release_send(st);
      return rc;
    }
    if ((rc = LockBuffer(st)) != 0 || st->rows_pending == 0) {
      release_send(st);
      return rc;
    }
  }
  fill_hidden(st);
  if ((st->flags & HP_DT_WORKER) != 0 && !has_lmt(t)) {
    take_send(st);
    // After the client's stop no worker sends on: its block would wait for an answer that never comes.
    if (acks(t) && (rc = t->dlv_ack_status.load()) != 0) {
      release_send(st);
      return rc;
    }
  }
  rc = write_block(t, -st->bytes_pending, st->send, st->bytes_pending, moreflag(st));
  if (rc == 0) rc = after_write(st);
  release_send(st);
  return rc;
}

hs_rc_t hpswsblk(hp_dlvthr_t *st, unsigned char *rows, int32_t n) {
  hp_yoehdl_t *t = st->handle;
  const int32_t rowlen = t->dlvlen > 0 ? t->dlvlen : static_cast<int32_t>(fid_of(t)->hdr->rowlen);
  // 1. Hidden columns.
  if (t->nmasked > 0) (void)hpcolfill(t, rows, 0, rowlen, n);
  // 2, 3. Pieces of at most one transfer block.
  const int32_t per = t->xferrows > 0 ? t->xferrows : 1;
  for (int32_t at = 0; at < n;) {
    int32_t k = n - at < per ? n - at : per;
    unsigned char *piece = rows + static_cast<size_t>(at) * rowlen;
    if (st->trn != nullptr) {
      int32_t done = 0;
      const hs_rc_t trc = hptrnrd(st->trn, piece, k, HP_TRS_NOFLAG, &done);
      if (trc < 0) {
        if (done <= 0) return trc;
        k = done;
        st->deferred = trc;
      }
    }
    const int32_t bytes = k * rowlen;
    hs_rc_t rc;
    const int64_t c = st->comp != nullptr ? hsrle(0, st->comp + 4, piece, t->xferbytes, bytes) : -bytes;
    if (c > 0) {
      const int32_t word = static_cast<int32_t>(c);
      std::memcpy(st->comp, &word, 4);
      rc = write_all(t, st->comp, c + 4);
    } else {
      rc = write_block(t, -bytes, piece, bytes);
    }
    if (rc != 0) return rc;
    at += k;
    if (st->deferred != 0) return st->deferred;
    if (acks(t)) {
      if ((rc = read_ack(t)) != 0) return rc;
      if ((rc = clear_locked(t)) != 0) return rc;
    }
  }
  return 0;
}
