// The SQL call interface library's thread layer: the host layer's locks, conditions, shared/exclusive locks,
// counting events, thread-local keys and threads on pthreads, with no run-time kernel underneath. Linked into
// lib/libvorn.so in place of the kernel-based hsthread.cpp, under the same names.
#include "hsthrlib.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <new>

#include "hsglobal.h"

hs_holder_t hs_recover_key = nullptr;
hs_holder_t hs_abort_routine_key = nullptr;

namespace {

constexpr int NSIG_CTX = 65;  // handler slots 0..64

// A thread's signal context: the blocked signals (signal s is bit s-1) and one handler per signal.
struct sigctx {
  uint64_t mask;
  void (*handlers[NSIG_CTX])(int);
};

// An entry is changed under the table's lock; a key's value is read and written without it (every
// allocation of the host layer reads a key), so the fields are published through `used`.
struct keyentry {
  std::atomic<void (*)(void *)> destructor;
  std::atomic<pthread_key_t> os;
  std::atomic<bool> used;  // false: the entry is free (the operating-system index is not held)
};

struct keytable {
  pthread_mutex_t lock;
  keyentry entries[HSTHR_MAXKEYS];  // entry n - 1 is key n
  int32_t highwater;                // entries in use from the start
  int32_t released;                 // released entries below the high-water mark
  pthread_key_t ctxkey;             // a thread's start record
  sigctx deflt;                     // the context of threads that have none of their own
};

std::atomic<keytable *> g_table{nullptr};
pthread_mutex_t g_initlock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

// A thread's start record, the value of the context key; it is also the handle of a joinable thread.
struct hs_thread_t {
  hs_thrfn_t routine;
  void *argument;
  sigctx ctx;
  unsigned flags;
  pthread_t tid;
  bool ownonly;  // a context given by hssigown to a thread not started here (no thread behind it)
  // Holders of the record besides a joiner: the thread itself, and the start until it knows nobody will join.
  std::atomic<int> refs;
  // The start hand-shake of HS_THR_ROUTINESTART.
  pthread_mutex_t hlock;
  pthread_cond_t hcond;
  bool told;
  hs_rc_t status;
  void *altstack;
};

namespace {

keytable *table() { return g_table.load(std::memory_order_acquire); }

hs_thread_t *curthread() {
  keytable *t = table();
  return t == nullptr ? nullptr : static_cast<hs_thread_t *>(pthread_getspecific(t->ctxkey));
}

// The calling thread's context: its own, else the default one.
sigctx *curctx() {
  hs_thread_t *r = curthread();
  if (r != nullptr) return &r->ctx;
  keytable *t = table();
  return t == nullptr ? nullptr : &t->deflt;
}

// Runs the destructor of every key for which the calling thread holds a non-null value, and clears the value.
void rundtors() {
  keytable *t = table();
  if (t == nullptr) return;
  pthread_mutex_lock(&t->lock);
  int32_t n = t->highwater;
  pthread_mutex_unlock(&t->lock);
  for (int32_t i = 0; i < n; i++) {
    keyentry &e = t->entries[i];
    if (!e.used.load(std::memory_order_acquire)) continue;
    void (*destructor)(void *) = e.destructor.load(std::memory_order_relaxed);
    if (destructor == nullptr) continue;
    pthread_key_t os = e.os.load(std::memory_order_relaxed);
    void *v = pthread_getspecific(os);
    if (v == nullptr) continue;
    pthread_setspecific(os, nullptr);
    destructor(v);
  }
}

// A thread the layer did not start (the program's main thread, its own pthreads) gets its key destructors
// run at its end all the same, once it has set a value: their message blocks are not left behind.
struct foreignguard {
  bool armed = false;
  ~foreignguard() {
    if (!armed) return;
    rundtors();
    hs_thread_t *r = curthread();
    if (r != nullptr && r->ownonly) {
      pthread_setspecific(table()->ctxkey, nullptr);
      delete r;
    }
  }
};
thread_local foreignguard t_guard;

// thr_exit on a thread of hsthrcreate unwinds to the start wrapper with this exception.
struct threxit {
  void *value;
};

void tell(hs_thread_t *r, hs_rc_t status) {
  pthread_mutex_lock(&r->hlock);
  if (!r->told) {
    r->told = true;
    r->status = status;
    pthread_cond_broadcast(&r->hcond);
  }
  pthread_mutex_unlock(&r->hlock);
}

void freerecord(hs_thread_t *r) {
  pthread_mutex_destroy(&r->hlock);
  pthread_cond_destroy(&r->hcond);
  delete r;
}

void *entry(void *p) {
  auto *r = static_cast<hs_thread_t *>(p);
  keytable *t = table();
  void *result = nullptr;
  if (t == nullptr || pthread_setspecific(t->ctxkey, r) != 0) {
    rundtors();
    if (r->flags & HS_THR_ROUTINESTART) tell(r, -1);
    if (r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) freerecord(r);
    return nullptr;
  }
  // An alternate stack lets the fault filter run after a stack overflow too.
  constexpr size_t altsize = 64 * 1024;
  r->altstack = std::malloc(altsize);
  if (r->altstack != nullptr) {
    stack_t ss{};
    ss.ss_sp = r->altstack;
    ss.ss_size = altsize;
    sigaltstack(&ss, nullptr);
  }
  // The floating-point state keeps the IEEE default (every exception masked): a trapped underflow or
  // overflow cannot be recovered in one thread, and would end every user of the library.
  try {
    result = r->routine(r->argument);
  } catch (const threxit &e) {
    result = e.value;
  }
  rundtors();
  if (r->flags & HS_THR_ROUTINESTART) tell(r, 0);
  if (r->altstack != nullptr) {
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    std::free(r->altstack);
    r->altstack = nullptr;
  }
  pthread_setspecific(t->ctxkey, nullptr);
  if (r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) freerecord(r);
  return result;
}

void installfilters();

}  // namespace

// ---- Start and end ---------------------------------------------------------------------------------------
int hsthrinit(void) {
  if (table() != nullptr) return 0;
  pthread_mutex_lock(&g_initlock);
  if (table() != nullptr) {
    pthread_mutex_unlock(&g_initlock);
    return 0;
  }
  auto *t = new (std::nothrow) keytable{};
  if (t == nullptr) {
    pthread_mutex_unlock(&g_initlock);
    return -1;
  }
  pthread_mutex_init(&t->lock, nullptr);
  if (pthread_key_create(&t->ctxkey, nullptr) != 0) {
    pthread_mutex_destroy(&t->lock);
    delete t;
    pthread_mutex_unlock(&g_initlock);
    return -1;
  }
  g_table.store(t, std::memory_order_release);
  pthread_mutex_unlock(&g_initlock);
  installfilters();
  return 0;
}

int hsthrterm(void) {
  pthread_mutex_lock(&g_initlock);
  keytable *t = g_table.exchange(nullptr, std::memory_order_acq_rel);
  pthread_mutex_unlock(&g_initlock);
  if (t == nullptr) return 0;
  void *own = pthread_getspecific(t->ctxkey);
  if (own != nullptr && static_cast<hs_thread_t *>(own)->ownonly) delete static_cast<hs_thread_t *>(own);
  pthread_key_delete(t->ctxkey);
  for (int32_t i = 0; i < t->highwater; i++) {
    if (t->entries[i].used.load()) pthread_key_delete(t->entries[i].os.load());
  }
  pthread_mutex_destroy(&t->lock);
  delete t;
  return 0;
}

hs_rc_t hsthrpool(void) { return 0; }
hs_rc_t hsthrpoolx(hs_thrkern_t *) { return 0; }
void hsthrguard(void) { installfilters(); }

// ---- Locks -------------------------------------------------------------------------------------------------
namespace {
pthread_mutex_t *M(hs_holder_t *h) { return static_cast<pthread_mutex_t *>(*h); }
}  // namespace

hs_rc_t hsmutexinit(hs_holder_t *holder, void *attributes, const char *) {
  if (holder == nullptr || attributes != nullptr) return -1;
  auto *m = new (std::nothrow) pthread_mutex_t;
  if (m == nullptr) return -1;
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
  if (rc != 0) {
    delete m;
    return -1;
  }
  *holder = m;
  return 0;
}

hs_rc_t hslock(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return HS_RC_NOOBJECT;
  pthread_mutex_lock(M(holder));
  return 0;
}

hs_rc_t hsunlock(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return HS_RC_NOOBJECT;
  pthread_mutex_unlock(M(holder));
  return 0;
}

hs_rc_t hslockdel(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return 0;
  pthread_mutex_destroy(M(holder));
  delete M(holder);
  *holder = nullptr;
  return 0;
}

// ---- Condition variables -------------------------------------------------------------------------------------
// The condition's own lock guards the counts; the caller's mutex is released only once the waiter is counted
// under that lock, so a signal given after the caller's release is never lost.
struct hs_cond_t {
  const hs_condops_t *ops;
  pthread_mutex_t lock;
  pthread_cond_t event;
  int64_t waiting;   // threads inside a wait
  int64_t releases;  // releases given and not yet taken
};

namespace {

hs_rc_t cond_timedwait(hs_cond_t *c, hs_holder_t *mutex, int64_t timeout_ms) {
  if (c == nullptr || mutex == nullptr || *mutex == nullptr) return HS_RC_NOOBJECT;
  timespec until{};
  if (timeout_ms >= 0) {
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += timeout_ms / 1000;
    until.tv_nsec += (timeout_ms % 1000) * 1000000;
    if (until.tv_nsec >= 1000000000) {
      until.tv_sec++;
      until.tv_nsec -= 1000000000;
    }
  }
  pthread_mutex_lock(&c->lock);
  hsunlock(mutex);
  c->waiting++;
  bool timedout = false;
  while (c->releases == 0 && !timedout) {
    if (timeout_ms < 0) {
      pthread_cond_wait(&c->event, &c->lock);
    } else if (pthread_cond_timedwait(&c->event, &c->lock, &until) == ETIMEDOUT) {
      timedout = c->releases == 0;
    }
  }
  if (!timedout) c->releases--;
  c->waiting--;
  pthread_mutex_unlock(&c->lock);
  hslock(mutex);
  return 0;
}

hs_rc_t cond_wait(hs_cond_t *c, hs_holder_t *mutex) { return cond_timedwait(c, mutex, -1); }

hs_rc_t cond_signal(hs_cond_t *c) {
  if (c == nullptr) return HS_RC_NOOBJECT;
  pthread_mutex_lock(&c->lock);
  if (c->waiting > c->releases) {
    c->releases++;
    pthread_cond_signal(&c->event);
  }
  pthread_mutex_unlock(&c->lock);
  return 0;
}

hs_rc_t cond_broadcast(hs_cond_t *c) {
  if (c == nullptr) return HS_RC_NOOBJECT;
  pthread_mutex_lock(&c->lock);
  if (c->waiting > c->releases) {
    c->releases = c->waiting;
    pthread_cond_broadcast(&c->event);
  }
  pthread_mutex_unlock(&c->lock);
  return 0;
}

hs_rc_t cond_noop(hs_cond_t *) { return 0; }

hs_rc_t cond_destroy(hs_cond_t *c) {
  if (c == nullptr) return 0;
  pthread_mutex_lock(&c->lock);
  bool busy = c->waiting > 0;
  pthread_mutex_unlock(&c->lock);
  if (busy) {
    // The woken waiters still use the object on their way out, so it stays in place.
    cond_broadcast(c);
    return static_cast<hs_rc_t>(0x803FC009);
  }
  pthread_cond_destroy(&c->event);
  pthread_mutex_destroy(&c->lock);
  delete c;
  return 0;
}

const hs_condops_t condops = {cond_wait, cond_timedwait, cond_signal, cond_broadcast, cond_noop, cond_destroy};

hs_cond_t *C(hs_holder_t *h) { return static_cast<hs_cond_t *>(*h); }

}  // namespace

hs_rc_t hscondcr(hs_holder_t *holder, void *attributes, const char *) {
  if (holder == nullptr || attributes != nullptr) return -1;
  auto *c = new (std::nothrow) hs_cond_t{};
  if (c == nullptr) return -1;
  c->ops = &condops;
  pthread_mutex_init(&c->lock, nullptr);
  if (pthread_cond_init(&c->event, nullptr) != 0) {
    pthread_mutex_destroy(&c->lock);
    delete c;
    return -1;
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

// ---- Counting events -----------------------------------------------------------------------------------------
hs_rc_t hssemainit(hs_sema_t *sema, int32_t count, int, const char *) {
  if (sema == nullptr) return HS_RC_NOOBJECT;
  sema->count = count;
  sema->lock = sema->cond = nullptr;
  if (hsmutexinit(&sema->lock, nullptr, nullptr) != 0) return HS_RC_NOOBJECT;
  if (hscondcr(&sema->cond, nullptr, nullptr) != 0) {
    hslockdel(&sema->lock);
    return HS_RC_NOOBJECT;
  }
  return 0;
}

hs_rc_t hssemawait(hs_sema_t *sema) {
  if (sema == nullptr || sema->lock == nullptr) return HS_RC_NOOBJECT;
  hslock(&sema->lock);
  while (sema->count <= 0) hscondwait(&sema->cond, &sema->lock);
  sema->count--;
  hsunlock(&sema->lock);
  return 0;
}

hs_rc_t hssemapost(hs_sema_t *sema) {
  if (sema == nullptr || sema->lock == nullptr) return HS_RC_NOOBJECT;
  hslock(&sema->lock);
  sema->count++;
  hscondsig(&sema->cond);
  hsunlock(&sema->lock);
  return 0;
}

hs_rc_t hssemadel(hs_sema_t *sema) {
  if (sema == nullptr) return 0;
  hsconddestroy(&sema->cond);
  hslockdel(&sema->lock);
  return 0;
}

// ---- Shared/exclusive locks ---------------------------------------------------------------------------------
namespace {

// Waiting writers hold back arriving readers: a reader enters only while no writer holds or waits.
struct rwlock {
  pthread_mutex_t main;
  pthread_cond_t readers;
  pthread_cond_t writers;
  int64_t wwait;    // writers waiting
  int64_t rwait;    // readers waiting
  int32_t holders;  // 0 free, n > 0 readers, -1 a writer
};

rwlock *RW(hs_holder_t *h) { return static_cast<rwlock *>(*h); }

}  // namespace

hs_rc_t hsrwinit(hs_holder_t *holder, int flag, void *) {
  if (holder == nullptr || flag != 0) return -1;
  auto *l = new (std::nothrow) rwlock{};
  if (l == nullptr) return -1;
  pthread_mutex_init(&l->main, nullptr);
  pthread_cond_init(&l->readers, nullptr);
  pthread_cond_init(&l->writers, nullptr);
  *holder = l;
  return 0;
}

hs_rc_t hsrwrdlock(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return -1;
  rwlock *l = RW(holder);
  pthread_mutex_lock(&l->main);
  while (l->holders < 0 || l->wwait > 0) {
    l->rwait++;
    pthread_cond_wait(&l->readers, &l->main);
    l->rwait--;
  }
  l->holders++;
  pthread_mutex_unlock(&l->main);
  return 0;
}

hs_rc_t hsrwwrlock(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return -1;
  rwlock *l = RW(holder);
  pthread_mutex_lock(&l->main);
  if (l->holders != 0) {
    l->wwait++;
    while (l->holders != 0) pthread_cond_wait(&l->writers, &l->main);
    l->wwait--;
  }
  l->holders = -1;
  pthread_mutex_unlock(&l->main);
  return 0;
}

hs_rc_t hsrwunlock(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return -1;
  rwlock *l = RW(holder);
  pthread_mutex_lock(&l->main);
  hs_rc_t rc = 0;
  if (l->holders < 0) {
    l->holders = 0;
    if (l->wwait > 0) {
      pthread_cond_signal(&l->writers);
    } else {
      pthread_cond_broadcast(&l->readers);
    }
  } else if (l->holders > 0) {
    if (--l->holders == 0 && l->wwait > 0) pthread_cond_signal(&l->writers);
  } else {
    rc = -1;  // not held
  }
  pthread_mutex_unlock(&l->main);
  return rc;
}

hs_rc_t hsrwdestroy(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return -1;
  rwlock *l = RW(holder);
  pthread_cond_destroy(&l->readers);
  pthread_cond_destroy(&l->writers);
  pthread_mutex_destroy(&l->main);
  delete l;
  *holder = nullptr;
  return 0;
}

void hsrwcounts(hs_holder_t *holder, int32_t *holders, int64_t *writers_waiting, int64_t *readers_waiting) {
  rwlock *l = RW(holder);
  pthread_mutex_lock(&l->main);
  *holders = l->holders;
  *writers_waiting = l->wwait;
  *readers_waiting = l->rwait;
  pthread_mutex_unlock(&l->main);
}

// ---- Thread-local keys ------------------------------------------------------------------------------------------
namespace {

// The entry of a key 1..256 that is in use, else null.
keyentry *entryof(keytable *t, hs_holder_t key) {
  intptr_t n = reinterpret_cast<intptr_t>(key);
  if (t == nullptr || n < 1 || n > HSTHR_MAXKEYS) return nullptr;
  keyentry *e = &t->entries[n - 1];
  return e->used.load(std::memory_order_acquire) ? e : nullptr;
}

}  // namespace

hs_rc_t hskeycreate(hs_holder_t *holder, void (*destructor)(void *)) {
  if (holder == nullptr) return -1;
  if (hsthrinit() != 0) return -1;
  keytable *t = table();
  pthread_mutex_lock(&t->lock);
  int32_t n = 0;
  if (t->released == 0) {
    if (t->highwater < HSTHR_MAXKEYS) n = ++t->highwater;
  } else {
    for (int32_t i = 0; i < t->highwater; i++) {
      if (!t->entries[i].used.load(std::memory_order_relaxed)) {
        n = i + 1;
        t->released--;
        break;
      }
    }
  }
  if (n == 0) {
    pthread_mutex_unlock(&t->lock);
    return -1;
  }
  keyentry *e = &t->entries[n - 1];
  pthread_key_t os;
  if (pthread_key_create(&os, nullptr) != 0) {
    // The entry goes back: the mark drops when it was the last one, else it counts as released again.
    if (n == t->highwater) {
      t->highwater--;
    } else {
      t->released++;
    }
    pthread_mutex_unlock(&t->lock);
    return -1;
  }
  e->os.store(os, std::memory_order_relaxed);
  e->destructor.store(destructor, std::memory_order_relaxed);
  e->used.store(true, std::memory_order_release);
  pthread_mutex_unlock(&t->lock);
  *holder = reinterpret_cast<hs_holder_t>(static_cast<intptr_t>(n));
  return 0;
}

hs_rc_t hskeyget(hs_holder_t key, void **value_out) {
  keytable *t = table();
  if (t == nullptr) {
    if (value_out != nullptr) *value_out = nullptr;
    return -1;
  }
  keyentry *e = entryof(t, key);
  pthread_key_t os = e != nullptr ? e->os.load(std::memory_order_relaxed) : 0;
  if (value_out == nullptr) return -1;
  if (e == nullptr) {
    *value_out = nullptr;
    return -1;
  }
  *value_out = pthread_getspecific(os);
  return 0;
}

hs_rc_t hskeyset(hs_holder_t key, void *value) {
  keytable *t = table();
  if (t == nullptr) return -1;
  keyentry *e = entryof(t, key);
  pthread_key_t os = e != nullptr ? e->os.load(std::memory_order_relaxed) : 0;
  if (e == nullptr || pthread_setspecific(os, value) != 0) return -1;
  if (value != nullptr && curthread() == nullptr) t_guard.armed = true;
  return 0;
}

hs_rc_t hskeydel(hs_holder_t *holder) {
  if (holder == nullptr) return -1;
  keytable *t = table();
  if (t == nullptr) return -1;
  pthread_mutex_lock(&t->lock);
  keyentry *e = entryof(t, *holder);
  if (e == nullptr) {
    pthread_mutex_unlock(&t->lock);
    return -1;
  }
  e->used.store(false, std::memory_order_release);
  pthread_key_delete(e->os.load(std::memory_order_relaxed));
  t->released++;
  e->destructor.store(nullptr, std::memory_order_relaxed);
  pthread_mutex_unlock(&t->lock);
  *holder = nullptr;
  return 0;
}

// ---- Threads ------------------------------------------------------------------------------------------------
hs_rc_t hsthrcreate(void *, void *, hs_thrfn_t routine, void *argument, unsigned flags, hs_thread_t **thread_out) {
  if (thread_out != nullptr) *thread_out = nullptr;
  if (routine == nullptr || hsthrinit() != 0) return -1;
  keytable *t = table();
  auto *r = new (std::nothrow) hs_thread_t{};
  if (r == nullptr) return -1;
  r->routine = routine;
  r->argument = argument;
  hs_thread_t *creator = curthread();
  if (creator != nullptr) {
    r->ctx = creator->ctx;
  } else {
    pthread_mutex_lock(&t->lock);
    r->ctx = t->deflt;
    pthread_mutex_unlock(&t->lock);
  }
  const bool detached = (flags & HS_THR_DETACHED) != 0;
  // A detached thread cannot be waited for, so it never reports its routine's start.
  r->flags = detached ? flags & ~HS_THR_ROUTINESTART : flags;
  pthread_mutex_init(&r->hlock, nullptr);
  pthread_cond_init(&r->hcond, nullptr);
  // A joinable thread's record is freed by its joiner; without one, by whichever of the thread and the start
  // lets it go last.
  r->refs.store(detached ? 1 : thread_out != nullptr ? 3 : 2);
  pthread_attr_t a;
  pthread_attr_init(&a);
  if (detached) pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &a, entry, r);
  pthread_attr_destroy(&a);
  if (rc != 0) {
    freerecord(r);
    return -1;
  }
  if (detached) return 0;  // the record is the thread's own from here on
  r->tid = tid;
  if (r->flags & HS_THR_ROUTINESTART) {
    pthread_mutex_lock(&r->hlock);
    while (!r->told) pthread_cond_wait(&r->hcond, &r->hlock);
    hs_rc_t status = r->status;
    pthread_mutex_unlock(&r->hlock);
    if (status != 0) {
      pthread_join(tid, nullptr);
      freerecord(r);
      return status;
    }
  }
  if (thread_out != nullptr) {
    *thread_out = r;
  } else {
    // Nobody can wait for it: the thread's resources go back when it ends, and so does its record.
    pthread_detach(tid);
    if (r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) freerecord(r);
  }
  return 0;
}

void hsthrstarted(hs_rc_t status) {
  hs_thread_t *r = curthread();
  if (r != nullptr && (r->flags & HS_THR_ROUTINESTART)) tell(r, status);
}

hs_rc_t hsthrjoin(hs_thread_t *thread, hs_thread_t **thread_out, void **result_out) {
  if (thread == nullptr || thread->ownonly) return -1;
  void *result = nullptr;
  if (pthread_join(thread->tid, &result) != 0) return -1;
  if (result_out != nullptr) *result_out = result;
  freerecord(thread);
  if (thread_out != nullptr) *thread_out = nullptr;
  return 0;
}

void *hsthrid(void) { return reinterpret_cast<void *>(pthread_self()); }

void thr_exit(void *value) {
  hs_thread_t *r = curthread();
  if (r != nullptr && !r->ownonly) throw threxit{value};
  rundtors();
  pthread_exit(value);
}

// ---- Signal contexts -------------------------------------------------------------------------------------------
hs_rc_t hssiginit(void) { return hsthrinit() == 0 ? 0 : HS_RC_NOOBJECT; }
// The handler tables are the thread layer's own and end with it (hsthrterm).
void hssigterm(void) {}

hs_rc_t hssigslot(int signal, const hs_sigaction_t *action, void *) {
  if (signal < 1 || signal >= NSIG_CTX || hsthrinit() != 0) return -1;
  keytable *t = table();
  hs_thread_t *r = curthread();
  void (*h)(int) = action != nullptr ? action->handler : nullptr;
  if (r != nullptr) {
    r->ctx.handlers[signal] = h;
  } else {
    pthread_mutex_lock(&t->lock);
    t->deflt.handlers[signal] = h;
    pthread_mutex_unlock(&t->lock);
  }
  return 0;
}

hs_rc_t hssigown(void) {
  if (hsthrinit() != 0) return -1;
  if (curthread() != nullptr) return 0;
  keytable *t = table();
  auto *r = new (std::nothrow) hs_thread_t{};
  if (r == nullptr) return -1;
  r->ownonly = true;
  pthread_mutex_lock(&t->lock);
  r->ctx = t->deflt;
  pthread_mutex_unlock(&t->lock);
  if (pthread_setspecific(t->ctxkey, r) != 0) {
    delete r;
    return -1;
  }
  t_guard.armed = true;
  return 0;
}

void (*hssighandler(int signal))(int) {
  if (signal < 1 || signal >= NSIG_CTX) return nullptr;
  sigctx *c = curctx();
  return c != nullptr ? c->handlers[signal] : nullptr;
}

uint64_t hsthrgetmask(void) {
  sigctx *c = curctx();
  return c != nullptr ? c->mask : 0;
}

void hsthrsetmask(uint64_t mask) {
  if (hsthrinit() != 0) return;
  hs_thread_t *r = curthread();
  if (r != nullptr) {
    r->ctx.mask = mask;
    return;
  }
  keytable *t = table();
  pthread_mutex_lock(&t->lock);
  t->deflt.mask = mask;
  pthread_mutex_unlock(&t->lock);
}

const char *hsexcname(int kind) {
  static const char *const names[] = {"Floating-point overflow", "Floating-point divide by zero",
                                      "Floating-point exception", "Integer overflow", "Integer divide by zero",
                                      "Access Violation", "Illegal Instruction", "Control break",
                                      "Timer exception", "Domain exception", "Floating point is not a number",
                                      "Thread terminated via qvabort()"};
  return kind >= 1 && kind <= 12 ? names[kind - 1] : "Unknown exception";
}

// Recovery from a fault is not offered here: a fault ends the process (see htExceptHandler).
void hsthrsetrecover(int) {}
void hsexchandover(void (*)(int)) {}

// ---- Fault filter --------------------------------------------------------------------------------------------
uint32_t htExceptCode(int signal, int si_code) {
  switch (signal) {
    case SIGFPE:
      switch (si_code) {
        case FPE_INTDIV: return 0xC0000094;
        case FPE_INTOVF: return 0xC0000095;
        case FPE_FLTDIV: return 0xC000008E;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        case FPE_FLTINV: return 0xC0000090;
        default: return 0xC0000090;
      }
    case SIGBUS: return 0x80000002;
    case SIGILL: return si_code == ILL_PRVOPC ? 0xC0000096 : 0xC000001D;
    case SIGSEGV: return 0xC0000005;
    default: return 0xC0000005;
  }
}

int htExceptSignal(uint32_t code) {
  switch (code) {
    case 0x80000002: return 10;
    case 0xC000008D: case 0xC000008E: case 0xC0000090: case 0xC0000091:
    case 0xC0000093: case 0xC0000094: case 0xC0000095: return 8;
    case 0xC0000096: return 4;
    default: return 11;
  }
}

namespace {

// Ends the process with the signal's default action.
[[noreturn]] void enddefault(int signal) {
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(signal, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  _exit(128 + signal);
}

}  // namespace

void htExceptHandler(int signal, siginfo_t *info, void *) {
  keytable *t = table();
  hs_thread_t *r = t != nullptr ? static_cast<hs_thread_t *>(pthread_getspecific(t->ctxkey)) : nullptr;
  if (r == nullptr || r->ownonly) enddefault(signal);  // not a thread of the library
  uint32_t code = htExceptCode(signal, info != nullptr ? info->si_code : 0);
  int s = htExceptSignal(code);
  // "htExceptHandler: Exception detected, Exception Code 0x%8.8x\n", formatted without stdio.
  char line[80] = "htExceptHandler: Exception detected, Exception Code 0x";
  size_t n = std::strlen(line);
  for (int i = 7; i >= 0; i--) line[n++] = "0123456789abcdef"[(code >> (4 * i)) & 0xF];
  line[n++] = '\n';
  for (size_t off = 0; off < n;) {
    ssize_t w = write(1, line + off, n - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  if ((r->ctx.mask & (uint64_t{1} << (s - 1))) == 0 && r->ctx.handlers[s] != nullptr) r->ctx.handlers[s](s);
  // The thread may hold the library's global lock or a connection lock: the process cannot go on safely.
  enddefault(signal);
}

namespace {

// Installs the filter for each fault signal that is at its default; a program (or a tool) that handles the
// signal itself keeps its own handler.
void installfilters() {
  for (int sig : {SIGFPE, SIGSEGV, SIGBUS, SIGILL}) {
    struct sigaction old{};
    if (sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa{};
    sa.sa_sigaction = htExceptHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace
