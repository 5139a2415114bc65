// Rebuilding an index that lags behind its table (see hpixredo.h). The rows a killed append left without
// keys cannot be told from the index's parts: a B-tree counts the rows past its end as rows without a key,
// and a hybrid part keeps no row count of its own. Only a build over the whole table gives every row its key.
#include "hpixredo.h"

#include <vector>

#include "daidx.h"
#include "daiom.h"
#include "dafidops.h"
#include "dariom.h"
#include "hpgcb.h"
#include "hphdl.h"
#include "hpixadd.h"
#include "hpixh.h"
#include "hpobs.h"
#include "hpscan.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "ixfile.h"

namespace {

constexpr uint32_t kDropFlags = 0x260;  // every part of the index

da_fid_t *fidof(const hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

}  // namespace

bool hpixlags(hp_yoehdl_t *t, const da_idxname_t &n, bool unfinished) {
  da_fid_t *f = fidof(t);
  if (f == nullptr || f->hdr == nullptr || f->fcb == nullptr || f->ixdisp != nullptr) return false;
  if (f->fcb->options & DA_OPT_DYNLOCK) return false;
  if (unfinished) return true;
  da_icbpub_t *q = nullptr;
  if (DAQUERYICB(f, n.name, n.len, &q) != 0 || q == nullptr) return false;
  return q->statA != f->hdr->rows || q->statD == HP_RC_IXINCOMP;
}

hs_rc_t hpixredo(hp_yoehdl_t *t, const da_idxname_t &n) {
  da_fid_t *f = fidof(t);
  const int ml = t->namelen, il = n.len;
  da_icbpub_t *q = nullptr;
  hs_rc_t rc = DAQUERYICB(f, n.name, n.len, &q);
  if (rc != 0 || q == nullptr) return rc != 0 ? rc : DA_RC_NOIDX;
  if (f->mode != 1 && f->mode != 4) {
    // An open that may not change indexes marks it: the record keeps the rows it covers and carries the
    // status, which the planner, index reads and appends refuse and the index repair builds again.
    hslog("Index behind its table needs repair: Member=%.*s Index=%.*s Rows=%lld Table rows=%lld\n", ml, t->name,
          il, n.name, static_cast<long long>(q->statA), static_cast<long long>(f->hdr->rows));
    if (q->statD != HP_RC_IXINCOMP) {
      da_keystatrec_t ks;
      ks.statA = q->statA;
      ks.statB = q->statB;
      ks.statC = q->statC;
      ks.statD = HP_RC_IXINCOMP;
      if ((rc = DASETKEYSTAT(f, n.name, n.len, &ks)) != 0) return rc;
    }
    return HP_RC_IXINCOMP;
  }
  hslog("Index behind its table built again: Member=%.*s Index=%.*s Rows=%lld Table rows=%lld\n", ml, t->name,
        il, n.name, static_cast<long long>(q->statA), static_cast<long long>(f->hdr->rows));
  const uint32_t cflags = q->flags & ~(DA_IXF_CRYPT | DA_IXF_STRONG);
  const std::vector<int32_t> cols(q->colnums, q->colnums + q->ncols);
  ix_upd_t *upd = nullptr;
  const std::atomic<int32_t> *cancel = t->gcb != nullptr ? &t->gcb->ixcancel : nullptr;
  if ((rc = DADROPIDX(f, n.name, n.len, kDropFlags)) == 0)
    rc = ixcreat(f, &n, cflags, static_cast<int32_t>(cols.size()), cols.data(), nullptr, cancel, 1, &upd);
  if (rc != 0) {
    hslog("Index rebuild failed: Member=%.*s Index=%.*s Reason=%s\n", ml, t->name, il, n.name, hserrtxt(rc));
    return rc;
  }
  auto drop = [&] {
    if (hs_rc_t d = DADROPIDX(f, n.name, n.len, kDropFlags); d != 0)
      hslog("Repair unable to drop index: Member=%.*s Index=%.*s Reason=%s\n", ml, t->name, il, n.name,
            hserrtxt(d));
  };
  hp_ixhdl_t *h = nullptr;
  if ((rc = hpnewixh(t, n.name, n.len, &h)) != 0) {
    (void)upd->IXABORT(upd);
    drop();
    return rc;
  }
  h->upd = upd;
  h->flags |= HP_IXH_DEFINING;
  hp_scan_t *s = nullptr;
  if ((rc = hpscanopen(t, hpbufrows(t, 0x10000), &s)) == 0) {
    rc = s->run(s, hpixaddfn(f->hdr->deleted > 0, (h->ixflags & HP_IXD_UNIQUE) != 0), h, nullptr);
    hpscanclose(s);
  }
  if (rc != 0) {
    h->status = rc;
    hpixerr(t, h, "hpopixs", "HPSCANDATA");
    if (h->upd != nullptr) (void)h->upd->IXABORT(h->upd);
    h->upd = nullptr;
    drop();
  } else if ((rc = hpixfinish(t, h, "hpopixs", true)) != 0) {
    drop();
  }
  hsmemfre(h);
  return rc;
}
