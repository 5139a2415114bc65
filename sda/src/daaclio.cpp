// The concurrent-access cursor of organisation 1 and its table operations: the lock protocol between threads
// and processes, the refresh from the files after another process changed them, appends, reads, reads for
// update with their rewrites, deletes, flushes and delete-bitmap reads.
#include "daaclio.h"

#include <atomic>

#include "dariom.h"
#include "hslog.h"
#include "hsutil.h"

namespace {

constexpr hs_rc_t RC_BADARG = hs_rc(0x80000220);

// The thread's mark: the process lock's holder may take it again (a delete while its cursor keeps the locks
// of a read for update); such a nested take touches neither lock.
thread_local const char tl_mark = 0;

bool proc_lock(da_fcb_t *f) {
  std::unique_lock<std::mutex> lk(f->aclmtx);
  if (f->aclheld && f->aclowner == &tl_mark) {
    ++f->acldepth;
    return true;
  }
  f->aclcv.wait(lk, [f] { return !f->aclheld; });
  f->aclheld = true;
  f->aclowner = &tl_mark;
  f->acldepth = 0;
  return false;
}
void proc_unlock(da_fcb_t *f) {
  {
    std::lock_guard<std::mutex> lk(f->aclmtx);
    f->aclheld = false;
    f->aclhold = nullptr;
    f->aclowner = nullptr;
  }
  f->aclcv.notify_one();
}
// Ends a nested take: true when the locks stay with the outer one.
bool proc_nested_end(da_fcb_t *f) {
  std::lock_guard<std::mutex> lk(f->aclmtx);
  if (f->acldepth == 0) return false;
  --f->acldepth;
  return true;
}

// A thread that ends while it holds both locks lets them go; a cursor that kept them for a rewrite no
// longer holds them.
void on_thread_exit(void *arg) {
  auto *f = static_cast<da_fcb_t *>(arg);
  if (f->aclhold != nullptr) static_cast<da_crpiocb_t *>(f->aclhold)->held = 0;
  f->mdf->ops.cntl(f->mdf, DA_ACL_UNLOCK, nullptr);
  proc_unlock(f);
}

// Takes up what another process changed: the data file's size and partitions, the row count, and, when the
// number of deleted rows moved, the delete map (read again whole: other processes may have added entries,
// pages and bits).
hs_rc_t refresh(da_fcb_t *f) {
  int32_t w[2] = {10, 0};
  hs_rc_t rc = f->dpf->ops.cntl(f->dpf, 9, w);
  if (rc != 0) return rc;
  uint8_t b[DA_DSHDR_LEN];
  da_dshdr_t h;
  if ((rc = damdfrdhdr(f->mdf, b, f->dsfhead.slot[DA_SLOT_DSHDR])) != 0) return rc;
  if ((rc = dshdr_decode(b, DA_DSHDR_LEN, &h)) != 0) return rc;
  // No process counts rows below zero: appends would go before the data file's start.
  if (h.rows < 0) {
    hslog("daacllock: Row count of %s is %lld\n", f->lname.c_str(), static_cast<long long>(h.rows));
    return HSTRACE(DA_RC_INTERNAL);
  }
  f->hdr.rows = h.rows;
  if (h.deleted == f->hdr.deleted) return 0;
  f->hdr.deleted = h.deleted;
  f->hdr.reuse = h.reuse;
  da_dsfhead_t d;
  if ((rc = damdfrd(f->mdf, b, DA_DSFHEAD_LEN, f->diroff)) != 0) return rc;
  if ((rc = dsfhead_decode(b, DA_DSFHEAD_LEN, &d)) != 0) return rc;
  f->dsfhead.slot[DA_SLOT_DELMAP] = d.slot[DA_SLOT_DELMAP];
  dadmfree(&f->dmap);
  if (d.slot[DA_SLOT_DELMAP] < 0) return 0;
  dadmbind(f, &f->dmhost);
  return dadmload(&f->dmhost, &f->dmap, DA_DMCOUNT_SETTLE);
}

da_crpiocb_t *acl(da_iocb_t *cb) { return static_cast<da_crpiocb_t *>(cb); }

// Locks for one operation of a cursor. The cursor's own bitmap copy is never trusted across operations:
// another process may have changed the bits it holds.
hs_rc_t cb_lock(da_iocb_t *cb, int cmd) {
  hs_rc_t rc = daacllock(daiofcb(cb), cmd);
  if (rc == 0 && cb->dmbuf != nullptr) cb->dmbuf->off = -1;
  return rc;
}
void cb_release(da_iocb_t *cb) {
  acl(cb)->held = 0;
  daaclunlock(daiofcb(cb));
}

// The data set header goes to the file at once: other processes read it when they next lock.
hs_rc_t write_header(da_iocb_t *cb, hs_rc_t rc) {
  da_fcb_t *f = daiofcb(cb);
  if (!(f->dirty & DA_DIRTY_DSHDR)) return rc;
  hs_rc_t wrc = dawrhdr(f);
  if (wrc == 0) f->dirty &= ~DA_DIRTY_DSHDR;
  if (rc == 0 && cb->lastdone == cb->nvec - 1) return wrc;
  if (cb->laststat == 0) cb->laststat = wrc;
  return rc;
}

hs_rc_t append(da_iocb_t *cb, int32_t n);

hs_rc_t readframe(da_iocb_t *cb, int32_t n, bool positions) {
  if (!acl(cb)->stored) return HSTRACE(RC_BADARG);
  hs_rc_t rc = cb_lock(cb, DA_ACL_SHARED);
  if (rc != 0) return rc;
  rc = daiovframe(cb, n, positions, false, dacrpread);
  cb_release(cb);
  return rc;
}
hs_rc_t readseq(da_iocb_t *cb, int32_t n) { return readframe(cb, n, false); }
hs_rc_t readpos(da_iocb_t *cb, int32_t n) { return readframe(cb, n, true); }

// The rewrite that a read for update installs: only while the locks it took are held.
hs_rc_t rewrite(da_iocb_t *cb, int32_t n) {
  if (!(acl(cb)->held & 1)) return HSTRACE(RC_BADARG);
  hs_rc_t rc = daiovframe(cb, n, true, false, dacrpwrite);
  rc = write_header(cb, rc);
  cb_release(cb);
  return rc;
}

// A read for update takes the lock that excludes every other writer, process or thread, and keeps it until
// the rewrite, so the rows read cannot change before they are written back and no update is lost.
hs_rc_t readupd(da_iocb_t *cb, int32_t n) {
  if (!acl(cb)->stored) return HSTRACE(RC_BADARG);
  da_fcb_t *f = daiofcb(cb);
  if (!(acl(cb)->held & 1)) {
    hs_rc_t rc = cb_lock(cb, DA_ACL_EXCL);
    if (rc != 0) return rc;
    acl(cb)->held = 1;
    std::lock_guard<std::mutex> lk(f->aclmtx);
    f->aclhold = cb;
  }
  hs_rc_t rc = daiovframe(cb, n, true, false, dacrpread);
  if (cb->lastdone >= 0) {
    cb->writev = rewrite;
    return 0;
  }
  cb->writev = append;
  cb_release(cb);
  return rc;
}

hs_rc_t append(da_iocb_t *cb, int32_t n) {
  if (!acl(cb)->stored) return HSTRACE(RC_BADARG);
  hs_rc_t rc = cb_lock(cb, DA_ACL_EXCL);
  if (rc != 0) return rc;
  daiosetrow(cb, daiorows(cb) + 1);
  rc = daiovframe(cb, n, false, true, dacrpwrite);
  rc = write_header(cb, rc);
  cb_release(cb);
  return rc;
}

hs_rc_t setloc(da_iocb_t *cb, int64_t pos) {
  if (!(acl(cb)->held & 1)) {
    hs_rc_t rc = cb_lock(cb, DA_ACL_SHARED);
    if (rc != 0) return rc;
  }
  const int64_t row = (cb->flags & DA_IOF_BLKPOS) ? pos * cb->rowsperbuf + 1 : pos;
  const int64_t rows = daiorows(cb);
  if (cb->mode == 0) {
    if (row >= 1 && row <= rows) daiosetrow(cb, row);
  } else if (row >= 1 && row <= rows + 1) {
    daiosetrow(cb, row);
    cb->writev = append;
  }
  cb_release(cb);
  return 0;
}

hs_rc_t freeiocb(da_iocb_t *cb) {
  if (acl(cb)->held & 1) cb_release(cb);
  dacrpdrop(acl(cb));
  return 0;
}

std::atomic<hs_rc_t (*)(da_delbm_t *, int64_t, const uint32_t **, int32_t *)> plain_get{nullptr};

hs_rc_t bm_get(da_delbm_t *rd, int64_t g, const uint32_t **bitmap, int32_t *bytes) {
  da_fcb_t *f = rd->fid->fcb;
  hs_rc_t rc = daacllock(f, DA_ACL_SHARED);
  if (rc != 0) return rc;
  // The reader's copy is read again every time: another process may have changed its bits.
  rd->reader.buf.off = -1;
  rc = plain_get.load()(rd, g, bitmap, bytes);
  daaclunlock(f);
  return rc;
}

}  // namespace

hs_rc_t daacllock(da_fcb_t *f, int cmd) {
  if (proc_lock(f)) return 0;
  if (hsexitpush(on_thread_exit, f) != 0) {
    proc_unlock(f);
    return HSTRACE(DA_RC_IOLOCK);
  }
  int32_t w[2] = {0, 0};
  hs_rc_t rc = f->mdf->ops.cntl(f->mdf, cmd, w);
  if (rc == 0 && (w[1] & 1) && (rc = refresh(f)) != 0) f->mdf->ops.cntl(f->mdf, DA_ACL_UNLOCK, nullptr);
  if (rc != 0) {
    hsexitpop(on_thread_exit, f);
    proc_unlock(f);
  }
  return rc;
}

void daaclunlock(da_fcb_t *f) {
  if (proc_nested_end(f)) return;
  f->mdf->ops.cntl(f->mdf, DA_ACL_UNLOCK, nullptr);
  hsexitpop(on_thread_exit, f);
  proc_unlock(f);
}

hs_rc_t daaclopen(da_fid_t *fid, uint32_t flags, da_iocb_t **out) {
  *out = nullptr;
  da_crpiocb_t *cb = nullptr;
  hs_rc_t rc = dacrpmake(fid, flags, &cb);
  if (rc != 0) return rc;
  cb->freeiocb = freeiocb;
  cb->setloc = setloc;
  const bool random = !(cb->flags & DA_IOF_SEQ) && (cb->flags & DA_IOF_RANDOM);
  if (fid->mode == 0) {
    cb->readv = random ? readpos : readseq;
    cb->writev = daunsupp;
  } else {
    cb->readv = !random ? readseq : fid->mode == 2 ? readupd : readpos;
    cb->writev = append;
  }
  *out = cb;
  return 0;
}

hs_rc_t daacldelobs(da_fid_t *fid, int64_t row) {
  da_fcb_t *f = fid->fcb;
  if (row < 1 || row > f->hdr.rows) return HSTRACE(DA_RC_BADPOS);
  hs_rc_t rc = daacllock(f, DA_ACL_EXCL);
  if (rc != 0) return rc;
  rc = dadelobs(fid, row);
  daaclunlock(f);
  return rc;
}

hs_rc_t daaclflush(da_fid_t *fid) { return daaclflush(fid, 0); }

hs_rc_t daaclflush(da_fid_t *fid, uint32_t flags) {
  if (fid->mode == 0) return HSTRACE(DA_RC_UNSUPP);
  da_fcb_t *f = fid->fcb;
  hs_rc_t rc = daacllock(f, DA_ACL_EXCL);
  if (rc != 0) return rc;
  // Marked after the refresh, so the records written are this process's view brought up to date.
  if (flags & 0x1) f->dirty |= DA_DIRTY_DSHDR;
  if (flags & 0x2) f->dirty |= DA_DIRTY_COLS;
  if (flags & 0x4) f->dirty |= DA_DIRTY_IDX;
  if (flags & 0x8) f->dirty |= DA_DIRTY_OWNER;
  rc = daflfcb(f);
  daaclunlock(f);
  return rc;
}

hs_rc_t daacldelbm(da_fid_t *fid, da_delbm_t **out) {
  hs_rc_t rc = dadelbmopen(fid, out);
  if (rc != 0) return rc;
  plain_get.store((*out)->get);
  (*out)->get = bm_get;
  return 0;
}

hs_rc_t daacldmload(da_fcb_t *f) {
  if (f->dsfhead.slot[DA_SLOT_DELMAP] < 0) return 0;
  // The open holds the metadata file's block lock from its read of the header on (taking it here would
  // change that lock's mode and let it go): the map and the header it read are of one moment.
  if (!f->openlock) return HSTRACE(DA_RC_INTERNAL);
  dadmbind(f, &f->dmhost);
  return dadmload(&f->dmhost, &f->dmap, DA_DMCOUNT_SETTLE);
}
