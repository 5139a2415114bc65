// hpgetterm: the end of an open table's row delivery: stops the driver, waits for its thread and releases the
// delivery control record.
#include "hpgetterm.h"

#include "hpgetstart.h"
#include "hphdl.h"
#include "hsmempool.h"
#include "hsthread.h"

hs_rc_t hpgetterm(hp_yoehdl_t *t) {
  if (t->dlv_ctl == nullptr) return t->last_status.load();
  if (t->dlv_thread != nullptr) {
    t->dlv_stop.store(1);
    (void)hsthrjoin(t->dlv_thread, &t->dlv_thread, nullptr);
    t->dlv_thread = nullptr;
    t->dlv_stop.store(0);
  }
  hsmemfre(t->dlv_ctl);
  t->dlv_ctl = nullptr;
  t->state &= ~(HP_OS_ROWSRAW | HP_OS_ROWSMODE2);
  return t->last_status.load();
}
