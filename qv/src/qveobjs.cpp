// Extension "qveobjs": the object extension that takes the server's table-services method vector once and
// hands it to the drivers, which read and write the server's tables through its slots.
#include <atomic>

#include "qvmkint.h"
#include "qvts.h"

namespace {

// The vector is the process's: the server hands it over once and never changes it afterwards.
std::atomic<void *const *> handed{nullptr};

qv_rc_t init(qv_ext_t *, void *const *slots, int32_t count) {
  if (slots == nullptr && count == 0) {  // the server withdraws its vector (its start was undone)
    handed.store(nullptr, std::memory_order_release);
    return QV_OK;
  }
  if (slots == nullptr || count != QV_TS_NSLOTS) return QV_E_INVALID;
  handed.store(slots, std::memory_order_release);
  return QV_OK;
}

void *const *methods(qv_ext_t *, int32_t *count) {
  void *const *v = handed.load(std::memory_order_acquire);
  if (count != nullptr) *count = v != nullptr ? QV_TS_NSLOTS : 0;
  return v;
}

const qv_eobjs_ops eobjsops = {init, methods};

}  // namespace

// The vector as the driver manager hands it to its drivers.
void *const *qvtsmethods(int32_t *count) { return methods(nullptr, count); }

namespace {

qv_rc_t make(qvroot *root, qv_pool_t *, qv_ext_t **out) { return qvextplain(root, "qveobjs", &eobjsops, out); }

}  // namespace

QV_EXTENSION("qveobjs", make);
