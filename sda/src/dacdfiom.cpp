// The records of a cluster's metadata file and their writing: the images of the directory record, XOEHEAD
// (with the saved totals), SORT and OWNER, new CDFHEAD images, reading variable-length records, member names
// made from the cluster name, and dacflush, which writes every changed record in a fixed order. Also the
// member entries of dynamic clusters and their create from open tables (with the slot registration).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dacdf.h"
#include "dacdfgrid.h"
#include "dacix.h"
#include "dafidops.h"
#include "damlock.h"
#include "dapub.h"
#include "dariom.h"
#include "dastrpool.h"
#include "hserrtxt.h"
#include "hslog.h"

// Only logs and returns: execution goes on after a failed assertion, so callers still have to set
// and return their own error code.
void dacassert(const char *src, int line) { hslog("Assertion failed: %s/%d\n", src, line); }

// Builds the image in memory only. Every slot starts with position -1, which the rest of the code
// reads as unused, the highest used slot is -1 too, and member numbering starts at 1. With nslots
// 0 the record is just its fixed part.
std::vector<uint8_t> dacnewhead(int32_t nslots, uint32_t flags, double base) {
  const size_t len = DA_CDF_HEAD_FIX + static_cast<size_t>(nslots) * DA_CDF_SLOT_LEN;
  std::vector<uint8_t> h(len, 0);
  dacputword(h.data(), DA_CDF_WORD1, static_cast<uint32_t>(len));
  dale_putdbl(h.data() + CH_BASE, base);
  dale_put32(h.data() + CH_FLAGS, flags);
  dale_put32(h.data() + CH_NSLOTS, static_cast<uint32_t>(nslots));
  dale_put32(h.data() + CH_HIGH, static_cast<uint32_t>(-1));
  dale_put32(h.data() + CH_ARROFF, DA_CDF_HEAD_FIX);
  dale_put32(h.data() + CH_NEXTMEM, 1);
  // The zero fill is not enough here: position 0 would mark a slot as used, so each one is set to
  // -1 explicitly.
  for (int32_t i = 0; i < nslots; ++i)
    dale_put32(h.data() + DA_CDF_HEAD_FIX + static_cast<size_t>(i) * DA_CDF_SLOT_LEN + CS_POS, static_cast<uint32_t>(-1));
  return h;
}

// Reads twice from the same offset: first the prefix, to learn the length stored at its byte 4,
// then the whole record. That length counts the prefix itself, so *out begins with the prefix and
// field offsets count from the record's start. A record of length 40 at offset 100 needs a file of
// at least 140 bytes.
hs_rc_t dacrdvar(da_fd_t *mdf, int64_t off, std::vector<uint8_t> *out) {
  uint8_t pfx[DA_PFX_LEN];
  int32_t got = 0;
  hs_rc_t rc = mdf->ops.read(mdf, pfx, DA_PFX_LEN, off, &got);
  if (rc < 0) return rc;
  if (got < DA_PFX_LEN) return HSTRACE(DA_RC_SHORTREAD);
  const uint32_t len = dale_get32(pfx + 4);
  // A record is never longer than what the file holds; a length read from a damaged file is not trusted to
  // size an allocation beyond that.
  if (len < static_cast<uint32_t>(DA_PFX_LEN) || (mdf->psize != nullptr && off + len > *mdf->psize))
    return HSTRACE(DA_RC_SHORTREAD);
  // The allocation failure is turned into a return code here, so no exception leaves this
  // function.
  try {
    out->assign(len, 0);
  } catch (...) {
    return HSTRACE(DA_RC_CLNOMEM);
  }
  rc = mdf->ops.read(mdf, out->data(), static_cast<int32_t>(len), off, &got);
  if (rc < 0) return rc;
  if (got < static_cast<int32_t>(len)) return HSTRACE(DA_RC_SHORTREAD);
  return 0;
}

void dacencdir(const da_cfcb_t *c, uint8_t out[DA_CDF_DSHDR_LEN]) { dsfhead_encode(c->dir, out); }

// The saved totals and the grid reference count are put in after dshdr_encode, which fills the
// same buffer; the other order could let the header encoding overwrite them.
void dacencxoe(const da_cfcb_t *c, uint8_t out[DA_CDF_XOE_LEN]) {
  dshdr_encode(c->hdr, out);
  dale_put64(out + CX_SAVEDROWS, static_cast<uint64_t>(c->savedrows));
  dale_put64(out + CX_SAVEDDEL, static_cast<uint64_t>(c->saveddel));
  dale_put32(out + CX_GRIDREFS, c->hdr.gridrefs);
}

void dacencsort(const da_cfcb_t *c, uint8_t out[DA_CDF_SORT_LEN]) {
  dacputword(out, DA_CDF_WORD1, DA_CDF_SORT_LEN);
  std::memcpy(out + 8, c->sort, 528);
}

// The buffer is cleared first so that bytes after the 28-byte text are written as zeros and not as
// leftover stack contents. The text's length, a constant 28, goes in front of it at offset 8.
void dacencowner(const da_cfcb_t *c, uint8_t out[DA_CDF_OWNER_LEN]) {
  std::memset(out, 0, DA_CDF_OWNER_LEN);
  dacputword(out, DA_CDF_WORD1, DA_CDF_OWNER_LEN);
  dale_put32(out + 8, 28);
  std::memcpy(out + 12, c->owner.text, 28);
}

// off is both input and output: callers pass the offset the directory holds and must take over the
// value left there, since the record may have been placed elsewhere.
hs_rc_t dacwrite(da_cfcb_t *c, const void *rec, int32_t len, int64_t *off) { return damdfwr(c->mdf, rec, len, off); }

// ---- member names ------------------------------------------------------------------------------------------

hs_rc_t dacchkname(const da_memname_t &name) {
  if (name.len < 1 || name.len > 32) return HSTRACE(DA_RC_INTERNAL);
  return dachkname(name.name, name.len) == 0 ? 0 : HSTRACE(DA_RC_INTERNAL);
}

// Joins the cluster name, '#' and the number padded to three digits: cluster ABC with number 7
// gives ABC#007. A member name holds 32 characters, so with a three-digit number the cluster name
// may have at most 28; with 29 the result is 33 long and is refused, not cut.
hs_rc_t dacmemname(const da_memname_t &cluster, int32_t n, da_memname_t *out) {
  char buf[64];
  const int len = std::snprintf(buf, sizeof buf, "%.*s#%3.3d", static_cast<int>(std::min<uint16_t>(cluster.len, 32)),
                                cluster.name, n);
  if (len < 1 || len > 32 || dachkname(buf, len) != 0) return HSTRACE(DA_RC_INTERNAL);
  *out = da_memname_t{};
  out->len = static_cast<uint16_t>(len);
  std::memcpy(out->name, buf, static_cast<size_t>(len));
  return 0;
}

// The global member has no number: its name is '#' followed by the cluster name, as in #ABC. The
// extra character is why the cluster name may have at most 31 characters here.
hs_rc_t dacglobname(const da_memname_t &cluster, da_memname_t *out) {
  if (cluster.len < 1 || cluster.len > 31) return HSTRACE(DA_RC_INTERNAL);
  *out = da_memname_t{};
  out->len = static_cast<uint16_t>(cluster.len + 1);
  out->name[0] = '#';
  std::memcpy(out->name + 1, cluster.name, cluster.len);
  return dachkname(out->name, out->len) == 0 ? 0 : HSTRACE(DA_RC_INTERNAL);
}

// Members of a dynamic cluster are existing tables with names of their own, so the name is read
// from the slot. For other kinds it is computed from the slot's member number, which must
// therefore be set before this is called.
hs_rc_t dacslotname(const da_cfcb_t *c, int32_t i, da_memname_t *out) {
  const uint8_t *s = c->slot(i);
  if (c->kind() == DA_CK_DYNAMIC) {
    *out = da_memname_t{};
    out->len = std::min<uint16_t>(dale_get16(s + CS_NAMELEN), 32);
    std::memcpy(out->name, s + CS_NAME, out->len);
    return dacchkname(*out);
  }
  return dacmemname(c->name, c->slotmem(i), out);
}

// ---- dacflush ----------------------------------------------------------------------------------------------

namespace {
// msg must take exactly a %.*s for the cluster name and then a %s for the reason text, in that
// order. The line is passed in so that the log shows the failing step and not this helper.
void flushfail(const da_cfcb_t *c, const char *msg, hs_rc_t rc, int line) {
  dacassert("sda/src/dacdfiom", line);
  hslog(msg, static_cast<int>(c->name.len), c->name.name, hserrtxt(rc));
}
}  // namespace

// Writes each record whose status bit is set and clears the bit only once the write succeeded, so
// a failed record stays marked for the next flush. A failure does not stop the later steps; the
// code returned is that of the last step that failed, and 0 means that none did.
hs_rc_t dacflush(da_cfcb_t *c) {
  hs_rc_t result = 0, rc;
  int64_t before[DA_NSLOTS];
  // Keeps the record offsets as they were, so that the comparison before the directory write can
  // tell whether any record has moved during this flush.
  std::memcpy(before, c->dir.slot, sizeof before);
  if (c->status & DA_CD_ICB) {
    if ((rc = dacflicb(c)) == 0) {
      c->status &= ~DA_CD_ICB;
    } else {
      flushfail(c, "dacflush: ICB flush failed on %.*s: Reason=%s\n", rc, __LINE__);
      result = rc;
    }
  }
  // The string pool has no status bit tested here, so its flush is called every time a pool
  // exists.
  if (c->strpool != nullptr && (rc = daflstrp(c->strpool)) != 0) {
    flushfail(c, "dacflush: STRPOOL flush failed on %.*s: Reason=%s\n", rc, __LINE__);
    result = rc;
  }
  if (c->status & DA_CD_HEAD) {
    // A local copy of the offset is passed so that a failed write cannot leave a changed offset in
    // the directory; it is stored back only on success. The other records below follow the same
    // pattern.
    int64_t off = c->dir.slot[DA_CS_HEAD];
    if ((rc = dacwrite(c, c->head.data(), static_cast<int32_t>(c->head.size()), &off)) == 0) {
      c->dir.slot[DA_CS_HEAD] = off;
      c->status &= ~DA_CD_HEAD;
    } else {
      flushfail(c, "dacflush: CDFHEAD flush failed on %.*s: Reason=%s\n", rc, __LINE__);
      result = rc;
    }
    // The grid record has no bit of its own: it goes out together with CDFHEAD, so whoever changes
    // the grid has to set DA_CD_HEAD.
    if ((c->hflags() & DA_CF_GRID) && !c->grid.empty()) {
      int64_t goff = c->dir.slot[DA_CS_GRID];
      if ((rc = dacwrite(c, c->grid.data(), static_cast<int32_t>(c->grid.size()), &goff)) == 0) {
        c->dir.slot[DA_CS_GRID] = goff;
      } else {
        flushfail(c, "dacflush: CDFGRIDHEAD flush failed on %.*s: Reason=%s\n", rc, __LINE__);
        result = rc;
      }
    }
  }
  if (c->status & DA_CD_XOE) {
    uint8_t b[DA_CDF_XOE_LEN];
    dacencxoe(c, b);
    int64_t off = c->dir.slot[DA_CS_XOE];
    if ((rc = dacwrite(c, b, static_cast<int32_t>(c->hdr.pfx.length), &off)) == 0) {
      c->dir.slot[DA_CS_XOE] = off;
      c->status &= ~DA_CD_XOE;
    } else {
      flushfail(c, "dacflush: XOEHEAD flush failed on %.*s: Reason=%s\n", rc, __LINE__);
      result = rc;
    }
  }
  if (c->status & DA_CD_SORT) {
    uint8_t b[DA_CDF_SORT_LEN];
    dacencsort(c, b);
    int64_t off = c->dir.slot[DA_CS_SORT];
    if ((rc = dacwrite(c, b, DA_CDF_SORT_LEN, &off)) == 0) {
      c->dir.slot[DA_CS_SORT] = off;
      c->status &= ~DA_CD_SORT;
    } else {
      flushfail(c, "dacflush: SORT flush failed on %.*s: Reason=%s\n", rc, __LINE__);
      result = rc;
    }
  }
  if (c->status & DA_CD_OWNER) {
    uint8_t b[DA_CDF_OWNER_LEN];
    dacencowner(c, b);
    int64_t off = c->dir.slot[DA_CS_OWNER];
    if ((rc = dacwrite(c, b, DA_CDF_OWNER_LEN, &off)) == 0) {
      c->dir.slot[DA_CS_OWNER] = off;
      c->status &= ~DA_CD_OWNER;
    } else {
      flushfail(c, "dacflush: OWNER flush failed on %.*s: Reason=%s\n", rc, __LINE__);
      result = rc;
    }
  }
  // The range values are written inside this branch only, so setting DA_CD_RNG without DA_CD_PBV
  // writes nothing and leaves the bit set.
  if ((c->status & DA_CD_PBV) && !c->pbv.empty()) {
    // The value references of PBVHEAD mean something only in memory: the record is written with zeros there.
    std::vector<uint8_t> b = c->pbv;
    // Works on a copy because the references at offsets 16 and 32 of each entry must survive in
    // c->pbv for further use in memory. The size test ends the loop if the record holds fewer
    // entries than the cluster has slots.
    for (int32_t i = 0; i < c->nslots(); ++i) {
      uint8_t *e = b.data() + DA_CDF_PBV_FIX + static_cast<size_t>(i) * DA_CDF_PBV_ENT;
      if (e + DA_CDF_PBV_ENT > b.data() + b.size()) break;
      std::memset(e + 16, 0, 8);
      std::memset(e + 32, 0, 8);
    }
    int64_t off = c->dir.slot[DA_CS_PBV];
    if ((rc = dacwrite(c, b.data(), static_cast<int32_t>(b.size()), &off)) == 0) {
      c->dir.slot[DA_CS_PBV] = off;
      c->status &= ~DA_CD_PBV;
    } else {
      flushfail(c, "dacflush: PBVHEAD flush failed on %.*s: Reason=%s\n", rc, __LINE__);
      result = rc;
    }
    if ((c->status & DA_CD_RNG) && !c->rng.empty()) {
      int64_t roff = c->dir.slot[DA_CS_RNG];
      if ((rc = dacwrite(c, c->rng.data(), static_cast<int32_t>(c->rng.size()), &roff)) == 0) {
        c->dir.slot[DA_CS_RNG] = roff;
        c->status &= ~DA_CD_RNG;
      } else {
        flushfail(c, "dacflush: CDFRNGVAL flush failed on %.*s: Reason=%s\n", rc, __LINE__);
        result = rc;
      }
    }
  }
  // A record appended by this flush is found only through the directory, which is written last.
  if (std::memcmp(before, c->dir.slot, sizeof before) != 0) c->status |= DA_CD_DSHDR;
  // On success the directory's own offset is taken over as well, since the next flush starts from
  // dshdroff.
  if (c->status & DA_CD_DSHDR) {
    uint8_t b[DA_CDF_DSHDR_LEN];
    dacencdir(c, b);
    int64_t off = c->dshdroff;
    if ((rc = dacwrite(c, b, DA_CDF_DSHDR_LEN, &off)) == 0) {
      c->dshdroff = off;
      c->status &= ~DA_CD_DSHDR;
    } else {
      flushfail(c, "dacflush: DSHDR flush failed on %.*s: Reason=%s\n", rc, __LINE__);
      result = rc;
    }
  }
  return result;
}

// ---- dynamic clusters made of existing tables ----------------------------------------------------------------

hs_rc_t (*dacslotreghook)(int32_t slot) = nullptr;

namespace {
constexpr uint32_t kOwnerAny = 0xFFFFFFFFu;
constexpr int kLockUpdate = 4;

// The 16-bit length and 32 bytes the member lock operation takes as a name.
void lockname(const da_openreq_t &r, uint8_t out[34]) {
  std::memcpy(out, &r.namelen, 2);
  std::memcpy(out + 2, r.name, 32);
}

// The unlock result is dropped because this runs when an open has already failed, and that first
// error is the one to report. Clearing the pointer keeps dacluclose from unlocking a second time.
void unlock_entry(da_cluent_t *e) {
  (void)daunlkmem(e->lib, e->lock, 0, kLockUpdate, kOwnerAny);
  e->lock = nullptr;
}
}  // namespace

// Takes the member lock first and opens the table under it. On success the entry holds both; on
// any failure it holds neither, so dacluclose on a failed entry does nothing. Tables flagged
// DA_HF_NOCLUSTER are opened, then refused.
hs_rc_t dacluopen(da_lib_t *lib, const da_memname_t *name, da_cluent_t *e, void *) {
  *e = da_cluent_t{};
  e->lib = lib;
  e->req.namelen = std::min<uint16_t>(name->len, 32);
  std::memcpy(e->req.name, name->name, e->req.namelen);
  std::memcpy(e->req.memtype, "DATA    ", 8);
  e->req.options = 0x24;
  e->req.mode = 4;
  uint8_t ln[34];
  lockname(e->req, ln);
  int pid = 0;
  hs_rc_t rc = dalkmem(lib, ln, "DATA    ", 0, kLockUpdate, kOwnerAny, 0, &e->lock, &pid, nullptr);
  if (rc != 0) {
    e->lock = nullptr;
    return rc;
  }
  e->lockinfo = pid;
  rc = DAOPEN(lib, &e->req, nullptr, &e->fid);
  if (rc > 0) rc = 0;  // a warning comes with a usable table
  if (rc == 0 && (e->fid->hdr->flags & DA_HF_NOCLUSTER)) rc = HSTRACE(DA_RC_CLNOTMEM);
  if (rc != 0) {
    // An open that failed may have left no table, while one refused for its flag did, hence the
    // null test before closing.
    if (e->fid != nullptr) (void)DACLOSE(e->fid);
    e->fid = nullptr;
    unlock_entry(e);
  }
  return rc;
}

// Closes the table before releasing the lock, so the table is never open here without its lock.
// The unlock is tried even if the close failed. Either part may be absent: after a failed
// daccreate the entry can have only its lock left.
hs_rc_t dacluclose(da_cluent_t *e) {
  hs_rc_t result = 0, rc;
  if (e->fid != nullptr) {
    e->fid->flags |= DA_FIDF_CALLER;  // the block keeps its component revisions when released
    // Positive codes from the close are warnings and pass; for the unlock below any nonzero code
    // counts as a failure.
    if ((rc = DACLOSE(e->fid)) < 0) {
      hslog("dacluclose: DACLOSE failed: Member=%.*s Reason=%s\n", static_cast<int>(e->req.namelen), e->req.name,
            hserrtxt(rc));
      result = rc;
    }
  }
  if (e->lock != nullptr) {
    if ((rc = daunlkmem(e->lib, e->lock, 0, kLockUpdate, kOwnerAny)) != 0) {
      hslog("dacluclose: DAUNLOCKMEM failed: Member=%.*s Reason=%s\n", static_cast<int>(e->req.namelen),
            e->req.name, hserrtxt(rc));
      result = rc;
    }
  }
  return result;
}

// Enters an open table into a free slot and marks the table itself as a cluster member, flushing
// its header at once. All refusals come before the first change. If the final flush fails, the
// slot is already filled, and daccreate's recovery undoes the mark.
hs_rc_t dacslotreg(da_cfcb_t *c, int32_t s, da_cluent_t *e) {
  if (dacslotreghook != nullptr) {
    hs_rc_t rc = dacslotreghook(s);
    if (rc != 0) return rc;
  }
  if (s < 0 || s >= c->nslots() || c->slotpos(s) != -1 || c->mems[static_cast<size_t>(s)].fid != nullptr)
    return HSTRACE(DA_RC_CLBADREQ);
  da_fid_t *t = e->fid;
  if (t == nullptr || t->fcb == nullptr) return HSTRACE(DA_RC_CLBADREQ);
  if (t->hdr->flags & DA_HF_CLMEM1) return HSTRACE(DA_RC_CLISMEM);
  da_fcb_t *f = t->fcb;
  da_cmem_t &m = c->mems[static_cast<size_t>(s)];
  m.fid = t;
  m.slot = s;
  // The member's pos is one above its slot, while CS_POS in the record holds the slot itself: slot
  // 0 has pos 1 and CS_POS 0.
  m.pos = s + 1;
  m.name.len = std::min<uint16_t>(f->namelen, 32);
  std::memcpy(m.name.name, f->name, m.name.len);
  uint8_t *sl = c->slot(s);
  dale_put16(sl + CS_NAMELEN, m.name.len);
  // The whole name field is cleared first, so a shorter name leaves no bytes of an earlier one in
  // the record.
  std::memset(sl + CS_NAME, 0, 32);
  std::memcpy(sl + CS_NAME, m.name.name, m.name.len);
  dale_put32(sl + CS_MEMNUM, static_cast<uint32_t>(s));
  dale_put32(sl + CS_POS, static_cast<uint32_t>(s));
  dale_put32(sl + CS_MFLAGS, dale_get32(sl + CS_MFLAGS) | 0x2);
  c->sethigh(std::max(c->high(), s));
  c->status |= DA_CD_HEAD;
  ++c->nopen;
  if (c->firstmem == nullptr || c->firstmem->fid == nullptr) c->firstmem = &m;
  if (t->hdr->flags & DA_HF_STEXT) c->hdr.flags |= DA_HF_STEXT;
  if (s == 0) c->stor[0] = c->stor[1] = f->stor;
  t->hdr->flags |= DA_HF_CLMEMBER;
  f->dirty |= DA_DIRTY_DSHDR;
  if (c->options & 0x20000) f->flags |= 0x20000;
  return daflfcb(f);
}

// Opens the new cluster, registers the tables in slots 0 to count-1, takes variables and indexes
// from the last one, and flushes. *out is set only on full success. The entries must already be
// open, as dacluopen leaves them. On failure the cluster is taken apart again.
hs_rc_t daccreate(da_lib_t *lib, da_openreq_t *req, da_cluent_t *ents, int32_t count, da_fid_t **out) {
  *out = nullptr;
  if (req->mode != 1) {
    dacassert("sda/src/dacdfiom", 7069);
    return HSTRACE(DA_RC_UNSUPP);
  }
  if (count < 1 || ents == nullptr) return HSTRACE(DA_RC_CLBADREQ);
  std::lock_guard<std::recursive_mutex> guard(lib->mutex);
  da_cfcb_t *found = nullptr;
  // A result of 0 means that the cluster was found among the control blocks, so it cannot be
  // created now. The library mutex is held from here to the end, which keeps this check valid
  // during the create.
  if (dacfindfcb(lib, req, &found) == 0) return HSTRACE(DA_RC_CLEXISTS);
  // The cluster's open table and control block, made as every cluster create makes them.
  da_openreq_t r = *req;
  r.options |= DA_COPT_CLUSTER | DA_COPT_DYNAMIC;
  r.options &= ~DA_COPT_GRID;
  const bool nouniq = (req->options & 0x80000000u) != 0;
  if (r.nslots == 0) r.nslots = count;
  if (r.encnum == 0) r.encnum = static_cast<int32_t>(ents[0].fid->hdr->encnum != 0 ? ents[0].fid->hdr->encnum : 28);
  if (r.encname[0] == 0) {
    std::memcpy(r.encname, ents[0].fid->hdr->encname, 32);
    if (r.encname[0] == 0) std::memset(r.encname, ' ', 32);
  }
  da_fid_t *fid = nullptr;
  hs_rc_t rc = DAOPEN(lib, &r, nullptr, &fid);
  if (rc > 0) rc = 0;
  if (rc != 0) return rc;
  da_cfcb_t *c = fid->cfcb;
  c->firstmem = nullptr;
  int32_t i = 0;
  // This arises when the request itself names fewer slots than there are tables. Only a cluster
  // with DA_CF_DEFSLOTS may grow; the argument is the highest slot index needed, so 5 tables ask
  // for index 4.
  if (count > c->nslots()) {
    if (!(c->hflags() & DA_CF_DEFSLOTS)) rc = HSTRACE(DA_RC_CLFULL);
    else rc = GrowMemberSpace(c, count - 1, 0);
  }
  for (; rc == 0 && i < count; ++i) {
    if ((rc = dacslotreg(c, i, &ents[i])) != 0) break;
    da_cmem_t &m = c->mems[static_cast<size_t>(i)];
    // Row ranges follow one another in slot order. Tables of 10 and 5 rows get 1 to 10 and 11 to
    // 15, and the cluster total ends at 15. An empty table gets a last one below its first.
    m.first = c->hdr.rows + 1;
    c->hdr.rows += m.fid->hdr->rows;
    c->hdr.deleted += m.fid->hdr->deleted;
    m.last = c->hdr.rows;
  }
  if (rc == 0) {
    c->status |= DA_CD_HEAD | DA_CD_XOE;
    if (nouniq) c->sethflags(c->hflags() | 0x400);
    da_fid_t *last = ents[count - 1].fid;
    rc = dacdefvars(fid, last->ncols, last->vars);
  }
  if (rc == 0) {
    // The cluster's indexes are those of the last member, in the order of its index list.
    da_fid_t *last = ents[count - 1].fid;
    // A copy of the list is walked, so the loop does not depend on the member's own list staying
    // unchanged during the calls.
    const std::vector<da_idxname_t> names = last->fcb->idxnames;
    for (const da_idxname_t &n : names) {
      da_icbpub_t *icb = nullptr;
      if ((rc = DAQUERYICB(last, n.name, n.len, &icb)) != 0) break;
      uint32_t kf = icb->flags | 0x1000;
      if (nouniq) kf &= ~1u;
      ix_upd_t *h = nullptr;
      if ((rc = dacixcreat(fid, &n, kf, icb->ncols, icb->colnums, nullptr, nullptr, 0, &h)) != 0) break;
      // The index is finished with the cluster's total row count, which is why the indexes are
      // made only after all members are registered.
      if ((rc = dacixfinish(h, c->hdr.rows, nullptr)) != 0) break;
    }
  }
  if (rc == 0) rc = dacflush(c);
  if (rc == 0) {
    *out = fid;
    return 0;
  }
  // Recovery: every member registered is a plain table again, the control block owns and closes the tables,
  // and the cluster's files go.
  for (int32_t k = 0; k < c->nslots() && k < count; ++k) {
    da_cmem_t &m = c->mems[static_cast<size_t>(k)];
    if (m.fid == nullptr) continue;
    m.fid->hdr->flags &= ~DA_HF_CLMEMBER;
    m.fid->fcb->dirty |= DA_DIRTY_DSHDR;
    hs_rc_t fr = daflfcb(m.fid->fcb);
    if (fr != 0)
      hslog("daccreate: Failed to recover member %.*s: Reason=%s\n", static_cast<int>(m.name.len), m.name.name,
            hserrtxt(fr));
    // The table now belongs to the cluster's control block. Clearing the entry keeps the caller's
    // dacluclose from closing it again; it then only releases the lock.
    ents[k].fid = nullptr;
  }
  // The cluster's open table is taken off the library's list and detached from the control block
  // before it is deleted, because c is still needed by the two calls that follow.
  lib->tables.remove(fid);
  fid->cfcb = nullptr;
  delete fid;
  (void)dacdelmdf(c);
  FreeFCB(c, false);
  return rc;
}

// Deletes and closes the metadata file; the close is tried even if the delete failed, and the
// first error is returned. Without an open metadata file it only resets the counters in c.
hs_rc_t dacdelmdf(da_cfcb_t *c) {
  hs_rc_t result = 0, rc;
  if (c->mdf != nullptr) {
    result = c->mdf->ops.del != nullptr ? c->mdf->ops.del(c->mdf, -1) : HSTRACE(DA_RC_UNSUPP);
    if ((rc = dafdclo(c->mdf)) != 0 && result == 0) result = rc;
    c->mdf = nullptr;
  }
  c->refcnt = 0;
  c->status &= ~0xffu;  // nothing more is written: the file is gone
  return result;
}
