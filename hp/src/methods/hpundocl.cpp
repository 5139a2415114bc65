// The undo of a dynamic cluster (YUNDOCL: its members become plain tables again) and the fix of a table's
// cluster marks (YFIXMEM: a table removed from a cluster may join one again). The fix is guarded like every
// other cluster change: existence, the CONTROL right on the table, the audit record and its member lock.
#include <cstring>

#include "dacdf.h"
#include "dafidops.h"
#include "daiom.h"
#include "hpaudit.h"
#include "hpclchg.h"
#include "hpcrtcl.h"
#include "hphdl.h"
#include "hplkmsg.h"
#include "hpmemq.h"
#include "hpmeth.h"
#include "hpmreq.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsutil.h"
#include "rllwrap.h"

namespace {

hp_clname_t trimmed(const char *field) {
  hp_clname_t n;
  n.len = static_cast<uint16_t>(hptrim(field, 32));
  std::memcpy(n.name, field, n.len);
  return n;
}

// The body both methods take: the domain handle ID and a 32-character name.
bool readbody(hp_methcall_t *call, int32_t *id, hp_clname_t *name) {
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 36, &body); rc < 0) {
    call->status = rc;
    return false;
  }
  *id = body.i32();
  char field[32];
  body.fixed(field, 32);
  if (body.bad) {
    call->status = HP_RC_NOBODY;
    return false;
  }
  *name = trimmed(field);
  return true;
}

}  // namespace

void hpundocl(hp_methcall_t *call) {
  int32_t id = 0;
  hp_clname_t cl;
  if (!readbody(call, &id, &cl)) return;
  hp_clchk_t k;
  if (!hpclcheck(call, id, cl, "hp/src/hpundocl", __LINE__, HP_AUD_CONTROL, HP_RC_CLNOCTL, HP_RC_NOMEMBER, &k)) {
    // No such cluster is not a failure: the reply says so with its warning and text.
    if (call->status != HP_RC_NOMEMBER) return;
    call->status = 0;
    if (hs_rc_t s = hprplymsg(call->gcb, 107, HP_RC_CLNOTFOUND, true, nullptr, 0); s != 0) call->status = s;
    return;
  }
  hpaudit(k.h, k.key, &k.user, k.owner.b, YUNDOCL, 4, k.chk, HP_AUD_CONTROL, k.mask);
  void *lock = nullptr;
  if (!hpcllock(call, k.h, cl, 1, 4, 0xFFFFFFFFu, &lock)) return;
  hs_rc_t rc = dacundo(static_cast<da_lib_t *>(k.h->lib), &cl);
  if (rc < 0)
    hslog("hpundocl: dacundo failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(rc));
  if (hs_rc_t u = rlunlkmem(k.h->lib, lock, 4, 0xFFFFFFFFu); u != 0)
    hslog("hpundocl: DAUNLOCKMEM failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(u));
  if (rc < 0) {
    call->status = rc;
    return;
  }
  if (hs_rc_t s = hprplymsg(call->gcb, 107, 0, false, nullptr, 0); s != 0) call->status = s;
}

void hpfixmem(hp_methcall_t *call) {
  int32_t id = 0;
  hp_clname_t t;
  if (!readbody(call, &id, &t)) return;
  // Clearing a table's marks changes what it is: the same guards as a member change of a cluster.
  hp_clchk_t k;
  if (!hpclcheck(call, id, t, "hp/src/hpundocl", __LINE__, HP_AUD_CONTROL, HP_RC_CLNOCTL, HP_RC_CLNOMEMB, &k)) return;
  hpaudit(k.h, k.key, &k.user, k.owner.b, YFIXMEM, 4, k.chk, HP_AUD_CONTROL, k.mask);
  void *lock = nullptr;
  if (!hpcllock(call, k.h, t, 3, 0, 0xFFFFFFFFu, &lock)) return;
  HPDGCB *gcb = call->gcb;
  da_openreq_t req;
  req.namelen = t.len;
  std::memcpy(req.name, t.name, t.len);
  std::memcpy(req.memtype, "DATA    ", 8);
  req.mode = 4;
  req.encnum = 20;
  std::memset(req.encname, ' ', 32);
  std::memcpy(req.moddt, gcb->user, 8);
  req.valE = hsdatetime();
  da_fid_t *fid = nullptr;
  hs_rc_t rc = DAOPEN(static_cast<da_lib_t *>(k.h->lib), &req, nullptr, &fid);
  if (rc < 0) {
    hslog("hpfixmem: DAOPEN failed on %.*s: Reason=%s\n", static_cast<int>(t.len), t.name, hserrtxt(rc));
  } else {
    rc = dacfixmem(fid);
    (void)DACLOSE(fid);
    if (rc < 0) hslog("hpfixmem: dacfixmem failed on %.*s: Reason=%s\n", static_cast<int>(t.len), t.name, hserrtxt(rc));
  }
  hs_rc_t u = rlunlkmem(k.h->lib, lock, 0, 0xFFFFFFFFu);
  if (rc < 0) {
    call->status = rc;
    return;
  }
  if (u != 0) {
    char *text = nullptr;
    call->status = hplkmsg(k.h, t.name, 0, u, 0, &text);
    call->text = text;
    return;
  }
  if (hs_rc_t s = hprplymsg(gcb, 140, 0, false, nullptr, 0); s != 0) call->status = s;
}
