// Threads, locks, shared/exclusive locks, condition variables, counting events and thread-local keys.
// Each kernel object lives in a pointer-sized holder word owned by the caller; a null holder makes an
// operation fail with HS_RC_NOOBJECT (shared/exclusive locks: -1).
#pragma once

#include "hsrc.h"

typedef void *hs_holder_t;  // a word that holds a kernel object, null when absent

hs_rc_t hsmutexinit(hs_holder_t *holder, void *reserved, const char *name);
hs_rc_t hslock(hs_holder_t *holder);
hs_rc_t hsunlock(hs_holder_t *holder);
hs_rc_t hslockdel(hs_holder_t *holder);

hs_rc_t hsrwinit(hs_holder_t *holder, int flag, void *reserved);
hs_rc_t hsrwrdlock(hs_holder_t *holder);
hs_rc_t hsrwwrlock(hs_holder_t *holder);
hs_rc_t hsrwunlock(hs_holder_t *holder);
hs_rc_t hsrwdestroy(hs_holder_t *holder);
