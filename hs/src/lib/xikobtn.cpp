// Index keys of open members: xikobtn and xikstat pass the call to the member's engine (slots 65 and 66 of its
// routine vector; the statistics slot takes the index alone, which knows its member) and keep the status as
// the process's last engine status of these operations.
#include "xikobtn.h"

#include <atomic>

#include "hpdevec.h"
#include "xomem.h"

namespace {
std::atomic<hs_rc_t> g_lastrc{0};

hs_rc_t keep(hs_rc_t rc) {
  g_lastrc.store(rc, std::memory_order_relaxed);
  return rc;
}
}  // namespace

hs_rc_t xikobtn(xo_member_t *member, xik_key_t **list) {
  if (member == nullptr || list == nullptr) return keep(hs_rc(0x8004000C));
  auto fn = hpde_slot<hpde_ikobtn_fn>(member->vector, HPDE_IKOBTN);
  if (fn == nullptr) return keep(XIK_RC_NOOP);
  xik_key_t *got = nullptr;
  hs_rc_t rc = fn(member->memh, &got);
  // The storage engine answers a member without indexes with a warning and no list: an empty list.
  if (rc == XIK_RC_NOKEYS) {
    got = nullptr;
    rc = 0;
  }
  if (rc == 0) *list = got;
  return keep(rc);
}

hs_rc_t xikstat(xo_member_t *member, const xik_key_t *key, xik_stat_t *stats) {
  if (member == nullptr || key == nullptr || stats == nullptr) return keep(hs_rc(0x8004000C));
  auto fn = hpde_slot<hpde_ikstat_fn>(member->vector, HPDE_IKSTAT);
  if (fn == nullptr) return keep(XIK_RC_NOOP);
  return keep(fn(key, stats));
}

hs_rc_t xiklastrc(void) { return g_lastrc.load(std::memory_order_relaxed); }
