// Threads, locks, condition variables, counting events, thread-local keys and the signal handler table of
// the host layer, built on the run-time kernel's lock, event, key and task objects and its thread pool.
#include "hsthread.h"

#include <cxxabi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "hsglobal.h"
#include "hslog.h"
#include "hsutil.h"
#include "qvboot.h"

hs_holder_t hs_recover_key = nullptr;
hs_holder_t hs_abort_routine_key = nullptr;

namespace {

qv_lock_t *L(hs_holder_t *h) { return static_cast<qv_lock_t *>(*h); }

qv_task_t *curtask(qv_kernel_t *root) {
  qv_task_t *t = root->ops->curtask(root);
  return t != nullptr ? t : root->ops->deftask(root);
}

// Waits on one kernel event through the calling thread's task.
qv_rc_t evwait(qv_event_t *ev, int64_t timeout_ms) {
  qv_kernel_t *root = hsqvroot();
  if (root == nullptr) return QV_RC_FAILED;
  qv_task_t *t = curtask(root);
  return t->ops->evwait(t, 1, &ev, nullptr, timeout_ms);
}

}  // namespace

// ---- Locks ---------------------------------------------------------------------------------------------
hs_rc_t hsmutexinit(hs_holder_t *holder, void *, const char *name) {
  if (holder == nullptr) return HS_RC_NOOBJECT;
  qv_kernel_t *root = hsqvroot();
  qv_lock_t *l = nullptr;
  if (root == nullptr || root->ops->lockcr(root, name != nullptr ? name : "vorn_lock", QV_LOCK_PLAIN, &l) != QV_OK) {
    return HS_RC_NOOBJECT;
  }
  *holder = l;
  return 0;
}

hs_rc_t hslock(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return HS_RC_NOOBJECT;
  return L(holder)->ops->acquire(L(holder), 1, 1);
}

hs_rc_t hsunlock(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return HS_RC_NOOBJECT;
  return L(holder)->ops->release(L(holder));
}

hs_rc_t hslockdel(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return 0;
  qv_rc_t rc = L(holder)->ops->destroy(L(holder));
  if (rc == QV_OK) *holder = nullptr;
  return rc;
}

hs_rc_t hsrwinit(hs_holder_t *holder, int flag, void *) {
  if (holder == nullptr || flag != 0) return -1;
  qv_kernel_t *root = hsqvroot();
  qv_lock_t *l = nullptr;
  if (root == nullptr || root->ops->lockcr(root, "vorn rwlock", QV_LOCK_SHARED, &l) != QV_OK) return -1;
  *holder = l;
  return 0;
}

hs_rc_t hsrwrdlock(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return -1;
  return L(holder)->ops->acquire(L(holder), 0, 1);
}

hs_rc_t hsrwwrlock(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return -1;
  return L(holder)->ops->acquire(L(holder), 1, 1);
}

hs_rc_t hsrwunlock(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return -1;
  return L(holder)->ops->release(L(holder));
}

hs_rc_t hsrwdestroy(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return -1;
  qv_rc_t rc = L(holder)->ops->destroy(L(holder));
  if (rc == QV_OK) *holder = nullptr;
  return rc;
}

// ---- Condition variables ---------------------------------------------------------------------------------
namespace {

struct waiter {
  waiter *prev;
  waiter *next;
  qv_event_t *ev;
  bool linked;
};

}  // namespace

struct hs_cond_t {
  const hs_condops_t *ops;
  waiter head;       // circular waiter list with a sentinel
  waiter *freelist;  // free nodes, linked through next
  void *source;      // the creator's event source (none here)
  hs_holder_t lock;  // "vrne_cond": guards the lists
  int inwait;        // threads inside a wait (guarded by lock)
};

namespace {

void unlinkw(waiter *w) {
  w->prev->next = w->next;
  w->next->prev = w->prev;
  w->linked = false;
}

hs_rc_t cond_timedwait(hs_cond_t *c, hs_holder_t *lock, int64_t timeout_ms) {
  if (c == nullptr || lock == nullptr || *lock == nullptr) return HS_RC_NOOBJECT;
  hslock(&c->lock);
  waiter *w = c->freelist;
  if (w != nullptr) {
    c->freelist = w->next;
  } else {
    // A new node and its event are made without the object's lock held.
    hsunlock(&c->lock);
    w = new (std::nothrow) waiter{};
    qv_kernel_t *root = hsqvroot();
    if (w == nullptr || root == nullptr || root->ops->eventcr(root, 1, 0, &w->ev) != QV_OK) {
      delete w;
      return HS_RC_NOOBJECT;
    }
    hslock(&c->lock);
  }
  w->next = &c->head;
  w->prev = c->head.prev;
  c->head.prev->next = w;
  c->head.prev = w;
  w->linked = true;
  c->inwait++;
  hsunlock(&c->lock);
  hsunlock(lock);
  evwait(w->ev, timeout_ms);
  hslock(&c->lock);
  if (w->linked) unlinkw(w);
  w->ev->ops->reset(w->ev);
  w->next = c->freelist;
  c->freelist = w;
  c->inwait--;
  hsunlock(&c->lock);
  hslock(lock);
  return 0;
}

hs_rc_t cond_wait(hs_cond_t *c, hs_holder_t *lock) { return cond_timedwait(c, lock, QV_INFINITE); }

hs_rc_t cond_signal(hs_cond_t *c) {
  if (c == nullptr) return HS_RC_NOOBJECT;
  hslock(&c->lock);
  if (c->head.next != &c->head) {
    waiter *w = c->head.next;
    unlinkw(w);
    w->ev->ops->set(w->ev);
  }
  hsunlock(&c->lock);
  return 0;
}

hs_rc_t cond_broadcast(hs_cond_t *c) {
  if (c == nullptr) return HS_RC_NOOBJECT;
  hslock(&c->lock);
  while (c->head.next != &c->head) {
    waiter *w = c->head.next;
    unlinkw(w);
    w->ev->ops->set(w->ev);
  }
  hsunlock(&c->lock);
  return 0;
}

hs_rc_t cond_noop(hs_cond_t *) { return 0; }

hs_rc_t cond_destroy(hs_cond_t *c) {
  if (c == nullptr) return 0;
  hslock(&c->lock);
  bool waiting = c->inwait > 0;
  hsunlock(&c->lock);
  if (waiting) {
    // The woken waiters still use the object on their way out, so it stays in place.
    cond_broadcast(c);
    return QV_RC_FAILED;
  }
  for (waiter *w = c->freelist; w != nullptr;) {
    waiter *next = w->next;
    w->ev->ops->destroy(w->ev);
    delete w;
    w = next;
  }
  hslockdel(&c->lock);
  delete c;
  return 0;
}

const hs_condops_t condops = {cond_wait, cond_timedwait, cond_signal, cond_broadcast, cond_noop, cond_destroy};

hs_cond_t *C(hs_holder_t *h) { return static_cast<hs_cond_t *>(*h); }

}  // namespace

hs_rc_t hscondcr(hs_holder_t *holder, void *, const char *) {
  if (holder == nullptr) return HS_RC_NOOBJECT;
  auto *c = new (std::nothrow) hs_cond_t{};
  if (c == nullptr) return HS_RC_NOOBJECT;
  c->ops = &condops;
  c->head.next = c->head.prev = &c->head;
  if (hsmutexinit(&c->lock, nullptr, "vrne_cond") != 0) {
    delete c;
    return HS_RC_NOOBJECT;
  }
  *holder = c;
  return 0;
}

hs_rc_t hscondwait(hs_holder_t *holder, hs_holder_t *lock) {
  if (holder == nullptr || *holder == nullptr) return HS_RC_NOOBJECT;
  return C(holder)->ops->wait(C(holder), lock);
}

hs_rc_t hscondsig(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return HS_RC_NOOBJECT;
  return C(holder)->ops->signal(C(holder));
}

hs_rc_t hsconddestroy(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return 0;
  hs_rc_t rc = C(holder)->ops->destroy(C(holder));
  if (rc == 0) *holder = nullptr;
  return rc;
}

const hs_condops_t *hscondops(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return nullptr;
  return C(holder)->ops;
}

// ---- Counting events -------------------------------------------------------------------------------------
hs_rc_t hssemainit(hs_sema_t *sema, int32_t count, int flag, const char *name) {
  if (sema == nullptr) return HS_RC_NOOBJECT;
  if (flag != 0) return -1;
  sema->count = count;
  sema->lock = nullptr;
  sema->cond = nullptr;
  if (hsmutexinit(&sema->lock, nullptr, name != nullptr ? name : "vorn_lock") != 0) return HS_RC_NOOBJECT;
  if (hscondcr(&sema->cond, nullptr, name != nullptr ? name : "VORN CondVar") != 0) {
    hslockdel(&sema->lock);
    return HS_RC_NOOBJECT;
  }
  return 0;
}

hs_rc_t hssemawait(hs_sema_t *sema) {
  if (sema == nullptr) return -1;
  hs_rc_t rc = hslock(&sema->lock);
  if (rc != 0) return rc;
  while (sema->count == 0) {
    rc = hscondwait(&sema->cond, &sema->lock);
    if (rc != 0) {
      hsunlock(&sema->lock);
      return rc;
    }
  }
  sema->count--;
  return hsunlock(&sema->lock);
}

hs_rc_t hssemapost(hs_sema_t *sema) {
  if (sema == nullptr) return -1;
  hs_rc_t rc = hslock(&sema->lock);
  if (rc != 0) return rc;
  sema->count++;
  rc = hscondsig(&sema->cond);
  hs_rc_t rc2 = hsunlock(&sema->lock);
  return rc != 0 ? rc : rc2;
}

hs_rc_t hssemadel(hs_sema_t *sema) {
  if (sema == nullptr) return 0;
  hsconddestroy(&sema->cond);
  hslockdel(&sema->lock);
  return 0;
}

// ---- Keys ------------------------------------------------------------------------------------------------
hs_rc_t hskeycreate(hs_holder_t *holder, void (*destructor)(void *)) {
  if (holder == nullptr) return HS_RC_NOOBJECT;
  qv_kernel_t *root = hsqvroot();
  qv_key_t *k = nullptr;
  if (root == nullptr || root->ops->keycr(root, destructor, &k) != QV_OK) return HS_RC_NOOBJECT;
  *holder = k;
  return 0;
}

hs_rc_t hskeyget(hs_holder_t key, void **value_out) {
  if (key == nullptr || value_out == nullptr) return HS_RC_NOOBJECT;
  auto *k = static_cast<qv_key_t *>(key);
  return k->ops->get(k, value_out);
}

hs_rc_t hskeyset(hs_holder_t key, void *value) {
  if (key == nullptr) return HS_RC_NOOBJECT;
  auto *k = static_cast<qv_key_t *>(key);
  return k->ops->set(k, value);
}

hs_rc_t hskeydel(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return 0;
  auto *k = static_cast<qv_key_t *>(*holder);
  qv_rc_t rc = k->ops->destroy(k);
  if (rc == QV_OK) *holder = nullptr;
  return rc;
}

// ---- Exception reports -----------------------------------------------------------------------------------
namespace {

std::atomic<int> g_recover{0};
std::atomic<void (*)(int)> g_handover{nullptr};

// The thread's clean-up routine, kept in the abort-routine key.
void runabort() {
  if (hs_abort_routine_key == nullptr) return;
  void *fn = nullptr;
  if (hskeyget(hs_abort_routine_key, &fn) == 0 && fn != nullptr) reinterpret_cast<void (*)(void)>(fn)();
}

struct excreport {
  int kind;
  char text[10240];
  size_t len;
};

void report(const excreport &r) {
  hslog("ERROR: %s\n", hsexcname(r.kind));
  if (r.len > 0) {
    hslog("\n%.*s\n", static_cast<int>(r.len), r.text);
  } else {
    hslog("Unable to obtain a traceback for an unhandled exception\n");
  }
}

void capture(excreport &r, int kind, const void *ucontext) {
  r.kind = kind;
  qv_kernel_t *root = qvbgetroot();
  if (root == nullptr) root = hsqvroot();
  // At most 30 frames separated by line ends, one byte kept for the terminator.
  hstbwalk(root, ucontext, 30, r.text, sizeof r.text - 1, &r.len, "\r\n", 2);
}

bool recovering() {
  if (g_recover.load() != 0) return true;
  void *v = nullptr;
  return hs_recover_key != nullptr && hskeyget(hs_recover_key, &v) == 0 && v != nullptr;
}

// The kernel's call on a faulting thread. The context is the thread's record for threads started here (which
// have a capture point to unwind to), null for a program's main task and for the process's default hook.
int onexception(void *thread, int kind, int, const void *ucontext) {
  static excreport r;  // one report at a time: the traceback lock serialises them
  hs_global_t *g = hsglobal();
  if (g != nullptr) hslock(&g->tblock);
  capture(r, kind, ucontext);
  runabort();
  if (void (*h)(int) = g_handover.load(); h != nullptr) {
    if (g != nullptr) hsunlock(&g->tblock);
    h(kind);  // does not return
    _exit(1);
  }
  if (thread != nullptr && recovering()) {
    if (g != nullptr) hsunlock(&g->tblock);
    return QV_EXC_UNWIND;
  }
  report(r);
  if (g != nullptr) hsunlock(&g->tblock);
  return 0;  // the kernel ends the process with exit code 1
}

}  // namespace

const char *hsexcname(int kind) {
  static const char *const names[] = {"Floating-point overflow", "Floating-point divide by zero",
                                      "Floating-point exception", "Integer overflow", "Integer divide by zero",
                                      "Access Violation", "Illegal Instruction", "Control break",
                                      "Timer exception", "Domain exception", "Floating point is not a number",
                                      "Thread terminated via qvabort()"};
  return kind >= 1 && kind <= 12 ? names[kind - 1] : "Unknown exception";
}

void hsthrsetrecover(int on) { g_recover.store(on != 0); }

void hsexchandover(void (*handler)(int kind)) { g_handover.store(handler); }

void hsthrguard(void) {
  qv_kernel_t *root = qvbgetroot();
  if (root == nullptr) root = hsqvroot();
  if (root == nullptr) return;
  qv_task_t *t = root->ops->curtask(root);
  if (t != nullptr) t->ops->sethandler(t, onexception, nullptr);
  root->ops->setfaulthook(root, onexception, nullptr);
}

// ---- Threads ---------------------------------------------------------------------------------------------
namespace {

// Start hand-shake on the creator's stack: the new thread posts its status and its told word, then never
// touches it again. The creator sleeps on the word itself rather than on a kernel event: the report is then
// one store and, only when the creator sleeps already, one wake-up, with no lock for the woken creator to
// contend for while the new thread still holds it.
struct starthand {
  bool waits = false;  // a creator waits for the report (not a start that does not wait)
  hs_rc_t status = 0;
  std::atomic<int> told{0};  // 1 once posted
};

// The new thread's report. The wake-up names the word's address only (it reads nothing there), so it is
// harmless when the creator saw the word without sleeping and has returned already.
void post(starthand *sh, hs_rc_t status) {
  sh->status = status;
  const bool waits = sh->waits;
  sh->told.store(1, std::memory_order_release);
  if (waits) sh->told.notify_one();
}

// The creator's wait for the report.
void awaitstart(starthand &sh) {
  while (sh.told.load(std::memory_order_acquire) == 0) sh.told.wait(0, std::memory_order_acquire);
}

// thr_exit unwinds to the start wrapper with this exception.
struct threxit {
  void *value;
};

}  // namespace

struct hs_thread_t {
  qv_task_t *task;
  hs_thrfn_t routine;
  void *argument;
  void *result;
  starthand *start;
  hs_rc_t start_status;
  qv_event_t *end;  // null for a detached thread
  uint64_t ostid;
  bool detached;
  bool routinestart;  // the routine tells the start of its set-up (hsthrstarted); not yet told while start is set
  starthand own;    // the hand-shake of a start that does not wait (HS_THR_NOWAIT): nobody waits on it
};

namespace {

hs_thrkern_t *thrkern() {
  if (hsqvroot() == nullptr) return nullptr;
  hs_global_t *g = hsglobal();
  return g != nullptr ? g->thrkern : nullptr;
}

// Runs the routine under the exception capture: a fault in a process that allows recovery comes back here
// through the kernel; thr_exit through its exception.
void runguarded(hs_thread_t *t) {
  sigjmp_buf jb;
  qv_task_t *task = t->task;
  task->ops->sethandler(task, onexception, t);
  if (sigsetjmp(jb, 1) == 0) {
    task->ops->setcapture(task, &jb);
    try {
      t->result = t->routine(t->argument);
    } catch (const threxit &e) {
      t->result = e.value;
    } catch (abi::__forced_unwind &) {
      task->ops->setcapture(task, nullptr);
      task->ops->sethandler(task, nullptr, nullptr);
      throw;
    } catch (...) {
      if (void (*h)(int) = g_handover.load(); h != nullptr) {
        runabort();
        h(0);  // does not return
        _exit(1);
      }
      excreport *r = new (std::nothrow) excreport;
      if (r != nullptr) {
        capture(*r, 0, nullptr);
        if (!recovering()) {
          hs_global_t *g = hsglobal();
          if (g != nullptr) hslock(&g->tblock);
          report(*r);
          std::fflush(stdout);
          _exit(1);
        }
        delete r;
      } else if (!recovering()) {
        _exit(1);
      }
    }
  } else {
    // Unwound from a fault: report it and let the thread end.
    excreport *r = new (std::nothrow) excreport;
    if (r != nullptr) {
      r->kind = static_cast<int>(qvexcstat()) & 0xFF;
      r->len = 0;
      report(*r);
      delete r;
    }
  }
  task->ops->setcapture(task, nullptr);
  task->ops->sethandler(task, nullptr, nullptr);
}

void poolentry(void *arg, qv_task_t *task) {
  auto *t = static_cast<hs_thread_t *>(arg);
  bool detached = t->detached;
  starthand *sh = t->start;
  t->task = task;
  t->ostid = static_cast<uint64_t>(syscall(SYS_gettid));
  hs_thrkern_t *k = thrkern();
  hs_rc_t rc = k != nullptr ? hskeyset(k->thrhandle_key, t) : HS_RC_NOOBJECT;
  t->start_status = rc;
  qv_event_t *endev = t->end;
  // The creator wakes here (the hand-shake is its own from then on), unless the routine tells it of its own
  // set-up: then only a thread that could not set itself up wakes it now.
  if (rc != 0 || !t->routinestart) {
    t->start = nullptr;
    post(sh, rc);
  }
  if (rc != 0) {
    // The creator (or the joiner of a start that did not wait) frees the record; a joinable thread tells it
    // when it is gone.
    if (!detached) endev->ops->set(endev);
    return;
  }
  runguarded(t);
  // A routine that returned (or faulted) before it told the start of its set-up has run: the start succeeds.
  if (t->start != nullptr) hsthrstarted(0);
  // The thread's exit callbacks run now, before a joiner hears of the end, whether the routine returned
  // or left through thr_exit (the key's destructor would run them only once the thread is gone).
  if (hs_global_t *g = hsglobal(); g != nullptr && g->exit_key != nullptr) {
    void *list = nullptr;
    if (hskeyget(g->exit_key, &list) == 0 && list != nullptr) {
      hskeyset(g->exit_key, nullptr);
      hsexitrun(list);
    }
  }
  hskeyset(k->thrhandle_key, nullptr);
  if (detached) {
    std::free(t);
  } else {
    endev->ops->set(endev);  // the last touch: the joiner frees the record
  }
}

}  // namespace

hs_rc_t hsthrcreate(void *, void *, hs_thrfn_t routine, void *argument, unsigned flags, hs_thread_t **thread_out) {
  if (thread_out != nullptr) *thread_out = nullptr;
  if (routine == nullptr) return HS_RC_INVALID;
  hs_thrkern_t *k = thrkern();
  qv_kernel_t *root = hsqvroot();
  if (k == nullptr || root == nullptr || k->thrpool == nullptr) return HS_RC_NOOBJECT;
  auto *t = static_cast<hs_thread_t *>(std::calloc(1, sizeof(hs_thread_t)));
  if (t == nullptr) return HS_RC_NOMEM;
  t->routine = routine;
  t->argument = argument;
  t->detached = (flags & HS_THR_DETACHED) != 0;
  const bool nowait = (flags & HS_THR_NOWAIT) != 0 && !t->detached && thread_out != nullptr;
  t->routinestart = !nowait && !t->detached && (flags & HS_THR_ROUTINESTART) != 0;
  starthand sh;
  sh.waits = !nowait;
  if (!t->detached && root->ops->eventcr(root, 1, 0, &t->end) != QV_OK) {
    std::free(t);
    return HS_RC_NOOBJECT;
  }
  t->start = nowait ? &t->own : &sh;
  bool detached = t->detached;
  qv_event_t *endev = t->end;
  auto *pool = static_cast<const qv_epdl_ops *>(k->epdl->iface);
  const qv_rc_t started = (flags & HS_THR_KEPT) != 0 && pool->startkept != nullptr
                              ? pool->startkept(k->thrpool, poolentry, t)
                              : pool->start(k->thrpool, poolentry, t);
  if (started != QV_OK) {
    if (endev != nullptr) endev->ops->destroy(endev);
    std::free(t);
    return HS_RC_NOOBJECT;
  }
  if (nowait) {
    // The record is the joiner's; the thread tells of its end (also of a failed set-up) through it.
    *thread_out = t;
    return 0;
  }
  awaitstart(sh);
  if (sh.status != 0) {
    if (!detached) evwait(endev, QV_INFINITE);
    if (endev != nullptr) endev->ops->destroy(endev);
    std::free(t);
    return sh.status;
  }
  if (!detached && thread_out != nullptr) *thread_out = t;
  return 0;
}

void hsthrstarted(hs_rc_t status) {
  hs_thrkern_t *k = thrkern();
  void *v = nullptr;
  if (k == nullptr || hskeyget(k->thrhandle_key, &v) != 0 || v == nullptr) return;
  auto *t = static_cast<hs_thread_t *>(v);
  starthand *sh = t->start;
  if (!t->routinestart || sh == nullptr) return;
  t->start = nullptr;
  t->start_status = status;
  post(sh, status);  // the creator wakes; on a failure it frees the record after the thread's end
}

hs_rc_t hsthrjoin(hs_thread_t *thread, hs_thread_t **thread_out, void **result_out) {
  if (thread == nullptr || thread->end == nullptr) return HS_RC_NOOBJECT;
  qv_rc_t rc = evwait(thread->end, QV_INFINITE);
  if (rc != QV_OK) return rc;
  if (result_out != nullptr) *result_out = thread->result;
  thread->end->ops->destroy(thread->end);
  std::free(thread);
  if (thread_out != nullptr) *thread_out = nullptr;
  return 0;
}

void *hsthrid(void) {
  hs_thrkern_t *k = thrkern();
  void *v = nullptr;
  if (k != nullptr && hskeyget(k->thrhandle_key, &v) == 0 && v != nullptr) return v;
  qv_kernel_t *root = hsqvroot();
  return root != nullptr ? static_cast<void *>(curtask(root)) : nullptr;
}

void thr_exit(void *value) {
  hs_thrkern_t *k = thrkern();
  void *v = nullptr;
  if (k != nullptr && hskeyget(k->thrhandle_key, &v) == 0 && v != nullptr) {
    auto *t = static_cast<hs_thread_t *>(v);
    hs_global_t *g = hsglobal();
    if (g != nullptr && (g->trace_flags & 0x40)) {
      hslog("thr_exit  : Terminating thread ID %03lld \n", static_cast<long long>(t->ostid));
    }
    throw threxit{value};
  }
  hslog("thr_exit  : Unable to retrieve thread handle! \n");
  qvthrend(1025);
}

int hsthrinit(void) { return 0; }
int hsthrterm(void) { return 0; }

hs_rc_t hsthrpool(void) {
  hs_global_t *g = hsglobal();
  hs_thrkern_t *k = g != nullptr ? g->thrkern : nullptr;
  return k != nullptr ? hsthrpoolx(k) : HS_RC_NOOBJECT;
}

hs_rc_t hsthrpoolx(hs_thrkern_t *k) {
  if (k == nullptr || k->epdl == nullptr) return HS_RC_NOOBJECT;
  auto *ops = static_cast<const qv_epdl_ops *>(k->epdl->iface);
  return ops->poolcr(k->epdl, "QVVORNthrpdl", &k->thrpool) == QV_OK ? 0 : HS_RC_NOOBJECT;
}

// ---- Signal handler table --------------------------------------------------------------------------------
namespace {

struct sigtable {
  void (*handlers[128])(int);
  uint32_t mask[4];
};

struct sigrecord {
  sigtable process;
  hs_holder_t lock;
  hs_holder_t key;  // a thread's own table
};

std::atomic<sigrecord *> g_sig{nullptr};

void freetable(void *p) { delete static_cast<sigtable *>(p); }

}  // namespace

hs_rc_t hssiginit(void) {
  if (g_sig.load() != nullptr) return 0;
  if (hsqvroot() == nullptr) return -1;  // start-up (which makes the record itself) comes first
  static std::mutex m;
  std::lock_guard<std::mutex> guard(m);
  if (g_sig.load() != nullptr) return 0;
  auto *r = new (std::nothrow) sigrecord{};
  if (r == nullptr) return -1;
  if (hsmutexinit(&r->lock, nullptr, "vorn_sigtab") != 0 || hskeycreate(&r->key, freetable) != 0) {
    hslockdel(&r->lock);
    delete r;
    return -1;
  }
  g_sig.store(r);
  return 0;
}

void hssigterm(void) {
  sigrecord *r = g_sig.exchange(nullptr);
  if (r == nullptr) return;
  hskeydel(&r->key);
  hslockdel(&r->lock);
  delete r;
}

hs_rc_t hssigslot(int signal, const hs_sigaction_t *action, void *) {
  if (hssiginit() != 0) return -1;
  if (signal < 1 || signal > 128 || action == nullptr) return HS_RC_INVALID;
  sigrecord *r = g_sig.load();
  void *own = nullptr;
  hskeyget(r->key, &own);
  sigtable *t = own != nullptr ? static_cast<sigtable *>(own) : &r->process;
  t->handlers[signal - 1] = action->handler;
  t->mask[(signal - 1) / 32] |= 1u << ((signal - 1) % 32);
  return 0;
}

hs_rc_t hssigown(void) {
  if (hssiginit() != 0) return -1;
  sigrecord *r = g_sig.load();
  void *own = nullptr;
  hskeyget(r->key, &own);
  if (own != nullptr) return 0;
  auto *t = new (std::nothrow) sigtable{};
  if (t == nullptr) return HS_RC_NOMEM;
  return hskeyset(r->key, t);
}

void (*hssighandler(int signal))(int) {
  sigrecord *r = g_sig.load();
  if (r == nullptr || signal < 1 || signal > 128) return nullptr;
  void *own = nullptr;
  hskeyget(r->key, &own);
  if (own != nullptr) {
    auto *t = static_cast<sigtable *>(own);
    if (t->mask[(signal - 1) / 32] & (1u << ((signal - 1) % 32))) return t->handlers[signal - 1];
  }
  return r->process.handlers[signal - 1];
}
