// The print layer (interim form: the control block holds nothing yet).
#include "xpprint.h"

#include <new>

struct xp_pcb_t {
  int unused;
};

xp_pcb_t *xpinit(void) { return new xp_pcb_t{}; }

void xpfree(xp_pcb_t *pcb) { delete pcb; }
