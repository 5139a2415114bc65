// Grid cluster create, load and close: a grid cluster made of member tables that the grid method handler
// opened on their own paths (each copy marked through the force code 999), its columns and indexes taken
// from the first member, and the end of an open made so.
#include "dacgridcr.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dacdf.h"
#include "dacgrid.h"
#include "dacix.h"
#include "dapub.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "xikobtn.h"
#include "xomem.h"

dac_gridvars_fn dacgridvarsfn = nullptr;

namespace {

constexpr const char *kSrc = "sda/src/dacdfgrid";
constexpr hs_rc_t kDupName = hs_rc(0x80000265);
constexpr hs_rc_t kNoEntry = hs_rc(0x80000216);
constexpr uint32_t kNoUnique = 0x80000000u;  // request flag: unique indexes are not enforced across members
constexpr uint32_t kHeadNoUnique = 0x400;     // the CDFHEAD flag that records it

// The cluster's columns, defined from the first member's column descriptors.
hs_rc_t define_columns(da_fid_t *fid, xo_member_t *first) {
  if (dacgridvarsfn == nullptr) return HSTRACE(DA_RC_UNSUPP);
  dac_gridvars_t v;
  hs_rc_t rc = dacgridvarsfn(first, &v);
  if (rc != 0) return rc;
  return dacdefvars(fid, static_cast<int32_t>(v.defs.size()), v.defs.data());
}

// The first member's indexes as definitions on the cluster, each with the statistics its members give.
hs_rc_t define_indexes(da_fid_t *fid, xo_member_t *first, bool nouniq) {
  da_cfcb_t *c = fid->cfcb;
  xik_key_t *list = nullptr;
  hs_rc_t rc = xikobtn(first, &list);
  if (rc != 0) return rc;
  bool any = false;
  for (const xik_key_t *k = list; k != nullptr; k = k->next) {
    da_idxname_t name;
    name.len = static_cast<uint16_t>(std::min<int16_t>(std::max<int16_t>(k->namelen, 0), 32));
    std::memcpy(name.name, k->name, name.len);
    // The index kind: unique and no-missing from the member (bits 1 and 2 of its flags, shifted down),
    // defined on the cluster only and answered from the members.
    uint32_t kind = ((static_cast<uint32_t>(k->flags) >> 1) & 3u) | 0x1240u;
    if (nouniq) kind &= ~1u;
    std::vector<int32_t> cols(static_cast<size_t>(std::max(k->ncols, 0)));
    for (int32_t i = 0; i < k->ncols; ++i) cols[static_cast<size_t>(i)] = k->slot()[i].colnum;
    ix_upd_t *h = nullptr;
    if ((rc = dacixcreat(fid, &name, kind, k->ncols, cols.data(), nullptr, nullptr, 0, &h)) != 0) return rc;
    da_cidx_t *e = dacfindidx(c, name.name, name.len);
    if (e == nullptr) {
      (void)dacixabort(h);
      return HSTRACE(kNoEntry);
    }
    da_gridstatreq_t r;
    r.low = e->low.data();
    r.high = e->high.data();
    r.name = e->name();
    r.namelen = e->namelen();
    r.keylen = e->pub.keylen;
    r.flags = e->pub.flags;
    if ((rc = dacgridstats(c, &r)) != 0) {
      (void)dacixabort(h);
      return rc;
    }
    e->pub.statA = r.statA;
    e->pub.statB = r.statB;
    e->pub.statC = r.statC;
    e->pub.statD = r.statD;
    e->dirty |= 1;
    if ((rc = dacixfinish(h, c->hdr.rows, nullptr)) != 0) return rc;
    any = true;
  }
  if (!any) return 0;
  c->status |= DA_CD_ICB;
  return dacflush(c);
}

// Everything create and load share after the block exists: the members forced and entered in slots 0 ..
// n-1 (*forced: how many entries the force step was run for), the columns, the grid label, the paths, the
// first flush and the indexes.
hs_rc_t fill(da_fid_t *fid, const da_openreq_t *req, da_gridmem_t *mems, int32_t n, const da_gridlabel_t *label,
             const dac_gridtexts_t *t, bool load, int32_t *forced, int32_t *entered) {
  da_cfcb_t *c = fid->cfcb;
  hs_rc_t rc;
  for (int32_t i = 0; i < n; ++i) {
    if (!load && i > 0 && (rc = CheckGridMember(&mems[0], &mems[i])) != 0) return rc;
    *forced = i + 1;
    if ((rc = dacgridforce(&mems[i], t)) != 0) return rc;
    if ((rc = AppendGridMember(c, &mems[i], i)) != 0) return rc;
    *entered = i + 1;
    if (load && i > 0 && (rc = CheckGridMember(&mems[0], &mems[i])) != 0) return rc;
  }
  c->status |= DA_CD_HEAD | DA_CD_XOE;
  if (req->options & kNoUnique) c->sethflags(c->hflags() | kHeadNoUnique);
  if ((rc = define_columns(fid, mems[0].mem)) != 0) return rc;
  if (label != nullptr && c->grid.size() >= DA_CDF_GRID_FIX) {
    const uint16_t len = std::min<uint16_t>(label->len, 32);
    dale_put16(c->grid.data() + DA_GH_LABEL, len);
    std::memset(c->grid.data() + DA_GH_LABEL + 2, ' ', 32);
    std::memcpy(c->grid.data() + DA_GH_LABEL + 2, label->text, len);
  }
  // The row ranges follow the row counts that the physical-path step reads from each member.
  for (int32_t i = 0; i < n; ++i) {
    if ((rc = dacgridphys(c, &mems[i], i, false, t)) != 0) return rc;
    dacgridrange(c, i);
  }
  c->status |= DA_CD_DSHDR | DA_CD_HEAD;
  if ((rc = dacflush(c)) != 0) return rc;
  return define_indexes(fid, mems[0].mem, (req->options & kNoUnique) != 0);
}

// Takes the grid mark back from every copy that the force step marked: the members entered and the one
// whose force step failed part way (its copies before the failure are marked). A copy that cannot be
// reached is logged by the walk.
void unforce(da_gridmem_t *mems, int32_t forced, const dac_gridtexts_t *t) {
  for (int32_t i = 0; i < forced; ++i) (void)dacgridunforce(&mems[i], t);
}

}  // namespace

hs_rc_t dacgridcreate(da_lib_t *lib, const da_openreq_t *req, da_gridmem_t *mems, int32_t n,
                      const da_gridlabel_t *label, da_fid_t **out) {
  if (out != nullptr) *out = nullptr;
  if (req == nullptr || req->mode != 1) {
    dacassert(kSrc, 959);
    return HSTRACE(DA_RC_UNSUPP);
  }
  if (lib == nullptr || out == nullptr || mems == nullptr || n < 1) return HSTRACE(DA_RC_BADARG);
  std::lock_guard<std::recursive_mutex> guard(lib->mutex);
  da_cfcb_t *found = nullptr;
  if (dacfindfcb(lib, req, &found) == 0) return HSTRACE(DA_RC_CLEXISTS);
  da_openreq_t r = *req;
  r.options |= DA_COPT_CLUSTER | DA_COPT_DYNAMIC | DA_COPT_GRID;
  if (r.encnum == 0) r.encnum = 28;
  if (r.encname[0] == 0) std::memset(r.encname, ' ', 32);
  da_fid_t *fid = nullptr;
  hs_rc_t rc = dacropen(lib, &r, &fid);
  if (rc != 0) return rc;
  da_cfcb_t *c = fid->cfcb;
  lib->state |= DA_LS_GRID;
  c->firstmem = nullptr;
  int32_t forced = 0, entered = 0;
  if (dacgriddup(mems, n)) rc = HSTRACE(kDupName);
  else if (n > c->nslots()) rc = GrowMemberSpace(c, n - 1, 0);
  if (rc == 0) rc = fill(fid, &r, mems, n, label, &dac_gridcreate_texts, false, &forced, &entered);
  if (rc == 0) {
    *out = fid;
    return 0;
  }
  // Nothing of the cluster stays: every marked copy is reset, the block closes the members it took over and
  // the metadata file goes.
  unforce(mems, forced, &dac_gridcreate_texts);
  for (int32_t i = 0; i < entered; ++i) {
    const uint8_t *e = dacgrident(c, i);
    if (e != nullptr && e[DA_GE_LIBREF] != 0) std::memset(mems[i].libref, 0, 8);  // released with the member
  }
  lib->tables.remove(fid);
  fid->cfcb = nullptr;
  delete fid;
  (void)CloseGridMembers(c);
  (void)dacdelmdf(c);
  (void)FreeFCB(c, false);
  for (int32_t i = 0; i < entered; ++i) mems[i].mem = nullptr;
  return rc;
}

hs_rc_t dacgridload(da_fid_t *fid, const da_openreq_t *req, da_gridmem_t *mems, int32_t n,
                    const da_gridlabel_t *label) {
  if (req == nullptr || req->mode != 1) {
    dacassert(kSrc, 2617);
    return HSTRACE(DA_RC_UNSUPP);
  }
  if (fid == nullptr || fid->cfcb == nullptr || mems == nullptr || n < 1) return HSTRACE(DA_RC_BADARG);
  da_cfcb_t *c = fid->cfcb;
  if (!(c->hflags() & DA_CF_GRID) || c->mode != 1) return HSTRACE(DA_RC_CLBADREQ);
  std::lock_guard<std::recursive_mutex> guard(fid->lib->mutex);
  fid->lib->state |= DA_LS_GRID;
  if (dacgriddup(mems, n)) return HSTRACE(kDupName);
  hs_rc_t rc = 0;
  const int32_t want = std::max(req->nslots, n);
  if (want > c->nslots()) rc = GrowMemberSpace(c, want - 1, 0);
  int32_t forced = 0, entered = 0;
  if (rc == 0) rc = fill(fid, req, mems, n, label, &dac_gridload_texts, true, &forced, &entered);
  if (rc == 0) {
    for (int32_t i = 0; i < n; ++i) {
      mems[i].mem = nullptr;
      std::memset(mems[i].libref, 0, 8);
    }
    return 0;
  }
  // The members stay the caller's: their slots are given back so that the block's close does not close
  // them, and every copy marked is reset.
  unforce(mems, forced, &dac_gridload_texts);
  for (int32_t i = 0; i < entered; ++i) {
    da_cmem_t &m = c->mems[static_cast<size_t>(i)];
    if (m.xmem != nullptr) --c->nopen;
    m.xmem = nullptr;
    if (uint8_t *e = dacgrident(c, i); e != nullptr) std::memset(e + DA_GE_LIBREF, 0, 8);
  }
  c->firstmem = nullptr;
  return rc;
}

hs_rc_t dacgridclose(da_fid_t *fid) {
  if (fid == nullptr || fid->lib == nullptr) return HSTRACE(DA_RC_BADARG);
  da_lib_t *lib = fid->lib;
  std::lock_guard<std::recursive_mutex> guard(lib->mutex);
  hs_rc_t result = 0, rc;
  if (da_cfcb_t *c = fid->cfcb; c != nullptr) {
    if ((c->status & 0xff) && (rc = dacflush(c)) != 0) {
      hslog("dacgridclose: dacflush failed on cluster %s: Reason=%s\n", std::string(c->name.name, c->name.len).c_str(),
            hserrtxt(rc));
      result = rc;
    }
    if (--c->refcnt <= 0) {
      c->refcnt = 0;
      const std::string name(c->name.name, std::min<uint16_t>(c->name.len, 32));
      rc = CloseGridMembers(c);
      if (rc == DA_RC_GRIDEMPTY) rc = 0;
      hs_rc_t fr = FreeFCB(c, false);
      if (rc == 0) rc = fr;
      if (rc != 0) {
        hslog("dacgridclose: FreeFile failed on cluster %s: Reason=%s\n", name.c_str(), hserrtxt(rc));
        result = rc;
      }
    }
    fid->cfcb = nullptr;
  }
  lib->tables.remove(fid);
  delete fid;
  return result;
}
