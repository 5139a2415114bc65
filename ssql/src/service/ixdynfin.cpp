// Fresh key statistics and a clean state for a dynamically shared index after an append (see ixdynfin.h).
#include "ixdynfin.h"

#include "daidx.h"
#include "dasetstate.h"
#include "ixfault.h"
#include "ixhyupd.h"

namespace {

// The hybrid update object of the main component, or null.
ix_hyupd_t *hybrid_of(ix_upd_t *h) {
  if (h == nullptr || h->ctx == nullptr || !h->ctx->hybrid) return nullptr;
  return static_cast<ix_hyupd_t *>(h->ctx->main.obj);
}

}  // namespace

hs_rc_t ixdynstat(ix_upd_t *h, bt_stat_t *stats) {
  ix_hyupd_t *u = hybrid_of(h);
  if (u == nullptr || stats == nullptr) return IXDYN_RC_NOOBJECT;
  if (const hs_rc_t rc = ixhystat(u, stats); rc != 0) return rc;
  return dasetstate(h->ctx->mainfile, 0);
}

hs_rc_t ixdynfinish(ix_upd_t *h, int64_t count, bt_stat_t *stats) {
  // Tests fail a chosen call by the step's name.
  if (hs_rc_t frc = 0; h != nullptr && h->ctx != nullptr && ixfaultchk("IXDYNFINISH", &h->ctx->name, &frc))
    return frc;
  if (const hs_rc_t rc = ixdynstat(h, stats); rc != 0) return rc;
  if (stats->rows < count) stats->rows = count;
  ix_updctx_t *c = h->ctx;
  da_keystatrec_t ks;
  ks.low = static_cast<const uint8_t *>(stats->low);
  ks.high = static_cast<const uint8_t *>(stats->high);
  ks.statA = stats->rows;
  ks.statB = stats->entries;
  // Statistics C and D are not the key tree's to recompute: they keep what the record holds.
  if (da_icbpub_t *pub = nullptr; daqueryicb(c->fid, c->name.name, c->name.len, &pub) == 0 && pub != nullptr) {
    ks.statC = pub->statC;
    ks.statD = pub->statD;
  }
  if (dasetkeystat(c->fid, c->name.name, c->name.len, &ks) != 0) return IXDYN_RC_NOOBJECT;
  if (dasetstate(c->mainfile, 0) != 0) return IXDYN_RC_NOOBJECT;
  return 0;
}
