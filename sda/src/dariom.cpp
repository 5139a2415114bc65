// The open table handle: open through the library's file control blocks, buffer sizing, mode change, close,
// truncation where the row offset means something, header block, sort information, table information,
// access-text check, column flags and share modes.
#include "dariom.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "dafprim.h"
#include "whixkeep.h"
#include "damlock.h"
#include "daqvcry.h"
#include "hserrtxt.h"
#include "hslog.h"

namespace {
constexpr hs_rc_t DA_RC_NOREOPEN4 = hs_rc(0x8000024E);

// A handle whose file control block was torn down by a refused mode change answers "closed" to everything
// but close.
bool closed(const da_fid_t *fid) { return fid->fcb == nullptr || fid->fcb->detached; }

// The handles of the process that are open: a close looks the handle up before touching it, so a handle
// closed twice answers "closed" instead of touching freed memory. Made once and never destroyed: a
// connection's teardown may still close its tables while the process exit runs the static destructors.
std::mutex g_fidmtx;
std::unordered_set<const da_fid_t *> &g_fids = *new std::unordered_set<const da_fid_t *>;
void remember(const da_fid_t *fid) {
  std::lock_guard<std::mutex> g(g_fidmtx);
  g_fids.insert(fid);
}
void forget(const da_fid_t *fid) {
  std::lock_guard<std::mutex> g(g_fidmtx);
  g_fids.erase(fid);
}

void set_views(da_fid_t *fid) {
  da_fcb_t *f = fid->fcb;
  fid->hdr = &f->hdr;
  fid->hdrblk = fid->privhdrblk ? fid->privhdrblk.get() : f->hdrblk;
  fid->owner = f->owner.text;
  fid->sortinfo = (f->hdr.flags & DA_HF_SORT) ? f->sort : nullptr;
  if (fid->layout == nullptr) {
    fid->vars = f->vars;
    fid->ncols = static_cast<int32_t>(f->hdr.ncols);
  }
  if (da_gcb == nullptr || !da_gcb->optspresent) fid->flags |= DA_FIDF_NOOPTS;
  if (f->flags & 0x40000000) fid->flags |= DA_FIDF_FCB;
  fid->segvalue = f->hdr.dmrows;
  fid->cryptword = ((f->hdr.flags & DA_HF_ENCRYPT) ? DA_CRYPT_BLOCKS : 0) | ((f->hdr.flags & DA_HF_STRONG) ? DA_CRYPT_STRONG : 0);
  fid->strong = (f->hdr.flags & DA_HF_STRONG) != 0;
  fid->cipher = f->xc != nullptr && (f->xc->caps & DA_XC_CAPENCRYPT) ? f->xc->inst : nullptr;
}

void size_buffer(da_fid_t *fid, da_openreq_t *req) {
  const da_dshdr_t &h = *fid->hdr;
  const int64_t L = h.rowlen, B = h.blocklen, R = h.rowsperblock;
  if (req->bufsize == 0) {
    fid->rowsperbuf = static_cast<int32_t>(R);
    fid->bufbytes = static_cast<int32_t>(B);
    req->bufsize = static_cast<int32_t>(B);
    return;
  }
  if (L <= 0) {
    req->bufsize = 0;
    return;
  }
  int64_t rows;
  if (!(h.flags & DA_HF_BLOCKS)) rows = std::max<int64_t>(req->bufsize / L, 1);
  else rows = std::max<int64_t>(B > 0 ? req->bufsize / B : 1, 1) * R;
  fid->rowsperbuf = static_cast<int32_t>(rows);
  fid->bufbytes = static_cast<int32_t>(rows * L);
  req->bufsize = fid->bufbytes;
}

bool null_key(const uint8_t key[64]) {
  static const uint8_t zero[64] = {};
  return std::memcmp(key, zero, 64) == 0;
}

// A strongly encrypted table's key, proved against the table's converter record (every open of a shared
// block brings its own key, and each one is checked).
hs_rc_t prove_strong(da_fcb_t *f, const da_openreq_t *req, uint32_t mode) {
  if (null_key(req->strongkey)) {
    hslog("daropen: strong encrypt key is null: Table=%s\n", f->lname.c_str());
    return HSTRACE(DA_RC_BADARG);
  }
  return daxcprove(f, req->strongkey, 64, mode);
}

void return_header(const da_fid_t *fid, da_openreq_t *req) {
  const da_dshdr_t &h = *fid->hdr;
  std::memcpy(req->memtype, h.memtype, 8);
  req->valA = h.valA;
  req->valB = h.valB;
  req->dmrows = h.dmrows;
  std::memcpy(req->conv, h.conv, 8);
  std::memcpy(req->crdt, h.crdt, 8);
  req->labellen = h.labellen;
  std::memcpy(req->label, h.label, 256);
  req->valG = h.valG;
  req->valH = h.valH;
}
}  // namespace

hs_rc_t daropen(da_lib_t *lib, da_openreq_t *req, const mdf_encparms *key, da_fid_t **out) {
  if (out == nullptr) return HSTRACE(DA_RC_BADARG);
  *out = nullptr;
  if (lib == nullptr || req == nullptr) return HSTRACE(DA_RC_BADARG);
  // Open modes 0 (read), 1 (create), 2 (update), 3 (append) and 4 (change); a name longer than the request's
  // 32 bytes would be cut; organisations 0 to 4 only.
  if (req->mode < 0 || req->mode > 4 || req->namelen > sizeof req->name) return HSTRACE(DA_RC_BADARG);
  if (req->mode == 1 && (req->org < 0 || req->org > 4)) return HSTRACE(DA_RC_BADARG);
  da_fid_t *fid = new (std::nothrow) da_fid_t;
  if (fid == nullptr) return HSTRACE(DA_RC_NOMEM);
  remember(fid);
  std::lock_guard<std::recursive_mutex> guard(lib->mutex);
  lib->tables.push_front(fid);
  fid->lib = lib;
  fid->mode = req->mode;
  fid->kept = req->kept;
  if (req->options & DA_OPT_DYNLOCK) {
    fid->share_ok = true;
    fid->memlock = req->memlock;
  }
  hs_rc_t result = 0;
  da_fcb_t *f = nullptr;
  std::unique_lock<std::mutex> shg;
  hs_rc_t rc = dafndfcb(lib, req, &f);
  if (req->mode == 1) {
    if (rc == 0) {
      rc = HSTRACE(DA_RC_EXISTS);
    } else {
      if (req->bufsize == 0) req->bufsize = 8192;
      rc = dacrfcb(lib, req, key, &f);
      fid->bufbytes = req->bufsize;
    }
  } else if (rc != 0) {
    rc = daopfcb(lib, req, key, &f);
    if (rc > 0) result = rc;
    // The block's open proved the key; an open without one is refused as the shared-block case is.
    if (rc == DA_RC_NOKEY && null_key(req->strongkey)) {
      hslog("daropen: strong encrypt key is null: Table=%.*s\n", static_cast<int>(std::min<uint16_t>(req->namelen, 32)),
            req->name);
      rc = HSTRACE(DA_RC_BADARG);
    }
  } else {
    // Another handle of the block may be in share mode: its thread re-reads the records (darfmdf) under the
    // share mutex, so this open reads them under it too.
    shg = std::unique_lock<std::mutex>(f->shmtx);
    ++f->refcnt;
    fid->fcb = f;
    f->handles.push_back(fid);
    rc = dachgfcb(f, req);
    if (rc == 0 && (f->hdr.flags & DA_HF_STRONG)) rc = prove_strong(f, req, DA_XCM_READ);
  }
  if (rc < 0) {
    if (shg.owns_lock()) shg.unlock();
    if (fid->fcb == nullptr) {
      lib->tables.remove(fid);
      forget(fid);
      delete fid;
    } else {
      darclos(fid);
    }
    return rc;
  }
  if (fid->fcb == nullptr) {
    fid->fcb = f;
    f->handles.push_back(fid);
  }
  set_views(fid);
  if (req->mode != 1) {
    return_header(fid, req);
    size_buffer(fid, req);
  }
  dasetiocbops(fid);
  req->level[0] = static_cast<int16_t>(f->dsfhead.pfx.level >> 8);
  req->level[1] = static_cast<int16_t>(f->dsfhead.pfx.level & 0xff);
  fid->level = f->dsfhead.pfx.level;
  *out = fid;
  return result;
}

hs_rc_t dareopen(da_fid_t *fid, da_openreq_t *req) {
  if (fid == nullptr || req == nullptr) return HSTRACE(DA_RC_BADARG);
  if (closed(fid)) return DA_RC_CLOSED;
  if (req->mode < 0 || req->mode > 4) return HSTRACE(DA_RC_BADARG);
  if (req->mode == 1 || fid->niocb > 0) return HSTRACE(DA_RC_BADARG);
  if ((fid->hdr->flags & 0x100) && req->mode == 4 && req->mode4 > 0) return HSTRACE(DA_RC_NOREOPEN4);
  if (req->mode == fid->mode) return 0;
  std::lock_guard<std::recursive_mutex> guard(fid->lib->mutex);
  da_fcb_t *f = fid->fcb;
  if (fid->mode == 1) {
    const int len = std::min<int>(req->namelen, 32);
    f->namelen = static_cast<uint16_t>(len);
    std::memcpy(f->name, req->name, static_cast<size_t>(len));
  }
  hs_rc_t rc;
  if ((fid->mode == 2 || fid->mode == 4) && (rc = dauprev(f)) != 0) return rc;
  if ((rc = dachgfcb(f, req)) != 0) return rc;
  fid->mode = req->mode;
  if (req->options & DA_OPT_DYNLOCK) {
    fid->share_ok = true;
    fid->memlock = req->memlock;
  }
  dasetiocbops(fid);
  return 0;
}

hs_rc_t darclos(da_fid_t *fid) {
  if (fid == nullptr) return HSTRACE(DA_RC_BADARG);
  {
    std::lock_guard<std::mutex> g(g_fidmtx);
    if (g_fids.count(fid) == 0) return HSTRACE(DA_RC_CLOSED);  // closed already (or never opened)
    // A cursor or delete-bitmap reader still open would be left pointing at a freed handle: the close is
    // refused and the handle stays open, so the caller can free them and close again.
    std::lock_guard<std::mutex> m(fid->m1);
    if (fid->niocb > 0 || fid->ndelbm > 0) return HSTRACE(DA_RC_BADARG);
    g_fids.erase(fid);
  }
  da_lib_t *lib = fid->lib;
  std::lock_guard<std::recursive_mutex> guard(lib->mutex);
  hs_rc_t result = 0;
  // The index handles kept for WHERE plans close before the component handles under them.
  whixkeepfree(fid);
  for (;;) {
    da_ixh_t *h;
    {
      std::lock_guard<std::mutex> g(fid->m1);
      if (fid->ixlist.empty()) break;
      h = fid->ixlist.back();
    }
    hs_rc_t rc = daclidx(h, 0);
    if (rc != 0) {
      hslog("darclos: DACLOSEIDX failed: Table=%s Error=%s", fid->fcb != nullptr ? fid->fcb->lname.c_str() : "",
            hserrtxt(rc));
      result = rc;
    }
  }
  fid->colflags.clear();
  whfnstatefree(&fid->fnstate);
  if (fid->layout != nullptr) {
    dalayfree(fid->layout);
    fid->layout = nullptr;
    fid->vars = nullptr;
    fid->ncols = 0;
    fid->ownidx.clear();
  }
  if (da_fcb_t *f = fid->fcb) {
    if (fid->shheld != 0 && !f->detached) dasetshare(fid, DA_SHRCLEAR);
    fid->privhdrblk.reset();
    if (fid->flags & DA_FIDF_CALLER) f->flags |= 0x20000;
    f->handles.erase(std::remove(f->handles.begin(), f->handles.end(), fid), f->handles.end());
    const std::string name = f->lname;
    hs_rc_t rc = dafrfcb(f, fid->sharemode == DA_SHRUPDATE ? (DA_FR_WRITE | DA_FR_BLKLOCK) : DA_FR_WRITE);
    if (rc != 0) {
      hslog("darclos: dafrfcb failed: Table=%s Error=%s", name.c_str(), hserrtxt(rc));
      result = rc;
    }
    fid->fcb = nullptr;
  }
  lib->tables.remove(fid);
  delete fid;
  return result;
}

hs_rc_t datrunc(da_fid_t *fid, int64_t rows) {
  if (closed(fid)) return DA_RC_CLOSED;
  da_fcb_t *f = fid->fcb;
  da_dshdr_t &h = f->hdr;
  if (rows < 0 || rows > h.rows) return HSTRACE(DA_RC_BADARG);
  // Rows x row length is a byte offset of the data file only for plain rows: compressed, encrypted and block
  // organisations store rows in blocks of their own size, and the other organisations store rows in another
  // form, so cutting those files there would destroy rows that are kept.
  if (h.org != 0 || (h.flags & (DA_HF_BLOCKS | 0x1000)) || h.storedrowlen != h.rowlen) return HSTRACE(DA_RC_UNSUPP);
  hs_rc_t rc = f->dpf->ops.truncate(f->dpf, rows * static_cast<int64_t>(h.rowlen));
  if (rc != 0) return rc;
  h.rows = rows;
  return dawrhdr(f);
}

hs_rc_t dasethdrblk(da_fid_t *fid, const uint8_t block[528]) {
  if (closed(fid)) return DA_RC_CLOSED;
  da_fcb_t *f = fid->fcb;
  if (fid->mode == 0) {
    if (!fid->privhdrblk) fid->privhdrblk.reset(new (std::nothrow) uint8_t[528]);
    if (!fid->privhdrblk) return HSTRACE(DA_RC_NOMEM);
    std::memcpy(fid->privhdrblk.get(), block, 528);
    fid->hdrblk = fid->privhdrblk.get();
    return 0;
  }
  std::memcpy(f->hdrblk, block, 528);
  uint8_t rec[DA_HDRBLK_LEN];
  body_encode(f->hdrblk, 528, rec);
  int64_t off = f->dsfhead.slot[DA_SLOT_HDRBLK];
  hs_rc_t rc = damdfwr(f->mdf, rec, DA_HDRBLK_LEN, &off);
  if (rc != 0) return rc;
  return (f->hdr.flags & DA_HF_HDRWARN) ? 605 : 0;
}

hs_rc_t dasetsort(da_fid_t *fid, const uint8_t info[104]) {
  if (closed(fid)) return DA_RC_CLOSED;
  da_fcb_t *f = fid->fcb;
  int64_t off = f->dsfhead.slot[DA_SLOT_SORT];
  if (off < 0) {
    hslog("Assertion failed: %s/%d\n", "dariom", __LINE__);
    return HSTRACE(DA_RC_INTERNAL);
  }
  std::memcpy(f->sort, info, 104);
  uint8_t rec[DA_SORT_LEN];
  body_encode(f->sort, 104, rec);
  return damdfwr(f->mdf, rec, DA_SORT_LEN, &off);
}

hs_rc_t dafidinfo(da_fid_t *fid, int code, void *record, void *arg) {
  (void)arg;
  if (closed(fid)) return DA_RC_CLOSED;
  da_fcb_t *f = fid->fcb;
  const da_dshdr_t &h = f->hdr;
  auto *w = static_cast<int32_t *>(record);
  switch (code) {
    case 1: {
      da_fdinfo_t info{};
      hs_rc_t rc = f->dpf->ops.info(f->dpf, &info);
      if (rc != 0) return rc;
      double d = static_cast<double>(info.size);
      std::memcpy(record, &d, 8);
      return 0;
    }
    case 2: {
      da_fdinfo_t info{};
      hs_rc_t rc = f->dpf->ops.info(f->dpf, &info);
      if (rc != 0) return rc;
      w[0] = info.nparts;
      return 0;
    }
    case 3: *static_cast<da_fd_t **>(record) = f->dpf; return 0;
    case 4: {
      const int32_t n = w[0];
      auto *r = static_cast<int64_t *>(record);
      if (h.flags & 0x101003) {
        r[0] = static_cast<int64_t>(n) * h.rowsperblock + 1;
        r[1] = static_cast<int64_t>(n) * h.rowsperblock + h.rowsperblock;
        return 0;
      }
      if (h.rowlen == 0) return HSTRACE(DA_RC_BADARG);
      da_partinfo_t pi{};
      hs_rc_t rc = f->dpf->ops.partinfo(f->dpf, n, &pi);
      if (rc != 0) return rc;
      r[0] = pi.start / h.rowlen + 1;
      r[1] = (pi.end + 1) / h.rowlen;
      return 0;
    }
    case 5: {
      auto *r = static_cast<int64_t *>(record);
      if (w[0] != 0) {
        std::memset(record, 0, 32);
        return HSTRACE(DA_RC_BADARG);
      }
      r[0] = 0;
      r[1] = reinterpret_cast<intptr_t>(fid);
      r[2] = 1;
      r[3] = h.rows;
      return 0;
    }
    case 6: case 7: w[0] = 0; return 0;
    case 8: case 9: return 0;
    case 10: w[0] = 1; return 0;
    case 13: {
      uint8_t b[DA_DSHDR_LEN];
      hs_rc_t rc = damdfrdhdr(f->mdf, b, f->dsfhead.slot[DA_SLOT_DSHDR]);
      if (rc != 0) return rc;
      w[0] = static_cast<int32_t>(dale_get32(b + 196));
      return 0;
    }
    case 14: *static_cast<da_fd_t **>(record) = f->mdf; return 0;
    case 15: *static_cast<int64_t *>(record) = f->dsfhead.slot[DA_SLOT_DPF]; return 0;
    case 16: *static_cast<da_dshdr_t **>(record) = &f->hdr; return 0;
    default: return HSTRACE(DA_RC_BADARG);
  }
}

intptr_t dapassthru(da_fid_t *fid, intptr_t arg, intptr_t value) {
  (void)fid;
  (void)arg;
  return value;
}

hs_rc_t dachkkey(da_fid_t *fid, const da_openreq_t *req, const mdf_encparms *key) {
  (void)key;
  if (closed(fid)) return DA_RC_CLOSED;
  const da_fcb_t *f = fid->fcb;
  if (f->hdr.flags & DA_HF_ENCRYPT) {
    // With a verifier in the header the offered text is always checked against it; otherwise against the
    // text the table was opened with.
    return dachkacc(f, req->access, req->acclen, (f->hdr.flags & DA_HF_ACCESS) != 0);
  }
  if (f->hdr.flags & DA_HF_STRONG) return prove_strong(fid->fcb, req, DA_XCM_PROOF | DA_XCM_READ);
  return 0;
}

hs_rc_t dasetvarflag(da_fid_t *fid, int32_t column, uint8_t flag) {
  if (closed(fid)) return DA_RC_CLOSED;
  const int32_t ncols = static_cast<int32_t>(fid->hdr->ncols);
  if (column < 1 || column > ncols) return HSTRACE(DA_RC_BADARG);
  if (fid->colflags.empty()) fid->colflags.assign(static_cast<size_t>(ncols) + 1, 0);
  fid->colflags[static_cast<size_t>(column)] = flag;
  fid->colflagsor |= flag;
  return 0;
}

hs_rc_t dasetshare(da_fid_t *fid, int mode) {
  if (closed(fid)) return DA_RC_CLOSED;
  if (!fid->share_ok) return HSTRACE(DA_RC_UNSUPP);
  da_fcb_t *f = fid->fcb;
  const char *tag = mode == DA_SHRUPDATE ? "dasetshare(SHRUPDATE): " : "dasetshare(SHRREAD): ";
  if (mode == DA_SHRUPDATE || mode == DA_SHRREAD) {
    if (fid->shheld != 0) return HSTRACE(DA_RC_BADARG);  // a share mode is cleared before another is taken
    if (mode == DA_SHRUPDATE) f->shlock.lock();
    else f->shlock.lock_shared();
    fid->shheld = mode;
    std::lock_guard<std::mutex> g(f->shmtx);
    ++f->shusers;
    hs_rc_t rc;
    if (fid->memlock != nullptr) {
      // The member's dynamic lock orders the share-mode readers and updaters of all processes.
      if ((rc = dalkdyn(static_cast<da_lock_t *>(fid->memlock), mode == DA_SHRUPDATE ? 2 : 1)) != 0) {
        hslog("%sdalkdyn failed for Table=%.*s\n", tag, f->namelen, f->name);
        return rc;
      }
      fid->dynheld = true;
    }
    int32_t words[2] = {0, 0};
    rc = f->mdf->ops.cntl(f->mdf, mode == DA_SHRUPDATE ? 6 : 7, words);
    if (rc != 0) {
      hslog("%sDAFDCNTL failed for Table=%.*s\n", tag, f->namelen, f->name);
      return rc;
    }
    if (words[1] & 1) {
      if ((rc = darfmdf(f)) != 0 || (f->hdr.nidx > 0 && (rc = darficbs(fid)) != 0)) {
        hslog("%sdarfmdf failed for Table=%.*s Error=%s\n", tag, f->namelen, f->name, hserrtxt(rc));
        return rc;
      }
      int32_t w2[2] = {0, 0};
      if ((rc = f->dpf->ops.cntl(f->dpf, 9, w2)) != 0) {
        hslog("%sDA_FDSYNCFIB failed for Table=%.*s\n", tag, f->namelen, f->name);
        return rc;
      }
      if ((rc = f->mdf->ops.cntl(f->mdf, 13, nullptr)) != 0) {
        hslog("%sDA_FDSYNCREV failed for Table=%.*s\n", tag, f->namelen, f->name);
        return rc;
      }
    }
    fid->sharemode = mode;
    return 0;
  }
  if (mode == DA_SHRCLEAR) {
    hs_rc_t result = 0;
    {
      std::lock_guard<std::mutex> g(f->shmtx);
      if (fid->shheld != 0) --f->shusers;
      if (fid->dynheld) {
        da_lock_t *rec = static_cast<da_lock_t *>(fid->memlock);
        if ((result = dalkdyn(rec, 0)) != 0)
          hslog("dasetshare(DA_SHRCLEAR): dalkdyn failed for Table=%.*s\n", f->namelen, f->name);
        fid->dynheld = false;
      }
      // Another handle of this block in a share mode keeps the block lock of its metadata file. The
      // dynamic lock cannot tell: its record serves every block of the member in the process (the
      // libraries of one path each have their own), and a block whose handles all let go must release
      // its lock, or its next share mode would find the lock still marked as held and skip the re-read.
      if (f->shusers == 0 && (fid->sharemode != 0 || fid->shheld != 0)) {
        // Releasing the block lock writes its header back when it was held exclusively.
        if (f->mdf->ops.cntl(f->mdf, 8, nullptr) != 0) hslog("Assertion failed: %s/%d\n", "dariom", __LINE__);
      }
    }
    const int was = fid->shheld;
    fid->sharemode = 0;
    fid->shheld = 0;
    if (was == DA_SHRUPDATE) f->shlock.unlock();
    else if (was == DA_SHRREAD) f->shlock.unlock_shared();
    return result;
  }
  return HSTRACE(DA_RC_BADARG);
}

hs_rc_t dagetdpfinfo(da_fid_t *fid, uint32_t *time, uint32_t *seq) {
  if (fid->fcb == nullptr || fid->fcb->mdf == nullptr) return HSTRACE(DA_RC_UNSUPP);
  dafibstamp(fid->fcb->mdf, time, seq);
  return 0;
}

hs_rc_t dasetlayout(da_fid_t *fid, int32_t n, const int32_t *cols) {
  if (closed(fid)) return DA_RC_CLOSED;
  if (n == 0) return 0;
  if (fid->layout != nullptr) return HSTRACE(DA_RC_BADARG);
  if (n < 0 || cols == nullptr) return HSTRACE(DA_RC_BADARG);
  da_fcb_t *f = fid->fcb;
  da_layent_t *lay = nullptr;
  hs_rc_t rc = dalaycache(&f->laycache, fid, n, cols, &lay);
  if (rc != 0) return rc;
  // The handle presents the layout's columns; when the layout keeps fewer indexes than the table, the
  // handle's own index list holds those it keeps.
  fid->layout = lay;
  fid->ncols = lay->ncols;
  fid->vars = lay->cols;
  if (lay->flags & (DA_LAYF_IDXLIST | DA_LAYF_COLIDX)) {
    std::lock_guard<std::mutex> g(f->mtx);
    fid->ownidx.clear();
    for (int32_t i = 0; i < lay->nidx; ++i) {
      da_fididx_t e;
      e.name = lay->idxnames[i];
      if (lay->recs != nullptr) {
        e.pub = &lay->recs[i]->pub;
      } else if (da_icb_t *icb = dafndicb(f, e.name.name, e.name.len)) {
        e.pub = &icb->pub;
      }
      fid->ownidx.push_back(e);
    }
  }
  return 0;
}
