// Launch service of the host layer (see hsels.h).
#include "hsels.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "hsglobal.h"

namespace {

// Held across the check and the store of the launch field, so that two first callers cannot both
// load the service.
std::mutex g_loadm;

// Loads the service on first use. A failed load gives null and leaves *ext alone; its status is
// dropped, so hslaunch and hselsround answer QV_E_FAILED.
const qv_els_ops *ops(qv_ext_t **ext) {
  if (hselsload() != 0) return nullptr;
  hs_global_t *g = hsglobal();
  *ext = static_cast<qv_ext_t *>(g->thrkern->launch);
  return static_cast<const qv_els_ops *>((*ext)->iface);
}

}  // namespace

hs_rc_t hselsload(void) {
  // Must come before hsglobal(): this call may start host services, and until then there is no
  // record to read.
  qv_kernel_t *root = hsqvroot();
  hs_global_t *g = hsglobal();
  if (root == nullptr || g == nullptr || g->thrkern == nullptr) return QV_E_FAILED;
  std::lock_guard<std::mutex> lock(g_loadm);
  if (g->thrkern->launch != nullptr) return 0;
  qv_ext_t *ext = nullptr;
  qv_rc_t rc = root->ops->extload(root, "qvels", 5, nullptr, &ext);
  if (rc != QV_OK) return rc;
  g->thrkern->launch = ext;
  return 0;
}

// Only looks: unlike hselsload it neither starts host services nor loads anything.
int hselsloaded(void) {
  hs_global_t *g = hsglobal();
  return g != nullptr && g->thrkern != nullptr && g->thrkern->launch != nullptr;
}

hs_rc_t hslaunch(const qv_elslaunch_t *record, qv_proc_t **out) {
  qv_ext_t *ext = nullptr;
  const qv_els_ops *o = ops(&ext);
  if (o == nullptr) return QV_E_FAILED;
  return o->launch(ext, record, out);
}

int64_t hsprocpid(qv_proc_t *proc) { return proc != nullptr ? proc->ops->pid(proc) : -1; }

hs_rc_t hsprocread(qv_proc_t *proc, void *buffer, size_t n, size_t *got) {
  if (proc == nullptr) return QV_E_INVALID;
  return proc->ops->read(proc, buffer, n, got);
}

hs_rc_t hsprocwait(qv_proc_t *proc, int64_t timeout_ms, int *status) {
  if (proc == nullptr) return QV_E_INVALID;
  return proc->ops->wait(proc, timeout_ms, status);
}

hs_rc_t hsprocstop(qv_proc_t *proc) { return proc != nullptr ? proc->ops->stop(proc, 0) : QV_E_INVALID; }

void hsprocfree(qv_proc_t *proc) {
  if (proc != nullptr) proc->ops->release(proc);
}

hs_rc_t hselsround(void) {
  qv_ext_t *ext = nullptr;
  const qv_els_ops *o = ops(&ext);
  return o != nullptr ? o->round(ext) : QV_E_FAILED;
}

int hsinhandle(const char *name) {
  qv_ext_t *ext = nullptr;
  const qv_els_ops *o = ops(&ext);
  int fd = -1;
  // A service that cannot be loaded and a failed lookup both give -1.
  if (o == nullptr || o->handle(ext, name, &fd) != QV_OK) return -1;
  return fd;
}

int hsinhcopy(int in, int out) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    // A write may take only part of the block: with n = 100 and 60 written, the next pass sends 40
    // bytes from buf + 60.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // Zero counts as failure too, since retrying without progress could loop forever.
      if (w <= 0) return 1;
      done += w;
    }
  }
}
