// Grid cluster append, add with its take-back and index statistics merge, and undo (see dacgridapp.h).
#include "dacgridapp.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dacdf.h"
#include "dacdfgrid.h"
#include "dacgrid.h"
#include "dacgriddel.h"
#include "daiom.h"
#include "dapub.h"
#include "dariom.h"
#include "dastrpool.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsutil.h"
#include "xikobtn.h"
#include "xomem.h"

namespace {

constexpr hs_rc_t kDupName = hs_rc(0x80000265);
constexpr hs_rc_t kNoEntry = hs_rc(0x80000216);
constexpr hs_rc_t kReadOnly = hs_rc(0x8000022e);

int len_of(const da_memname_t &n) { return static_cast<int>(std::min<uint16_t>(n.len, 32)); }
int len_of(const std::string &s) { return static_cast<int>(s.size()); }

std::string cname(const da_cfcb_t *c) { return std::string(c->name.name, std::min<uint16_t>(c->name.len, 32)); }

// Empties slot s: member slot, CDFHEAD slot.
void clear_slot(da_cfcb_t *c, int32_t s) {
  da_cmem_t &m = c->mems[static_cast<size_t>(s)];
  m = da_cmem_t{};
  m.slot = s;
  m.pos = s + 1;
  uint8_t *sl = c->slot(s);
  dale_put32(sl + CS_POS, static_cast<uint32_t>(-1));
  dale_put32(sl + CS_MFLAGS, 0);
  dale_put16(sl + CS_NAMELEN, 0);
}

// Gives the path texts of a grid entry back to the pool and zeroes the entry.
void free_entry(da_cfcb_t *c, uint8_t *e) {
  if (e == nullptr) return;
  const int32_t pl = static_cast<int32_t>(dale_get32(e + DA_GE_PATHLEN)), xl = static_cast<int32_t>(dale_get32(e + DA_GE_PHYSLEN));
  if (c->strpool != nullptr && pl > 0) (void)dastrpfree(c->strpool, static_cast<int32_t>(dale_get32(e + DA_GE_PATHS)), pl);
  if (c->strpool != nullptr && xl > 0) (void)dastrpfree(c->strpool, static_cast<int32_t>(dale_get32(e + DA_GE_PHYS)), xl);
  std::memset(e, 0, DA_CDF_SLOT_LEN);
}

// Forces (999) or resets (-999) the copy of `name` on one path through a grid library of the path, opened
// and closed for it. *reached: the copy could be opened. The append's texts.
hs_rc_t force_path(const std::string &path, const da_memname_t &name, int32_t code, bool *reached) {
  *reached = false;
  char libref[8];
  if (dacgridlibget(path, libref) != 0) {
    hslog("dacgridappend: dacgridlibasgn failed dbq = %.*s\n", len_of(path), path.c_str());
    return 0;
  }
  xo_member_t *x = nullptr;
  hs_rc_t rc = dacgridopenon(libref, name, &x);
  if (rc != 0) {
    hslog("dacgridappend: xoopen failed name = %.*s: rc=%d\n", len_of(name), name.name, static_cast<int>(rc));
    (void)dacgridfreelib(libref);
    return 0;
  }
  *reached = true;
  rc = xoforce(x, code);
  (void)xoclose(x, 0);
  (void)dacgridfreelib(libref);
  return rc;
}

// The index statistics of every cluster index gathered from the members again, each entry marked dirty.
hs_rc_t gather_stats(da_cfcb_t *c) {
  if (c->idxhead == nullptr) return 0;
  for (da_cidx_t *e = c->idxhead; e != nullptr; e = e->next) {
    da_gridstatreq_t r;
    r.low = e->low.data();
    r.high = e->high.data();
    r.name = e->name();
    r.namelen = e->namelen();
    r.keylen = e->pub.keylen;
    r.flags = e->pub.flags;
    if (hs_rc_t rc = dacgridstats(c, &r); rc != 0) return rc;
    e->pub.statA = r.statA;
    e->pub.statB = r.statB;
    e->pub.statC = r.statC;
    e->pub.statD = r.statD;
    e->dirty |= 1;
  }
  c->status |= DA_CD_ICB;
  return 0;
}

struct reset_t {
  int32_t slot;
  da_memname_t name;
  std::string path;
};

}  // namespace

hs_rc_t dacgridappend(da_fid_t *fid, da_gridmem_t *mems, int32_t n) {
  if (fid == nullptr || fid->cfcb == nullptr || mems == nullptr || n < 1) return HSTRACE(DA_RC_BADARG);
  da_cfcb_t *c = fid->cfcb;
  if (!(c->hflags() & DA_CF_GRID)) return HSTRACE(DA_RC_CLBADREQ);
  // An input open cannot write the new list: refused before any member is reset, as its flush would fail
  // only after the old list was given up.
  if (c->mode == 0) return HSTRACE(kReadOnly);
  if (dacgriddup(mems, n)) return HSTRACE(kDupName);
  hs_rc_t rc;
  if (n > c->nslots() && (rc = GrowMemberSpace(c, n, 0)) != 0) return rc;
  for (int32_t i = 1; i < n; ++i)
    if ((rc = CheckGridMember(&mems[0], &mems[i])) != 0) return rc;
  const dac_gridtexts_t *t = &dac_gridappend_texts;
  // The old list as it stands: kept until the new one is complete.
  const int32_t oldhigh = c->high(), oldnopen = c->nopen;
  const std::vector<uint8_t> oldhead = c->head, oldgrid = c->grid;
  std::vector<da_cmem_t> oldmems = c->mems;
  const int64_t oldrows = c->hdr.rows, olddel = c->hdr.deleted;
  const ptrdiff_t oldfirst = c->firstmem != nullptr ? c->firstmem - c->mems.data() : -1;
  // 4. Every old member reset once on each path of its list (its own included).
  std::vector<reset_t> resets;
  for (int32_t s = 0; s <= oldhigh; ++s) {
    if (c->slotpos(s) == -1) continue;
    const uint8_t *e = dacgrident(c, s);
    std::vector<std::string> paths;
    if (e == nullptr || dacgridpaths(c->strpool, e, &paths) != 0) continue;
    const da_memname_t name = dacgridslotname(c, s);
    for (const std::string &p : paths) {
      bool reached = false;
      if ((rc = force_path(p, name, DA_GRID_LEAVE, &reached)) != 0)
        hslog("dacgridappend: xoforce failed trying to reset %.*s: rc=%d\n", len_of(name), name.name,
              static_cast<int>(rc));
      else if (reached)
        resets.push_back({s, name, p});
    }
  }
  // 5. The old slots cleared (their handles and path texts kept aside), the totals from 0.
  for (int32_t s = 0; s < c->nslots(); ++s) {
    if (s <= oldhigh) clear_slot(c, s);
    if (uint8_t *e = dacgrident(c, s); e != nullptr) std::memset(e, 0, DA_CDF_SLOT_LEN);
  }
  c->sethigh(-1);
  c->nopen = 0;
  c->firstmem = nullptr;
  c->hdr.rows = c->hdr.deleted = 0;
  // 6. The new members.
  int32_t forced = 0, entered = 0;
  rc = 0;
  for (int32_t i = 0; i < n && rc == 0; ++i) {
    forced = i + 1;
    if ((rc = dacgridforce(&mems[i], t)) != 0) break;
    if ((rc = AppendGridMember(c, &mems[i], i)) != 0) {
      hslog("dacgridappend: AppendGridMember failed on member %.*s: Reason=%s\n", len_of(mems[i].name),
            mems[i].name.name, hserrtxt(rc));
      break;
    }
    entered = i + 1;
    if ((rc = dacgridphys(c, &mems[i], i, true, t)) != 0) break;
    dacgridrange(c, i);
  }
  // 7. The indexes' statistics from the new members.
  if (rc == 0) rc = gather_stats(c);
  if (rc != 0) {
    // The new list is given up: its marks taken back, its path texts returned; the old members forced again
    // where they were reset, and the old slots, paths and totals restored.
    for (int32_t i = 0; i < forced; ++i) (void)dacgridunforce(&mems[i], t);
    for (int32_t i = 0; i < std::max(forced, entered); ++i) free_entry(c, dacgrident(c, i));
    for (const reset_t &r : resets) {
      bool reached = false;
      if (hs_rc_t f = force_path(r.path, r.name, DA_GRID_JOIN, &reached); f != 0)
        hslog("dacgridappend: xoforce failed on replicated member %.*s, path %.*s\n", len_of(r.name), r.name.name,
              len_of(r.path), r.path.c_str());
    }
    c->head = oldhead;
    c->grid = oldgrid;
    c->mems = std::move(oldmems);
    c->nopen = oldnopen;
    c->firstmem = oldfirst >= 0 && static_cast<size_t>(oldfirst) < c->mems.size() ? c->mems.data() + oldfirst : nullptr;
    c->hdr.rows = oldrows;
    c->hdr.deleted = olddel;
    return rc;
  }
  // The new list is complete: the old members' handles are closed and their path texts given back.
  for (int32_t s = 0; s <= oldhigh && static_cast<size_t>(s) < oldmems.size(); ++s) {
    da_cmem_t &m = oldmems[static_cast<size_t>(s)];
    const uint8_t *e = static_cast<size_t>(DA_CDF_GRID_FIX) + static_cast<size_t>(s + 1) * DA_CDF_SLOT_LEN <= oldgrid.size()
                           ? oldgrid.data() + DA_CDF_GRID_FIX + static_cast<size_t>(s) * DA_CDF_SLOT_LEN
                           : nullptr;
    if (m.xmem != nullptr) {
      if (hs_rc_t x = xoclose(m.xmem, 0); x != 0)
        hslog("CloseGridMembers: xoclose failed member = %.*s, rc=%d\n", len_of(m.name), m.name.name, static_cast<int>(x));
      m.xmem = nullptr;
    }
    if (e == nullptr) continue;
    if (e[DA_GE_LIBREF] != 0) {
      char libref[8];
      std::memcpy(libref, e + DA_GE_LIBREF, 8);
      if (dacgridfreelib(libref) != 0) hslog("CloseGridMembers: dacgridfreelib failed libref=%.8s\n", libref);
    }
    const int32_t pl = static_cast<int32_t>(dale_get32(e + DA_GE_PATHLEN)), xl = static_cast<int32_t>(dale_get32(e + DA_GE_PHYSLEN));
    std::vector<std::string> paths;
    (void)dacgridpaths(c->strpool, e, &paths);
    const std::string list = paths.empty() ? std::string() : paths[0];
    if (pl > 0 && dastrpfree(c->strpool, static_cast<int32_t>(dale_get32(e + DA_GE_PATHS)), pl) != 0)
      hslog("dacgridappend: dastrpfree failed (dbqpid) dbq = %.*s\n", len_of(list), list.c_str());
    if (xl > 0 && dastrpfree(c->strpool, static_cast<int32_t>(dale_get32(e + DA_GE_PHYS)), xl) != 0)
      hslog("dacgridappend: dastrpfree failed (phypid) dbq = %.*s\n", len_of(list), list.c_str());
  }
  // 8. The time of the change, the records.
  const double now = hsdatetime();
  std::memcpy(c->hdr.moddt, &now, 8);
  c->status |= DA_CD_DSHDR | DA_CD_HEAD | DA_CD_XOE;
  hs_rc_t result = 0;
  if ((rc = dacflush(c)) != 0) {
    hslog("dacgridappend: dacflush failed on cluster %s: Reason=%s\n", cname(c).c_str(), hserrtxt(rc));
    result = rc;
  }
  // 9. The members closed; their failures are only logged.
  if ((rc = CloseGridMembers(c)) != 0)
    hslog("dacgridappend: CloseGridMembers failed on cluster %s: Reason=%s\n", cname(c).c_str(), hserrtxt(rc));
  for (int32_t i = 0; i < n; ++i) {
    mems[i].mem = nullptr;
    std::memset(mems[i].libref, 0, 8);
  }
  return result;
}

hs_rc_t AddIndexStats(da_cfcb_t *c, int32_t k) {
  if (c == nullptr || k < 0 || static_cast<size_t>(k) >= c->mems.size()) return HSTRACE(DA_RC_BADARG);
  xo_member_t *x = c->mems[static_cast<size_t>(k)].xmem;
  if (c->idxhead == nullptr || x == nullptr) return 0;
  const da_memname_t name = dacgridslotname(c, k);
  xik_key_t *list = nullptr;
  hs_rc_t rc = xikobtn(x, &list);
  if (rc != 0) {
    hslog("AddIndexStats: xikobtn failed on %.*s\n", len_of(name), name.name);
    return rc;
  }
  bool dirty = false;
  for (da_cidx_t *e = c->idxhead; e != nullptr; e = e->next) {
    const xik_key_t *key = nullptr;
    for (const xik_key_t *q = list; q != nullptr && key == nullptr; q = q->next)
      if (q->namelen == e->namelen() && std::memcmp(q->name, e->name(), static_cast<size_t>(q->namelen)) == 0) key = q;
    if (key == nullptr) {
      hslog("AddIndexStats: no keystr name match on %.*s, key=%.*s\n", len_of(name), name.name,
            static_cast<int>(e->namelen()), e->name());
      return HSTRACE(DA_RC_CLBADREQ);
    }
    const size_t kl = static_cast<size_t>(std::max(e->pub.keylen, 0));
    std::vector<uint8_t> lo(kl), hi(kl);
    xik_stat_t st{lo.data(), hi.data(), 0, {}, 0};
    if ((rc = xikstat(x, key, &st)) != 0) {
      const std::string kn(key->name, static_cast<size_t>(std::max<int16_t>(key->namelen, 0)));
      hslog("AddIndexStats: xikstat failed on %.*s, keyname=%s\n", len_of(name), name.name, kn.c_str());
      return rc;
    }
    if (kl > 0 && st.low != nullptr && st.high != nullptr && e->low.size() >= kl && e->high.size() >= kl) {
      if (std::memcmp(st.low, e->low.data(), kl) < 0) {
        std::memcpy(e->low.data(), st.low, kl);
        e->dirty |= 1;
      }
      if (std::memcmp(st.high, e->high.data(), kl) > 0) {
        std::memcpy(e->high.data(), st.high, kl);
        e->dirty |= 1;
      }
    }
    if (e->flags() & 0x1) {
      e->pub.statB += st.distinct;
      if (st.distinct != 0) e->dirty |= 1;
    } else if (st.distinct > e->pub.statB) {
      e->pub.statB = st.distinct;
      e->dirty |= 1;
    }
    dirty |= (e->dirty & 1) != 0;
  }
  if (dirty) c->status |= DA_CD_ICB;
  return 0;
}

hs_rc_t UndoAppendGrid(da_cfcb_t *c, da_gridmem_t *mems, int32_t n, int32_t u) {
  if (c == nullptr || mems == nullptr) return HSTRACE(DA_RC_BADARG);
  if (u <= 0) return 0;
  std::vector<xo_member_t *> closed;
  int32_t s = c->high();
  for (int32_t j = u - 1; j >= 0 && s >= 0; --j, --s) {
    da_cmem_t &m = c->mems[static_cast<size_t>(s)];
    const da_memname_t name = dacgridslotname(c, s);
    if (m.xmem == nullptr) {
      xo_member_t *x = nullptr;
      if (hs_rc_t rc = dacgridopenon(mems[j].libref, name, &x); rc != 0) {
        hslog("UndoAppendGrid: xoopen failed name = %.*s: rc=%d\n", len_of(name), name.name, static_cast<int>(rc));
      } else {
        m.xmem = x;
        ++c->nopen;
      }
    }
    if (m.xmem != nullptr) {
      if (hs_rc_t rc = xoforce(m.xmem, DA_GRID_LEAVE); rc != 0)
        hslog("UndoAppendGrid: xoforce failed trying to reset %.*s: rc=%d\n", len_of(name), name.name,
              static_cast<int>(rc));
      closed.push_back(m.xmem);
      if (hs_rc_t rc = xoclose(m.xmem, 0); rc != 0)
        hslog("UndoAppendGrid: xoclose failed on member %.*s: rc=%d\n", len_of(name), name.name, static_cast<int>(rc));
      m.xmem = nullptr;
      if (c->nopen > 0) --c->nopen;
    }
    // The copies on the member's other paths leave the grid too; its rows leave the totals, its path texts
    // the pool.
    if (uint8_t *e = dacgrident(c, s); e != nullptr) {
      if (dale_get32(e + DA_GE_PATHLEN) > 0) (void)dacgridresetcopies(c, s, &dac_gridadd_texts);
      c->hdr.rows -= static_cast<int64_t>(dale_get64(e + DA_GE_ROWS));
      c->hdr.deleted -= static_cast<int64_t>(dale_get64(e + DA_GE_DEL));
      if (e[DA_GE_LIBREF] != 0) {
        char libref[8];
        std::memcpy(libref, e + DA_GE_LIBREF, 8);
        (void)dacgridfreelib(libref);
      }
      free_entry(c, e);
    }
    clear_slot(c, s);
    c->sethigh(c->high() - 1);
  }
  c->status |= DA_CD_HEAD | DA_CD_XOE | DA_CD_DSHDR;
  if (hs_rc_t rc = dacflush(c); rc != 0)
    hslog("UndoAppendGrid: dacflush failed on %s: Reason=%s\n", cname(c).c_str(), hserrtxt(rc));
  // The entries not taken over by a slot still hold their handles: closed here, as the add promises.
  for (int32_t i = 0; i < n; ++i) {
    if (mems[i].mem != nullptr && std::find(closed.begin(), closed.end(), mems[i].mem) == closed.end())
      (void)xoclose(mems[i].mem, 0);
    mems[i].mem = nullptr;
  }
  return 0;
}

hs_rc_t dacgridadd(da_lib_t *lib, const da_memname_t *name, da_gridmem_t *mems, int32_t n) {
  if (lib == nullptr || name == nullptr || mems == nullptr || n < 1) return HSTRACE(DA_RC_BADARG);
  std::lock_guard<std::recursive_mutex> guard(lib->mutex);
  da_openreq_t q;
  q.namelen = std::min<uint16_t>(name->len, 32);
  std::memcpy(q.name, name->name, q.namelen);
  std::memcpy(q.memtype, "DATA    ", 8);
  q.mode = 4;
  q.options = DA_COPT_CLUSTER | 0x1020000;
  q.valE = hsdatetime();
  da_fid_t *fid = nullptr;
  hs_rc_t rc = dacgridopenclu(lib, &q, &fid);
  if (rc != 0) return rc;
  da_cfcb_t *c = fid->cfcb;
  lib->state |= DA_LS_GRID;
  const dac_gridtexts_t *t = &dac_gridadd_texts;
  auto end = [&](hs_rc_t r) {
    hs_rc_t x = dacclose(fid);
    return r != 0 ? r : x;
  };
  if (!(c->hflags() & DA_CF_GRID)) return end(HSTRACE(DA_RC_CLBADREQ));
  if (dacgriddup(mems, n)) return end(HSTRACE(kDupName));
  const int32_t high = c->high();
  if (c->nslots() <= n + high && (rc = GrowMemberSpace(c, n + high, 0)) != 0) return end(rc);
  if (c->mems[static_cast<size_t>(high + 1)].xmem != nullptr) return end(HSTRACE(kNoEntry));
  if (c->mems.empty() || c->mems[0].xmem == nullptr) return end(HSTRACE(kNoEntry));
  da_gridmem_t first;
  first.mem = c->mems[0].xmem;
  first.name = dacgridslotname(c, 0);
  for (int32_t i = 0; i < n; ++i) {
    if ((rc = CheckGridMember(&first, &mems[i])) != 0) return end(rc);
    for (int32_t s = 0; s <= high; ++s) {
      if (c->slotpos(s) == -1) continue;
      const da_memname_t sn = dacgridslotname(c, s);
      if (dacgridsame(sn, mems[i].name)) return end(HSTRACE(kDupName));
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    const int32_t k = high + 1 + i;
    if ((rc = dacgridforce(&mems[i], t)) != 0) {
      // The copies this member's force marked before it failed leave the grid again.
      (void)dacgridunforce(&mems[i], t);
      (void)UndoAppendGrid(c, mems, n, i);
      return end(rc);
    }
    if ((rc = AppendGridMember(c, &mems[i], k)) != 0) {
      hslog("dacgridadd: AppendGridMember failed on member %.*s: Reason=%s\n", len_of(mems[i].name),
            mems[i].name.name, hserrtxt(rc));
      (void)dacgridunforce(&mems[i], t);
      (void)UndoAppendGrid(c, mems, n, i);
      return end(rc);
    }
    // The member's row range follows the cluster's rows (dacgridrange adds its rows to the totals).
    if ((rc = dacgridphys(c, &mems[i], k, true, t)) == 0) {
      dacgridrange(c, k);
      rc = AddIndexStats(c, k);
    }
    if (rc != 0) {
      (void)UndoAppendGrid(c, mems, n, i + 1);
      return end(rc);
    }
    da_cmem_t &m = c->mems[static_cast<size_t>(k)];
    if (hs_rc_t x = xoclose(m.xmem, 0); x != 0)
      hslog("dacgridadd: xoclose failed on member %.*s: rc=0x%X\n", len_of(mems[i].name), mems[i].name.name,
            static_cast<unsigned>(x));
    mems[i].mem = nullptr;
    m.xmem = nullptr;
    --c->nopen;
    if (uint8_t *e = dacgrident(c, k); e != nullptr && e[DA_GE_LIBREF] != 0) {
      char libref[8];
      std::memcpy(libref, e + DA_GE_LIBREF, 8);
      if (dacgridfreelib(libref) != 0) hslog("dacgridadd: dacgridfreelib failed libref=%.8s\n", libref);
      std::memset(e + DA_GE_LIBREF, 0, 8);
    }
  }
  c->status |= DA_CD_DSHDR | DA_CD_HEAD | DA_CD_XOE;
  if ((rc = dacflush(c)) != 0) {
    hslog("dacgridadd: dacflush failed on cluster %s: Reason=%s\n", cname(c).c_str(), hserrtxt(rc));
    (void)UndoAppendGrid(c, mems, n, n);
    return end(rc);
  }
  return end(0);
}

hs_rc_t dacgridundo(da_lib_t *lib, const da_memname_t *name) {
  if (lib == nullptr || name == nullptr) return HSTRACE(DA_RC_BADARG);
  std::lock_guard<std::recursive_mutex> guard(lib->mutex);
  da_openreq_t q;
  q.namelen = std::min<uint16_t>(name->len, 32);
  std::memcpy(q.name, name->name, q.namelen);
  std::memcpy(q.memtype, "DATA    ", 8);
  q.mode = 4;
  q.options = DA_COPT_CLUSTER;
  q.valE = hsdatetime();
  da_cfcb_t *c = nullptr;
  if (dacfindfcb(lib, &q, &c) == 0) return HSTRACE(DA_RC_CLEXISTS);
  hs_rc_t rc = dacopfcb(lib, &q, &c);
  if (rc < 0) return rc;
  lib->state |= DA_LS_GRID;
  // A cluster without the grid flag has no grid record to walk.
  if (!(c->hflags() & DA_CF_GRID)) {
    c->refcnt = 0;
    (void)FreeFCB(c, false);
    return HSTRACE(DA_RC_CLBADREQ);
  }
  const int32_t open = c->nopen;
  int32_t seen = 0;
  for (int32_t s = 0; s < static_cast<int32_t>(c->mems.size()) && seen < open; ++s) {
    if (c->mems[static_cast<size_t>(s)].xmem == nullptr) continue;
    ++seen;
    (void)dacgridreset(c, s, &dac_gridundo_texts, false);
  }
  (void)CloseGridMembers(c);
  hs_rc_t result = dacdelmdf(c);
  c->refcnt = 0;
  rc = FreeFCB(c, false);
  return result < 0 ? result : (rc < 0 ? rc : 0);
}
