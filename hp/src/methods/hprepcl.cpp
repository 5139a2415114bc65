// The replace method of dynamic clusters (YREPCL): members named in one NUL-ended name block are exchanged,
// pairwise, for the tables named in a second one. The replacing tables must exist and grant the user CONTROL
// as the tables an add brings in do, since they become members the cluster's users read.
#include <cstring>

#include "dacdf.h"
#include "damdf.h"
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

void hprepcl(hp_methcall_t *call) {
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
  const int32_t l1 = body.i32();
  const char *b1 = l1 > 0 ? body.bytes(l1) : nullptr;
  const int32_t l2 = body.i32();
  const char *b2 = l2 > 0 ? body.bytes(l2) : nullptr;
  if (body.bad || l1 < 0 || l2 < 0) {
    call->status = HP_RC_NOBODY;
    return;
  }
  hp_clname_t cl;
  cl.len = static_cast<uint16_t>(hptrim(field, 32));
  std::memcpy(cl.name, field, cl.len);
  hp_clchk_t k;
  if (!hpclcheck(call, id, cl, "hp/src/hpcrtcl", __LINE__, 0, HP_RC_CLNOCTL, HP_RC_CLNOCLU, &k)) return;
  if (n < 1) {
    call->status = HP_RC_CLBADNAME;
    return;
  }
  if (!(k.mask & HP_AUD_CONTROL)) {
    call->status = HP_RC_CLNOCTL;
    return;
  }
  hpaudit(k.h, k.key, &k.user, k.owner.b, YREPCL, 4, k.chk, HP_AUD_CONTROL, k.mask);
  void *lock = nullptr;
  if (!hpcllock(call, k.h, cl, 3, 0, 0xFFFFFFFFu, &lock)) return;
  hp_clname_t *olds = nullptr, *news = nullptr;
  hs_rc_t rc = hpclnulnames(b1, l1, n, &olds);
  if (rc == 0) rc = hpclnulnames(b2, l2, n, &news);
  for (int32_t i = 0; rc == 0 && i < n; ++i)
    if (olds[i].len == 0 || news[i].len == 0) rc = HP_RC_CLBADNAME;
  for (int32_t i = 0; rc == 0 && i < n; ++i) {
    hs_rc_t chk = 0;
    int32_t mask = 0;
    rc = hpclright(k.h, k.user, news[i], HP_AUD_CONTROL, HP_RC_CLNOMEMB, HP_RC_CLNOCTL, &chk, &mask);
  }
  if (rc == 0) {
    int32_t failed = -1;
    da_dshdr_t why;
    rc = dacreplacemem(static_cast<da_lib_t *>(k.h->lib), &cl, n, olds, news, &failed, why.reject);
    if (rc < 0) {
      hslog("hprepcl: dacreplacemem failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(rc));
      // A replacing table that fails validation is named with the check it failed.
      if (rc == DA_RC_CLNOTMEM && failed >= 0 && failed < n) call->text = hpclrejtext(rc, news[failed], why);
    } else
      rc = 0;
  }
  hsmemfre(olds);
  hsmemfre(news);
  // The lock goes before the answer, so that a failing release is the one reply the client gets.
  if (hs_rc_t u = rlunlkmem(k.h->lib, lock, 0, 0xFFFFFFFFu); u != 0 && rc == 0) {
    char *text = nullptr;
    rc = hplkmsg(k.h, cl.name, 0, u, 0, &text);
    call->text = text;
  }
  if (rc != 0) {
    call->status = rc;
    return;
  }
  if (hs_rc_t s = hprplymsg(gcb, 138, 0, false, nullptr, 0); s != 0) call->status = s;
}
