// Server start-up of the WHERE module: the node-pool lock and the group-by thread key, made once on the
// start-up thread before any WHERE worker exists.
#include "whsrvinit.h"

#include "hsthread.h"

void *whgskey = nullptr;
void *whnodelock = nullptr;

hs_rc_t whsrvinit(void) {
  if (whnodelock == nullptr && hsmutexinit(&whnodelock, nullptr, "whnodes") != 0) whnodelock = nullptr;
  if (whgskey == nullptr && hskeycreate(&whgskey, nullptr) != 0) {
    whgskey = nullptr;
    return hs_rc(0x80000608);
  }
  return 0;
}
