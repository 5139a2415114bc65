// Entry points of the index kinds (B-tree and hybrid open, create and append, the B-tree's change callback)
// and the operations of the update handle, until the modules that build them are here: each answers
// 0x80000520 (unsupported) and does nothing, so the front end refuses such indexes cleanly. A module that
// builds one of them takes its definition out of this file.
#include "ixfile.h"

hs_rc_t ixbtopen(ix_file_t *, const ix_prefix_t *, da_ixh_t *) { return IX_RC_UNSUPP; }
hs_rc_t ixhyopen(da_fid_t *, const da_idxname_t *, uint32_t, ix_file_t *, const ix_prefix_t *, da_ixh_t *, int32_t) {
  return IX_RC_UNSUPP;
}
hs_rc_t ixbtupdopen(ix_prefix_t *, da_fid_t *, da_ixh_t *, uint32_t, uint32_t, ix_comp_t *) { return IX_RC_UNSUPP; }
hs_rc_t ixhycret(ix_prefix_t *, da_fid_t *, const da_idxname_t *, da_ixh_t *, uint32_t, ix_comp_t *, int32_t) {
  return IX_RC_UNSUPP;
}
hs_rc_t ixbtappopen(ix_prefix_t *, da_ixh_t *, ix_comp_t *, da_fid_t *, const da_idxname_t *, uint32_t) {
  return IX_RC_UNSUPP;
}
hs_rc_t ixhyapnd(ix_prefix_t *, da_ixh_t *, ix_comp_t *, da_fid_t *, const da_idxname_t *, uint32_t, int32_t) {
  return IX_RC_UNSUPP;
}

hs_rc_t ixadd(ix_upd_t *, const void *, int64_t, int32_t *) { return IX_RC_UNSUPP; }
hs_rc_t ixfinish(ix_upd_t *, int64_t, ix_stat_t *) { return IX_RC_UNSUPP; }
hs_rc_t ixabort(ix_upd_t *) { return IX_RC_UNSUPP; }
hs_rc_t ixdelete(ix_upd_t *, const void *, int64_t) { return IX_RC_UNSUPP; }
hs_rc_t ixaddran(ix_upd_t *, const void *, const int64_t *, int32_t *) { return IX_RC_UNSUPP; }
hs_rc_t ixupdate(ix_upd_t *, const void *, const void *, int64_t) { return IX_RC_UNSUPP; }
hs_rc_t ixflush(ix_upd_t *, uint32_t) { return IX_RC_UNSUPP; }
hs_rc_t ixdupcheck(ix_upd_t *, const void *, int64_t, int64_t *) { return IX_RC_UNSUPP; }
hs_rc_t ixaddsrt(ix_addsrt_t *, const void *, int64_t, int32_t) { return IX_RC_UNSUPP; }
hs_rc_t ixbtaddsrt(ix_upd_t *, const void *, int32_t, int32_t, int32_t *) { return IX_RC_UNSUPP; }
ix_upd_t *ixupdself(ix_upd_t *h, int32_t) { return h; }
hs_rc_t ixkeyget(ix_upd_t *, const void *, void *) { return IX_RC_UNSUPP; }
hs_rc_t ixtruncate(ix_upd_t *, int64_t) { return IX_RC_UNSUPP; }
void *ixkeybuf(ix_upd_t *h) { return h != nullptr && h->ctx != nullptr ? h->ctx->keybuf : nullptr; }
