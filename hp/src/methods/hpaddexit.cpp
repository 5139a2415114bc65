// The row-by-batch append bodies (see hpaddexit.h).
#include "hpaddexit.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "dafidops.h"
#include "daiocb.h"
#include "dariom.h"
#include "hpaddctx.h"
#include "hpappidx.h"
#include "hpauniq.h"
#include "hpbkcols.h"
#include "hpcuniq.h"
#include "hpgcb.h"
#include "hphdl.h"
#include "hpixh.h"
#include "hpoeupd.h"
#include "hppsort.h"
#include "hpsock.h"
#include "hptktrans.h"
#include "hscodecconst.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hsrle.h"
#include "hssock.h"
#include "hsutil.h"
#include "ixfile.h"

namespace {

da_fid_t *fidof(const hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }
int32_t rowlen(const hp_yoehdl_t *t) { return static_cast<int32_t>(fidof(t)->hdr->rowlen); }

// Cursor open modes: sequential row writes, and random row access (replace mode, and the sorting body).
constexpr uint32_t kCurSeq = 21, kCurRandom = 25;
// The flush mask of the index flushes of the append.
constexpr uint32_t kFlushMask = 0x60;
// Mark bytes of the handle moved into its state by the status request.
constexpr int kDamage = 0, kChanged = 1;

void failwrite(hp_addctx_t *c, hs_rc_t rc) {
  hp_yoehdl_t *t = c->t;
  t->last_status.store(rc);
  t->msg_arg = rc;
  t->pending[kDamage] = 1;
}

hs_rc_t flushixs(hp_yoehdl_t *t) {
  int32_t n = 0;
  return hpflixs(t, kFlushMask, &n);
}

// Writes the vector's rows as one batch: unique keys filtered, extra columns filled, the rows written and
// their keys added.
hs_rc_t write_batch(hp_addctx_t *c) {
  hp_yoehdl_t *t = c->t;
  da_fid_t *f = fidof(t);
  if (t->append_mode == 2) {
    const hs_rc_t rc = AddReplace(c, static_cast<uint8_t *>(c->vec.buf), c->vec.count);
    c->gathered = 0;
    c->vec.count = 0;
    return rc;
  }
  const int64_t rows = f->hdr->rows;
  c->batchfirst = rows + 1;
  c->rowsbefore = rows;
  c->vec.pos = rows + 1;
  hs_rc_t rc = 0;
  if (t->ixunique > 0 && c->vec.count > 0) {
    int32_t n = c->vec.count;
    rc = hpcuniq(t, rows + 1, static_cast<uint8_t *>(c->vec.buf), &n);
    if (rc != 0) {
      hslog("hpcuniq failed: Member=%.*s Reason=%s\n", t->namelen, t->name, hserrtxt(rc));
      return rc;
    }
    c->vec.count = n;
  }
  if (c->vec.count > 0) {
    if (hphasbkcols(f))
      (void)hpaddcols(t, 0, rows + 1, static_cast<uint8_t *>(c->vec.buf), c->vec.count);
    if ((rc = DAWRITEV(c->cursor, 1)) != 0) {
      hslog("DAWRITEV failed: Member=%.*s Reason=%s\n", t->namelen, t->name, hserrtxt(rc));
      return rc;
    }
    if (c->nix > 0 && c->ixappend != nullptr) {
      if ((rc = c->ixappend(c)) != 0) {
        hslog("Index append failed: Member=%.*s Reason=%s\n", t->namelen, t->name, hserrtxt(rc));
        return rc;
      }
    }
  }
  c->gathered = 0;
  c->vec.count = 0;
  return 0;
}

// The failure path of hpoepad: status and detail in the handle, the damage mark, the lock released.
hs_rc_t padfail(hp_addctx_t *c, hs_rc_t rc) {
  failwrite(c, rc);
  (void)hpaddshare(c, DA_SHRCLEAR);
  return rc;
}

// Steps 1 and 2 of the end of append: the final index flush under the dynamic lock and, for the sorting
// body, the key sort of the new rows. A failure to take the lock ends the thread at once.
hs_rc_t commit_end(hp_addctx_t *c, bool sortbody) {
  hp_yoehdl_t *t = c->t;
  hs_rc_t rc = 0;
  bool flushfail = false;
  if (c->flags & (HP_AC_IXINIT | HP_AC_FLUSHDUE)) {
    if (const hs_rc_t s = hpaddshare(c, DA_SHRUPDATE); s != 0) {
      t->last_status.store(s);
      thr_exit(nullptr);
    }
    if (const hs_rc_t s = flushixs(t); s < 0) {
      rc = s;
      flushfail = true;
      failwrite(c, s);
    }
    (void)hpaddshare(c, DA_SHRCLEAR);
    c->flags &= ~HP_AC_FLUSHDUE;
  }
  if (sortbody && !flushfail && t->ixbitmap > t->ixunique && fidof(t)->hdr->rows >= c->firstnew) {
    // The sort skips a handle whose last status is set: the notes of earlier key changes (a replaced row's
    // unchanged key) are no failures of this one.
    for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next)
      if (h->status > 0) h->status = 0;
    if (const hs_rc_t s = hppsort(t, c->firstnew, 2); s < 0) {
      rc = s;
      t->last_status.store(s);
      t->pending[kDamage] = 1;
    }
  }
  return rc;
}

hs_rc_t finish(hp_addctx_t *c, int32_t commit, bool sortbody) {
  hs_rc_t rc = 0;
  if (commit) rc = commit_end(c, sortbody);
  hpappstop(c);
  hpaddrelease(c);
  c->finish = nullptr;
  return rc;
}

hs_rc_t AddExitFinish(hp_addctx_t *c, int32_t commit) { return finish(c, commit, false); }
hs_rc_t AddExitSortFinish(hp_addctx_t *c, int32_t commit) { return finish(c, commit, true); }

// The set-up of both bodies.
hs_rc_t addinit(hp_addctx_t *c, bool sortbody) {
  hp_yoehdl_t *t = c->t;
  da_fid_t *f = fidof(t);
  const int32_t L = rowlen(t);
  const bool replace = t->append_mode == 2;
  hs_rc_t rc = DAGETIOCB(f, (sortbody || replace) ? kCurRandom : kCurSeq, &c->cursor);
  if (rc != 0) {
    c->cursor = nullptr;
    return rc;
  }
  const int32_t xfer = t->xferbytes;
  const int32_t io = t->iobytes;
  if (replace) {
    if ((c->replrow = static_cast<uint8_t *>(hsmemget(static_cast<size_t>(L)))) == nullptr) rc = HP_RC_APPNOMEM;
    c->wrsize = L;
  } else if (xfer < io) {
    c->wrsize = io;
    if ((c->gatherbuf = static_cast<uint8_t *>(hsmemget(static_cast<size_t>(io)))) == nullptr) rc = HP_RC_APPNOMEM;
    c->flags |= HP_AC_GATHER;
  } else {
    c->wrsize = xfer;
  }
  c->vec.pos = -1;
  c->vec.count = 0;
  c->vec.buf = c->replrow != nullptr ? c->replrow : c->gatherbuf;
  const int64_t next = f->hdr->rows + 1;
  if (rc == 0 && sortbody) rc = DASETLOC(c->cursor, next);
  if (rc == 0) rc = DASETBUF(c->cursor, &c->vec, c->wrsize);
  if (rc == 0 && !sortbody) rc = DASETLOC(c->cursor, next);
  c->firstnew = next;
  c->nextobs = next;
  if (rc == 0) {
    // A compressed block expands behind itself: twice the transfer block, which must fit a 32-bit size.
    const int64_t rcv = t->net_codec ? 2 * int64_t{xfer} : xfer;
    if (rcv > INT32_MAX) {
      rc = HP_RC_APPNOMEM;
    } else {
      c->rcvsize = static_cast<int32_t>(rcv);
      if ((c->rcvbuf = static_cast<uint8_t *>(hsmemget(static_cast<size_t>(c->rcvsize)))) == nullptr)
        rc = HP_RC_APPNOMEM;
    }
  }
  if (rc != 0) {
    hpaddrelease(c);
    return rc;
  }
  const uint32_t setflag = sortbody ? HP_AC_SORTSET : HP_AC_EXITSET;
  if (t->indexes == nullptr) {
    c->flags |= setflag;
    return 0;
  }
  if (!sortbody) {
    if (hpdynshare(t)) t->wh_threads_open = 1;
    if ((rc = hpaddshare(c, DA_SHRUPDATE)) != 0) {
      hpaddrelease(c);
      return rc;
    }
  }
  if (replace) {
    // Found keys replace their rows through the row update's own cursor.
    if ((rc = hpchgready(t)) != 0) {
      (void)hpaddshare(c, DA_SHRCLEAR);
      hpaddrelease(c);
      return rc;
    }
    const bool every = hpgcblist.mode == HP_MODE_RLS || hpdynshare(t);
    for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
      h->status = 0;
      h->vec = &c->vec;
      h->sinceflush = 0;
      h->batchfirst = h->rows = f->hdr->rows;
      if (every) h->flags |= HP_IXH_EVERYBATCH;
    }
    c->segsize = hpappseg(c);
  } else {
    rc = sortbody ? InitAppendUniq(c) : InitAppend(c);  // releases everything on failure
    if (rc == 0 && t->ixunique > 0 && (rc = hpuniqalloc(t, c->cursor->rowsperbuf)) != 0) hpaddrelease(c);
    if (rc != 0) {
      (void)hpaddshare(c, DA_SHRCLEAR);
      return rc;
    }
  }
  (void)hpaddshare(c, DA_SHRCLEAR);
  c->flags |= setflag;
  return 0;
}

}  // namespace

hs_rc_t AddExitInit(hp_addctx_t *c) { return addinit(c, false); }
hs_rc_t AddExitSortInit(hp_addctx_t *c) { return addinit(c, true); }

namespace {

// The frame both bodies share.
void *frame(hp_yoehdl_t *t, bool sortbody) {
  t->last_status.store(0);
  hp_addctx_t *c = hpaddnew();
  if (c == nullptr) {
    t->last_status.store(HP_RC_APPNOMEM);
    if (t->datasock >= 0) {
      hssockclose(t->datasock);
      t->datasock = -1;
    }
    return nullptr;
  }
  c->t = t;
  c->finish = sortbody ? AddExitSortFinish : AddExitFinish;
  if (const hs_rc_t rc = hsexitpush(AddExitFault, c); rc != 0) {
    t->last_status.store(rc);
    AddExitFault(c);
    return nullptr;
  }
  if (const hs_rc_t rc = sortbody ? AddExitSortInit(c) : AddExitInit(c); rc != 0) {
    t->last_status.store(rc);
    c->finish = nullptr;  // addinit released what it held
    return nullptr;
  }
  t->dlv_activity.fetch_or(HP_ACT_APPEND);
  hs_rc_t st = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(c->mtx);
      if (c->batcherr != 0) {
        st = c->batcherr;
        break;
      }
    }
    uint8_t *rows = nullptr;
    int32_t bytes = 0, commit = 0;
    bool end = false;
    if ((st = hpaddblock(c, &rows, &bytes, &commit, &end)) != 0) break;
    if (end) {
      if (c->gathered > 0) st = hpoepad(c, nullptr, 0, 1);
      break;
    }
    if ((st = hpoepad(c, rows, bytes, commit)) != 0) break;
  }
  if (st != 0) {
    // A failed append marks the handle: later appends are refused until the table is reopened.
    if (t->last_status.load() == 0) t->last_status.store(st);
    t->pending[kDamage] = 1;
  }
  const hs_rc_t fin = c->finish(c, 1);
  if (fin != 0 && t->last_status.load() == 0) t->last_status.store(fin);
  t->dlv_activity.fetch_and(~HP_ACT_APPEND);
  return nullptr;
}

}  // namespace

hs_rc_t AddReplace(hp_addctx_t *c, uint8_t *rows, int32_t count) {
  hp_yoehdl_t *t = c->t;
  da_fid_t *f = fidof(t);
  const int32_t L = rowlen(t);
  const bool sortbody = (c->flags & HP_AC_SORTSET) != 0;
  for (int32_t i = 0; i < count; ++i) {
    uint8_t *row = rows + static_cast<size_t>(i) * L;
    bool replaced = false;
    for (hp_ixhdl_t *h = t->indexes; h != nullptr && (h->ixflags & HP_IXD_UNIQUE) != 0; h = h->next) {
      if (h->upd == nullptr) continue;
      int64_t obs = 0;
      h->status = h->upd->dupcheck(h->upd, row, f->hdr->rows + 1, &obs);
      if (h->status == 0) continue;
      if (h->status != HP_RC_DUPKEY) return h->status;
      if (c->flags & HP_AC_FLUSHDUE) {
        if (const hs_rc_t rc = flushixs(t); rc < 0) return rc;
        c->flags &= ~HP_AC_FLUSHDUE;
      }
      // A row this append added is not yet in the indexes whose keys the key sort builds at the end: the
      // replacement leaves those alone, and the sort takes the row as it is then.
      if (const hs_rc_t rc = ReplaceRow(t, t->reader, obs, row, true); rc != 0) {
        hslog("AddReplace: Row update failed: Table=%.*s Obs=%lld Reason=%s\n", t->namelen, t->name,
              static_cast<long long>(obs), hserrtxt(rc));
        return rc;
      }
      if (const hs_rc_t rc = flushixs(t); rc < 0) return rc;
      replaced = true;
      break;
    }
    if (replaced) continue;
    const int64_t obs = f->hdr->rows + 1;
    if (hphasbkcols(f)) (void)hpaddcols(t, 0, obs, row, 1);
    c->vec.buf = row;
    c->vec.count = 1;
    c->vec.pos = obs;
    if (const hs_rc_t rc = DAWRITEV(c->cursor, 1); rc != 0) {
      hslog("AddReplace: Row add failed: Table=%.*s Obs=%lld Reason=%s\n", t->namelen, t->name,
            static_cast<long long>(obs), hserrtxt(rc));
      return rc;
    }
    for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
      if (sortbody && (h->ixflags & HP_IXD_UNIQUE) == 0) break;
      if (h->upd == nullptr) continue;
      int32_t one = 1;
      if ((h->status = h->upd->IXADD(h->upd, row, obs, &one)) != 0) {
        hpixerr(t, h, "hpoepad", "IXADD");
        return h->status;
      }
      h->batchfirst = h->rows = obs;
      h->flags |= HP_IXH_PENDING;
    }
    if (obs % c->segsize != 0) {
      c->flags |= HP_AC_FLUSHDUE;
    } else {
      if (const hs_rc_t rc = flushixs(t); rc < 0) return rc;
      c->flags &= ~HP_AC_FLUSHDUE;
    }
    if (f->sortinfo != nullptr) t->pending[kChanged] = 1;
  }
  if (hpdynshare(t) && (c->flags & HP_AC_FLUSHDUE)) {
    if (const hs_rc_t rc = flushixs(t); rc < 0) return rc;
    c->flags &= ~HP_AC_FLUSHDUE;
  }
  c->gathered = 0;
  c->vec.count = 0;
  return 0;
}

hp_addctx_t *hpaddnew() {
  void *m = hsmemcal(1, sizeof(hp_addctx_t));
  return m != nullptr ? new (m) hp_addctx_t : nullptr;
}

void hpadddel(hp_addctx_t *c) {
  if (c == nullptr) return;
  c->~hp_addctx_t();
  hsmemfre(c);
}

bool hpdynshare(const hp_yoehdl_t *t) {
  const da_fid_t *f = fidof(t);
  return (t->da_options & 0x40000000) != 0 && f != nullptr && f->share_ok;
}

hs_rc_t hpaddshare(hp_addctx_t *c, int mode) {
  if (!hpdynshare(c->t)) return 0;
  if (mode == DA_SHRCLEAR) {
    if (c->shrstate == 0) return 0;
    c->shrstate = 0;
    return DASETSHARE(fidof(c->t), DA_SHRCLEAR);
  }
  const hs_rc_t rc = DASETSHARE(fidof(c->t), mode);
  if (rc != 0) {
    (void)DASETSHARE(fidof(c->t), DA_SHRCLEAR);
    c->shrstate = 0;
    return rc;
  }
  c->shrstate = 2;
  return 0;
}

hs_rc_t hpaddblock(hp_addctx_t *c, uint8_t **rows, int32_t *bytes, int32_t *commit, bool *end) {
  hp_yoehdl_t *t = c->t;
  *end = false;
  int32_t head[2];
  if (hpsnrecvs(t->datasock, head, 8) < 1) return HP_RC_APPRECV;
  const int32_t L = head[0];
  *commit = head[1];
  if (L == 0) {
    *end = true;
    return 0;
  }
  const int64_t n = L < 0 ? -static_cast<int64_t>(L) : L;
  const int32_t xfer = t->xferbytes;
  // A block longer than the transfer block (or a compressed one where the open has no codec) would not fit
  // the receive buffer: it is refused and the append ends.
  if (n > xfer || (L > 0 && !t->net_codec)) {
    hslog("Append block refused: Member=%.*s Length=%d Block=%d\n", t->namelen, t->name, L, xfer);
    return HP_RC_APPBLOCK;
  }
  if (hpsnrecvs(t->datasock, c->rcvbuf, n) < 1) return HP_RC_APPRECV;
  if (L < 0) {
    *rows = c->rcvbuf;
    *bytes = static_cast<int32_t>(n);
    return 0;
  }
  const int64_t got = hsrle(1, c->rcvbuf + xfer, c->rcvbuf, xfer, n);
  if (got < 0) return HP_RC_APPBLOCK;
  *rows = c->rcvbuf + xfer;
  *bytes = static_cast<int32_t>(got);
  return 0;
}

hs_rc_t hpoepad(hp_addctx_t *c, uint8_t *rows, int32_t bytes, int32_t commit) {
  hp_yoehdl_t *t = c->t;
  const int32_t L = rowlen(t);
  int32_t nrows = bytes / L;
  if (bytes % L != 0) hslog("Assertion failed: %s/%d\n", "hp/src/hpoeadd", 931);
  if (const hs_rc_t rc = hpaddshare(c, DA_SHRUPDATE); rc != 0) {
    t->last_status.store(rc);
    return rc;
  }
  const bool gather = (c->flags & HP_AC_GATHER) != 0;
  bool commitnow = commit == 1;
  const int32_t cap = c->cursor->rowsperbuf;
  // The block's rows are transcoded once, before any of them is taken; a failure after some rows converted
  // writes those and ends the append with its status.
  if (t->trnwr != nullptr && nrows > 0 && c->deferred == 0) {
    int32_t done = 0;
    if (const hs_rc_t rc = hptrnwr(t->trnwr, rows, nrows, &done); rc != 0) {
      t->last_status.store(rc);
      t->pending[kDamage] = 1;
      if (done <= 0) {
        (void)hpaddshare(c, DA_SHRCLEAR);
        return rc;
      }
      c->deferred = rc;
      nrows = done;
    }
  }
  while (nrows > 0) {
    int32_t take = nrows;
    if (gather) {
      const int32_t held = c->vec.count;
      take = std::min(take, cap - held);
      std::memcpy(c->gatherbuf + static_cast<size_t>(c->gathered), rows, static_cast<size_t>(take) * L);
      c->vec.count += take;
      c->gathered += take * L;
      rows += static_cast<size_t>(take) * L;
      nrows -= take;
      c->vec.buf = c->gatherbuf;
      if (c->vec.count >= cap) {
        if (const hs_rc_t rc = write_batch(c); rc != 0) return padfail(c, rc);
      }
    } else {
      // The rows are written from the receive buffer itself, a cursor's worth at a time.
      take = std::min(nrows, cap);
      c->vec.buf = rows;
      c->vec.count = take;
      rows += static_cast<size_t>(take) * L;
      nrows -= take;
      if (const hs_rc_t rc = write_batch(c); rc != 0) return padfail(c, rc);
    }
  }
  if (commitnow || (gather && c->deferred != 0)) {
    if (c->vec.count > 0) {
      c->vec.buf = c->gatherbuf;
      if (const hs_rc_t rc = write_batch(c); rc != 0) return padfail(c, rc);
    }
    if (const hs_rc_t rc = DAFLUSH(fidof(t), 0); rc < 0) return padfail(c, rc);
  }
  (void)hpaddshare(c, DA_SHRCLEAR);
  return c->deferred;
}

void AddExitFault(void *arg) {
  auto *c = static_cast<hp_addctx_t *>(arg);
  hp_yoehdl_t *t = c->t;
  if (c->shrstate == 2) {
    (void)DASETSHARE(fidof(t), DA_SHRCLEAR);
    c->shrstate = 0;
  }
  if (c->finish != nullptr) {
    hslog("AddExit(%d): Thread fault: Member=%.*s\n", 2069, t->namelen, t->name);
    const hs_rc_t rc = c->finish(c, 0);
    if (rc < 0) hslog("AddExit(%d): FINISH ERROR: Member=%.*s Reason=%s\n", 2075, t->namelen, t->name, hserrtxt(rc));
    t->last_status.store(HP_RC_APPFAULT);
    t->dlv_activity.fetch_and(~HP_ACT_APPEND);
  }
  hpadddel(c);
}

void hpaddrelease(hp_addctx_t *c) {
  hp_yoehdl_t *t = c->t;
  if (c->cursor != nullptr) {
    (void)DAFREEIOCB(c->cursor);
    c->cursor = nullptr;
  }
  hsmemfre(c->rcvbuf);
  hsmemfre(c->gatherbuf);
  hsmemfre(c->replrow);
  c->rcvbuf = c->gatherbuf = c->replrow = nullptr;
  if (t->ixunique > 0) hpuniqfree(t);
  if (t->datasock >= 0) {
    hssockclose(t->datasock);
    t->datasock = -1;
  }
  const da_fid_t *f = fidof(t);
  if (f->sortinfo != nullptr && c->firstnew > 0 && f->hdr->rows >= c->firstnew) t->pending[kChanged] = 1;
}

void *AddExit(void *handle) { return frame(static_cast<hp_yoehdl_t *>(handle), false); }
void *AddExitSort(void *handle) { return frame(static_cast<hp_yoehdl_t *>(handle), true); }
