// Integrity constraints on an open table (see hpaddcon.h). The rights are always those on the open table's
// own member, and a store is armed once: arming a table whose store is armed already would store an empty
// clause in place of the one that follows.
#include "hpaddcon.h"

#include <strings.h>

#include <cstring>

#include "acstore.h"
#include "dariom.h"
#include "dastrpset.h"
#include "hpaccess.h"
#include "hpaudit.h"
#include "hphdl.h"
#include "hpmemq.h"
#include "hpmeth.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hsmem.h"
#include "rllwrap.h"
#include "whpktext.h"
#include "whunpacksrv.h"
#include "whnode.h"

namespace {

const char kData[8] = {'D', 'A', 'T', 'A', ' ', ' ', ' ', ' '};
constexpr int32_t kMemberFlag = 0x10;

da_fid_t *fidof(hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

bool armed(hp_yoehdl_t *t) {
  const da_fid_t *f = fidof(t);
  return f != nullptr && f->hdr != nullptr && (f->hdr->flags & DA_HF_STEXTPEND) != 0;
}

// The open table named by the body's first word, checked against the member name that follows it.
hp_yoehdl_t *table_of(hp_methcall_t *call, hp_body_t *body, const char *file, int line) {
  const int32_t id = body->i32();
  hp_yoehdl_t *t = hpyoeget(call->gcb, id, file, line);
  if (t == nullptr) call->status = HP_RC_BADID;
  return t;
}

}  // namespace

hs_rc_t hpconmem(hp_yhehdl_t *h, const char *name, int32_t n, int32_t need, hs_rc_t denied, int32_t methid,
                 bool audit) {
  hp_usertok_t owner{};
  uint32_t mflags = 0;
  hs_rc_t rc = hpdaexs3(h->lib, name, n, kData, owner.b, &mflags);
  if (rc == HP_RC_NOMEMBER || rc == HP_RC_NAMELOCKED) return HP_RC_CONNOMEM;
  if (rc != 0) return rc;
  if (mflags & kMemberFlag) return HP_RC_CONFLAG;
  const hp_usertok_t user = hpgcbuser(h->gcb);
  char key[64] = {};
  acpkres(name, n, kData, key);
  int32_t mask = 0;
  const hs_rc_t chk = hpaccess(h, &user, &owner, hpmemtyp(kData), key, &mask);
  if (audit) hpaudit(h, key, &user, owner.b, methid, 0, chk, HP_AUD_ALTER, mask);
  return (mask & need) != 0 ? 0 : denied;
}

hs_rc_t hpconstore(hp_yoehdl_t *t, const void *text, int32_t len) {
  da_fid_t *f = fidof(t);
  if (f == nullptr) return hs_rc(0x80000220);
  if (f->ops == &rl_fidops) return hpstrpset(f, static_cast<const char *>(text), len);
  return dastrpset(f, text, len);
}

hs_rc_t hpcontree(const void *text, int32_t len) {
  if (text == nullptr || len <= 0) return HP_RC_CONBADTREE;
  const wh_stored_t s{text, static_cast<size_t>(len)};
  wh_node_t *tree = nullptr;
  if (whunpacksrv(&s, &tree, nullptr) != 0 || tree == nullptr) return HP_RC_CONBADTREE;
  whfree(&tree, nullptr, nullptr);
  char *out = nullptr;
  const hs_rc_t rc = whpktext(&s, &out);
  hsfree(out);
  return rc == 0 ? 0 : HP_RC_CONBADTREE;
}

void hpaddcon(hp_methcall_t *call) {
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 36, &body); rc < 0) {
    call->status = rc;
    return;
  }
  hp_yoehdl_t *t = table_of(call, &body, "hp/src/hpaddcon", 76);
  if (t == nullptr) return;
  char name[32];
  body.fixed(name, 32);
  const int32_t n = hptrim(name, 32);
  // The rights asked for are those on the table the store changes.
  if (n != t->namelen || strncasecmp(name, t->name, static_cast<size_t>(n)) != 0) {
    call->status = hs_rc(0x80000220);
    return;
  }
  if (hs_rc_t rc = hpconmem(t->lib, t->name, t->namelen, HP_AM_CONTROL, HP_RC_CONNOCTL, YADDCON, true); rc != 0) {
    call->status = rc;
    return;
  }
  if (!armed(t)) {
    if (hs_rc_t rc = hpconstore(t, nullptr, 0); rc != 0) {
      call->status = rc;
      return;
    }
  }
  if (hs_rc_t rc = hprplymsg(call->gcb, 117, 0, false, nullptr, 0); rc != 0) call->status = rc;
}

void hpvfytxt(hp_methcall_t *call) {
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 8, &body); rc < 0) {
    call->status = rc;
    return;
  }
  hp_yoehdl_t *t = table_of(call, &body, "hp/src/hpvfytxt", 60);
  if (t == nullptr) return;
  const int32_t len = body.i32();
  const char *text = len > 0 ? body.bytes(len) : nullptr;
  if (body.bad || len < 0 || (len > 0 && text == nullptr)) {
    call->status = HP_RC_NOBODY;
    return;
  }
  // The rights are checked as for ADDCON, but the store has no audit record of its own (ADDCON writes one).
  if (hs_rc_t rc = hpconmem(t->lib, t->name, t->namelen, HP_AM_CONTROL, HP_RC_CONNOCTL, YVFYTXT, false); rc != 0) {
    call->status = rc;
    return;
  }
  if (hs_rc_t rc = hpcontree(text, len); rc != 0) {
    call->status = rc;
    return;
  }
  hs_rc_t rc = armed(t) ? 0 : hpconstore(t, nullptr, 0);
  if (rc == 0) rc = hpconstore(t, text, len);
  if (rc != 0) {
    call->status = rc;
    return;
  }
  if (hs_rc_t r = hprplymsg(call->gcb, 146, 0, false, nullptr, 0); r != 0) call->status = r;
}
