// The login exchange of a server connection: the user and passwords from the options, the host's macro
// variable VORNUSER and the host's prompts; SERVER_INIT (24) with its body scrambled; the reply by its kind;
// password changes with the login and after an expired password (49); the hand-over to the record-level
// proxy. Every plain copy of a password the exchange makes is wiped once it is sent.
#include "hpxlogin.h"

#include <cerrno>
#include <cstring>

#include "hpdereq.h"
#include "hpdesock.h"
#include "hpdeversion.h"
#include "hpxconn.h"
#include "hpxfield.h"
#include "hpxopts.h"
#include "hpxsock.h"
#include "hpxws.h"
#include "hsbodyrd.h"
#include "hsenc64.h"
#include "mcmacvar.h"
#include "mcnctx.h"

namespace {

using prompt_fn = int32_t (*)(int32_t mode, const char *text, const char *title, int32_t capacity, int64_t *result,
                              int32_t zero);

void logline(const char *text) { hstmsgargs(1, text, static_cast<int32_t>(std::strlen(text)) + 1); }

// The host's prompt (mode 3 shows the input, 4 hides it): the answer, NUL-terminated, at most cap
// characters, into out (cap + 1 bytes). False when the user gave none.
bool prompt(int32_t mode, const char *text, char *out, int32_t cap) {
  int64_t result[4] = {1, reinterpret_cast<intptr_t>(out), 0, cap};
  std::memset(out, 0, static_cast<size_t>(cap) + 1);
  hstcall<prompt_fn>(0, 216)(mode, text, "Vornalis", cap, result, 0);
  int64_t n = result[2];
  if (result[0] != 0 || n < 0) n = 0;
  if (n > cap) n = cap;
  out[n] = '\0';
  return result[0] == 0;
}

// The new password asked twice. False (after (611, 98)) when the answers differ.
bool asknew(char *newpw) {
  char again[129];
  prompt(4, "Password has expired, enter New Password:", newpw, 128);
  prompt(4, "Reenter New Password for verification:", again, 99);
  const bool same = std::strcmp(newpw, again) == 0;
  hpxwipe(again, sizeof again);
  if (!same) {
    hstmsg(611, 98);
    hpxwipe(newpw, 129);
  }
  return same;
}

unsigned char *puttext(unsigned char *p, const char *t, int32_t n) {
  p = hpdeput32(p, n);
  if (n > 0) std::memcpy(p, t, static_cast<size_t>(n));
  return p + n;
}

// The request sender with a lambda as its body builder.
template <typename Fill>
hs_rc_t sendreq(hpxsock_t *s, int32_t code, int32_t plain, Fill fill) {
  return hpxsendreq(s, code, plain, [](unsigned char *f, void *arg) { (*static_cast<Fill *>(arg))(f); }, &fill);
}

// The message of a password-change result, 0 for a changed password.
int32_t outcome(int32_t result) {
  switch (result) {
    case 1: return 99;
    case 2: return 100;
    case 3: return 107;
    case 4: return 291;
    case 5: return 464;
    default: return 0;
  }
}

hs_rc_t rejected(const hpxconopt_t *o) {
  hpxlogmsg(91, o->user);
  return HPX_RC_FAILED;
}

// The record-level proxy: one byte to the supervisor, a connection to the proxy's port, its one-byte
// acknowledgement and the session token. 0 with *sref the proxy's socket record; else the old one stays.
hs_rc_t toproxy(hpxsock_t **sref, const hpxconopt_t *o, int32_t port) {
  hpxsock_t *s = *sref;
  s->frame[0] = 1;
  s->pending = 1;
  if (hpxsend(s) != 0) return 1;
  // The proxy's record names its host and service in its own block, which it keeps while it lives.
  hpxsock_t *p = hpxsockport(s, port, static_cast<int32_t>(s->outcap));
  if (p == nullptr) return HPX_RC_NOMEM;
  if (hpxsockstart(p) != 0) {
    hstmsg(611, 73);
    hpxsockrelease(p);
    return HPX_RC_FAILED;
  }
  if (hpxsockopen(p) != 0) {
    hstmsg(611, 82);
    hpxsockrelease(p);
    return HPX_RC_FAILED;
  }
  bool ok = hpxrecvexact(p, 1);
  if (ok) ok = hpxwrite(p, o->token, o->tokenlen);
  if (!ok) {
    hstmsg(611, 97);
    hpxsockrelease(p);
    return 1;
  }
  p->host = s->host;
  hpxsockrelease(s);
  *sref = p;
  return 0;
}

}  // namespace

// Message (611, n) formatted and written to the host log.
void hpxlogmsg(int32_t number, const char *arg) {
  char line[256];
  int32_t n = arg != nullptr ? hstmsgfmt(line, 255, 611, number, arg) : hstmsgfmt(line, 255, 611, number);
  if (n < 0) n = 0;
  if (n > 255) n = 255;
  line[n] = '\0';
  hstmsgargs(1, line, n + 1);
}

bool hpxgrowframe(hpxsock_t *s, int64_t n) {
  if (n <= s->framecap) return true;
  auto *f = static_cast<char *>(mcnalloc(static_cast<size_t>(n)));
  if (f == nullptr) return false;
  if (s->frame != nullptr) {
    hpxwipe(s->frame, static_cast<size_t>(s->framecap));
    mcnfree(s->frame);
  }
  s->frame = f;
  s->framecap = n;
  return true;
}

static bool growout(hpxsock_t *s, int64_t n) {
  if (n <= s->outcap) return true;
  auto *b = static_cast<char *>(mcnalloc(static_cast<size_t>(n)));
  if (b == nullptr) return false;
  mcnfree(s->outbuf);
  s->outbuf = b;
  s->outcap = n;
  return true;
}

// Receives exactly n bytes into the output buffer: true when all came.
bool hpxrecvexact(hpxsock_t *s, int64_t n) {
  if (!growout(s, n)) return false;
  s->mode = HPX_RM_COUNTED;
  s->explen = n;
  return hpxrecvto(s) == 0 && s->outcount == n;
}

// Sends the 12-byte big-endian header of a request alone, then `plain` body bytes built by `fill`,
// scrambled; the frame is wiped afterwards (the body held passwords). 0, 1 or HPX_RC_NOMEM.
hs_rc_t hpxsendreq(hpxsock_t *s, int32_t code, int32_t plain, void (*fill)(unsigned char *, void *), void *arg) {
  if (!hpxgrowframe(s, hsenc64len(plain)) || !hpxgrowframe(s, 12)) return HPX_RC_NOMEM;
  auto *f = reinterpret_cast<unsigned char *>(s->frame);
  hpdeput32(f, code);
  hpdeput32(f + 4, int64_t{plain} + 12);
  std::memcpy(f + 8, "METH", 4);
  s->pending = 12;
  if (hpxsend(s) != 0) return 1;
  fill(f, arg);
  s->pending = plain;
  hs_rc_t rc = hpxsendsec(s) != 0 ? 1 : 0;
  hpxwipe(s->frame, static_cast<size_t>(s->framecap));
  s->pending = 0;
  return rc;
}

// A reply's header and body, the body unscrambled into the output buffer: 0; 2 when the header could not
// be read; 1 when the body could not be read or decoded.
bool hpxwrite(hpxsock_t *s, const void *data, int32_t n) {
  const auto *b = static_cast<const char *>(data);
  for (int32_t off = 0; off < n;) {
    const ssize_t k = hpxwssend(s->sock, b + off, n - off, s->node);
    if (k > 0) {
      off += static_cast<int32_t>(k);
      continue;
    }
    const int err = k < 0 ? errno : ECONNRESET;
    hpxlogerr("error in hpcwrite ", err);
    if (err != EINTR) return false;
  }
  return true;
}

void hpxlogerr(const char *prefix, int err) {
  char line[48];
  const auto p = static_cast<int32_t>(std::strlen(prefix));
  std::memcpy(line, prefix, static_cast<size_t>(p));
  hpxitoa(hpdesockerrcode(err), line + p, 6);
  int32_t n = 0, at = 0;
  hpxjustify(line + p, 6, 'l', &n, &at);
  line[p + n] = '\0';
  logline(line);
}

int hpxreadreply(hpxsock_t *s, hpxreply_t *r, bool bare) {
  if (!hpxrecvexact(s, 20)) return 2;
  const char *h = s->outbuf;
  r->kind = hpdeget32(h);
  r->total = hpdeget32(h + 4);
  r->result = hpdeget32(h + 12);
  if (r->total < 20 || r->total - 20 >= HS_ENC64_MAXPLAIN) return 1;
  if (bare && r->total == 20) return 0;
  const int32_t plain = r->total - 20, text = static_cast<int32_t>(hsenc64len(plain));
  if (!hpxrecvexact(s, text)) return 1;
  return hpxrecvsec(s->outbuf, text, plain) == 0 ? 0 : 1;
}


void hpxscramble(const void *in, int32_t length, int32_t mode, void *out, int32_t outcap, int32_t *outlen) {
  *outlen = -1;
  if (length < 0 || outcap < 0 || (length > 0 && in == nullptr) || out == nullptr) return;
  const int32_t work = mode == 0 ? static_cast<int32_t>(hsenc64len(length)) : length;
  if (mode == 0 && (length >= HS_ENC64_MAXPLAIN || work > outcap)) return;
  mcnctx_t *c = mcnctx();
  auto *scratch = static_cast<char *>(c->pool2->alloc(c->pool2, static_cast<size_t>(work > 0 ? work : 1), 0x2004));
  if (scratch == nullptr) return;
  if (length > 0) std::memcpy(scratch, in, static_cast<size_t>(length));
  bool ok;
  if (mode == 0) {
    ok = hsenc64k(scratch, length, work) == 0;
    if (ok) std::memcpy(out, scratch, static_cast<size_t>(work));
    if (ok) *outlen = work;
  } else {
    ok = hsdec64k(scratch, length, outcap) == 0;
    if (ok && outcap > 0) std::memcpy(out, scratch, static_cast<size_t>(outcap));
    if (ok) *outlen = outcap;
  }
  hpxwipe(scratch, static_cast<size_t>(work > 0 ? work : 1));
  c->pool2->release(c->pool2, scratch, 0, 4);
}

hs_rc_t hpxsendsec(hpxsock_t *s) {
  const auto n = static_cast<int32_t>(s->pending);
  const auto full = static_cast<int32_t>(hsenc64len(n));
  if (!hpxgrowframe(s, full)) return HPX_RC_FAILED;
  int32_t len = -1;
  hpxscramble(s->frame, n, 0, s->frame, full, &len);
  if (len != full) return HPX_RC_FAILED;
  s->pending = full;
  return hpxsend(s);
}

int32_t hpxrecvsec(char *buffer, int32_t received, int32_t plain) {
  if (plain < 0 || received < hsenc64len(plain)) return 1;
  int32_t len = -1;
  hpxscramble(buffer, received, 1, buffer, plain, &len);
  return len == plain ? 0 : 1;
}

hs_rc_t hpxlogin(hpxsock_t **sref, hpxconopt_t *o, hpxconn_t *conn) {
  hpxsock_t *s = *sref;
  // 1. VORNUSER as user.password.
  {
    char v[257] = {};
    int32_t n = 0;
    if (mcgetmacvar("VORNUSER", v, 256, &n) == 0 && n > 0) {
      v[n] = '\0';
      const char *dot = std::strchr(v, '.');
      if (dot != nullptr) {
        const auto ul = static_cast<size_t>(dot - v), pl = std::strlen(dot + 1);
        hpxwipe(o->user, sizeof o->user);
        hpxwipe(o->password, sizeof o->password);
        std::memcpy(o->user, v, ul < 128 ? ul : 128);
        std::memcpy(o->password, dot + 1, pl < 128 ? pl : 128);
      }
    }
    hpxwipe(v, sizeof v);
  }
  // 2. A user to be asked for.
  if (std::strcmp(o->user, "*") == 0) {
    prompt(3, "User:", o->user, 128);
    o->userprompted = 1;
  }
  // 3. The operating-system user.
  char osuser[8];
  {
    char name[129];
    hpdeusername(name, sizeof name);
    const size_t n = std::strlen(name);
    std::memset(osuser, ' ', 8);
    std::memcpy(osuser, name, n < 8 ? n : 8);
    if (o->user[0] == '\0') {
      size_t k = 0;
      while (k < 8 && osuser[k] != ' ') ++k;
      std::memcpy(o->user, osuser, k);
    }
    if (o->user[0] == '\0') std::memcpy(o->user, "******", 7);
  }
  const bool prompting = (o->optword & HPX_O_PROMPT) != 0;
  // 4 and 5. Passwords to be asked for.
  if (o->password[0] == '\0' && prompting) prompt(4, "Password:", o->password, 128);
  if (o->newpassword[0] == '\0' && (o->optword & HPX_O_CHNGPASS) != 0 && !asknew(o->newpassword)) {
    hpxlogmsg(105);
    return HPX_RC_FAILED;
  }
  // 6. The supervisor's nonce. A short read ends the login here: the supervisor would reject it anyway.
  if (!hpxrecvexact(s, 4)) return 1;
  const int32_t nonce = hpdeget32(s->outbuf);
  // 7 and 8. The request.
  if ((o->debugword & HPX_D_ALTPATH) != 0) logline("%3zVORNBASE will be loaded from ALTBINPATH");
  int32_t start = 0x50000;
  if ((o->debugword & 0x2) != 0) start += 1;
  if ((o->debugword & 0x4) != 0) start += 2;
  if ((o->debugword & 0x8) != 0) start += 4;
  const int32_t mode = (o->optword & HPX_O_LOCKING) != 0 ? 1 : (o->checklogin != 0 ? 2 : 0);
  const int32_t share = (o->gridword & 0x2) != 0 ? 1 : ((o->gridword & 0x4) != 0 ? 0 : -1);
  const char *host = s->fill.localhost;
  const auto U = static_cast<int32_t>(std::strlen(o->user)), P = static_cast<int32_t>(std::strlen(o->password)),
             H = static_cast<int32_t>(std::strlen(host)), N = static_cast<int32_t>(std::strlen(o->newpassword)),
             A = static_cast<int32_t>(strnlen(o->aclgrp, 8));
  hs_rc_t rc = sendreq(s, HPX_LOGIN, 56 + U + P + H + N + A, [&](unsigned char *p) {
    p = puttext(p, o->user, U);
    p = hpdeput32(p, start);
    p = puttext(p, o->password, P);
    p = hpdeput32(p, nonce);
    p = puttext(p, host, H);
    p = hpdeput32(p, nonce);
    p = hpdeput32(p, (o->optword & HPX_O_ACLSPECIAL) != 0 ? 1 : 0);
    p = hpdeput32(p, o->regnonce);
    p = puttext(p, o->newpassword, N);
    p = puttext(p, o->aclgrp, A);
    p = hpdeput32(p, mode);
    std::memcpy(p, osuser, 8);
    hpdeput32(p + 8, share);
  });
  if (rc != 0) return rc;
  // 9 and 10. The reply.
  hpxreply_t r;
  int got = hpxreadreply(s, &r);
  if (got == 2) return rejected(o);
  if (got != 0) return 1;
  hs_bodyrd_t b{reinterpret_cast<const unsigned char *>(s->outbuf), r.total - 20};
  int32_t len = 0;
  b.text(&len);
  for (int i = 0; i < 4; ++i) b.i32();
  const int32_t expired = b.i32();
  int32_t grouplen = 0, tokenlen = 0, ghlen = 0, gslen = 0;
  const char *group = b.text(&grouplen);
  const int32_t proxyport = b.i32();
  const char *token = b.text(&tokenlen);
  const char *gh = "", *gs = "";
  int32_t sharekey = 0, sharedef = 0;
  if (r.kind != 26) {
    gh = b.text(&ghlen);
    gs = b.text(&gslen);
    if (r.kind != 129) {
      sharekey = b.i32();
      sharedef = b.i32();
    }
  }
  if (!b.ok) return 1;
  // What step 14 keeps is copied now: a password change reuses the buffers.
  char keptgroup[8] = {}, kepttoken[64] = {}, keptgh[128] = {}, keptgs[128] = {};
  std::memcpy(keptgroup, group, static_cast<size_t>(grouplen < 8 ? grouplen : 8));
  const int32_t toklen = tokenlen < 64 ? tokenlen : 64;
  std::memcpy(kepttoken, token, static_cast<size_t>(toklen));
  ghlen = ghlen < 128 ? ghlen : 128;
  gslen = gslen < 128 ? gslen : 128;
  std::memcpy(keptgh, gh, static_cast<size_t>(ghlen));
  std::memcpy(keptgs, gs, static_cast<size_t>(gslen));
  // 11. A new password sent with the login.
  if (N > 0) {
    const int32_t m = outcome(r.result);
    hpxwipe(o->newpassword, sizeof o->newpassword);
    if (m != 0) {
      hstmsg(611, m);
      hpxlogmsg(105);
      return HPX_RC_FAILED;
    }
    hstmsg(611, 101);
  }
  // 12 and 13. An expired password.
  if (expired != 0) {
    if (!prompting) {
      hstmsg(611, 102);
      return rejected(o);
    }
    char newpw[129] = {};
    if (!asknew(newpw)) return rejected(o);
    const auto NN = static_cast<int32_t>(std::strlen(newpw));
    rc = sendreq(s, HPX_NEWPASS, 12 + U + NN, [&](unsigned char *p) {
      p = hpdeput32(p, nonce);
      p = puttext(p, o->user, U);
      puttext(p, newpw, NN);
    });
    hpxwipe(o->password, sizeof o->password);
    if (rc == 0) std::memcpy(o->password, newpw, static_cast<size_t>(NN));
    hpxwipe(newpw, sizeof newpw);
    if (rc != 0) return rc;
    hpxreply_t r49;
    got = hpxreadreply(s, &r49);
    if (got == 2) return rejected(o);
    if (got != 0) return 1;
    const int32_t m = outcome(r49.result);
    if (m != 0 && r49.result != 5) {
      hstmsg(611, m);
      hpxlogmsg(r49.result <= 2 ? 106 : 105);
      return HPX_RC_FAILED;
    }
    hstmsg(611, 101);
  }
  // 14. What the reply leaves in the options.
  std::memset(o->aclgrp, 0, sizeof o->aclgrp);
  std::memcpy(o->aclgrp, keptgroup, 8);
  std::memcpy(o->token, kepttoken, sizeof kepttoken);
  o->tokenlen = toklen;
  o->sharekey = sharekey;
  o->sharedefault = sharedef;
  // 15. The record-level proxy.
  if (mode == 1 && proxyport != 0) return toproxy(sref, o, proxyport);
  // 16. The grid server the reply names.
  if (conn != nullptr) {
    std::memset(conn->gridhost, 0, sizeof conn->gridhost);
    std::memset(conn->gridserv, 0, sizeof conn->gridserv);
    std::memcpy(conn->gridhost, keptgh, static_cast<size_t>(ghlen));
    std::memcpy(conn->gridserv, keptgs, static_cast<size_t>(gslen));
    conn->gridhostlen = ghlen;
    conn->gridservlen = gslen;
  }
  return 0;
}
