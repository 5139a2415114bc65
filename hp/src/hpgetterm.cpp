// hpgetterm: the end of an open table's row delivery.
#include "hpgetterm.h"

#include "hphdl.h"
#include "hsthread.h"

hs_rc_t hpgetterm(hp_yoehdl_t *t) {
  hs_rc_t rc = 0;
  if (t->delivthr != nullptr) {
    t->stopping = 1;
    rc = hsthrjoin(t->delivthr, &t->delivthr, nullptr);
    t->delivthr = nullptr;
    t->stopping = 0;
  }
  t->delivery = nullptr;
  return rc;
}
