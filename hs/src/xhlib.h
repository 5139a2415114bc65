// Library list of the host layer: the process's engine-list lock and the library list record that the
// portable layer keeps in VGCB slot 2 (library assignment fills the list).
#pragma once

#include "hsrc.h"
#include "hsthread.h"

struct xh_gcb_t {
  char tag[4];       // "XHGC"
  hs_holder_t lock;  // guards the list
  void *first;       // first library assignment
};

// Creates the engine-list lock once. 0, or the lock's status.
hs_rc_t xhgblinit(void);
// A new, empty library list; null when memory runs out.
xh_gcb_t *xhinit(void);
void xhfree(xh_gcb_t *gcb);
