// Index drop (see hpiedro.h).
#include "hpiedro.h"

#include "dafidops.h"
#include "damdf.h"
#include "hphdl.h"
#include "hpixh.h"
#include "hpmreq.h"
#include "hpoeopn.h"

namespace {
constexpr hs_rc_t kMissing = hs_rc(0x80000225);  // the table layer's "no such index"
constexpr uint32_t kDropFlags = 0x260;
}  // namespace

void hpiedro(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 1, &body); rc < 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  char name[32];
  body.fixed(name, 32);
  hp_yoehdl_t *t = hpyoeget(gcb, id, "hp/src/hpiedro", 76);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  const int32_t namelen = hptrim(name, 32);
  // The result is ignored, since the open need not hold a handle for this index: a synchronous
  // define frees its own once the index is complete.
  if (t->indexes != nullptr) (void)hpdelixh(t, name, namelen);
  hs_rc_t rc = DADROPIDX(static_cast<da_fid_t *>(t->table), name, namelen, kDropFlags);
  // Must come before the negative test: 0x80000225 would end the method there, while 785 passes it
  // and goes out in the reply.
  if (rc == kMissing) rc = HP_RC_NOINDEX;
  if (rc < 0) {
    call->status = rc;
    return;
  }
  // Here rc is 0 or positive, so the flag is false after a plain drop and true for 785.
  call->status = hprplymsg(gcb, 23, rc, rc > 0, nullptr, 0);
}
