// Integrity constraints of a member by name (see hpdelcon.h). Both methods check the member and the user's
// right, hold the member's lock while the table layer works on the member, and answer with their own reply,
// whose severity is 0 whatever its status.
#include "hpdelcon.h"

#include <cstring>
#include <string>

#include "damember.h"
#include "damlock.h"
#include "dastrpset.h"
#include "hpaccess.h"
#include "hpaddcon.h"
#include "hphdl.h"
#include "hplkmsg.h"
#include "hpmeth.h"
#include "hpmreq.h"
#include "hpsock.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmem.h"
#include "rllwrap.h"

namespace {

// Eight blank-padded bytes with no terminating NUL, so this can only be passed where a
// fixed-length type is expected, never as a C string.
const char kData[8] = {'D', 'A', 'T', 'A', ' ', ' ', ' ', ' '};

// State of one request. The caller sets `mode` before begin(), which fills in the rest; unlock()
// then releases with that same mode, so it must not change in between. Locks go through `h->lib`,
// while the constraint calls take `lib`, which rlstorelib derives from it.
struct member_t {
  hp_yhehdl_t *h = nullptr;
  da_lib_t *lib = nullptr;
  char raw[32] = {};  // as received
  int32_t n = 0;
  void *lk = nullptr;  // taken through the domain's library object
  int32_t mode = 0;
};

// Body, domain, member and right, then the member lock in `mode`: false when the call is answered.
bool begin(hp_methcall_t *call, member_t *m, int32_t need, hs_rc_t denied, int32_t methid, bool audit,
           const char *file, int line) {
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 36, &body); rc < 0) {
    call->status = rc;
    return false;
  }
  const int32_t id = body.i32();
  body.fixed(m->raw, 32);
  if ((m->h = hpyheget(call->gcb, id, file, line)) == nullptr) {
    call->status = HP_RC_BADID;
    return false;
  }
  m->lib = rlstorelib(m->h->lib);
  m->n = hptrim(m->raw, 32);
  // Any non-zero result ends the request here, before the lock is requested, so a refused caller
  // has nothing to release.
  if (hs_rc_t rc = hpconmem(m->h, m->raw, m->n, need, denied, methid, audit); rc != 0) {
    call->status = rc;
    return false;
  }
  // The lock name is counted: a 16-bit length, then the text without its trailing blanks. The rest
  // of `text` stays zero.
  struct {
    uint16_t len;
    char text[32];
  } ln{};
  ln.len = static_cast<uint16_t>(m->n);
  std::memcpy(ln.text, m->raw, static_cast<size_t>(m->n));
  int pid = 0;
  // On failure `lk` is reset and the conflict text goes into the call record, so a false return
  // from begin() never leaves a lock for the caller to release.
  if (hs_rc_t rc = rllkmem(m->h->lib, &ln, kData, 1, m->mode, 0xFFFFFFFFu, 0, &m->lk, &pid, nullptr); rc < 0) {
    m->lk = nullptr;
    char *text = nullptr;
    call->status = hplkmsg(m->h, m->raw, m->mode, rc, pid, &text);
    call->text = text;
    return false;
  }
  return true;
}

hs_rc_t unlock(member_t *m) {
  const hs_rc_t rc = rlunlkmem(m->h->lib, m->lk, m->mode, 0xFFFFFFFFu);
  m->lk = nullptr;
  return rc;
}

da_memname_t memname(const member_t &m) {
  da_memname_t x;
  x.len = static_cast<uint16_t>(m.n);
  std::memcpy(x.name, m.raw, static_cast<size_t>(m.n));
  return x;
}

// The message text of a non-zero status with its NUL; empty for 0.
std::string message(hs_rc_t status) {
  if (status == 0) return {};
  const char *t = hserrtxt(status);
  // The NUL counts in the string's size: a 10-character text gives 11, and a status without a text
  // gives 1.
  return std::string(t != nullptr ? t : "") + '\0';
}

// Sends a reply of `kind` with severity 0: the header, then `body`.
hs_rc_t send_reply(HPDGCB *gcb, int32_t kind, hs_rc_t status, const std::string &body) {
  const int32_t total = 20 + static_cast<int32_t>(body.size());
  if (hs_rc_t rc = hpsndneed(gcb, total); rc != 0) return rc;
  char *b = gcb->sndbuf;
  hprplyhdr(b, kind, total, status);
  const int32_t zero = 0;
  // Written after hprplyhdr, so the severity is 0 even if the header call derived another value
  // from the status.
  std::memcpy(b + 16, &zero, 4);
  std::memcpy(b + 20, body.data(), body.size());
  hpsnsend(gcb, b, total);
  return 0;
}

void be32(std::string *s, uint32_t v) {
  char x[4];
  hpput32(x, v);
  s->append(x, 4);
}

}  // namespace

void hpdelcon(hp_methcall_t *call) {
  member_t m;
  m.mode = 4;
  if (!begin(call, &m, HP_AM_CONTROL, HP_RC_CONNOCTL, YDELCON, true, "hp/src/hpdelcon", 77)) return;
  const da_memname_t x = memname(m);
  // Only a negative status fails the call; a positive one is a note that travels in the reply with
  // its text.
  hs_rc_t status = dadelconstraint(m.lib, &x);
  if (status < 0) {
    hslog("hpdelcon: dadelconstraint failed on %.*s: Reason=%s\n", static_cast<int>(m.n), m.raw, hserrtxt(status));
    (void)unlock(&m);
    call->status = status;
    return;
  }
  if (hs_rc_t u = unlock(&m); u < 0) {
    hslog("hpdelcon: DAUNLOCKMEM failed on %.*s: Reason=%s\n", static_cast<int>(m.n), m.raw, hserrtxt(u));
    // The delete is already done, so a failed release is reported in the reply. It replaces only a
    // status of 0; an earlier note is kept and the failure is then just logged.
    if (status == 0) status = u;
  }
  const std::string msg = message(status);
  std::string body;
  be32(&body, static_cast<uint32_t>(msg.size()));
  body += msg;
  if (hs_rc_t rc = send_reply(call->gcb, 118, status, body); rc != 0) call->status = rc;
}

void hplstcon(hp_methcall_t *call) {
  member_t m;
  m.mode = 0;
  if (!begin(call, &m, HP_AM_READ, HP_RC_CONNOREAD, YLSTCON, false, "hp/src/hplstcon", 77)) return;
  const da_memname_t x = memname(m);
  char *text = nullptr;
  int32_t len = 0;
  hs_rc_t status = dalistconstraint(m.lib, &x, &text, &len);
  if (status < 0) {
    hslog("hplstcon: dalistconstraint failed on %.*s: Reason=%s\n", static_cast<int>(m.n), m.raw, hserrtxt(status));
    hsfree(text);
    (void)unlock(&m);
    call->status = status;
    return;
  }
  if (hs_rc_t u = unlock(&m); u < 0) {
    hslog("hplstcon: DAUNLOCKMEM failed on %.*s: Reason=%s\n", static_cast<int>(m.n), m.raw, hserrtxt(u));
    if (status == 0) status = u;
  }
  const std::string msg = message(status);
  // The name goes out as all 32 bytes received, padding included. With a 20-byte clause and status
  // 0 the body is 32 + 4 + 20 + 4 = 60 bytes, and the reply 80.
  std::string body(m.raw, 32);
  be32(&body, static_cast<uint32_t>(text != nullptr ? len : 0));
  if (text != nullptr && len > 0) body.append(text, static_cast<size_t>(len));
  hsfree(text);
  be32(&body, static_cast<uint32_t>(msg.size()));
  body += msg;
  if (hs_rc_t rc = send_reply(call->gcb, 119, status, body); rc != 0) call->status = rc;
}
