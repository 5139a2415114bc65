// Server start-up of the WHERE module.
#pragma once

#include "hsrc.h"

// Makes the lock of the WHERE tree-node pool and the thread-local key of the group-by inside the WHERE
// threads, once: 0, or 0x80000608 when the key cannot be created. A second call returns 0.
hs_rc_t whsrvinit(void);
// The key of the group-by state of a WHERE thread (null before whsrvinit).
extern void *whgskey;
// The lock of the WHERE tree-node pool (null before whsrvinit).
extern void *whnodelock;
