// The portable host layer's control blocks VGCB and VVLCB, its start (vvinit) and threads that own a VVLCB
// (vvcrthrd, vvsslcb).
#include "vvgcb.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hserrtxt.h"
#include "hslog.h"
#include "hsutil.h"
#include "xfmt.h"
#include "xhlib.h"
#include "xkcat.h"
#include "xpprint.h"
#include "xxvft.h"

namespace {

vv_gcb_t g_vgcb;
std::mutex g_initm;
bool g_inited = false;
bool g_termed = false;  // vvterm ended the layer: its blocks wait for the next vvinit

void cleanup(vv_lcb_t *b);

void keydtor(void *value) {
  // A thread that ends without its own clean-up (it never does through vvsslcb) still releases its block.
  if (value != nullptr) cleanup(static_cast<vv_lcb_t *>(value));
}

// The end of a thread that owns a VVLCB: its exit handlers, cached user formats, its own member table,
// library list and print block, the block's lock, and its pool unless borrowed from the creator.
void cleanup(vv_lcb_t *b) {
  // The exit callbacks run first, while the thread still finds its block; the key is cleared after them.
  hs_holder_t key = b->key;
  if (b->exits != nullptr) {
    void *list = b->exits;
    b->exits = nullptr;
    hsexitrun(list);
  }
  hskeyset(key, nullptr);
  if (b->slots[9] != nullptr) xfrelease(999, static_cast<xf_fmtrec_t *>(b->slots[9]), b->slots[10]);
  if (b->flags & VV_OWNMEMBERS) xxfree(static_cast<xx_table_t *>(b->slots[8]));
  if (b->flags & VV_OWNLIBLIST) xhmemfree(static_cast<xh_gcb_t *>(b->slots[2]));
  if (b->flags & VV_OWNPRINT) xpfree(static_cast<xp_pcb_t *>(b->slots[1]));
  // The creator has finished with the block once it has released the lock.
  hslock(&b->lock);
  hsunlock(&b->lock);
  hslockdel(&b->lock);
  xm_pool_t *pool = b->pool;
  bool shared = (b->flags & VV_SHAREPOOL) != 0;
  xmfree(pool, b, sizeof *b);
  if (!shared) xmpooldel(pool);
}

struct guard {
  vv_lcb_t *b;
  ~guard() { cleanup(b); }
};

}  // namespace

vv_gcb_t *vvgcb(void) { return &g_vgcb; }

vv_lcb_t *vvlcb(void) {
  if (g_vgcb.key == nullptr) return nullptr;
  void *v = nullptr;
  return hskeyget(g_vgcb.key, &v) == 0 ? static_cast<vv_lcb_t *>(v) : nullptr;
}

int vvinit(void) {
  std::lock_guard<std::mutex> lock(g_initm);
  if (g_inited) return 0;
  if (g_termed) {
    // Started before and ended by vvterm: the blocks are there, only the key is made anew.
    hs_rc_t rc = hskeycreate(&g_vgcb.key, keydtor);
    if (rc != 0) {
      hslog("Unable to create key, rc = %d", rc);
      return -1;
    }
    g_inited = true;
    g_termed = false;
    return 0;
  }
  std::memset(&g_vgcb, 0, sizeof g_vgcb);
  std::memcpy(g_vgcb.tag, "VGCB", 4);
  hs_rc_t rc = xhgblinit();
  if (rc != 0) {
    hslog("Unable to initialize xhgblinit: rc=%s\n", hserrtxt(rc));
    return -1;
  }
  if ((g_vgcb.slots[2] = xhinit()) == nullptr) {
    hslog("Unable to initialize xhinit()\n");
    return -1;
  }
  if ((g_vgcb.slots[1] = xpinit()) == nullptr) {
    hslog("Unable to initialize xpinit()\n");
    return -1;
  }
  if ((g_vgcb.slots[3] = xkinit()) == nullptr) {
    hslog("Unable to initialize xkinit()\n");
    return -1;
  }
  g_vgcb.slots[6] = nullptr;
  if ((g_vgcb.slots[8] = xxinit()) == nullptr) {
    hslog("Unable to initialize xxinit()\n");
    return -1;
  }
  if ((g_vgcb.slots[9] = xfinit()) == nullptr) {
    hslog("Unable to initialize xfinit()\n");
    return -1;
  }
  if ((rc = hskeycreate(&g_vgcb.key, keydtor)) != 0) {
    hslog("Unable to create key, rc = %d", rc);
    return -1;
  }
  g_inited = true;
  return 0;
}

void vvterm(void) {
  std::lock_guard<std::mutex> lock(g_initm);
  if (!g_inited) return;
  hskeydel(&g_vgcb.key);
  g_inited = false;
  g_termed = true;
}

void vvadoptgcb(const vv_gcb_t *block) {
  if (block == nullptr) return;
  std::memcpy(g_vgcb.tag, block->tag, 4);
  for (int i = 0; i < VV_SLOTS; i++) g_vgcb.slots[i] = block->slots[i];
  g_vgcb.key = block->key;
}

void *vvgvgcb(int i) {
  if (i < 0 || i >= VV_SLOTS) {
    hslog("vvgvgcb: Index too big: %d\n", i);
    std::exit(-1);
  }
  return g_vgcb.slots[i];
}

void vvsvgcb(int i, void *value) {
  if (i < 0 || i >= VV_SLOTS) {
    hslog("vvsvgcb: Index too big: %d\n", i);
    std::exit(-1);
  }
  vv_lcb_t *b = vvlcb();
  if (b != nullptr) {
    b->slots[i] = value;
  } else {
    g_vgcb.slots[i] = value;
  }
}

void *vvgvlcb(int i) {
  if (i < 0 || i >= VV_SLOTS) return nullptr;
  vv_lcb_t *b = vvlcb();
  return b != nullptr ? b->slots[i] : g_vgcb.slots[i];
}

int64_t *vvglcbdt(void) {
  vv_lcb_t *b = vvlcb();
  return b != nullptr ? b->inherit.words : nullptr;
}

int64_t *vvglcbloc(void) {
  vv_lcb_t *b = vvlcb();
  return b != nullptr ? b->inherit.settings : nullptr;
}

hs_rc_t vvcrthrd(void *, void *, hs_thrfn_t routine, void *argument, unsigned thread_flags, hs_thread_t **thread_out,
                 unsigned flags) {
  if (thread_out != nullptr) *thread_out = nullptr;
  if (g_vgcb.key == nullptr) {
    hslog("ERROR: Thread key is null\n");
    return hs_rc(0x80010005);
  }
  vv_lcb_t *parent = vvlcb();
  xm_pool_t *pool;
  bool newpool = (flags & VV_SHAREPOOL) == 0;
  if (newpool) {
    pool = xmpoolcr(0x20000, 0x20000, 0);
    if (pool == nullptr) return HS_RC_WNOMEM;
  } else {
    pool = parent != nullptr ? parent->pool : XM_POOL_PROCESS;
  }
  auto *b = static_cast<vv_lcb_t *>(xmalloc(pool, sizeof(vv_lcb_t), XM_ZERO));
  if (b == nullptr) {
    if (newpool) xmpooldel(pool);
    return HS_RC_WNOMEM;
  }
  if (hsmutexinit(&b->lock, nullptr, "vvlcb") != 0) {
    xmfree(pool, b, sizeof *b);
    if (newpool) xmpooldel(pool);
    return hs_rc(0x80010005);
  }
  for (int i = 0; i < VV_SLOTS; i++) b->slots[i] = g_vgcb.slots[i];
  if (parent != nullptr) {
    if (flags & VV_INHLIBLIST) b->slots[2] = parent->slots[2];
    if (flags & VV_INHMEMBERS) b->slots[8] = parent->slots[8];
    b->slots[12] = parent->slots[12];
    b->inherit = parent->inherit;
  }
  std::memcpy(b->tag, "VLCB", 4);
  b->key = g_vgcb.key;
  b->argument = argument;
  b->routine = routine;
  b->flags = flags;
  b->pool = pool;
  const bool detached = (thread_flags & HS_THR_DETACHED) != 0;
  const bool nowait = (flags & VV_NOWAIT) != 0 && thread_out != nullptr && !detached;
  // A joinable thread tells the start of its block's installation through the start's own hand-shake (one
  // wait: the thread's start and its block's installation are one hand-off); a detached one posts a second
  // hand-shake of its own once the start has returned.
  const bool joined = !nowait && !detached;
  hs_sema_t handshake{};
  if (!nowait && !joined && hssemainit(&handshake, 0, 0, "vvcrthrd") != 0) {
    hslockdel(&b->lock);
    xmfree(pool, b, sizeof *b);
    if (newpool) xmpooldel(pool);
    return hs_rc(0x80010005);
  }
  b->handshake = nowait || joined ? nullptr : &handshake;
  b->startwait = joined ? 1 : 0;
  hslock(&b->lock);
  const unsigned how = nowait ? HS_THR_NOWAIT : joined ? HS_THR_ROUTINESTART : 0u;
  hs_rc_t rc = hsthrcreate(nullptr, nullptr, vvsslcb, b, thread_flags | how, thread_out);
  if (rc == 0 && nowait) {
    // The thread frees the block itself when it cannot install it.
    hsunlock(&b->lock);
    return 0;
  }
  // A joinable thread's installation status came back as the start's own status.
  if (rc == 0 && !joined) {
    hssemawait(&handshake);
    rc = b->keystatus;
  }
  if (!joined) hssemadel(&handshake);
  if (rc == 0) {
    hsunlock(&b->lock);  // from here on the block is the thread's
    return 0;
  }
  // The thread never ran its routine (or never started): the block and a new pool go.
  hsunlock(&b->lock);
  hslockdel(&b->lock);
  xmfree(pool, b, sizeof *b);
  if (newpool) xmpooldel(pool);
  return rc;
}

void *vvsslcb(void *arg) {
  auto *b = static_cast<vv_lcb_t *>(arg);
  if (b->key == nullptr) {
    hslog("ERROR: Thread key is null\n");
    if (b->startwait != 0) hsthrstarted(0);
    return b->routine(b->argument);
  }
  hs_rc_t rc = hskeyset(b->key, b);
  if (rc != 0) {
    hslog("vvsslcb: Unable to set VVLCB in thread key: errno=%d\n", errno);
  } else {
    if ((b->flags & VV_OWNMEMMGR) && (b->slots[0] = xminit()) == nullptr) rc = HS_RC_WNOMEM;
    if (rc == 0 && (b->flags & VV_OWNLIBLIST) && (b->slots[2] = xhinit()) == nullptr) rc = HS_RC_WNOMEM;
    if (rc == 0 && (b->flags & VV_OWNPRINT) && (b->slots[1] = xpinit()) == nullptr) rc = HS_RC_WNOMEM;
    if (rc == 0 && (b->flags & VV_OWNMEMBERS) && (b->slots[8] = xxinit()) == nullptr) rc = HS_RC_WNOMEM;
    if (rc != 0) {
      // Undo what was made: the creator frees the block.
      if ((b->flags & VV_OWNMEMBERS) && b->slots[8] != nullptr) xxfree(static_cast<xx_table_t *>(b->slots[8]));
      if ((b->flags & VV_OWNPRINT) && b->slots[1] != nullptr) xpfree(static_cast<xp_pcb_t *>(b->slots[1]));
      if ((b->flags & VV_OWNLIBLIST) && b->slots[2] != nullptr) xhmemfree(static_cast<xh_gcb_t *>(b->slots[2]));
      hskeyset(b->key, nullptr);
    }
  }
  b->keystatus = rc;
  if (b->startwait != 0) {
    // The creator waits in the thread start: it wakes with the status, and frees the block on a failure
    // once this thread has returned.
    hsthrstarted(rc);
    if (rc != 0) return nullptr;
  } else if (b->handshake == nullptr) {
    // A start that did not wait: a block that could not be installed is this thread's to free.
    if (rc != 0) {
      hslock(&b->lock);  // the creator is done with it once it has released the lock
      hsunlock(&b->lock);
      hslockdel(&b->lock);
      xm_pool_t *pool = b->pool;
      const bool shared = (b->flags & VV_SHAREPOOL) != 0;
      xmfree(pool, b, sizeof *b);
      if (!shared) xmpooldel(pool);
      return nullptr;
    }
  } else {
    hssemapost(b->handshake);  // the creator wakes; the hand-shake is its own again
    if (rc != 0) return nullptr;
  }
  guard g{b};
  return b->routine(b->argument);
}
