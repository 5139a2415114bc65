// Start of the kernel's table services, once per process: the driver manager, the string builders, the two
// pipelines of encoding 28, the pool, the object extension and the hand-over of the method vector. Each step
// is skipped when its result exists; a failed step undoes every step before it, so the state stays clear.
#include <mutex>

#include "hptsmeth.h"
#include "hsglobal.h"
#include "hslog.h"
#include "hsnls.h"
#include "hsnlsops.h"
#include "hstsops.h"

namespace {

// The start's lock: held from the first look at the state to the hand-over of the vector, so a second
// thread sees either no state or the whole of it.
std::mutex startlock;
hp_qvts_t state{};
hp_qvtsfail_fn failhook = nullptr;

bool fails(int step) { return failhook != nullptr && failhook(step) != 0; }

// The kernel state's own pool (the host layer's "hsglobal pool"), or null.
hs_kpool_t *kernelpool() {
  hs_global_t *g = hsglobal();
  if (g == nullptr || g->thrkern == nullptr) return nullptr;
  return reinterpret_cast<hs_kpool_t *>(g->thrkern->defpool);
}

// Releases everything the state holds and clears it. The vector lives in the pool: a pool of the start's
// own goes with it, a shared pool gets the block back.
void undo(hp_qvts_t *s) {
  if (s->eobjs != nullptr) {
    if (s->meth != nullptr) (void)hstsobjsinit(s->eobjs, nullptr, 0);
    hskextrelease(s->eobjs);
  }
  if (s->meth != nullptr) hskpoolput(s->pool, s->meth, -1);
  if (s->ownpool != 0) hskpooldel(s->pool);
  qv_ext_t *nls = hsnlssess();
  if (nls != nullptr) {
    if (s->tokernel != nullptr) hsnlsconvfree(nls, s->tokernel);
    if (s->fromkernel != nullptr) hsnlsconvfree(nls, s->fromkernel);
  }
  if (s->string != nullptr) hskextrelease(s->string);
  if (s->edcm != nullptr) hskextrelease(s->edcm);
  *s = hp_qvts_t{};
}

hs_rc_t failed(hp_qvts_t *s, const char *reason) {
  if (reason != nullptr) hslog("hpqvtsinit: QVTS initialization failed: Reason=%s\n", reason);
  undo(s);
  return HP_RC_QVTSINIT;
}

}  // namespace

hs_rc_t hpqvtsinit(void) {
  std::lock_guard<std::mutex> g(startlock);
  hp_qvts_t *s = &state;
  if (s->meth != nullptr) return 0;  // started, and the vector handed over
  // 1 and 2: the driver manager and the string builders.
  if (s->edcm == nullptr && (fails(1) || (s->edcm = hskextload("qvedcm")) == nullptr))
    return failed(s, "Could not load QVEDCM extension handle");
  if (s->string == nullptr && (fails(2) || (s->string = hskextload("qvstring")) == nullptr))
    return failed(s, "Could not load QVSTRING extension handle");
  // 3: the two pipelines between the session text form (encoding 28) and 16-bit text.
  if (s->tokernel == nullptr || s->fromkernel == nullptr) {
    qv_ext_t *nls = hsnlssess();
    if (fails(3) || nls == nullptr) return failed(s, nullptr);
    if (s->tokernel == nullptr && hsnlspipe(nls, 28, 1, &s->tokernel) != QV_OK) return failed(s, nullptr);
    if (s->fromkernel == nullptr && hsnlspipe(nls, 28, 0, &s->fromkernel) != QV_OK) return failed(s, nullptr);
  }
  // 4: the kernel state's pool, or one of the start's own.
  if (s->pool == nullptr) {
    if (fails(4)) return failed(s, nullptr);
    s->pool = kernelpool();
    if (s->pool == nullptr) {
      if ((s->pool = hskpoolcr(0, 0, "hpqvts pool")) == nullptr) return failed(s, nullptr);
      s->ownpool = 1;
    }
  }
  // 5: the object extension.
  if (s->eobjs == nullptr && (fails(5) || (s->eobjs = hskextload("qveobjs")) == nullptr))
    return failed(s, "Could not load QVEOBJS extension handle");
  // 6 and 7: the vector, filled and handed over.
  auto *v = fails(6) ? nullptr : static_cast<hp_tsmeth_t *>(hskpoolget(s->pool, sizeof(hp_tsmeth_t), HS_KPOOL_CLEAR));
  if (v == nullptr) return failed(s, "Could not allocate memory for method table ");
  s->meth = v;
  hptsmethinit(v);
  if (fails(7) || hstsobjsinit(s->eobjs, reinterpret_cast<void *const *>(v), HP_TSMETH_SLOTS) != QV_OK)
    return failed(s, "Could not initialize QVEOBJS extension");
  return 0;
}

const hp_qvts_t *hpqvtsstate(void) {
  std::lock_guard<std::mutex> g(startlock);
  return &state;
}

void hpqvtsfailhook(hp_qvtsfail_fn hook) {
  std::lock_guard<std::mutex> g(startlock);
  failhook = hook;
}

void hpqvtsreset(void) {
  std::lock_guard<std::mutex> g(startlock);
  undo(&state);
}
