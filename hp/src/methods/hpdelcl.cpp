// The remove method of dynamic clusters (YDELCL): named members leave the cluster (they stay as tables marked
// removed until fixed), or with no names the cluster is deleted with every member, when it was made to be
// deleted as a whole. The name block is checked against its length before anything is looked up.
#include <cstring>

#include "dacdf.h"
#include "dacgriddel.h"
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
#include "hsmempool.h"
#include "rllwrap.h"

void hpdelcl(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 44, &body); rc < 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  char field[32];
  body.fixed(field, 32);
  const int32_t n = body.i32();
  const int32_t len = body.i32();
  const char *block = len > 0 ? body.bytes(len) : nullptr;
  if (body.bad || len < 0 || n < 0) {
    call->status = HP_RC_NOBODY;
    return;
  }
  hp_clname_t *names = nullptr;
  if (hs_rc_t rc = hpclnulnames(block, len, n, &names); rc != 0) {
    call->status = rc;
    return;
  }
  for (int32_t i = 0; i < n; ++i)
    if (names[i].len == 0) {
      hsmemfre(names);
      call->status = HP_RC_CLBADNAME;
      return;
    }
  hp_clname_t cl;
  cl.len = static_cast<uint16_t>(hptrim(field, 32));
  std::memcpy(cl.name, field, cl.len);
  hp_clchk_t k;
  if (!hpclcheck(call, id, cl, "hp/src/hpcrtcl", __LINE__, HP_AUD_CONTROL, HP_RC_CLNOCTL, HP_RC_CLNOCLU, &k)) {
    hsmemfre(names);
    return;
  }
  hpaudit(k.h, k.key, &k.user, k.owner.b, YDELCL, 4, k.chk, HP_AUD_CONTROL, k.mask);
  // Removing members is a change of a live cluster (class 3); deleting it keeps every other user out.
  const int kind = n > 0 ? 3 : 1, mode = n > 0 ? 0 : 4;
  void *lock = nullptr;
  if (!hpcllock(call, k.h, cl, kind, mode, 0xFFFFFFFFu, &lock)) {
    hsmemfre(names);
    return;
  }
  da_lib_t *lib = static_cast<da_lib_t *>(k.h->lib);
  hs_rc_t rc;
  if (n > 0) {
    rc = dacgridremovemem(lib, &cl, n, names);
    if (rc < 0)
      hslog("hpdelcl: dacgridremovemem failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(rc));
  } else {
    // A cluster that may not be deleted as a whole, and a table that is no cluster at all (the table exists,
    // but storage finds no cluster of its name), are not deleted.
    rc = dacgriddel(lib, &cl);
    if (rc == DA_RC_UNSUPP || rc == HP_RC_NOMEMBER) rc = HP_RC_CLNOTCL;
  }
  if (rc > 0) rc = 0;
  hsmemfre(names);
  // The lock goes before the answer, so that a failing release is the one reply the client gets.
  if (hs_rc_t u = rlunlkmem(k.h->lib, lock, mode, 0xFFFFFFFFu); u != 0 && rc == 0) {
    char *text = nullptr;
    rc = hplkmsg(k.h, cl.name, mode, u, 0, &text);
    call->text = text;
  }
  if (rc != 0) {
    call->status = rc;
    return;
  }
  if (hs_rc_t s = hprplymsg(gcb, 134, 0, false, nullptr, 0); s != 0) call->status = s;
}
