// The grid kernel root of the process's run-time kernel (see hsgridk.h).
#include "hsgridk.h"

#include <mutex>

#include "hsglobal.h"

mgroot_t *hsgridroot(void) {
  static std::mutex m;
  static mgroot_t *root = nullptr;
  std::lock_guard<std::mutex> l(m);
  if (root != nullptr) return root;
  qv_kernel_t *k = hsqvroot();
  if (k == nullptr) return nullptr;
  qv_ext_t *ext = nullptr;
  // The extension stays loaded for the process: the root is handed to every engine of it.
  if (k->ops->extload(k, "qvgrid", 6, nullptr, &ext) != QV_OK || ext == nullptr) return nullptr;
  root = static_cast<mgroot_t *>(const_cast<void *>(ext->iface));
  return root;
}
