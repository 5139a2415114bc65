// xciflush: an index's B-tree state written out for the dynamic-sharing opens of its table.
#include "xciflush.h"

#include "btree.h"
#include "daidx.h"
#include "ixfault.h"
#include "ixfile.h"

namespace {

// One component: a B-tree ends its load state, writes its dirty pages and its header; then the component
// file writes its held block and its size into the table's index record and tells the other handles.
hs_rc_t publish(ix_comp_t *comp, da_ixh_t *file, bool btree, ix_btstate_t *state) {
  if (comp->obj == nullptr || file == nullptr) return 0;
  if (btree) {
    auto *t = static_cast<bt_tree_t *>(comp->obj);
    if (t->st == nullptr) return IX_RC_UNSUPP;
    if (t->state != BT_S_NEW) {
      const hs_rc_t le = btloadend(t);
      if (le != 0 && le != IX_RC_SPLIT) return IX_RC_BTLOADEND;
      if (btsync(t, 0) != 0 || btwrhdr(t->st) != 0) return IX_RC_WRITE;
    }
    if (state != nullptr && state->pages == 0) {
      state->keys = t->st->nkeys;
      state->pages = static_cast<int64_t>(t->st->lastpg) + 1;
    }
  }
  if (file->ops.flush != nullptr) {
    const hs_rc_t rc = file->ops.flush(file, 0);
    if (rc < 0 && rc != DA_RC_UNSUPP) return rc;
  }
  return 0;
}

}  // namespace

hs_rc_t xciflush(ix_upd_t *h, int64_t rows, ix_btstate_t *state) {
  if (h == nullptr || h->ctx == nullptr) return IX_RC_UNSUPP;
  ix_updctx_t *c = h->ctx;
  hs_rc_t rc = 0;
  if (ixfaultchk("IXDYNFLUSH", &c->name, &rc)) return rc;
  if (state != nullptr) *state = ix_btstate_t{rows, 0, 0};
  if (c->globalkind == IX_KIND_GLOBAL && (rc = publish(&c->global, c->globalfile, true, state)) != 0) return rc;
  if (c->mainfile != nullptr && (rc = publish(&c->main, c->mainfile, !c->hybrid, state)) != 0) return rc;
  return 0;
}
