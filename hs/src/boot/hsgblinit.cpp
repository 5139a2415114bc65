// Host services start-up: creates hs_global_t and hs_thrkern_t once per process, with the kernel, its
// extensions, the default pool, the thread pool, the keys, the journal and the layers started here.
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "hserrtxt.h"
#include "hsglobal.h"
#include "hskextfree.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsnls.h"
#include "hsutil.h"
#include "qvboot.h"
#include "qvnls.h"

namespace {

std::atomic<hs_global_t *> g_global{nullptr};
std::atomic<qv_kernel_t *> g_hsroot{nullptr};
std::mutex g_startm;
thread_local bool t_starting = false;
qv_kernel_t *g_booted = nullptr;  // a kernel booted by an earlier, failed start-up is used again
std::atomic<bool> g_done{false};   // host services run (started or adopted)
bool g_adopted = false;             // the record was made without booting (hsgbladopt)
hs_thrkern_t *g_ended = nullptr;    // the kernel record of an adopted record that hsgblterm ended
hs_global_t *g_ending = nullptr;    // the record hsgblterm is ending (no longer the process's)

hs_rc_t fail(hs_rc_t rc, const char *text) {
  if (text != nullptr) hslog("%s", text);
  return rc;
}

hs_rc_t start(int flag, hs_global_t *g, hs_thrkern_t *k) {
  g->thrkern = k;
  // b. The kernel.
  qv_kernel_t *root = nullptr;
  if (flag == 1) {
    root = qvbgetroot();
    if (root == nullptr) return fail(QV_RC_FAILED, "ERROR: Unable to initialize QV: no active kernel \n");
  } else if (g_booted != nullptr) {
    root = g_booted;
  } else {
    qvbpathenv();
    char text[128] = "";
    size_t len = sizeof text;
    root = qvBoot(0, nullptr, text, &len);
    if (root == nullptr) {
      hslog("ERROR: Unable to initialize QV: %s \n", text);
      return QV_RC_FAILED;
    }
    g_booted = root;
  }
  k->root = root;
  g_hsroot.store(root, std::memory_order_release);
  hsthrguard();

  // c. Extensions, default pool, thread pool, keys, pipelines, journal.
  if (root->ops->extload(root, "qvioe", 5, nullptr, &k->ioe) != QV_OK) {
    return fail(QV_RC_FAILED, "ERROR: Unable to load the QVIOE extension \n");
  }
  if (root->ops->poolcr(root, "hsglobal pool", 0x20000, 8192, 0, &k->defpool) != QV_OK ||
      k->defpool->ops->setblock(k->defpool, 8192) != QV_OK) {
    return fail(QV_RC_FAILED, "ERROR: Unable to create default QV memory pool\n");
  }
  if (root->ops->extload(root, "qvepdl", 6, k->defpool, &k->epdl) != QV_OK) {
    return fail(QV_RC_FAILED, "ERROR: Unable to load the QV thread pooling extension \n");
  }
  if (hsthrpoolx(k) != 0) return fail(QV_RC_FAILED, "ERROR: Unable to create thread puddle \n");
  if (hskeycreate(&k->thrhandle_key, nullptr) != 0) {
    return fail(HS_RC_NOOBJECT, "ERROR: Unable to create Thread Handle Key\n");
  }
  if (hskeycreate(&k->threrrno_key, nullptr) != 0) {
    return fail(HS_RC_NOOBJECT, "ERROR: Unable to create Thread Error number Key\n");
  }
  // The transcoding pipelines (encoding 28) are made by the language services' start-up (hsnlsinit), which
  // owns the kernel's language service; until they exist the journal takes the low byte of each character.
  if (k->journal == nullptr &&
      root->ops->journalcr(root, "HDFS in-memory Journal", 0x10000, k->defpool, &k->journal) != QV_OK) {
    return fail(HS_RC_NOOBJECT, nullptr);
  }
  if (k->hdfslock == nullptr && hsmutexinit(&k->hdfslock, nullptr, "hdfslock") != 0) return HS_RC_NOOBJECT;

  // d. Traceback lock and signal table.
  hs_rc_t rc = hstbinit(&g->tblock);
  if (rc != 0) {
    hslog("ERROR: hstbinit failed %d\n", rc);
    return rc;
  }
  if (hssiginit() != 0) return HS_RC_NOOBJECT;

  // e. Keys of hs_global_t.
  if (hskeycreate(&g->abort_key, nullptr) != 0) return fail(HS_RC_NOOBJECT, "ERROR: Unable to create Abort key\n");
  if (hskeycreate(&g->exit_key, hsexitrun) != 0) return fail(HS_RC_NOOBJECT, "ERROR: Unable to create Exit key\n");
  if (hskeycreate(&g->buffer_key, std::free) != 0) {
    return fail(HS_RC_NOOBJECT, "ERROR: Unable to create Buffer key\n");
  }

  int64_t maxopens = 0;
  size_t len = sizeof maxopens;
  if (root->ops->getprop(root, "host.max_opens", 14, &maxopens, &len) == QV_OK) {
    g->max_opens = static_cast<int32_t>(maxopens);
  }

  // The global record is reachable from here on: the layers started below use it.
  g_global.store(g, std::memory_order_release);

  // f. High memory and the memory manager.
  if ((g->himem = hsmeminit()) == nullptr) return fail(HS_RC_NOOBJECT, "ERROR: Unable to initialize hsmeminit()\n");
  if ((g->xmmgr = xminit()) == nullptr) return fail(HS_RC_NOOBJECT, "ERROR: Unable to initialize xminit()\n");

  // g. Language services, code generator, functions extension.
  if ((rc = hsnlsinit()) != 0) return fail(rc, "ERROR: Unable to initialize nls\n");
  if ((rc = hsqvginit()) != 0) return fail(rc, "ERROR: Unable to initialize code generator \n");
  if (root->ops->extload(root, "qvefnc", 6, nullptr, &k->efnc) != QV_OK) {
    return fail(QV_RC_FAILED, "hsgblinit: Unable to load QVFNC extension handle\n");
  }
  return 0;
}

// Releases the objects a thread kernel record made in its kernel (pipelines, journal, lock, thread pool,
// extensions with the launch service, default pool) and the record itself; the kernel root stays. Its keys go before, while the
// thread layer stands.
void kernfree(hs_thrkern_t *k) {
  qv_kernel_t *root = k->root;
  if (root != nullptr && (k->pipe_to_kernel != nullptr || k->pipe_from_kernel != nullptr)) {
    qv_ext_t *nls = nullptr;
    if (root->ops->extload(root, "qvnls", 5, k->defpool, &nls) == QV_OK) {
      const auto *ops = static_cast<const qv_nls_ops *>(nls->iface);
      if (k->pipe_to_kernel != nullptr) ops->convdestroy(nls, static_cast<qv_nlsconv_t *>(k->pipe_to_kernel));
      if (k->pipe_from_kernel != nullptr) ops->convdestroy(nls, static_cast<qv_nlsconv_t *>(k->pipe_from_kernel));
      nls->ops->release(nls);
    }
  }
  if (k->journal != nullptr) k->journal->ops->destroy(k->journal);
  hslockdel(&k->hdfslock);
  if (k->thrpool != nullptr && k->epdl != nullptr) static_cast<const qv_epdl_ops *>(k->epdl->iface)->pooldel(k->thrpool);
  for (qv_ext_t *e : {static_cast<qv_ext_t *>(k->launch), k->efnc, static_cast<qv_ext_t *>(k->codegen), k->epdl, k->ioe}) {
    if (e != nullptr) e->ops->release(e);
  }
  if (k->defpool != nullptr) k->defpool->ops->destroy(k->defpool);
  std::free(k);
}

// Releases what a failed start-up made, so that the next call starts from nothing.
void undo(hs_global_t *g, hs_thrkern_t *k) {
  hskeydel(&g->abort_key);
  hskeydel(&g->exit_key);
  hskeydel(&g->buffer_key);
  hslockdel(&g->tblock);
  hskeydel(&k->thrhandle_key);
  hskeydel(&k->threrrno_key);
  kernfree(k);
  std::free(g);
}

}  // namespace

hs_global_t *hsglobal(void) { return g_global.load(std::memory_order_acquire); }

qv_kernel_t *hsqvroot(void) {
  qv_kernel_t *r = g_hsroot.load(std::memory_order_acquire);
  if (r != nullptr) return r;
  hsgblinitx(qvbgetroot() != nullptr ? 1 : 0);
  return g_hsroot.load(std::memory_order_acquire);
}

hs_rc_t hsgblinit(void) { return hsgblinitx(0); }

hs_rc_t hsgblinitx(int flag) {
  if (g_done.load(std::memory_order_acquire)) return 0;
  if (t_starting) return 0;  // a layer that start-up itself starts asks again
  std::lock_guard<std::mutex> guard(g_startm);
  if (g_done.load()) return 0;
  auto *g = static_cast<hs_global_t *>(std::calloc(1, sizeof(hs_global_t)));
  if (g == nullptr) return fail(HS_RC_NOMEM, "ERROR: Unable to allocate memory for HS Global structure \n");
  auto *k = static_cast<hs_thrkern_t *>(std::calloc(1, sizeof(hs_thrkern_t)));
  if (k == nullptr) {
    std::free(g);
    return fail(HS_RC_NOMEM, "ERROR: Unable to allocate memory for thread kernel structure \n");
  }
  t_starting = true;
  hs_rc_t rc = start(flag, g, k);
  t_starting = false;
  if (rc != 0) {
    // The records of a failed start-up are withdrawn, so that the next call reports the failure again (by
    // trying anew) instead of answering success. A kernel it booted stays for the next try.
    g_global.store(nullptr);
    undo(g, k);
    return rc;
  }
  g_done.store(true, std::memory_order_release);
  return 0;
}

int hsgbladopt(hs_global_t *record) {
  std::lock_guard<std::mutex> guard(g_startm);
  if (g_done.load() || record == nullptr) return -1;
  g_adopted = true;
  g_global.store(record, std::memory_order_release);
  g_hsroot.store(record->thrkern != nullptr ? record->thrkern->root : nullptr, std::memory_order_release);
  g_done.store(true, std::memory_order_release);
  return 0;
}

void hsgblterm(void) {
  std::lock_guard<std::mutex> guard(g_startm);
  hs_global_t *g = g_global.load();
  if (g == nullptr) {
    g_done.store(false);
    return;
  }
  hsnlsterm();
  g_global.store(nullptr);
  g_done.store(false);
  hskeydel(&g->abort_key);
  hskeydel(&g->exit_key);
  hskeydel(&g->buffer_key);
  if (g->himem != nullptr) {
    hsmemterm(g->himem);
    g->himem = nullptr;
  }
  hssigterm();
  hs_thrkern_t *k = g->thrkern;
  if (k != nullptr) {
    // The keys go now, while the thread layer stands.
    hskeydel(&k->thrhandle_key);
    hskeydel(&k->threrrno_key);
  }
  // A kernel made in process: its objects go with hskobjfree.
  const bool adopted = g_adopted;
  if (adopted && k != nullptr) g_ended = k;
  g_adopted = false;
  g_ending = g;
  hsglockfree();
  g_ending = nullptr;
  std::free(g);
  // A start-up's own record: what it made in the kernel goes with it. The kernel stays: a booted one is used
  // again by the next start, an adopted cradle's belongs to the program's boot.
  if (!adopted && k != nullptr) kernfree(k);
  hsthrterm();
}

void hsglockfree(void) {
  hs_global_t *g = g_ending != nullptr ? g_ending : hsglobal();
  if (g != nullptr) hslockdel(&g->tblock);
}

void hskobjfree(void) {
  hskextfree();
  hs_thrkern_t *k = g_ended;
  if (k == nullptr) return;
  g_ended = nullptr;
  qv_kernel_t *root = k->root;
  kernfree(k);
  g_hsroot.store(nullptr, std::memory_order_release);
  if (root != nullptr) root->ops->release(root, nullptr, nullptr);
}

// ---- Journal -----------------------------------------------------------------------------------------------
namespace {

struct jrnctx {
  qv_jreader_t reader;
  std::string text;
  bool wide;
  void (*writer)(void *, const char *, size_t);
  void *context;
};

int jrnpiece(qv_jreader_t *reader, const char16_t *text, size_t units) {
  auto *c = reinterpret_cast<jrnctx *>(reader);
  if (c->wide) {
    c->text.append(reinterpret_cast<const char *>(text), units * 2);
    return 0;
  }
  // Without a transcoder each character's low byte stands for it.
  std::string piece;
  piece.reserve(units + 1);
  for (size_t i = 0; i < units; i++) piece.push_back(static_cast<char>(text[i] & 0xFF));
  piece.push_back('\n');
  if (c->writer != nullptr) {
    for (size_t off = 0; off < piece.size(); off += 999) {
      size_t n = piece.size() - off < 999 ? piece.size() - off : 999;
      c->writer(c->context, piece.data() + off, n);
    }
  } else {
    c->text += piece;
  }
  return 0;
}

}  // namespace

int hsjrnread(qv_journal_t *journal, void *, char **text_inout, void (*writer)(void *, const char *, size_t),
              void *context, int flags) {
  if (journal == nullptr) return 1;
  jrnctx c;
  std::memcpy(c.reader.tag, "nevo", 4);
  c.reader.piece = jrnpiece;
  c.reader.context = &c;
  c.wide = (flags & 1) != 0;
  c.writer = writer;
  c.context = context;
  if (journal->ops->read(journal, &c.reader) != QV_OK) return 1;
  if (text_inout != nullptr) {
    if (c.wide) c.text.append(4, '\0');  // a two-unit terminator
    char *out = static_cast<char *>(std::malloc(c.text.size() + 1));
    if (out != nullptr) {
      std::memcpy(out, c.text.data(), c.text.size());
      out[c.text.size()] = '\0';
    }
    *text_inout = out;
  }
  return 0;
}

void hskmsgdrain(int print) {
  hs_global_t *g = hsglobal();
  if (g == nullptr || g->thrkern == nullptr || g->thrkern->journal == nullptr) return;
  qv_journal_t *j = g->thrkern->journal;
  if (j->ops->pending(j) == 0) return;
  char *text = nullptr;
  hsjrnread(j, nullptr, &text, nullptr, nullptr, 0);
  if (text != nullptr) {
    if (print) hslog("%s\n", text);
    std::free(text);
  }
}

int hssocket(int family, int type, int protocol) {
  int fd;
  while ((fd = socket(family, type | SOCK_CLOEXEC, protocol)) == 0) {
  }
  return fd;
}
