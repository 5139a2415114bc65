// Extension "qvecradl", cradle support: runs a booted program's callback on a kernel task.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "qvmkint.h"

namespace {

struct cradle : qv_ext_t {
  qvtask *task = nullptr;
};

qv_rc_t cradle_run(qv_ext_t *ext, const void *, qv_cradlecb_fn callback, void *, const char *, char **) {
  if (ext == nullptr || callback == nullptr) return QV_E_INVALID;
  auto *c = static_cast<cradle *>(ext);
  auto *root = static_cast<qvroot *>(c->root);
  void *handle = c;
  qv_rc_t rc = root->ops->setprop(root, "QVCRADLE.HANDLE", 15, &handle, sizeof handle);
  if (rc != QV_OK) return rc;
  c->task = qvtaskbind(root);
  if (c->task == nullptr) {
    root->ops->delprop(root, "QVCRADLE.HANDLE", 15);
    return QV_E_NOMEM;
  }
  int status = callback(c, nullptr, nullptr, nullptr);
  qvtaskunbind(c->task);
  c->task = nullptr;
  root->ops->delprop(root, "QVCRADLE.HANDLE", 15);
  if (status != 0) {
    // The program's own status becomes the exit code, as a C main's would.
    std::fflush(nullptr);
    std::exit(status);
  }
  return QV_CRADLE_END;
}

qv_rc_t cradle_call(qv_ext_t *ext, const qv_routine_t *routine, int *status_out) {
  if (ext == nullptr || routine == nullptr || routine->fn == nullptr) return QV_E_INVALID;
  int status = routine->fn(routine->arg);
  if (status_out != nullptr) *status_out = status;
  return QV_OK;
}

qv_rc_t cradle_release(qv_ext_t *ext) {
  delete static_cast<cradle *>(ext);
  return QV_OK;
}

const qv_cradle_ops cradleops = {cradle_run, cradle_call};
const qv_ext_ops cradleextops = {cradle_release};

qv_rc_t make(qvroot *root, qv_pool_t *, qv_ext_t **out) {
  auto *c = new (std::nothrow) cradle;
  if (c == nullptr) return QV_E_NOMEM;
  c->ops = &cradleextops;
  c->name = "qvecradl";
  c->iface = &cradleops;
  c->root = root;
  *out = c;
  return QV_OK;
}

}  // namespace

QV_EXTENSION("qvecradl", make);
