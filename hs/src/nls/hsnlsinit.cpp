// Start and end of the language services: the process's NLS state in hs_global_t, with its lock, entry list,
// the kernel's language service "qvnls" and the pipeline from encoding 28 to kernel characters.
#include "hsglobal.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsnlsint.h"
#include "qvnls.h"

hs_nlsstate_t *hsnlsstate(void) {
  hs_global_t *g = hsglobal();
  return g != nullptr ? g->nls : nullptr;
}

namespace {

void setstate(hs_nlsstate_t *st) {
  hs_global_t *g = hsglobal();
  if (g != nullptr) g->nls = st;
}

// The kernel's language service, loaded by name from the root.
qv_ext_t *loadservice(hs_thrkern_t *k) {
  if (k == nullptr || k->root == nullptr) return nullptr;
  qv_ext_t *ext = nullptr;
  if (k->root->ops->extload(k->root, "qvnls", 5, k->defpool, &ext) != QV_OK) return nullptr;
  return ext;
}

}  // namespace

hs_rc_t hsnlsinit(void) {
  hs_global_t *g = hsglobal();
  // Host services start-up runs this once the global record exists; a caller before start-up starts them.
  if (g == nullptr) return hsgblinit();
  if (g->nls != nullptr) return 0;
  auto *st = static_cast<hs_nlsstate_t *>(hscalloc(1, sizeof(hs_nlsstate_t)));
  if (st == nullptr) return HSTRACE(HS_RC_NOMEM);
  setstate(st);
  st->next = st->prev = hsnlshead(st);
  if (hsmutexinit(&st->lock, nullptr, "nlslock") != 0) {
    hsnlsterm();
    return HSTRACE(HS_RC_NOOBJECT);
  }
  st->service = loadservice(g->thrkern);
  if (st->service == nullptr) {
    hslog("hsnlsinit: qvNLS initialization failed: Reason=Could not get QV NLS handle\n");
    hsnlsterm();
    return HSTRACE(QV_RC_FAILED);
  }
  const qv_nls_ops *ops = qvnlsops(st->service);
  if (ops->pipecreate(st->service, 28, QVNLS_TO_KERNEL, &st->pipe28) != 0 || st->pipe28 == nullptr) {
    hslog("NLSASSERT failed: %s line=%d\n", "hsnlsinit", 153);
    hsnlsterm();
    return HSTRACE(HS_RC_NLSPIPE28);
  }
  // The thread kernel record's pipelines between single-byte text (encoding 28) and kernel characters, made
  // once for the process with the first language service.
  hs_thrkern_t *k = g->thrkern;
  if (k->pipe_to_kernel == nullptr) {
    qv_nlsconv_t *p = nullptr;
    if (ops->pipecreate(st->service, 28, QVNLS_TO_KERNEL, &p) != 0 || p == nullptr) {
      hslog("ERROR: Unable to create ascii to threaded kernel character transcoding pipeline \n");
      hsnlsterm();
      return HSTRACE(HS_RC_NOOBJECT);
    }
    k->pipe_to_kernel = p;
  }
  if (k->pipe_from_kernel == nullptr) {
    qv_nlsconv_t *p = nullptr;
    if (ops->pipecreate(st->service, 28, QVNLS_FROM_KERNEL, &p) != 0 || p == nullptr) {
      hslog("ERROR: Unable to create threaded kernel character to ascii transcoding pipeline \n");
      hsnlsterm();
      return HSTRACE(HS_RC_NOOBJECT);
    }
    k->pipe_from_kernel = p;
  }
  return 0;
}

void hsnlsterm(void) {
  hs_nlsstate_t *st = hsnlsstate();
  if (st == nullptr) return;
  qv_ext_t *nls = st->service;
  hs_nlsent_t *head = hsnlshead(st);
  while (st->next != nullptr && st->next != head) {
    hs_nlsent_t *e = st->next;
    e->prev->next = e->next;
    e->next->prev = e->prev;
    --st->count;
    if (e->flags & HS_NLSENT_KEEP) continue;
    hs_nlsenc_t &h = e->handle;
    if (qvnlsops(nls)->convdestroy(nls, h.tokernel) != 0) {
      hslog("hsnlsterm(): Unable to destroy encoding (%d) to QVChar pipeline\n", static_cast<int>(h.encoding));
    }
    if (qvnlsops(nls)->convdestroy(nls, h.fromkernel) != 0) {
      hslog("hsnlsterm(): Unable to destroy QVChar to encoding (%d) pipeline\n", static_cast<int>(h.encoding));
    }
    if (h.sm != nullptr) qvnlsops(nls)->smdestroy(nls, h.sm);
    hslockdel(&e->lock);
    hsfree(e);
  }
  if (nls != nullptr) {
    if (st->pipe28 != nullptr) qvnlsops(nls)->convdestroy(nls, st->pipe28);
    // The thread kernel record's pipelines stay: they belong to the process's host services.
    nls->ops->release(nls);
  }
  st->module = nullptr;  // no module is ever opened into the state
  hslockdel(&st->lock);
  hsfree(st);
  setstate(nullptr);
}
