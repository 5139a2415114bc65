// The life cycle of an open cluster: DAREOPEN (change of open mode), the flush operation (header changes
// pushed into the members, then the cluster's records), the failed check, DACLOSE of one open, and FreeFCB,
// which releases a control block when its last open ends and deletes the cluster when asked.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "dacdf.h"
#include "daliom.h"
#include "dafprim.h"
#include "dafidops.h"
#include "dariom.h"
#include "dastrpool.h"
#include "hserrtxt.h"
#include "hslog.h"

namespace {
constexpr const char *kSrc = "sda/src/dacdfcls";

void restore_saved(da_cfcb_t *c) {
  if (c->hflags() & DA_CF_SAVED) {
    c->hdr.rows = c->savedrows;
    c->sethflags(c->hflags() & ~DA_CF_SAVED);
    c->status |= DA_CD_XOE;
  }
}
}  // namespace

hs_rc_t dacflushsaved(da_cfcb_t *c) {
  if (!(c->hflags() & DA_CF_SAVED)) return dacflush(c);
  // Restoring the cluster's total for good would place the next append past the open member's end and
  // leave rows the cursor cannot reach: it is in the header only while the records are written.
  const int64_t open_rows = c->hdr.rows;
  c->hdr.rows = c->savedrows;
  c->status |= DA_CD_XOE;
  const hs_rc_t rc = dacflush(c);
  c->hdr.rows = open_rows;
  return rc;
}

hs_rc_t CloseMembers(da_cfcb_t *c) {
  if (c->hflags() & DA_CF_GRID) return CloseGridMembers(c);
  hs_rc_t result = 0;
  for (da_cmem_t &m : c->mems) {
    if (c->nopen <= 0) break;
    if (m.fid == nullptr) continue;
    hs_rc_t rc = DACLOSE(m.fid);
    if (rc < 0) {
      hslog("CloseFile: DACLOSE failed. Member=%.*s Reason=%s\n", static_cast<int>(m.name.len), m.name.name,
            hserrtxt(rc));
      result = rc;
    }
    m.fid = nullptr;
    --c->nopen;
  }
  // A handle whose count went wrong still closes every member it holds.
  for (da_cmem_t &m : c->mems) {
    if (m.fid == nullptr) continue;
    hs_rc_t rc = DACLOSE(m.fid);
    if (rc < 0) result = rc;
    m.fid = nullptr;
  }
  c->nopen = 0;
  c->firstmem = c->mems.empty() ? nullptr : &c->mems[0];
  c->created.clear();
  return result;
}

hs_rc_t FreeFCB(da_cfcb_t *c, bool del) {
  if (c == nullptr) return 0;
  hs_rc_t result = 0, rc;
  if (c->refcnt > 0) dacassert(kSrc, __LINE__);
  if (c->strpool != nullptr) {
    if ((rc = dafrstrp(c->strpool)) != 0) {
      hslog("FreeFCB: dafrstrp failed. Member=%.*s Reason=%s\n", static_cast<int>(c->name.len), c->name.name,
            hserrtxt(rc));
      result = rc;
    }
    c->strpool = nullptr;
  }
  // A grid cluster whose members dacclose closed has none open here (and one without members is no failure
  // of this release).
  if (!c->mems.empty() && !((c->hflags() & DA_CF_GRID) && c->nopen == 0)) {
    if ((rc = CloseMembers(c)) != 0) {
      hslog("FreeFCB: CloseMembers failed. Member=%.*s Reason=%s\n", static_cast<int>(c->name.len), c->name.name,
            hserrtxt(rc));
      result = rc;
    }
    c->mems.clear();
    c->firstmem = nullptr;
  }
  if (c->global != nullptr) {
    if (c->global->fid != nullptr && (rc = DACLOSE(c->global->fid)) != 0) result = rc;
    delete c->global;
    c->global = nullptr;
  }
  if (c->mdf != nullptr) {
    if ((rc = dafdclo(c->mdf)) != 0) {
      hslog("FreeFile: DAFDCLOSE failed. Member=%.*s Reason=%s\n", static_cast<int>(c->name.len), c->name.name,
            hserrtxt(rc));
      result = rc;
    }
    c->mdf = nullptr;
  }
  if (del && c->name.len > 0 && c->name.name[0] != ' ') {
    if ((rc = dacdfdel(c->lib, &c->name)) != 0) {
      hslog("FreeFCB: DADELETE failed. Member=%.*s Reason=%s\n", static_cast<int>(c->name.len), c->name.name,
            hserrtxt(rc));
      result = rc;
    }
  }
  dacfridx(c);
  delete[] c->vars;
  c->vars = nullptr;
  c->idxnames.clear();
  c->lib->list3.remove(c);
  delete c;
  return result;
}

hs_rc_t daccheck(da_fid_t *fid) { return fid->cfcb->failed() ? DA_RC_CLFAILED : 0; }

hs_rc_t dacfidflush(da_fid_t *fid, uint32_t flags) {
  da_cfcb_t *c = fid->cfcb;
  if (fid->mode == 0) {
    dacassert(kSrc, __LINE__);
    return HSTRACE(DA_RC_UNSUPP);
  }
  if (c->failed()) return DA_RC_CLFAILED;
  hs_rc_t result = 0;
  auto push = [&](da_cmem_t &m) {
    if (m.xmem != nullptr) {
      hs_rc_t rc = dacgridflushmem(&m);
      if (rc != 0) result = rc;
      return;
    }
    if (m.fid == nullptr || m.fid->fcb == nullptr) return;
    da_fcb_t *f = m.fid->fcb;
    if (flags & 1) {
      std::memcpy(f->hdr.memtype, c->hdr.memtype, 8);
      f->hdr.labellen = c->hdr.labellen;
      std::memcpy(f->hdr.label, c->hdr.label, 256);
    }
    if (flags & 8) std::memcpy(f->owner.text, c->owner.text, 28);
    hs_rc_t rc = DAFLUSH(m.fid, flags);
    if (rc != 0) result = rc;
  };
  for (da_cmem_t &m : c->mems) push(m);
  if (c->global != nullptr) push(*c->global);
  if (flags & 1) c->status |= DA_CD_XOE;
  if (flags & 8) c->status |= DA_CD_OWNER;
  hs_rc_t rc = dacflushsaved(c);
  return rc != 0 ? rc : result;
}

hs_rc_t dacclose(da_fid_t *fid) {
  if (fid == nullptr || fid->cfcb == nullptr) return HSTRACE(DA_RC_BADARG);
  da_lib_t *lib = fid->lib;
  std::lock_guard<std::recursive_mutex> guard(lib->mutex);
  hs_rc_t result = 0, rc;
  if (fid->niocb > 0) dacassert(kSrc, __LINE__);
  if (fid->layout != nullptr) {
    dalayfree(fid->layout);
    fid->layout = nullptr;
  }
  da_cfcb_t *c = fid->cfcb;
  // The records are written while every member is still open; the members go only after.
  restore_saved(c);
  if ((c->status & 0xff) && (rc = dacflush(c)) != 0) {
    hslog("dacclose: Flush failed on member %.*s Reason=%s\n", static_cast<int>(c->name.len), c->name.name,
          hserrtxt(rc));
    result = rc;
  }
  if (--c->refcnt <= 0) {
    c->refcnt = 0;
    if ((rc = dacfridx(c)) != 0) {
      hslog("dacclose: dacfridx failed. Member=%.*s Reason=%s\n", static_cast<int>(c->name.len), c->name.name,
            hserrtxt(rc));
      result = rc;
    }
    bool del = false;
    if (c->hflags() & DA_CF_GRID) {
      // A grid cluster left without any member while open for a change was never completed: it goes.
      if ((rc = CloseGridMembers(c)) == DA_RC_GRIDEMPTY) {
        del = true;
      } else if (rc != 0) {
        hslog("dacclose: CloseGridMembers failed. Member=%.*s Reason=%s\n", static_cast<int>(c->name.len),
              c->name.name, hserrtxt(rc));
        result = rc;
      }
    } else if ((rc = CloseMembers(c)) != 0) {
      hslog("dacclose: CloseMembers failed. Member=%.*s Reason=%s\n", static_cast<int>(c->name.len), c->name.name,
            hserrtxt(rc));
      result = rc;
    }
    if (!c->rollout.empty()) {
      if ((rc = CommitRollout(c)) != 0) {
        hslog("dacclose: CommitRollout failed. Member=%.*s Reason=%s\n", static_cast<int>(c->name.len), c->name.name,
              hserrtxt(rc));
        result = rc;
      }
      c->rollout.clear();
    }
    if ((rc = FreeFCB(c, del)) != 0) {
      hslog("dacclose: FreeFile failed. Reason=%s\n", hserrtxt(rc));
      result = rc;
    }
  }
  fid->cfcb = nullptr;
  lib->tables.remove(fid);
  delete fid;
  return result;
}

hs_rc_t dacreopen(da_fid_t *fid, da_openreq_t *req) {
  da_cfcb_t *c = fid->cfcb;
  if (c->failed()) return DA_RC_CLFAILED;
  if (req->mode == 1 || req->mode < 0 || req->mode > 4 || fid->niocb > 0) {
    dacassert(kSrc, __LINE__);
    return HSTRACE(DA_RC_UNSUPP);
  }
  if (req->mode == fid->mode) return 0;
  std::lock_guard<std::recursive_mutex> guard(fid->lib->mutex);
  hs_rc_t rc;
  // The members made while in create mode are closed with the others here (they are opened anew below).
  if ((rc = CloseMembers(c)) != 0) {
    hslog("dacreopen: CloseMembers failed. Member=%.*s Reason=%s\n", static_cast<int>(c->name.len), c->name.name,
          hserrtxt(rc));
    return rc;
  }
  if (!c->rollout.empty()) {
    if ((rc = CommitRollout(c)) != 0) {
      hslog("dacreopen: CommitRollout failed. Member=%.*s Reason=%s\n", static_cast<int>(c->name.len), c->name.name,
            hserrtxt(rc));
      return rc;
    }
    c->rollout.clear();
  }
  if (fid->mode == 1 && req->namelen > 0 && req->namelen <= 32 && req->name[0] != ' ') {
    da_memname_t nm;
    nm.len = req->namelen;
    std::memcpy(nm.name, req->name, nm.len);
    if (dacchkname(nm) == 0 && nm.len == c->name.len) {
      c->name = nm;
      c->lname.clear();
      for (int i = 0; i < nm.len; ++i) c->lname.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(nm.name[i]))));
    }
  }
  if (c->hflags() & DA_CF_SAVED) {
    c->hdr.rows = c->savedrows;
    c->hdr.deleted = c->saveddel;
    c->sethflags(c->hflags() & ~DA_CF_SAVED);
    c->status |= DA_CD_XOE;
  }
  if (c->mode != req->mode && !(c->refcnt > 1 && c->mode != 0)) {
    // What changed reaches the file before its access becomes read-only.
    if (req->mode == 0 && (c->status & 0xff) && (rc = dacflush(c)) != 0) return rc;
    int32_t v = req->mode == 0 ? 2 : 1;
    if (c->mdf->ops.cntl != nullptr) c->mdf->ops.cntl(c->mdf, 10, &v);
    c->mode = req->mode;
    c->options = req->options;
  }
  int32_t first = 0, last = -1;
  if ((rc = dacchoose(c, req, &first, &last)) != 0) return rc;
  if ((rc = OpenMembers(c, req, first, last)) != 0) return rc;
  if (req->mode == 2 && c->nopen == 1 && c->high() > 0) {
    c->sethflags(c->hflags() | DA_CF_SAVED);
    c->hdr.deleted = c->saveddel;
  }
  if (c->newslot != -1 && c->mems[static_cast<size_t>(c->newslot)].fid == nullptr && req->mode != 0) {
    rc = CreateNewMem(c, c->newslot, c->rollout.empty() ? c->newslot + 1 : 0);
    if (rc != 0) return rc;
  }
  fid->mode = req->mode;
  return 0;
}
