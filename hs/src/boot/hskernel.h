// The host layer's face of the kernel root's and tasks' own operations for the folders above: kernel
// properties, the current task's fatal-condition handler and its jump buffer.
#pragma once

#include <csetjmp>
#include <cstddef>

#include "hsglobal.h"

// Sets kernel property `name` to value[0..len) on the root hsqvroot (QV_OK; QV_E_FAILED without a kernel).
inline qv_rc_t hskprop(const char *name, size_t namelen, const void *value, size_t len) {
  qv_kernel_t *root = hsqvroot();
  if (root == nullptr) return QV_E_FAILED;
  return root->ops->setprop(root, name, namelen, value, len);
}
// The calling thread's task of the kernel root `root`, or null.
inline qv_task_t *hskcurtask(qv_kernel_t *root) { return root != nullptr ? root->ops->curtask(root) : nullptr; }
// Sets a task's fatal-condition handler.
inline qv_rc_t hsktaskhandler(qv_task_t *task, qv_exc_fn fn, void *context) {
  return task->ops->sethandler(task, fn, context);
}
// Sets (or, with null, clears) the jump buffer a task's handed-back exception returns to.
inline qv_rc_t hsktaskcapture(qv_task_t *task, sigjmp_buf *jb) { return task->ops->setcapture(task, jb); }
// Copies at most *inout_len bytes of kernel property `name` into out and stores the value's full length.
inline qv_rc_t hskgetprop(const char *name, size_t namelen, void *out, size_t *inout_len) {
  qv_kernel_t *root = hsqvroot();
  if (root == nullptr) return QV_E_FAILED;
  return root->ops->getprop(root, name, namelen, out, inout_len);
}
// A named in-memory journal of `size` bytes in the kernel pool `pool` (hs/src/mem/hskpool.h) in *out;
// QV_E_FAILED without a kernel.
struct hs_kpool_t;
inline qv_rc_t hskjournalcr(const char *name, size_t size, hs_kpool_t *pool, qv_journal_t **out) {
  qv_kernel_t *root = hsqvroot();
  if (root == nullptr) return QV_E_FAILED;
  return root->ops->journalcr(root, name, size, reinterpret_cast<qv_pool_t *>(pool), out);
}
// Destroys a journal made by hskjournalcr.
inline qv_rc_t hskjournaldel(qv_journal_t *journal) { return journal->ops->destroy(journal); }
// A kernel lock's acquire (exclusive 1, else shared; wait 0 fails at once instead of waiting) and release.
inline qv_rc_t hsklockget(qv_lock_t *lock, int exclusive, int wait) { return lock->ops->acquire(lock, exclusive, wait); }
inline qv_rc_t hsklockput(qv_lock_t *lock) { return lock->ops->release(lock); }
