// hpswpwork: the worker thread body of hpswpbv. It is DriveEval's worker with the send routine chosen by the
// member in work: a member whose rows are sorted (cursor mode 0x80) sends to the worker's sorter, a member
// whose rows need no sort straight to the data path (compressed when the handle compresses).
#include "hpdlvinit.h"
#include "hpfryoe.h"
#include "hphdl.h"
#include "hpswby.h"
#include "hpswdrive.h"

void *hpswpwork(void *arg) {
  auto *slot = static_cast<hp_dlvslot_t *>(arg);
  hp_yoehdl_t *t = slot->handle;
  uint32_t flags = HP_DT_WORKER | 0x2 | ((t->openflags & 0x2000) != 0 ? HP_DT_DELROWS : 0);
  // hpswpbv restricts the delivery to one member at a time: the member the hand-out starts with.
  const auto *c = static_cast<const hp_whctx_t *>(t->wherectx);
  const int32_t i = t->dlv_next_member;
  if (c != nullptr && i >= 0 && (c[i].cursormode & HP_CM_SORT) != 0) flags |= HP_DT_SORT;
  (void)hpswworker(slot, flags);
  return nullptr;
}
