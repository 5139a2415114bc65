// Members of cluster tables: the create and read requests made from the cluster's attributes, the creation
// of one member (a plain table with the cluster's columns, sort block and indexes, reopened for update and
// entered into CDFHEAD), and the commit of a roll-out, which deletes the members that left the slots.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "dacdf.h"
#include "dafidops.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "ixfile.h"
#include "zdate.h"

namespace {
constexpr const char *kSrc = "sda/src/dacdfmem";
const mdf_encparms kNoKey{};

// Gives the length without trailing blanks and zero bytes; a text of nothing else gives 0.
int32_t lentrim(const char *p, int32_t n) {
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
  return n;
}

// Whether member number n is the cluster's: held by a used slot, or rolled out and not yet deleted.
bool listed(const da_cfcb_t *c, uint32_t n) {
  // Unused slots are skipped although they may still hold an old number. A rolled-out member no
  // longer has a slot but its table exists until CommitRollout, so its number counts as taken.
  for (int32_t i = 0; i < c->nslots(); ++i)
    if (c->slotpos(i) != -1 && dale_get32(c->slot(i) + CS_MEMNUM) == n) return true;
  return std::find(c->rollout.begin(), c->rollout.end(), static_cast<int32_t>(n)) != c->rollout.end();
}
}  // namespace

// Fills a request from the cluster's header so that a member gets the same attributes as the
// cluster. Mode 0 asks for reading and 1 for creating; the option bits worked out from the header
// flags matter only for the latter.
void dacmemreq(const da_cfcb_t *c, const da_memname_t &name, int mode, da_openreq_t *req) {
  *req = da_openreq_t{};
  const da_dshdr_t &h = c->hdr;
  req->mode = mode;
  req->namelen = name.len;
  std::memcpy(req->name, name.name, name.len);
  req->memnum = 0;
  req->labellen = std::min<uint16_t>(h.labellen, 256);
  std::memcpy(req->label, h.label, req->labellen);
  req->valA = h.valA;
  req->valB = h.valB;
  std::memcpy(req->memtype, h.memtype, 8);
  std::memcpy(req->crdt, h.crdt, 8);
  req->valD = h.valD;
  req->valG = h.valG;
  req->valH = h.valH;
  req->valE = h.valE;  // the stamp
  req->dmrows = h.dmrows;
  // Without a block length in the header, the buffer size stays at the request's default.
  if (h.blocklen > 0) req->bufsize = static_cast<int32_t>(h.blocklen);
  req->partsize = h.partsize;
  req->encnum = static_cast<int32_t>(h.encnum);
  std::memcpy(req->encname, h.encname, 32);
  std::memcpy(req->owner, c->owner.text, 28);
  uint32_t o = 0x100000;
  if (h.flags & 0x1) {
    o |= 0x2000;
    std::memcpy(req->conv, h.conv, 8);
    std::memcpy(req->blockvals, c->blockvals, sizeof req->blockvals);
  }
  // The access text and keys are those given to this process (the cluster keeps only a verifier): members of
  // an enciphered cluster are enciphered too, never written in clear.
  if (h.flags & 0x4) o |= 0x8000;
  if (h.flags & 0x2) {
    o |= 0x4000;
    std::memcpy(req->conv, h.conv, 8);
  }
  if (h.flags & 0x100000) {
    o |= 0x800;
    std::memcpy(req->conv, h.conv, 8);
    std::memcpy(req->strongkey, c->strongkey, 64);
    std::memcpy(req->blockvals, c->blockvals, sizeof req->blockvals);
  }
  // The access text is passed with its trailing blanks and zero bytes cut off, so an all-blank one
  // becomes length 0.
  req->acclen = lentrim(c->access, c->acclen);
  std::memcpy(req->access, c->access, static_cast<size_t>(req->acclen));
  if (h.flags & 0x10) o |= 0x10000;
  if (h.flags & 0x2000) o |= 0x10000000;
  if (h.flags & 0x800) o |= 0x20000000;
  // A read request replaces all option bits gathered above with a fixed set; the fields copied
  // along with them stay filled in.
  if (mode == 0) o = 0x100008;
  req->options = o;
}

// Slot -1 stands for the global member, which gets no number, no indexes and no entry in CDFHEAD.
// p becomes the member's pos. The table is built completely first and its slot is marked used
// last, so an interrupted call leaves a table that no slot lists.
hs_rc_t CreateNewMem(da_cfcb_t *c, int32_t s, int32_t p) {
  da_cmem_t *m;
  if (s == -1) {
    if (c->global == nullptr) {
      c->global = new (std::nothrow) da_cmem_t;
      if (c->global == nullptr) return HSTRACE(DA_RC_CLNOMEM);
    }
    m = c->global;
    *m = da_cmem_t{};
    if (hs_rc_t rc = dacglobname(c->name, &m->name); rc != 0) return rc;
  } else {
    if (s < 0 || s >= c->nslots() || static_cast<size_t>(s) >= c->mems.size()) return HSTRACE(DA_RC_BADARG);
    m = &c->mems[static_cast<size_t>(s)];
    const int32_t n = static_cast<int32_t>(dale_get32(c->head.data() + CH_NEXTMEM));
    da_memname_t nm;
    if (hs_rc_t rc = dacmemname(c->name, n, &nm); rc != 0) return rc;
    dale_put32(c->slot(s) + CS_MEMNUM, static_cast<uint32_t>(n));
    // The next number is advanced before the create and is not set back on failure, so a later try
    // uses another one. After 999 it returns to 1, which keeps numbers to the three digits
    // dacmemname pads to.
    dale_put32(c->head.data() + CH_NEXTMEM, static_cast<uint32_t>(n + 1 >= 1000 ? 1 : n + 1));
    m->name = nm;
    m->slot = s;
  }
  const int ml = m->name.len;
  const char *mn = m->name.name;
  da_openreq_t req;
  dacmemreq(c, m->name, 1, &req);
  hs_rc_t rc = daropen(c->lib, &req, &kNoKey, &m->fid);
  // The number was just stored in this slot too, but listed ignores slots whose position is -1, so
  // a slot that is still free does not count as an owner of it.
  if (rc == DA_RC_EXISTS && s != -1 && !listed(c, dale_get32(c->slot(s) + CS_MEMNUM))) {
    // A table bearing the number this member gets, listed in no slot, is what a member creation cut short
    // left (the number is only stored with the slot, after the create): it is removed and made anew, else
    // the cluster could never take another member.
    m->fid = nullptr;
    // Remains that never got their records are removed all the same, with a failure: the create tells.
    (void)dadeldir(c->lib, &m->name, nullptr);
    rc = daropen(c->lib, &req, &kNoKey, &m->fid);
  }
  // Positive codes are warnings that come with a usable table, so only negative ones end the call;
  // rc is then reset, because the steps below go on only while it is 0.
  if (rc < 0) {
    dacassert(kSrc, __LINE__);
    hslog("%s Member %.*s Reason=%s\n", "CreateNewMem: Unable to create new member.", ml, mn, hserrtxt(rc));
    m->fid = nullptr;
    return rc;
  }
  rc = 0;
  if (c->hdr.ncols > 0 && c->vars != nullptr) {
    if ((rc = DADEFVARS(m->fid, static_cast<int32_t>(c->hdr.ncols), c->vars)) != 0) {
      dacassert(kSrc, __LINE__);
      hslog("CreateNewMem: DADEFVARS failed. Member=%.*s Reason=%s\n", ml, mn, hserrtxt(rc));
    }
  }
  // The sort block is handed on only if its word at offset 12 is nonzero; otherwise the member is
  // left without sort information.
  if (rc == 0 && dale_get32(c->sort + 12) != 0) {
    if ((rc = DASETSORTINFO(m->fid, c->sort, 528)) != 0)
      hslog("%s Member=%.*s Reason=%s\n", "CreateNewMem: DASETSORTINFO failed.", ml, mn, hserrtxt(rc));
  }
  // The indexes are made while the member has no rows, so each one is finished at once with a row
  // count of 0. Bit 0x1000, which daccreate adds for cluster indexes, is masked out of the
  // member's flags together with 0x800.
  if (rc == 0 && s != -1 && c->idxhead != nullptr) {
    uint32_t made = 0;
    for (da_cidx_t *e = c->idxhead; e != nullptr && rc == 0; e = e->next) {
      da_idxname_t nm;
      nm.len = e->namelen();
      std::memcpy(nm.name, e->name(), nm.len);
      std::atomic<int32_t> cancel{0};
      ix_upd_t *h = nullptr;
      rc = ixcreat(m->fid, &nm, e->flags() & ~0x1800u, e->pub.ncols, e->colnums.data(), nullptr, &cancel, 1, &h);
      if (rc != 0) {
        dacassert(kSrc, __LINE__);
        hslog("%s Member=%.*s Index=%.*s Reason=%s\n", "CreateNewMem: ixcreat failed:", static_cast<int>(c->name.len),
              c->name.name, static_cast<int>(nm.len), nm.name, hserrtxt(rc));
        break;
      }
      ix_stat_t st;
      rc = h->IXFINISH(h, 0, &st);
      if (rc != 0) {
        dacassert(kSrc, __LINE__);
        hslog("%s Member=%.*s Index=%.*s Reason=%s\n", "CreateNewMem: ixfinish failed:", static_cast<int>(c->name.len),
              c->name.name, static_cast<int>(nm.len), nm.name, hserrtxt(rc));
        if (h->IXABORT != nullptr) h->IXABORT(h);
        break;
      }
      ++made;
    }
    // A count that differs from the header's is only logged; the creation goes on.
    if (rc == 0 && made != c->hdr.nidx) dacassert(kSrc, __LINE__);
  }
  if (rc == 0) {
    // The table was opened for creation with mode 1; the same request is used again with mode 2 to
    // go on with it for update.
    req.mode = 2;
    if ((rc = DAREOPEN(m->fid, &req)) != 0)
      hslog("CreateNewMem: DAREOPEN failed. Member=%.*s Reason=%s\n", ml, mn, hserrtxt(rc));
  }
  if (rc == 0 && s != -1) {
    // From here on the slot counts as used. CDFHEAD is written straight away, not left to
    // dacflush, so that the file lists the member as soon as it is complete.
    dale_put32(c->slot(s) + CS_POS, static_cast<uint32_t>(s));
    c->sethigh(std::max(c->high(), s));
    int64_t off = c->dir.slot[DA_CS_HEAD];
    if ((rc = dacwrite(c, c->head.data(), static_cast<int32_t>(c->head.size()), &off)) != 0)
      hslog("CreateNewMem: CDFHEAD write failed. Member=%.*s Reason=%s\n", ml, mn, hserrtxt(rc));
    else
      c->status &= ~DA_CD_HEAD;
  }
  if (rc == 0 && s != -1 && c->kind() == DA_CK_VALUE && !c->pbv.empty()) {
    uint8_t *e = c->pbv.data() + DA_CDF_PBV_FIX + static_cast<size_t>(s) * DA_CDF_PBV_ENT;
    dale_put32(e, static_cast<uint32_t>(s));
    dale_put32(e + 8, 1);
    dale_put32(e + 24, 1);
    c->status |= DA_CD_PBV;
    std::vector<uint8_t> b = c->pbv;
    int64_t off = c->dir.slot[DA_CS_PBV];
    if ((rc = dacwrite(c, b.data(), static_cast<int32_t>(b.size()), &off)) != 0)
      hslog("CreateNewMem: CDFPBVHEAD write failed. Member=%.*s Reason=%s\n", ml, mn, hserrtxt(rc));
    else
      c->status &= ~DA_CD_PBV;
  }
  if (rc == 0) {
    // The new member has no rows, so its range is empty: with 100 rows in the cluster, first is
    // 101 and last is 100.
    m->first = c->hdr.rows + 1;
    m->last = c->hdr.rows;
    m->pos = p;
    if (s != -1) {
      m->pbv = c->kind() == DA_CK_VALUE ? s : -1;
      m->rngtext = nullptr;
      ++c->nopen;
      if (c->firstmem == nullptr) c->firstmem = m;
      // Only a cluster that is itself being created (mode 1) keeps the list of the members made.
      if (c->mode == 1) c->created.push_back(m->fid);
    }
    return 0;
  }
  // Nothing half made stays: the member this call made goes again. A table that was there before (its create
  // failed) is not this call's and stays.
  if (m->fid != nullptr) {
    hs_rc_t r2 = DACLOSE(m->fid);
    if (r2 != 0) hslog("%s %.*s Reason=%s\n", "CreateNewMem: Unable to close member table", ml, mn, hserrtxt(r2));
    m->fid = nullptr;
    hs_rc_t r3 = dadeldir(c->lib, &m->name, nullptr);
    if (r3 != 0) hslog("%s %.*s Reason=%s\n", "CreateNewMem: Unable to delete member table", ml, mn, hserrtxt(r3));
  }
  // Sets the slot back to unused, since the position may have been set already when a later write
  // failed.
  if (s != -1) dale_put32(c->slot(s) + CS_POS, static_cast<uint32_t>(-1));
  return rc;
}

// Settles the slots that remain, then takes each rolled-out member's rows off the totals and
// deletes its table. A failing member does not stop the others; the last error is returned.
hs_rc_t CommitRollout(da_cfcb_t *c) {
  hs_rc_t result = 0;
  for (int32_t i = 0; i < c->nslots(); ++i) {
    if (c->slotpos(i) == -1) continue;
    dale_put32(c->slot(i) + CS_POS, static_cast<uint32_t>(i));
    if (static_cast<size_t>(i) < c->mems.size()) c->mems[static_cast<size_t>(i)].pos = i + 1;
  }
  for (int32_t n : c->rollout) {
    // Entries of -1 in the list stand for no member and are passed over.
    if (n == -1) continue;
    da_memname_t nm;
    hs_rc_t rc = dacmemname(c->name, n, &nm);
    if (rc != 0) {
      result = rc;
      continue;
    }
    da_openreq_t req;
    dacmemreq(c, nm, 0, &req);
    da_fid_t *f = nullptr;
    // The member is opened just to read its row counts, which cannot be had once it is deleted. If
    // the open fails the totals stay as they are, and the delete is tried all the same.
    rc = daropen(c->lib, &req, &kNoKey, &f);
    if (rc < 0) {
      hslog("CommitRollout: Failure from OpenMemRead: Member=%.*s Reason=%s\n", static_cast<int>(nm.len), nm.name,
            hserrtxt(rc));
      c->sethflags(c->hflags() | DA_CF_INCOMPLETE);
      result = rc;
    } else {
      // The total never goes below zero: 1000 rows less a member of 300 gives 700, while 200 less
      // 300 gives 0.
      if (f->hdr->rows > 0) c->hdr.rows = std::max<int64_t>(0, c->hdr.rows - f->hdr->rows);
      if (f->hdr->deleted > 0) c->hdr.deleted = std::max<int64_t>(0, c->hdr.deleted - f->hdr->deleted);
      c->status |= DA_CD_XOE;
      if ((rc = DACLOSE(f)) != 0) {
        hslog("CommitRollout: Failure from DACLOSE: Member=%.*s Reason=%s\n", static_cast<int>(nm.len), nm.name,
              hserrtxt(rc));
        c->sethflags(c->hflags() | DA_CF_INCOMPLETE);
        result = rc;
      }
    }
    if ((rc = dadeldir(c->lib, &nm, nullptr)) != 0) {
      dacassert(kSrc, __LINE__);
      hslog("CommitRollout: Failure from DADELETE: Member=%.*s Reason=%s\n", static_cast<int>(nm.len), nm.name,
            hserrtxt(rc));
      // The flag is set in the CDFHEAD image, which is written after this loop, so it reaches the
      // file with that write.
      c->sethflags(c->hflags() | DA_CF_INCOMPLETE);
      result = rc;
    }
  }
  // The base date follows the first slot, whose member may have changed through the roll-out.
  dale_putdbl(c->head.data() + CH_BASE, dale_getdbl(c->slot(0) + CS_DATE));
  int64_t off = c->dir.slot[DA_CS_HEAD];
  hs_rc_t rc = dacwrite(c, c->head.data(), static_cast<int32_t>(c->head.size()), &off);
  if (rc == 0) {
    c->status &= ~DA_CD_HEAD;
  } else {
    dacassert(kSrc, __LINE__);
    hslog("-CDFHEAD flush failed on %.*s: Reason=%s\n", static_cast<int>(c->name.len), c->name.name, hserrtxt(rc));
    result = rc;
  }
  // XOEHEAD is written only if the totals were touched above or a change was already waiting.
  if (c->status & DA_CD_XOE) {
    uint8_t b[DA_CDF_XOE_LEN];
    dacencxoe(c, b);
    int64_t xoff = c->dir.slot[DA_CS_XOE];
    if ((rc = dacwrite(c, b, DA_CDF_XOE_LEN, &xoff)) == 0) {
      c->status &= ~DA_CD_XOE;
    } else {
      hslog("CommitRollout: XOEHEAD flush failed on %.*s: Reason=%s\n", static_cast<int>(c->name.len), c->name.name,
            hserrtxt(rc));
      result = rc;
    }
  }
  return result;
}
