// The engine entry. The calling program's engine block says (by its version) which of its host-layer
// records the engine adopts; older callers get the start-up steps those records would have made
// unnecessary. The anchor and the vector come from the process pool, zero-filled.
#include "hpdeentry.h"

#include <cstdlib>
#include <cstring>

#include "hsglobal.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsopt.h"
#include "hsthread.h"
#include "vvgcb.h"
#include "winiowrap.h"
#include "xhlib.h"
#include "xkcat.h"

const int16_t hpde_engattr[48] = {23, 15, 14, 1, 295, 127, 503, 3, 0, 0, 9, 0, 0, 0, 1, 1, 0, 1, 38};

namespace {

hpde_anchor_t *g_anchor = nullptr;
int32_t g_privpid[2] = {-1, -1};
qv_kernel_t *g_root = nullptr;

hs_rc_t finish(xh_engblk_t *block, hs_rc_t rc) {
  if (block->result != nullptr) *block->result = rc;
  return rc;
}

}  // namespace

hpde_anchor_t *hpdeanchor(void) { return g_anchor; }
int32_t hpdeprivpid(int32_t which) { return which == 0 || which == 1 ? g_privpid[which] : -1; }
void hpdesetprivpid(int32_t which, int32_t pid) {
  if (which == 0 || which == 1) g_privpid[which] = pid;
}

hs_rc_t hpde_fnhdl(hpde_fn_t routine, hpde_fn_t *slot) {
  *slot = routine;
  return 0;
}

hs_rc_t hpdenotyet(void) { return HSTRACE(HPDE_RC_FAILED); }

extern "C" hs_rc_t vorneng(int32_t version, xh_engblk_t *block) {
  if (block == nullptr) return HSTRACE(HPDE_RC_FAILED);
  // 1. The control block: the caller's, or a host layer of the engine's own.
  if (block->vgcb != nullptr) {
    // A caller in this process may hand over the very block the engine shares already.
    if (block->vgcb != vvgcb()) vvadoptgcb(static_cast<const vv_gcb_t *>(block->vgcb));
  } else {
    vvinit();
  }
  // 2. The version ladder.
  if (version >= 6 && block->opttab != nullptr) hsoptset(static_cast<hs_opttab_t *>(block->opttab));
  if (version < 9 && hsgblinit() != 0) {
    hslog("Unable to initialize HS subsystem");
    return finish(block, 1);
  }
  if (version < 10) xkinit();
  if (version < 11 && hssiginit() != 0) {
    hslog("WINntthread initialization failed");
    return finish(block, 1);
  }
  if (version < 12 && WINinit() != 0) {
    hslog("WINio_wrap initialization failed");
    return finish(block, 1);
  }
  const auto *g = version >= 9 && block->hsglobal != nullptr ? static_cast<const hs_global_t *>(block->hsglobal)
                                                              : hsglobal();
  g_root = g != nullptr && g->thrkern != nullptr ? g->thrkern->root : nullptr;
  // 3. Anchor and vector.
  auto *anchor = static_cast<hpde_anchor_t *>(xmalloc(XM_POOL_PROCESS, sizeof(hpde_anchor_t), XM_ZERO));
  auto *vector = static_cast<hpde_vector_t *>(xmalloc(XM_POOL_PROCESS, sizeof(hpde_vector_t), XM_ZERO));
  if (anchor == nullptr || vector == nullptr) {
    if (anchor != nullptr) xmfree(XM_POOL_PROCESS, anchor, -1);
    if (vector != nullptr) xmfree(XM_POOL_PROCESS, vector, -1);
    return finish(block, HSTRACE(HPDE_RC_NOMEM));
  }
  // 4. Tags and process-wide state.
  std::memcpy(anchor->tag, "ZORVORN ", 8);
  std::memcpy(anchor->tag2, "HPDE", 4);
  g_anchor = anchor;
  g_privpid[0] = g_privpid[1] = -1;
  hpdesetbindaddr(std::getenv("VORNBINDADDR"));
  // 5. The slots.
  hs_rc_t rc = hpdefillvec(vector);
  if (rc != 0) return finish(block, rc);
  // 6. Hand back.
  block->vector = vector;
  block->caps = const_cast<int16_t *>(hpde_engattr);
  block->anchor = anchor;
  return finish(block, 0);
}

hs_rc_t hpdeterm(hpde_anchor_t *anchor) {
  if (anchor == nullptr) return 0;
  // Libraries still assigned lose their server records: they are detached first, so that their deassign
  // frees only the handle and never a record freed here.
  for (hpde_lib_t *lib = anchor->libs; lib != nullptr; lib = lib->next) lib->server = nullptr;
  for (hpde_server_t *s = anchor->servers; s != nullptr;) {
    hpde_server_t *next = s->next;
    if (s->login != nullptr) {
      hpdesockclose(s->login);
      xmfree(XM_POOL_PROCESS, s->login, -1);
    }
    for (char *&h : s->hadoop) {
      if (h != nullptr) xmfree(XM_POOL_PROCESS, h, -1);
    }
    xmfree(XM_POOL_PROCESS, s, -1);
    s = next;
  }
  if (g_anchor == anchor) g_anchor = nullptr;
  xmfree(XM_POOL_PROCESS, anchor, -1);
  return 0;
}
