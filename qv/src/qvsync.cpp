// Kernel locks, events, thread-local keys and tasks, over pthreads.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qvmkint.h"

// ---- Locks -----------------------------------------------------------------------------------------------
namespace {

struct qvlock : qv_lock_t {
  int kind;
  char name[32];
  union {
    pthread_mutex_t m;
    pthread_rwlock_t rw;
  };
  // Holders of a shared/exclusive lock: the rwlock takes any unlock as a reader's when the caller is not its
  // writer, so an unlock of a lock nobody holds (a second release) would break its count for good.
  std::atomic<pid_t> writer{0};
  std::atomic<int> readers{0};
};

qv_rc_t lock_acquire(qv_lock_t *lock, int exclusive, int wait) {
  if (lock == nullptr) return QV_E_INVALID;
  auto *l = static_cast<qvlock *>(lock);
  int rc;
  if (l->kind == QV_LOCK_PLAIN) {
    rc = wait ? pthread_mutex_lock(&l->m) : pthread_mutex_trylock(&l->m);
  } else if (exclusive) {
    rc = wait ? pthread_rwlock_wrlock(&l->rw) : pthread_rwlock_trywrlock(&l->rw);
  } else {
    while ((rc = wait ? pthread_rwlock_rdlock(&l->rw) : pthread_rwlock_tryrdlock(&l->rw)) == EAGAIN && wait) {
      sched_yield();  // too many readers at once: try again
    }
  }
  if (rc == 0 && l->kind != QV_LOCK_PLAIN) {
    if (exclusive) {
      l->writer.store(gettid());
    } else {
      l->readers.fetch_add(1);
    }
  }
  if (rc == 0) return QV_OK;
  return rc == EBUSY ? QV_E_TIMEOUT : QV_E_FAILED;
}

qv_rc_t lock_release(qv_lock_t *lock) {
  if (lock == nullptr) return QV_E_INVALID;
  auto *l = static_cast<qvlock *>(lock);
  if (l->kind != QV_LOCK_PLAIN) {
    // The caller's own exclusive hold, else one of the shared holds; a lock held neither way is refused.
    pid_t self = gettid();
    if (!l->writer.compare_exchange_strong(self, 0)) {
      int n = l->readers.load();
      do {
        if (n <= 0) return QV_E_FAILED;
      } while (!l->readers.compare_exchange_weak(n, n - 1));
    }
  }
  int rc = l->kind == QV_LOCK_PLAIN ? pthread_mutex_unlock(&l->m) : pthread_rwlock_unlock(&l->rw);
  return rc == 0 ? QV_OK : QV_E_FAILED;
}

qv_rc_t lock_destroy(qv_lock_t *lock) {
  if (lock == nullptr) return QV_E_INVALID;
  auto *l = static_cast<qvlock *>(lock);
  // The C library destroys a held rwlock without a word (and a held mutex is no object to destroy either),
  // so a hold is looked for first: the lock is free only when the destroyer can take it exclusively, which is
  // refused while anybody, the destroyer too, holds it.
  if (l->kind == QV_LOCK_PLAIN) {
    if (pthread_mutex_trylock(&l->m) != 0) return QV_E_FAILED;
    pthread_mutex_unlock(&l->m);
  } else {
    if (pthread_rwlock_trywrlock(&l->rw) != 0) return QV_E_FAILED;
    pthread_rwlock_unlock(&l->rw);
  }
  int rc = l->kind == QV_LOCK_PLAIN ? pthread_mutex_destroy(&l->m) : pthread_rwlock_destroy(&l->rw);
  if (rc != 0) return QV_E_FAILED;  // still held: the lock stays usable
  delete l;
  return QV_OK;
}

const qv_lock_ops lockops = {lock_acquire, lock_release, lock_destroy};

}  // namespace

qv_rc_t qvlockcr(const char *name, int kind, qv_lock_t **out) {
  if (out == nullptr || (kind != QV_LOCK_PLAIN && kind != QV_LOCK_SHARED)) return QV_E_INVALID;
  auto *l = new (std::nothrow) qvlock;
  if (l == nullptr) return QV_E_NOMEM;
  l->ops = &lockops;
  l->kind = kind;
  std::snprintf(l->name, sizeof l->name, "%s", name != nullptr ? name : "");
  int rc;
  if (kind == QV_LOCK_PLAIN) {
    rc = pthread_mutex_init(&l->m, nullptr);
  } else {
    // Writers go first so that a stream of readers cannot starve them.
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    rc = pthread_rwlock_init(&l->rw, &a);
    pthread_rwlockattr_destroy(&a);
  }
  if (rc != 0) {
    delete l;
    return QV_E_FAILED;
  }
  *out = l;
  return QV_OK;
}

// ---- Events ----------------------------------------------------------------------------------------------
namespace {

// A wait on several events at once registers one of these with each of them.
struct multiwait {
  std::mutex m;
  std::condition_variable cv;
  int fired = -1;
};

struct qvevent : qv_event_t {
  std::mutex m;
  std::condition_variable cv;
  bool manual = false;
  bool state = false;
  int sleepers = 0;  // single waits in progress
  std::vector<std::pair<multiwait *, int>> multi;
};

qv_rc_t event_set(qv_event_t *event) {
  if (event == nullptr) return QV_E_INVALID;
  auto *e = static_cast<qvevent *>(event);
  std::lock_guard<std::mutex> g(e->m);
  e->state = true;
  for (auto &[w, idx] : e->multi) {
    std::lock_guard<std::mutex> wg(w->m);
    if (w->fired >= 0) continue;
    w->fired = idx;
    w->cv.notify_one();
    if (!e->manual) {  // an auto-reset event wakes one waiter and clears again
      e->state = false;
      return QV_OK;
    }
  }
  if (e->sleepers > 0) {
    if (e->manual) {
      e->cv.notify_all();
    } else {
      e->cv.notify_one();
    }
  }
  return QV_OK;
}

qv_rc_t event_reset(qv_event_t *event) {
  if (event == nullptr) return QV_E_INVALID;
  auto *e = static_cast<qvevent *>(event);
  std::lock_guard<std::mutex> g(e->m);
  e->state = false;
  return QV_OK;
}

qv_rc_t event_destroy(qv_event_t *event) {
  if (event == nullptr) return QV_E_INVALID;
  delete static_cast<qvevent *>(event);
  return QV_OK;
}

const qv_event_ops eventops = {event_set, event_reset, event_destroy};

// A time-out past this (a century) is a wait without limit: the clock's deadline in nanoseconds would not
// hold it.
constexpr int64_t kLongestWaitMs = int64_t{100} * 365 * 24 * 3600 * 1000;
bool forever(int64_t timeout_ms) { return timeout_ms < 0 || timeout_ms > kLongestWaitMs; }

qv_rc_t waitone(qvevent *e, int64_t timeout_ms) {
  std::unique_lock<std::mutex> g(e->m);
  if (!e->state) {
    e->sleepers++;
    if (forever(timeout_ms)) {
      e->cv.wait(g, [e] { return e->state; });
    } else {
      e->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [e] { return e->state; });
    }
    e->sleepers--;
    if (!e->state) return QV_E_TIMEOUT;
  }
  if (!e->manual) e->state = false;
  return QV_OK;
}

}  // namespace

qv_rc_t qveventcr(int manual_reset, int initially_set, qv_event_t **out) {
  if (out == nullptr) return QV_E_INVALID;
  auto *e = new (std::nothrow) qvevent;
  if (e == nullptr) return QV_E_NOMEM;
  e->ops = &eventops;
  e->manual = manual_reset != 0;
  e->state = initially_set != 0;
  *out = e;
  return QV_OK;
}

qv_rc_t qvkevwait(int count, qv_event_t **events, int *index_out, int64_t timeout_ms) {
  if (count <= 0 || events == nullptr) return QV_E_INVALID;
  for (int i = 0; i < count; i++) {
    if (events[i] == nullptr) return QV_E_INVALID;
  }
  if (count == 1) {
    qv_rc_t rc = waitone(static_cast<qvevent *>(events[0]), timeout_ms);
    if (rc == QV_OK && index_out != nullptr) *index_out = 0;
    return rc;
  }
  multiwait w;
  int got = -1;
  int registered = 0;
  try {
    for (; registered < count; registered++) {
      auto *e = static_cast<qvevent *>(events[registered]);
      std::lock_guard<std::mutex> g(e->m);
      // The wait's own lock is held while the event is looked at: an event registered with earlier may fire
      // the wait meanwhile (and, auto-reset, give its set to it). Then that event is the wait's, and this
      // one's set stays for another wait; a set taken here marks the wait fired before any other can.
      std::lock_guard<std::mutex> wg(w.m);
      if (w.fired >= 0) break;
      if (e->state) {
        if (!e->manual) e->state = false;
        w.fired = registered;
        got = registered;
        break;
      }
      e->multi.emplace_back(&w, registered);
    }
  } catch (const std::bad_alloc &) {
    got = -2;
  }
  if (got == -1) {
    std::unique_lock<std::mutex> g(w.m);
    if (forever(timeout_ms)) {
      w.cv.wait(g, [&w] { return w.fired >= 0; });
    } else {
      w.cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&w] { return w.fired >= 0; });
    }
  }
  for (int i = 0; i < registered; i++) {
    auto *e = static_cast<qvevent *>(events[i]);
    std::lock_guard<std::mutex> g(e->m);
    auto &v = e->multi;
    v.erase(std::remove_if(v.begin(), v.end(), [&w](const auto &p) { return p.first == &w; }), v.end());
  }
  if (got < 0) {
    // A set may have fired the wait after it timed out, or while it registered (also when it then ran out of
    // memory): that set was given to this wait and is its answer.
    std::lock_guard<std::mutex> g(w.m);
    if (w.fired >= 0) got = w.fired;
  }
  if (got == -2) return QV_E_NOMEM;
  if (got < 0) return QV_E_TIMEOUT;
  if (index_out != nullptr) *index_out = got;
  return QV_OK;
}

// ---- Keys ------------------------------------------------------------------------------------------------
namespace {

struct qvkey : qv_key_t {
  pthread_key_t key;
};

qv_rc_t key_get(qv_key_t *key, void **value_out) {
  if (key == nullptr || value_out == nullptr) return QV_E_INVALID;
  *value_out = pthread_getspecific(static_cast<qvkey *>(key)->key);
  return QV_OK;
}

qv_rc_t key_set(qv_key_t *key, void *value) {
  if (key == nullptr) return QV_E_INVALID;
  return pthread_setspecific(static_cast<qvkey *>(key)->key, value) == 0 ? QV_OK : QV_E_NOMEM;
}

qv_rc_t key_destroy(qv_key_t *key) {
  if (key == nullptr) return QV_E_INVALID;
  auto *k = static_cast<qvkey *>(key);
  pthread_key_delete(k->key);
  delete k;
  return QV_OK;
}

const qv_key_ops keyops = {key_get, key_set, key_destroy};

}  // namespace

qv_rc_t qvkeycr(qv_keydtor_fn destructor, qv_key_t **out) {
  if (out == nullptr) return QV_E_INVALID;
  auto *k = new (std::nothrow) qvkey;
  if (k == nullptr) return QV_E_NOMEM;
  k->ops = &keyops;
  if (pthread_key_create(&k->key, destructor) != 0) {
    delete k;
    return QV_E_FAILED;
  }
  *out = k;
  return QV_OK;
}

// ---- Tasks -----------------------------------------------------------------------------------------------
namespace {

// The calling thread's task. A pthread key rather than thread_local: the module is loaded with dlopen, and
// its dynamic TLS blocks are recycled with thread stacks in ways the thread sanitizer cannot follow.
pthread_key_t g_current;
pthread_once_t g_current_once = PTHREAD_ONCE_INIT;
void makecurrent() { pthread_key_create(&g_current, nullptr); }
qvtask *getcurrent() {
  pthread_once(&g_current_once, makecurrent);
  return static_cast<qvtask *>(pthread_getspecific(g_current));
}
void setcurrent(qvtask *t) {
  pthread_once(&g_current_once, makecurrent);
  pthread_setspecific(g_current, t);
}

qvtask *T(qv_task_t *t) { return static_cast<qvtask *>(t); }

qv_rc_t task_evwait(qv_task_t *, int count, qv_event_t **events, int *index_out, int64_t timeout_ms) {
  return qvkevwait(count, events, index_out, timeout_ms);
}

uint64_t task_id(qv_task_t *task) { return task == nullptr ? 0 : T(task)->tid; }

qv_rc_t task_sethandler(qv_task_t *task, qv_exc_fn fn, void *context) {
  if (task == nullptr) return QV_E_INVALID;
  T(task)->handler = fn;
  T(task)->hcontext = context;
  return QV_OK;
}

qv_rc_t task_setcapture(qv_task_t *task, sigjmp_buf *jb) {
  if (task == nullptr) return QV_E_INVALID;
  T(task)->capture = jb;
  return QV_OK;
}

qv_rc_t task_excstat(qv_task_t *task) { return task == nullptr ? 0 : T(task)->excstat; }

constexpr size_t kAltStack = 64 * 1024;

}  // namespace

const qv_task_ops qvtaskops = {task_evwait, task_id, task_sethandler, task_setcapture, task_excstat};

void qvtaskinit(qvtask *task, qvroot *root) {
  task->ops = &qvtaskops;
  task->root = root;
  task->tid = static_cast<uint64_t>(syscall(SYS_gettid));
}

qvtask *qvcurtask() { return getcurrent(); }

qvtask *qvtaskbind(qvroot *root) {
  auto *t = new (std::nothrow) qvtask;
  if (t == nullptr) return nullptr;
  qvtaskinit(t, root);
  // Faults are handled on an alternate stack so that a stack overflow is still reported.
  t->altstack = std::malloc(kAltStack);
  if (t->altstack != nullptr) {
    stack_t ss{};
    ss.ss_sp = t->altstack;
    ss.ss_size = kAltStack;
    if (sigaltstack(&ss, nullptr) != 0) {
      std::free(t->altstack);
      t->altstack = nullptr;
    }
  }
  setcurrent(t);
  return t;
}

void qvtaskunbind(qvtask *task) {
  if (task == nullptr) return;
  if (getcurrent() == task) setcurrent(nullptr);
  if (task->altstack != nullptr) {
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    std::free(task->altstack);
  }
  delete task;
}
