// Extension "qvepdl", thread pooling: each start runs the entry on its own kernel task, on a new thread, or
// (startkept) on a kept thread that finished an earlier kept start and waits for the next.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <new>
#include <thread>

#include "qvmkint.h"

namespace {

struct startrec {
  qv_thrpool_t *pool;
  qv_poolentry_fn entry;
  void *arg;
};

// A kept thread waiting for its next run (on the thread's own stack; listed in the pool while it waits).
struct keeper {
  std::condition_variable cv;
  qv_poolentry_fn entry = nullptr;  // the next run, set by startkept under the pool's lock
  void *arg = nullptr;
  bool quit = false;                // set by pooldel
  // Hand-overs whose wake-up is still being sent: startkept wakes the keeper after it has released the
  // pool's lock (so the woken thread does not at once block on that lock), and the keeper's record must
  // outlive that wake-up.
  std::atomic<int> waking{0};
};

}  // namespace

struct qv_thrpool_t {
  qvroot *root;
  std::mutex m;
  int running = 0;  // threads that run an entry or wait as keepers
  bool closed = false;
  std::vector<keeper *> waiting;
  char name[32];
};

namespace {

void finish(qv_thrpool_t *p) {
  bool last;
  {
    std::lock_guard<std::mutex> g(p->m);
    last = --p->running == 0 && p->closed;
  }
  if (last) delete p;
}

void runentry(qv_thrpool_t *pool, qv_poolentry_fn entry, void *arg) {
  qvtask *task = qvtaskbind(pool->root);
  if (task != nullptr) {
    entry(arg, task);
    qvtaskunbind(task);
  } else {
    // Without memory for a task the entry still runs, on the root's default task.
    entry(arg, &pool->root->deftask);
  }
}

void *threadmain(void *a) {
  startrec s = *static_cast<startrec *>(a);
  delete static_cast<startrec *>(a);
  runentry(s.pool, s.entry, s.arg);
  finish(s.pool);
  return nullptr;
}

// How long a kept thread waits for its next run, in milliseconds: VORN_POOL_KEEPMS when it holds a whole
// number from 0 to 600000, else QV_POOL_KEEPMS; read once. The tests that wait for a server's threads to
// come back to their count after a delivery set a short one rather than wait the usual time out.
int keepms() {
  static const int ms = [] {
    const char *v = std::getenv("VORN_POOL_KEEPMS");
    if (v == nullptr || *v < '0' || *v > '9') return QV_POOL_KEEPMS;
    char *end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return *end == '\0' && n <= 600000 ? static_cast<int>(n) : QV_POOL_KEEPMS;
  }();
  return ms;
}

// A kept thread: its first run, then further runs as startkept hands them over, until it has waited
// keepms() in vain, enough others wait or the pool closes.
void *keptmain(void *a) {
  startrec s = *static_cast<startrec *>(a);
  delete static_cast<startrec *>(a);
  qv_thrpool_t *p = s.pool;
  keeper me;
  qv_poolentry_fn entry = s.entry;
  void *arg = s.arg;
  for (;;) {
    runentry(p, entry, arg);
    std::unique_lock<std::mutex> g(p->m);
    if (p->closed || static_cast<int>(p->waiting.size()) >= QV_POOL_KEEPMAX) break;
    me.entry = nullptr;
    p->waiting.push_back(&me);
    me.cv.wait_for(g, std::chrono::milliseconds(keepms()), [&] { return me.entry != nullptr || me.quit; });
    if (me.entry == nullptr) {
      // Timed out or told to quit: off the list (pooldel has emptied it already).
      auto at = std::find(p->waiting.begin(), p->waiting.end(), &me);
      if (at != p->waiting.end()) p->waiting.erase(at);
      break;
    }
    entry = me.entry;
    arg = me.arg;
  }
  // The record lives on this stack: a hand-over that is still waking it finishes first.
  while (me.waking.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  finish(p);
  return nullptr;
}

qv_rc_t spawn(qv_thrpool_t *pool, void *(*main)(void *), qv_poolentry_fn entry, void *arg) {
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
  int rc = pthread_create(&t, &a, main, s);
  pthread_attr_destroy(&a);
  if (rc != 0) {
    delete s;
    finish(pool);
    return QV_E_FAILED;
  }
  return QV_OK;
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
  return spawn(pool, threadmain, entry, arg);
}

qv_rc_t startkept(qv_thrpool_t *pool, qv_poolentry_fn entry, void *arg) {
  if (pool == nullptr || entry == nullptr) return QV_E_INVALID;
  keeper *k = nullptr;
  {
    std::lock_guard<std::mutex> g(pool->m);
    if (pool->closed) return QV_E_FAILED;
    if (!pool->waiting.empty()) {
      k = pool->waiting.back();
      pool->waiting.pop_back();
      k->entry = entry;
      k->arg = arg;
      k->waking.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (k == nullptr) return spawn(pool, keptmain, entry, arg);
  // Woken outside the lock: the keeper finds its entry set whether it wakes here or on its own.
  k->cv.notify_one();
  k->waking.fetch_sub(1, std::memory_order_release);
  return QV_OK;
}

qv_rc_t pooldel(qv_thrpool_t *pool) {
  if (pool == nullptr) return QV_E_INVALID;
  bool now;
  {
    std::lock_guard<std::mutex> g(pool->m);
    pool->closed = true;
    now = pool->running == 0;
    for (keeper *k : pool->waiting) {
      k->quit = true;
      k->cv.notify_one();
    }
    pool->waiting.clear();
  }
  if (now) delete pool;
  return QV_OK;
}

const qv_epdl_ops epdlops = {poolcr, start, pooldel, startkept};

qv_rc_t make(qvroot *root, qv_pool_t *, qv_ext_t **out) { return qvextplain(root, "qvepdl", &epdlops, out); }

}  // namespace

QV_EXTENSION("qvepdl", make);
