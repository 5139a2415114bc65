// The WHERE delivery driver. Until its worker threads exist it ends every delivery it is given with
// 0x8000022e (a delivery this server cannot make yet) and no end-of-data word.
#include "hpswdrive.h"

#include "hpgetstart.h"
#include "hphdl.h"

void *DriveEval(void *handle) {
  auto *t = static_cast<hp_yoehdl_t *>(handle);
  t->last_status.store(HP_RC_NOTYET);
  hpdlvend(t);
  return nullptr;
}
