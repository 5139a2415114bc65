// Locks of the host layer (interim form over pthreads until the kernel's lock objects are in place).
#include "hsthread.h"

#include <pthread.h>
#include <new>

hs_rc_t hsmutexinit(hs_holder_t *holder, void *, const char *) {
  if (holder == nullptr) return HS_RC_NOOBJECT;
  auto *m = new (std::nothrow) pthread_mutex_t;
  if (m == nullptr) return HS_RC_NOOBJECT;
  pthread_mutex_init(m, nullptr);
  *holder = m;
  return 0;
}

hs_rc_t hslock(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return HS_RC_NOOBJECT;
  return pthread_mutex_lock(static_cast<pthread_mutex_t *>(*holder)) == 0 ? 0 : HS_RC_NOOBJECT;
}

hs_rc_t hsunlock(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return HS_RC_NOOBJECT;
  return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(*holder)) == 0 ? 0 : HS_RC_NOOBJECT;
}

hs_rc_t hslockdel(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return 0;
  auto *m = static_cast<pthread_mutex_t *>(*holder);
  pthread_mutex_destroy(m);
  delete m;
  *holder = nullptr;
  return 0;
}

hs_rc_t hsrwinit(hs_holder_t *holder, int flag, void *) {
  if (holder == nullptr || flag != 0) return -1;
  auto *l = new (std::nothrow) pthread_rwlock_t;
  if (l == nullptr) return -1;
  pthread_rwlock_init(l, nullptr);
  *holder = l;
  return 0;
}

hs_rc_t hsrwrdlock(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return -1;
  return pthread_rwlock_rdlock(static_cast<pthread_rwlock_t *>(*holder)) == 0 ? 0 : -1;
}

hs_rc_t hsrwwrlock(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return -1;
  return pthread_rwlock_wrlock(static_cast<pthread_rwlock_t *>(*holder)) == 0 ? 0 : -1;
}

hs_rc_t hsrwunlock(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return -1;
  return pthread_rwlock_unlock(static_cast<pthread_rwlock_t *>(*holder)) == 0 ? 0 : -1;
}

hs_rc_t hsrwdestroy(hs_holder_t *holder) {
  if (holder == nullptr || *holder == nullptr) return -1;
  auto *l = static_cast<pthread_rwlock_t *>(*holder);
  pthread_rwlock_destroy(l);
  delete l;
  *holder = nullptr;
  return 0;
}
