// Local row maintenance of the bridge: an updater per index of a member, row deletes that take the row's
// keys out of every index (and stamp the row when the member keeps change stamps), and the finish or abort
// of the updaters.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "dafidops.h"
#include "daidx.h"
#include "daiocb.h"
#include "daliom.h"
#include "dariom.h"
#include "damdf.h"
#include "hpbkcols.h"
#include "hserrtxt.h"
#include "hskeybld.h"
#include "hslog.h"
#include "hsutil.h"
#include "ixfile.h"
#include "vnlocal.h"
#include "vnstream.h"
#include "xpprint.h"

void (*vn_delhook)(int64_t row) = nullptr;

namespace {

void ixerror(const vn_upd_t *u, const vn_upd_t::slot_t &s, const char *op, hs_rc_t rc) {
  char line[512];
  const int32_t n = xpfmt(line, sizeof line, "Index error: Member=%.*s Index=%.*s Operation=%s Reason=%s",
                          u->mem->namelen, u->mem->name, s.namelen, s.name, op, hserrtxt(rc));
  xpwrite(1, line, n > 0 ? n : 0);
}

void rowerror(const vn_upd_t *u, int64_t row, const char *op, hs_rc_t rc) {
  char line[512];
  const int32_t n = xpfmt(line, sizeof line, "Error deleting row %d: Member=%.*s Operation=%s Reason=%s",
                          static_cast<int>(row), u->mem->namelen, u->mem->name, op, hserrtxt(rc));
  xpwrite(1, line, n > 0 ? n : 0);
}

void freeupd(vn_upd_t *u) {
  if (u->cb != nullptr) DAFREEIOCB(u->cb);
  delete u->el;
  delete u;
}

}  // namespace

hs_rc_t vnixappend(vn_mem_t *m, vn_upd_t **out) {
  *out = nullptr;
  if (m == nullptr || m->fid == nullptr) return HSTRACE(VN_RC_FAILED);
  auto *u = new (std::nothrow) vn_upd_t;
  if (u == nullptr) return VN_RC_NOMEM;
  u->mem = m;
  u->el = new (std::nothrow) da_iovec_t;
  da_fid_t *fid = m->fid;
  // The member's indexes: every index of every column, each once.
  std::vector<std::string> names;
  for (int32_t col = 1; col <= fid->ncols; col++) {
    int32_t count = 0;
    da_icbpub_t *const *list = nullptr;
    if (DAIDXINFO(fid, col, &count, &list) != 0 || list == nullptr) continue;
    for (int32_t i = 0; i < count; i++) {
      std::string n(list[i]->name, static_cast<size_t>(std::clamp(list[i]->namelen, 0, 32)));
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
  }
  u->slots.resize(names.size());
  u->stamps = hphasbkcols(fid) ? 1 : 0;
  u->keyed = !names.empty() || u->stamps ? 1 : 0;
  u->row.resize(static_cast<size_t>(fid->hdr->rowlen));
  u->nums.resize(1);
  // The stamps of a deleted row are written after its delete: its writes skip the delete map's check.
  hs_rc_t rc = u->el != nullptr ? DAGETIOCB(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM | DA_IOF_NODMCHK, &u->cb) : VN_RC_NOMEM;
  if (rc != 0) {
    freeupd(u);
    return rc;
  }
  u->el->buf = u->row.data();
  u->el->rownums = u->nums.data();
  // The updaters are set up under the member's update lock.
  vn_lockhold_t hold(m, 2);
  if (hold.rc != 0) {
    freeupd(u);
    return hold.rc;
  }
  for (size_t i = 0; i < names.size(); i++) {
    vn_upd_t::slot_t &s = u->slots[i];
    s.namelen = static_cast<int16_t>(names[i].size());
    std::memcpy(s.name, names[i].data(), names[i].size());
    da_icbpub_t *icb = nullptr;
    const char *op = "DAQUERYICB";
    rc = DAQUERYICB(fid, s.name, s.namelen, &icb);
    if (rc >= 0 && icb != nullptr) {
      s.keylen = std::max<int32_t>(static_cast<int32_t>(icb->keylen), 0);
      da_idxname_t ixn;
      ixn.len = static_cast<uint16_t>(names[i].size());
      std::memcpy(ixn.name, names[i].data(), names[i].size());
      op = "ixappnd";
      rc = ixappnd(fid, &ixn, 0, nullptr, 64, &s.upd);
    }
    if (rc < 0 || s.upd == nullptr) {
      ixerror(u, s, op, rc < 0 ? rc : VN_RC_FAILED);
      for (size_t k = 0; k < i; k++) {
        const hs_rc_t a = u->slots[k].upd->IXABORT(u->slots[k].upd);
        if (a < 0) ixerror(u, u->slots[k], "IXABORT", a);
      }
      freeupd(u);
      return HSTRACE(VN_RC_FAILED);
    }
    u->opened++;
  }
  *out = u;
  return 0;
}

hs_rc_t vnixfinish(vn_upd_t *u, int32_t abort) {
  if (u == nullptr) return 0;
  hs_rc_t result = 0;
  const bool all = u->opened == static_cast<int32_t>(u->slots.size());
  for (int32_t i = 0; i < u->opened; i++) {
    vn_upd_t::slot_t &s = u->slots[static_cast<size_t>(i)];
    hs_rc_t rc;
    const char *op;
    if (abort != 0 || !all) {
      rc = s.upd->IXABORT(s.upd);
      op = "IXABORT";
    } else {
      // The finish gives the index's lowest and highest key, its rows and its entries: they become the
      // index's key statistics, which the WHERE planner reads.
      // The B-tree may keep a row number after the key: room for it too.
      int32_t room = s.keylen;
      if (s.upd->ctx != nullptr && s.upd->ctx->keydesc != nullptr) room = std::max(room, s.upd->ctx->keydesc->reclen);
      std::vector<uint8_t> lo, hi;
      try {
        lo.assign(static_cast<size_t>(room) + 8, 0);
        hi.assign(static_cast<size_t>(room) + 8, 0);
      } catch (...) {
        (void)s.upd->IXABORT(s.upd);
        ixerror(u, s, "IXFINISH", VN_RC_NOMEM);
        if (result == 0) result = HSTRACE(VN_RC_FAILED);
        continue;
      }
      ix_stat_t st;
      st.bt.low = lo.data();
      st.bt.high = hi.data();
      rc = s.upd->IXFINISH(s.upd, u->mem->fid->hdr->rows, &st);
      op = "IXFINISH";
      if (rc >= 0) {
        da_keystatrec_t ks;
        ks.low = lo.data();
        ks.high = hi.data();
        ks.statA = st.bt.rows;
        ks.statB = st.bt.entries;
        rc = DASETKEYSTAT(u->mem->fid, s.name, s.namelen, &ks);
        op = "DASETKEYSTAT";
      }
    }
    if (rc < 0) {
      ixerror(u, s, op, rc);
      if (result == 0) result = HSTRACE(VN_RC_FAILED);
    }
  }
  freeupd(u);
  return result;
}

hs_rc_t vndelrow(vn_upd_t *u, int64_t row) {
  if (u == nullptr || row < 1) return HSTRACE(VN_RC_FAILED);
  da_fid_t *fid = u->mem->fid;
  const int32_t rowlen = static_cast<int32_t>(fid->hdr->rowlen);
  vn_lockhold_t hold(u->mem, 2);
  if (hold.rc != 0) {
    rowerror(u, row, "DASETSHARE", hold.rc);
    return HSTRACE(VN_RC_FAILED);
  }
  // The row is read first, also when no key or stamp needs its image: a row already deleted (the read
  // answers the next live row) or beyond the table is refused, never counted as deleted a second time.
  u->el->pos = row;
  u->el->count = 1;
  hs_rc_t rc = DASETBUF(u->cb, u->el, rowlen);
  if (rc == 0) rc = DAREADV(u->cb, 1);
  if (rc == 0) vnrownums(u->mem, row, u->nums.data(), std::min(u->el->count, 1));
  if (rc == 0 && (u->el->count < 1 || u->nums[0] != row)) rc = DA_RC_ENDTAB;
  if (rc != 0) {
    rowerror(u, row, "DAREADV", rc < 0 ? rc : hs_rc(0x80000206));
    return HSTRACE(VN_RC_FAILED);
  }
  rc = DADELOBS(fid, row);
  if (rc != 0) {
    rowerror(u, row, "DADELOBS", rc);
    return HSTRACE(VN_RC_FAILED);
  }
  if (vn_delhook != nullptr) vn_delhook(row);
  for (vn_upd_t::slot_t &s : u->slots) {
    rc = s.upd->IXDELETE(s.upd, u->row.data(), row);
    s.last = rc;
    if (rc < 0) {
      char line[512];
      const int32_t n = xpfmt(line, sizeof line, "Index error deleting row %d: Member=%.*s Index=%.*s Operation=%s Reason=%s",
                              static_cast<int>(row), u->mem->namelen, u->mem->name, s.namelen, s.name, "IXDELETE",
                              hserrtxt(rc));
      xpwrite(1, line, n > 0 ? n : 0);
      return HSTRACE(VN_RC_FAILED);
    }
  }
  if (u->stamps) {
    // The last three columns: the date-time of the change, the row number, and 1 (deleted).
    const da_namestr_t *v = fid->vars;
    const int32_t n = fid->ncols;
    const double now = hsdatetime(), num = static_cast<double>(row);
    std::memcpy(u->row.data() + v[n - 3].npos, &now, 8);
    std::memcpy(u->row.data() + v[n - 2].npos, &num, 8);
    u->row[static_cast<size_t>(v[n - 1].npos)] = 1;
    u->el->pos = row;
    u->el->count = 1;
    rc = DASETBUF(u->cb, u->el, rowlen);
    if (rc == 0) rc = DAWRITEV(u->cb, 1);
    if (rc != 0) {
      rowerror(u, row, "DAWRITEV", rc);
      return HSTRACE(VN_RC_FAILED);
    }
  }
  return 0;
}
