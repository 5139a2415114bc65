// kxqlinit, kxqlconf and kxqlterm: the library's process-wide state, its thread keys and trace file, and the
// start of the host layer underneath without the run-time kernel (hslibinit, kxqlhsinit).
#include "kxqlglob.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hpdeconv.h"
#include "kxqlblkl.h"
#include "hpdeentry.h"
#include "hsglobal.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsnls.h"
#include "hsthrlib.h"
#include "hsutil.h"
#include "kxqlcon.h"
#include "kxqlmsg.h"
#include "vvgcb.h"
#include "xhlib.h"
#include "xpprint.h"

namespace {

kxqlglobal_t *g_state = nullptr;
hs_holder_t g_errkey = nullptr;
hs_holder_t g_srvkey = nullptr;
hs_holder_t g_tidkey = nullptr;
int32_t g_tidnext = 1;
FILE *g_trace = nullptr;  // stays for the life of the process once opened
bool g_vvstarted = false;
// What the engine start hands back: kxqlinit does not use them, kxqlterm ends them.
void *g_engvector = nullptr;
void *g_enganchor = nullptr;

void endengine() {
  if (g_enganchor != nullptr) hpdeterm(static_cast<hpde_anchor_t *>(g_enganchor));
  if (g_engvector != nullptr) xmfree(XM_POOL_PROCESS, g_engvector, -1);
  g_enganchor = g_engvector = nullptr;
}

void freestate() {
  hslockdel(&g_state->lock);
  std::free(g_state);
  g_state = nullptr;
}

// Frees the calling thread's value of a key and deletes the key: a deleted key's destructor runs for no
// thread, so the caller's own block would stay behind otherwise.
hs_rc_t dropkey(hs_holder_t *key, void (*destructor)(void *)) {
  if (*key == nullptr) return 0;
  void *v = nullptr;
  if (hskeyget(*key, &v) == 0 && v != nullptr) {
    hskeyset(*key, nullptr);
    destructor(v);
  }
  return hskeydel(key);
}

}  // namespace

kxqlglobal_t *kxqlstate(void) { return g_state; }
hs_holder_t kxqlerrkey(void) { return g_errkey; }
hs_holder_t kxqlsrvkey(void) { return g_srvkey; }
hs_holder_t kxqltidkey(void) { return g_tidkey; }
FILE *kxqltracefile(void) { return g_trace; }

int32_t kxqlnexttid(void) {
  kxqlglobal_t *g = g_state;
  if (g == nullptr) return -1;
  hslock(&g->lock);
  int32_t n = g_tidnext++;
  hsunlock(&g->lock);
  return n;
}

// ---- The host layer without the kernel -------------------------------------------------------------------------
namespace {

// The kernel's root maker, linked into libvorn.so from the kernel's own sources (never loaded from a
// module). A program that takes this folder's objects from vornlib has none: its host layer boots the kernel
// as every program's does.
extern "C" qv_kernel_t *qvBoot6(int argc, char **argv, char *errtext, size_t *errlen, void *bootblock,
                                qv_setroot_fn setroot, void *reserved1, void *reserved2) __attribute__((weak));

// The kernel objects the host layer reaches through its slots, made in process: the root, the file I/O
// extension, the default pool, the journal and the Hadoop lock. The root's fault handlers are not kept: the
// library's own filter acts on its own threads only and leaves the program's signal handling as it was.
bool makekernel(hs_thrkern_t *k) {
  const int sigs[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
  struct sigaction saved[4];
  for (int i = 0; i < 4; i++) sigaction(sigs[i], nullptr, &saved[i]);
  char text[128] = "";
  size_t len = sizeof text;
  qv_kernel_t *root = qvBoot6(0, nullptr, text, &len, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < 4; i++) sigaction(sigs[i], &saved[i], nullptr);
  if (root == nullptr) return false;
  k->root = root;
  if (root->ops->extload(root, "qvioe", 5, nullptr, &k->ioe) != QV_OK) return false;
  if (root->ops->poolcr(root, "hsglobal pool", 0x20000, 8192, 0, &k->defpool) != QV_OK ||
      k->defpool->ops->setblock(k->defpool, 8192) != QV_OK) {
    return false;
  }
  if (root->ops->journalcr(root, "HDFS in-memory Journal", 0x10000, k->defpool, &k->journal) != QV_OK) return false;
  if (hsmutexinit(&k->hdfslock, nullptr, "hdfslock") != 0) return false;
  return hskeycreate(&k->thrhandle_key, nullptr) == 0 && hskeycreate(&k->threrrno_key, nullptr) == 0;
}

void freekernel(hs_thrkern_t *k) {
  hskeydel(&k->thrhandle_key);
  hskeydel(&k->threrrno_key);
  hslockdel(&k->hdfslock);
  if (k->journal != nullptr) k->journal->ops->destroy(k->journal);
  if (k->ioe != nullptr) k->ioe->ops->release(k->ioe);
  if (k->defpool != nullptr) k->defpool->ops->destroy(k->defpool);
  if (k->root != nullptr) k->root->ops->release(k->root, nullptr, nullptr);
  std::free(k);
}

}  // namespace

hs_rc_t hslibinit(void) {
  if (hsglobal() != nullptr) return 0;
  if (qvBoot6 == nullptr) return hsgblinit();
  auto *g = static_cast<hs_global_t *>(std::calloc(1, sizeof(hs_global_t)));
  if (g == nullptr) return static_cast<hs_rc_t>(0x80000407);
  g->thrkern = static_cast<hs_thrkern_t *>(std::calloc(1, sizeof(hs_thrkern_t)));
  if (g->thrkern == nullptr) {
    std::free(g);
    return static_cast<hs_rc_t>(0x80000407);
  }
  hs_rc_t rc = hstbinit(&g->tblock);
  if (rc != 0) {
    std::free(g->thrkern);
    std::free(g);
    return rc;
  }
  auto fail = [g](hs_rc_t status, const char *text) {
    if (text != nullptr) std::fputs(text, stderr);
    hskeydel(&g->abort_key);
    hskeydel(&g->exit_key);
    hskeydel(&g->buffer_key);
    hslockdel(&g->tblock);
    freekernel(g->thrkern);
    std::free(g);
    return status;
  };
  if (hsthrinit() != 0 || hskeycreate(&g->abort_key, nullptr) != 0 || hskeycreate(&g->exit_key, hsexitrun) != 0 ||
      hskeycreate(&g->buffer_key, std::free) != 0) {
    return fail(static_cast<hs_rc_t>(0x80000408), nullptr);
  }
  if (!makekernel(g->thrkern)) return fail(static_cast<hs_rc_t>(0x80000408), "ERROR: Unable to initialize QV\n");
  if ((g->himem = hsmeminit()) == nullptr) {
    return fail(static_cast<hs_rc_t>(0x80000408), "ERROR: Unable to initialize hsmeminit()\n");
  }
  if ((g->xmmgr = xminit()) == nullptr) {
    return fail(static_cast<hs_rc_t>(0x80000408), "ERROR: Unable to initialize xminit()\n");
  }
  if (hsgbladopt(g) != 0) return fail(static_cast<hs_rc_t>(0x80000408), nullptr);
  // The language service, once the record is the process's (its start reads it).
  if (hsnlsinit() != 0) {
    std::fputs("ERROR: Unable to initialize nls\n", stderr);
    hsgblterm();
    hskobjfree();
    return static_cast<hs_rc_t>(0x80000408);
  }
  return 0;
}

hs_rc_t kxqlhsinit(int32_t version, xh_engblk_t *block) {
  if (block == nullptr) return -1;
  // The storage-engine entry with the host records of version 5: the control block given is the library's
  // own, host services exist already (hslibinit), and the thread layer is this library's.
  if (hsthrinit() != 0) {
    hslog("WINntthread initialization failed");
    if (block->result != nullptr) *block->result = 1;
    return 1;
  }
  hs_rc_t rc = vorneng(version, block);
  if (block->result != nullptr && *block->result == 0 && rc != 0) *block->result = rc;
  return rc;
}

// ---- Trace file -----------------------------------------------------------------------------------------------
void kxqltracename(char *out, size_t cap, const char *dir, const char *host, int pid, long when) {
  char date[28] = "";
  time_t t = static_cast<time_t>(when);
  struct tm tmv;
  localtime_r(&t, &tmv);
  std::strftime(date, sizeof date, "%m%d%Y_%X", &tmv);
  for (char *p = date; *p != '\0'; p++) {
    if (*p == ':') *p = '_';
  }
  if (dir != nullptr) {
    std::snprintf(out, cap, "%s%c%s_%d_%s.kxqltrace", dir, '/', host, pid, date);
  } else {
    std::snprintf(out, cap, "%s_%d_%s.kxqltrace", host, pid, date);
  }
}

FILE *kxqltraceopen(const char *name) {
  // The file holds statement texts: a new file of the owner's alone, never one that is there already and
  // never through a symbolic link someone placed at the predictable name.
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    std::fprintf(stderr, "ERROR, cannot create trace file %s.\n", name);
  }
  return f;
}

// ---- The exports -------------------------------------------------------------------------------------------------
extern "C" int32_t kxqlinit(void) {
  if (hslibinit() != 0) return -1;
  if (!g_vvstarted) {
    if (vvinit() != 0) return -1;
    g_vvstarted = true;
  }
  if (g_errkey == nullptr && hskeycreate(&g_errkey, kxqlkeyfree) != 0) return -1;
  if (g_srvkey == nullptr && hskeycreate(&g_srvkey, kxqlkeyfree) != 0) return -1;
  if (g_tidkey == nullptr && hskeycreate(&g_tidkey, std::free) != 0) return -1;
  if (g_state != nullptr) return 0;

  g_state = static_cast<kxqlglobal_t *>(std::calloc(1, sizeof(kxqlglobal_t)));
  if (g_state == nullptr) return -2;
  std::memcpy(g_state->module.tag, "SQPMODUL", 8);
  std::memcpy(g_state->module.name, "VORNENG ", 8);
  g_state->head = g_state->tail = nullptr;
  if (hsmutexinit(&g_state->lock, nullptr, "kxql global") != 0) {
    std::free(g_state);
    g_state = nullptr;
    return -1;
  }
  int32_t result = 0;
  xh_engblk_t block{};
  block.result = &result;
  block.vgcb = vvgcb();
  hs_rc_t rc = kxqlhsinit(5, &block);
  g_engvector = block.vector;
  g_enganchor = block.anchor;
  if (rc != 0 || result != 0 || hpdesqlvec(&g_state->module, nullptr) != 0) {
    endengine();
    freestate();
    return -1;
  }
  // Fetched rows are converted by the library's own converters, not the kernel's transfer plans.
  g_state->module.conv = &hpdeconvops;
  // The block load is this library's own operation, the ninth of the module record.
  g_state->module.ops.blockload = reinterpret_cast<hpde_fn_t>(hpcsqblkl);

  const char *trace = std::getenv("KXQLTRACE");
  if (trace == nullptr || std::toupper(static_cast<unsigned char>(trace[0])) != 'Y') return 0;
  if (g_trace != nullptr && g_trace != stdout) {
    // A trace file opened by an earlier start stays the process's trace.
    xpdest(1);
    g_state->flags = KXQL_TRACE | KXQL_CAPTURE;
    return 0;
  }
  char host[100] = "";
  gethostname(host, sizeof host - 1);
  char name[1024];
  kxqltracename(name, sizeof name, std::getenv("KXQLTRACEPATH"), host, static_cast<int>(getpid()),
                static_cast<long>(std::time(nullptr)));
  FILE *f = kxqltraceopen(name);
  if (f == nullptr) return 0;
  g_trace = f;
  xpdest(1);
  g_state->flags = KXQL_TRACE | KXQL_CAPTURE;
  return 0;
}

extern "C" int32_t kxqlconf(uint32_t flags) {
  if (g_state == nullptr) return -1;
  uint32_t f = flags & (KXQL_BIGENDIAN_FETCH | KXQL_BIGENDIAN_LOAD);
  f |= flags & KXQL_ALIGN;
  bool capture = (flags & KXQL_CAPTURE) != 0;
  if (g_trace != nullptr) {
    f |= KXQL_TRACE;
    capture = true;
  } else if (flags & KXQL_TRACE) {
    g_trace = stdout;
    f |= KXQL_TRACE;
  }
  if (capture) {
    xpdest(1);
    f |= KXQL_CAPTURE;
  }
  f |= flags & (KXQL_ODBC | KXQL_KEEPSRVMSG);
  g_state->flags = f;
  return 0;
}

extern "C" int32_t kxqlterm(void) {
  if (g_state != nullptr) {
    // Every open connection is disconnected with its statements, from the head of the ring.
    while (g_state->head != nullptr) kxqldropcon(g_state->head);
    freestate();
    endengine();
  }
  dropkey(&g_errkey, kxqlkeyfree);
  dropkey(&g_tidkey, std::free);
  if (dropkey(&g_srvkey, kxqlkeyfree) != 0) std::fputs("Unable to set message key pointer\n", stderr);
  if (g_vvstarted) {
    vvterm();
    g_vvstarted = false;
  }
  hskobjfree();
  hsgblterm();
  return 0;
}
