// hpswpbv: BY order of a cluster whose members are partitioned by the BY key. The members are taken in the
// order the member order gives; each is read by DriveEval's workers restricted to it and, unless it holds a
// single value of every BY column, sorted and merged before the next member starts, so the members' rows
// arrive one member after the other in BY order.
#include <algorithm>

#include "hpdlvinit.h"
#include "hpfryoe.h"
#include "hpgetstart.h"
#include "hphdl.h"
#include "hpswby.h"
#include "hpswdrive.h"
#include "hpwhplan.h"
#include "hslog.h"
#include "hsthread.h"
#include "hsutil.h"
#include "ppsbyclu.h"

namespace {

hs_rc_t drive(hp_yoehdl_t *t, hp_byctx_t *c) {
  hs_rc_t rc = 0;
  // 2. The member table and the observation range spread over it.
  if (t->wherectx == nullptr) {
    if ((rc = hpwhcinit(t)) != 0) return rc;
    t->wh_made_here = 1;
  }
  if ((rc = hpwhcrange(t)) != 0) return rc;
  auto *ctx = static_cast<hp_whctx_t *>(t->wherectx);
  t->dlv_units_n = 0;
  const int32_t first = t->wh_first_member, last = t->wh_last_member;
  // 3. The members in the member order.
  for (;;) {
    int32_t member = -1, word = 0;
    if ((rc = ppsbyclunext(c->order, &member, &word)) != 0 || member < 0) break;
    if (member < first || member > last || first < 0 || ctx[member].member == nullptr) continue;
    hp_whctx_t &m = ctx[member];
    int32_t demand = 0, falses = 0;
    if ((rc = hpswmplan(t, &m, &demand, &falses)) != 0) break;
    if (demand <= 0) continue;
    const bool single = (word & PPS_CLU_SINGLE) != 0;
    int32_t workers = std::min(t->wh_threads > 0 ? t->wh_threads : 1, demand);
    if (single) workers = 1;
    if ((rc = hpswslots(t, workers)) != 0) break;
    if (single) {
      m.cursormode &= ~HP_CM_SORT;  // its rows go straight to the data path
    } else if ((rc = hpbysorters(t, c, t->dlv_slots, workers)) != 0) {
      break;
    }
    // 4. The delivery restricted to this member.
    t->wh_first_member = t->wh_last_member = t->dlv_next_member = member;
    rc = hpswrun(t, workers, hpswpwork);
    t->wh_first_member = first;
    t->wh_last_member = last;
    // 5. The member's sorted runs.
    if (rc == 0 && !single) rc = hpswsmerge(t);
    if (rc != 0) break;
  }
  return rc;
}

}  // namespace

void *hpswpbv(void *handle) {
  auto *t = static_cast<hp_yoehdl_t *>(handle);
  hslog("Starting hpswpbv: Member=%.*s\n", static_cast<int>(t->namelen), t->name);
  // The end of the delivery runs when this thread ends, however it ends.
  hs_rc_t rc = hsexitpush(hpdlvend, t);
  if (rc != 0) {
    t->last_status.store(rc);
    hpdlvend(t);
    return nullptr;
  }
  auto *c = static_cast<hp_byctx_t *>(t->byctx);
  if (c == nullptr || c->order == nullptr) {
    hslog("Assertion failed: %s/%d\n", "hp/src/hpswbgt", 6318);
    t->last_status.store(HP_RC_DLVBAD);
    return nullptr;
  }
  t->dlv_activity.fetch_or(HP_ACT_EVAL);
  rc = drive(t, c);
  // 4. The end-of-data word after a complete delivery.
  if (rc == 0) rc = t->dlv_ctl->eod(t);
  t->last_status.store(rc);
  t->dlv_activity.fetch_and(~HP_ACT_EVAL);
  return nullptr;
}
