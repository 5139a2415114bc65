// The record-level lock layer: the layer state with its index hooks, libraries shared by path, members
// shared by name with one storage handle per member, the open, reopen and close of members, and the
// sharing locks by which a thread keeps a member's access lock across calls.
#include "rllwrap.h"

#include <cstring>
#include <string>

#include "dafprim.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"

namespace {

struct rl_global_t {
  hs_holder_t lock;     // the layer lock: the library list
  rl_shrlib_t *libs;
  int32_t threads;      // passed to every index append
  uint32_t options;     // bit 0: a fatal sharing-lock error aborts
};
rl_global_t *g_rl = nullptr;

[[maybe_unused]] void assert_line(int line) { hslog("Assertion failed: %s/%d\n", "rllwrap", line); }

}  // namespace

hs_rc_t rlinit(const int32_t config[2]) {
  static hs_holder_t once = [] {
    hs_holder_t l = nullptr;
    hsmutexinit(&l, nullptr, "rl_init");
    return l;
  }();
  if (once == nullptr) return RL_RC_NOSTATE;
  hslock(&once);
  hs_rc_t rc = 0;
  if (g_rl == nullptr) {
    auto *g = static_cast<rl_global_t *>(hsmemcal(1, sizeof(rl_global_t)));
    if (g == nullptr || hsmutexinit(&g->lock, nullptr, "rl_layer") != 0) {
      hsmemfre(g);
      rc = RL_RC_NOSTATE;
    } else {
      g->threads = config != nullptr ? config[0] : 1;
      g->options = config != nullptr ? static_cast<uint32_t>(config[1]) : 0;
      g_rl = g;
    }
  }
  hsunlock(&once);
  return rc;
}

da_lib_t *rlstorelib(void *lib) {
  if (lib == nullptr) return nullptr;
  auto *s = static_cast<rl_shrlib_t *>(lib);
  if (s->ops.frlib == rllibclose) return s->store;
  return static_cast<da_lib_t *>(lib);
}

// ---- libraries -----------------------------------------------------------------------------------------

hs_rc_t rllibclose(rl_shrlib_t *lib) {
  if (lib == nullptr || g_rl == nullptr) return HSTRACE(RL_RC_BADARG);
  hslock(&g_rl->lock);
  if (--lib->refcnt <= 0) {
    if (lib->prev != nullptr) lib->prev->next = lib->next;
    else g_rl->libs = lib->next;
    if (lib->next != nullptr) lib->next->prev = lib->prev;
    hs_rc_t rc = dafrlib(lib->store);
    if (rc < 0) hslog("rllibclose: Library close failed: Reason=%s\n", hserrtxt(rc));
    hslockdel(&lib->lock);
    hsmemfre(lib->path);
    hsmemfre(lib);
  }
  hsunlock(&g_rl->lock);
  return 0;
}
