// Extension "qvepdl", thread pooling: each start runs the entry on a new thread with its own kernel task.
#include <pthread.h>

#include <new>

#include "qvmkint.h"

struct qv_thrpool_t {
  qvroot *root;
  std::mutex m;
  int running = 0;
  bool closed = false;
  char name[32];
};

namespace {

struct startrec {
  qv_thrpool_t *pool;
  qv_poolentry_fn entry;
  void *arg;
};

void finish(qv_thrpool_t *p) {
  bool last;
  {
    std::lock_guard<std::mutex> g(p->m);
    last = --p->running == 0 && p->closed;
  }
  if (last) delete p;
}

void *threadmain(void *a) {
  startrec s = *static_cast<startrec *>(a);
  delete static_cast<startrec *>(a);
  qvtask *task = qvtaskbind(s.pool->root);
  if (task != nullptr) {
    s.entry(s.arg, task);
    qvtaskunbind(task);
  } else {
    // Without memory for a task the entry still runs, on the root's default task.
    s.entry(s.arg, &s.pool->root->deftask);
  }
  finish(s.pool);
  return nullptr;
}

qv_rc_t poolcr(qv_ext_t *ext, const char *name, qv_thrpool_t **out) {
  if (ext == nullptr || out == nullptr) return QV_E_INVALID;
  auto *p = new (std::nothrow) qv_thrpool_t;
  if (p == nullptr) return QV_E_NOMEM;
  p->root = static_cast<qvroot *>(ext->root);
  std::snprintf(p->name, sizeof p->name, "%s", name != nullptr ? name : "");
  *out = p;
  return QV_OK;
}

qv_rc_t start(qv_thrpool_t *pool, qv_poolentry_fn entry, void *arg) {
  if (pool == nullptr || entry == nullptr) return QV_E_INVALID;
  auto *s = new (std::nothrow) startrec{pool, entry, arg};
  if (s == nullptr) return QV_E_NOMEM;
  {
    std::lock_guard<std::mutex> g(pool->m);
    if (pool->closed) {
      delete s;
      return QV_E_FAILED;
    }
    pool->running++;
  }
  pthread_attr_t a;
  pthread_attr_init(&a);
  pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(&t, &a, threadmain, s);
  pthread_attr_destroy(&a);
  if (rc != 0) {
    delete s;
    finish(pool);
    return QV_E_FAILED;
  }
  return QV_OK;
}

qv_rc_t pooldel(qv_thrpool_t *pool) {
  if (pool == nullptr) return QV_E_INVALID;
  bool now;
  {
    std::lock_guard<std::mutex> g(pool->m);
    pool->closed = true;
    now = pool->running == 0;
  }
  if (now) delete pool;
  return QV_OK;
}

const qv_epdl_ops epdlops = {poolcr, start, pooldel};

qv_rc_t make(qvroot *root, qv_pool_t *, qv_ext_t **out) { return qvextplain(root, "qvepdl", &epdlops, out); }

}  // namespace

QV_EXTENSION("qvepdl", make);
