// Server connection, version check and login: connects to the supervisor's client port, logs in with the
// enciphered login request (code 24), follows the supervisor to the record-level proxy when asked, changes
// an expired password when allowed (request 49), reads the greeting of the data server that took the
// connection over and checks its version and protocol level. Also the validation login of shared records.
#include "hpdeversion.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "hpdereq.h"
#include "hpdesock.h"
#include "hsenc64.h"
#include "hslog.h"
#include "hsmem.h"
#include "xpprint.h"
#include "hsbodyrd.h"
#include "hpdemem.h"

namespace {


void freeconn(hpde_conn_t *c) {
  if (c == nullptr) return;
  hpdesockclose(c);
  hpdepfree(c);
}

// Message (2, n) with one text argument left as the pending message of the thread.
void pending(int32_t number, const char *arg) {
  char line[256];
  int32_t n = xpgmsg(line, 255, 2, number, arg);
  xpwrite(1, line, n > 0 ? n : 0);
}

// Reads a 20-byte reply header and its enciphered body, deciphered into c->recbuf. The supervisor sends the
// body also when it is empty (the password-change reply: 4 bytes), so it is always read: left unread, those
// bytes would be taken for the start of the greeting. 0; 2 when the header or body could not be read (the
// peer closed); 1 for a damaged body.
int readreply(hpde_conn_t *c, hpde_rply_t *h) {
  c->explen = 20;
  if (hpdesockrecv(c) != 0 || c->delivered != 20) return 2;
  const auto *r = reinterpret_cast<const unsigned char *>(c->recbuf);
  h->kind = hpdeget32(r);
  h->total = hpdeget32(r + 4);
  std::memcpy(h->tag, r + 8, 4);
  h->status = hpdeget32(r + 12);
  h->severity = hpdeget32(r + 16);
  if (h->total < 20 || h->total - 20 >= HS_ENC64_MAXPLAIN) return 1;
  const int64_t plain = h->total - 20;
  const int64_t textlen = hsenc64len(plain);
  if (hpdegrow(c, textlen) != 0) return 1;
  c->explen = textlen;
  if (hpdesockrecv(c) != 0 || c->delivered != textlen) return 2;
  if (hsdec64k(c->recbuf, static_cast<int>(textlen), static_cast<int>(plain)) != 0) return 1;
  return 0;
}

// Sends the 12-byte big-endian header alone, then `plain` body bytes built by `fill` enciphered.
template <typename Fill>
int sendreq(hpde_conn_t *c, int32_t code, int64_t plain, Fill fill) {
  if (hpdegrow(c, hsenc64len(plain)) != 0 || hpdegrow(c, 20) != 0) return -1;
  auto *s = reinterpret_cast<unsigned char *>(c->sendbuf);
  hpdeput32(s, code);
  hpdeput32(s + 4, plain + 12);
  std::memcpy(s + 8, "METH", 4);
  c->sendcount = 12;
  if (hpdesocksend(c) != 0) return 1;
  unsigned char *end = fill(s);
  c->sendcount = end - s;
  int rc = hpdesendenc(c) != 0 ? 1 : 0;
  std::memset(s, 0, static_cast<size_t>(plain));  // the plain body held a password
  return rc;
}

unsigned char *puttext(unsigned char *p, const char *t, int32_t n) {
  p = hpdeput32(p, n);
  std::memcpy(p, t, static_cast<size_t>(n));
  return p + n;
}

// Message (2,91) with the user: the supervisor rejected the login.
hs_rc_t rejected(const hpde_conopt_t *o) {
  pending(91, o->user);
  return HSTRACE(HPDE_RC_FAILED);
}

// The message of a password-change outcome (0 for a changed password).
int32_t outcome_msg(int32_t status) {
  switch (status) {
    case 1: return 99;
    case 2: return 100;
    case 3: return 107;
    case 4: return 291;
    default: return 0;
  }
}

}  // namespace

void hpdesupconn(hpde_conn_t *c, char *host, char *service, const hpde_conopt_t *o, int32_t *intword,
                 void *owner) {
  c->host = host;
  c->hostmax = 128;
  c->service = service;
  c->bufflags = 3;
  c->rcvmode = HPDE_RM_LENGTH;
  int32_t size = o->rpcsize > HPDE_LOGIN_MINBUF ? o->rpcsize : HPDE_LOGIN_MINBUF;
  c->stagereq = size;
  c->recsize = size;
  c->intflag = intword;
  // The interrupt word is shared by the connections of one anchor, whose receive waits store it atomically.
  if (intword != nullptr) __atomic_store_n(intword, -1, __ATOMIC_RELEASE);
  c->owner = owner;
}

hs_rc_t hpdelogin(hpde_conn_t **conn, hpde_conopt_t *o) {
  hpde_conn_t *c = *conn;
  // 1. The operating-system user, blank-padded to 8.
  char osuser[8];
  {
    char name[129];
    if (o->osuser[0] != '\0')
      std::snprintf(name, sizeof name, "%s", o->osuser);
    else
      hpdeusername(name, sizeof name);
    size_t n = std::strlen(name);
    std::memset(osuser, ' ', 8);
    std::memcpy(osuser, name, n < 8 ? n : 8);
  }
  // 2. The supervisor's nonce.
  c->explen = 4;
  if (hpdesockrecv(c) != 0 || c->delivered != 4) return rejected(o);
  const int32_t nonce = hpdeget32(c->recbuf);
  // 3. Login flags, kind and method word.
  int32_t flags = 0x50000;
  if (o->flags & 0x20000000u) flags |= 1;
  if (o->flags & 0x40000000u) flags |= 4;
  if (o->flags & HPDE_CO_ALTPATH) {
    flags |= 2;
    xpprintf("%3zVORNBASE will be loaded from ALTBINPATH");
  }
  const int32_t kind = (o->flags & HPDE_CO_LOCKING) ? 1 : (o->validating ? 2 : 0);
  const bool special = (o->flags & HPDE_CO_ACLSPECIAL) != 0, trust = (o->flags & HPDE_CO_TRUST) != 0;
  int32_t method = 0;
  if (special) {
    method = 1;
    int32_t priv = hpdeprivpid(0);
    if (o->user[0] == '\0' && (priv == static_cast<int32_t>(getpid()) || trust)) {
      method = -1;
      hpdeusername(o->user, sizeof o->user);
    }
  } else if (trust) {
    method = -2;
  }
  const auto U = static_cast<int32_t>(std::strlen(o->user)), P = static_cast<int32_t>(std::strlen(o->password)),
             H = static_cast<int32_t>(std::strlen(c->localhost)),
             N = static_cast<int32_t>(std::strlen(o->newpassword)), A = static_cast<int32_t>(std::strlen(o->aclgrp));
  const int64_t plain = 56 + int64_t{U} + P + H + N + A;
  // 4 and 5. The header alone, then the enciphered body.
  int sent = sendreq(c, 24, plain, [&](unsigned char *p) {
    p = puttext(p, o->user, U);
    p = hpdeput32(p, flags);
    p = puttext(p, o->password, P);
    p = hpdeput32(p, nonce);
    p = puttext(p, c->localhost, H);
    p = hpdeput32(p, nonce);
    p = hpdeput32(p, method);
    p = hpdeput32(p, o->check);
    p = puttext(p, o->newpassword, N);
    p = puttext(p, o->aclgrp, A);
    p = hpdeput32(p, kind);
    std::memcpy(p, osuser, 8);
    p += 8;
    return hpdeput32(p, 0);
  });
  if (sent < 0) return HSTRACE(HPDE_RC_NOMEM);
  if (sent != 0) return 1;
  // 6. The reply.
  hpde_rply_t h{};
  int got = readreply(c, &h);
  if (got == 2) return rejected(o);
  if (got != 0) return 1;
  // A login refused at the server's limits on data servers: in all (status 6) or of one user (status 7).
  if (h.status == HPDE_LOGIN_MAXSERVERS || h.status == HPDE_LOGIN_MAXUSERSERVERS) {
    pending(h.status == HPDE_LOGIN_MAXSERVERS ? 108 : 109, o->user);
    return HSTRACE(HPDE_RC_FAILED);
  }
  // 7. The body by kind.
  hs_bodyrd_t r{reinterpret_cast<const unsigned char *>(c->recbuf), h.total - 20};
  int32_t len = 0;
  r.text(&len);
  for (int i = 0; i < 4; i++) r.i32();
  const int32_t expired = r.i32();
  int32_t grouplen = 0;
  const char *group = r.text(&grouplen);
  const int32_t proxyport = r.i32();
  int32_t tokenlen = 0;
  const char *token = r.text(&tokenlen);
  int32_t connid = 0;
  if (h.kind != 26) {
    r.text(&len);
    r.text(&len);
    if (h.kind != 129) {
      connid = r.i32();
      r.i32();
    }
  }
  if (!r.ok) return 1;
  // What step 10 keeps is copied now: the password-change exchange reuses the buffers.
  char keptgroup[9] = {};
  std::memcpy(keptgroup, group, static_cast<size_t>(grouplen < 8 ? grouplen : 8));
  char keptoken[68] = {};
  const int32_t keptlen = tokenlen < 67 ? tokenlen : 67;
  std::memcpy(keptoken, token, static_cast<size_t>(keptlen));
  // 8. A new password sent with the login.
  if (N > 0) {
    int32_t m = outcome_msg(h.status);
    if (m != 0) {
      xpmsg(2, m);
      xpmsg(2, 105);
      return HSTRACE(HPDE_RC_FAILED);
    }
    xpmsg(2, 101);
  }
  // 9. An expired password.
  if (expired != 0) {
    if ((o->flags & HPDE_CO_PROMPT) == 0) {
      xpmsg(2, 102);
      return rejected(o);
    }
    const int64_t plain49 = 12 + int64_t{U} + N;
    sent = sendreq(c, 49, plain49, [&](unsigned char *p) {
      p = hpdeput32(p, nonce);
      p = puttext(p, o->user, U);
      return puttext(p, o->newpassword, N);
    });
    std::memset(o->password, 0, sizeof o->password);
    if (sent < 0) return HSTRACE(HPDE_RC_NOMEM);
    if (sent != 0) return 1;
    hpde_rply_t h49{};
    got = readreply(c, &h49);
    if (got == 2) return rejected(o);
    if (got != 0) return 1;
    int32_t m = outcome_msg(h49.status);
    if (m != 0) {
      xpmsg(2, m);
      xpmsg(2, h49.status <= 2 ? 106 : 105);
      return HSTRACE(HPDE_RC_FAILED);
    }
    xpmsg(2, 101);
  }
  // 10. What the login reply leaves.
  std::memset(o->aclgrp, 0, sizeof o->aclgrp);
  std::memcpy(o->aclgrp, keptgroup, sizeof keptgroup);
  std::memcpy(o->token, keptoken, sizeof keptoken);
  o->tokenlen = keptlen;
  o->connid = connid;
  // 11. The record-level proxy.
  if (kind == 1 && proxyport != 0) {
    const char one = 1;
    if (hpcwrite(c->sock, &one, 1) != 0) return 1;
    hpde_conn_t *proxy = nullptr;
    hs_rc_t rc = hpdedataopen(c, proxyport, c->recsize > 4 ? c->recsize - 4 : 0, &proxy);
    if (rc != 0) return rc;
    if (hpcwrite(proxy->sock, o->token, o->tokenlen) != 0) {
      xpmsg(2, 97);
      hpdesockclose(proxy);
      hpdepfree(proxy->service);
      hpdepfree(proxy);
      return 1;
    }
    // The proxy connection carries the supervisor connection's texts from now on.
    hpdepfree(proxy->service);
    proxy->service = c->service;
    proxy->host = c->host;
    freeconn(c);
    *conn = proxy;
  }
  return 0;
}

void hpdesrvfree(hpde_server_t *s) {
  if (s == nullptr) return;
  freeconn(s->login);
  for (char *h : s->hadoop) hpdepfree(h);
  hpdepfree(s);
}

hs_rc_t hpdeversion(hpde_anchor_t *anchor, hpde_conopt_t *o, hpde_server_t **out) {
  *out = nullptr;
  // 1. The record.
  auto *s = static_cast<hpde_server_t *>(hpdepalloc(sizeof(hpde_server_t)));
  if (s == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  // 2. Level, ACL group, host and service (the default service kept in the options), Hadoop values.
  s->level = o->level = HPDE_LEVEL;
  std::memcpy(s->reqaclgrp, o->aclgrp, sizeof s->reqaclgrp);
  if (o->servlen == 0) {
    std::snprintf(o->service, sizeof o->service, "%s", "vornsrv1");
    o->servlen = 9;
  }
  std::memcpy(s->host, o->host, sizeof s->host);
  s->hostlen = o->hostlen;
  std::memcpy(s->service, o->service, sizeof s->service);
  s->servlen = o->servlen;
  std::snprintf(s->user, sizeof s->user, "%s", o->user);
  s->aclspecial = (o->flags & HPDE_CO_ACLSPECIAL) ? 1 : 0;
  s->lookup = o->lookup;
  for (int i = 0; i < 4; i++) {
    if (o->hadoop[i] == nullptr) continue;
    size_t n = std::strlen(o->hadoop[i]);
    s->hadoop[i] = static_cast<char *>(hpdepalloc(n + 1));
    if (s->hadoop[i] == nullptr) {
      hpdesrvfree(s);
      return HSTRACE(HPDE_RC_NOMEM);
    }
    std::memcpy(s->hadoop[i], o->hadoop[i], n + 1);
  }
  // 3. The supervisor connection.
  auto *c = static_cast<hpde_conn_t *>(hpdepalloc(sizeof(hpde_conn_t)));
  if (c == nullptr) {
    hpdesrvfree(s);
    return HSTRACE(HPDE_RC_NOMEM);
  }
  hpdesupconn(c, s->host, s->service, o, anchor != nullptr ? &anchor->intword : nullptr,
              anchor != nullptr ? anchor->owner : nullptr);
  auto fail = [&](hs_rc_t rc) {
    freeconn(c);
    hpdesrvfree(s);
    return rc;
  };
  // 4 and 5. Socket interface and connect.
  hs_rc_t rc = hpdewsainit(c->owner, &c->ownerslot);
  if (rc != 0) {
    xpmsg(2, 73);
    return fail(rc);
  }
  rc = hpdesockopen(c);
  if (rc != 0) {
    xpmsg(2, 74, s->host);
    return fail(rc);
  }
  // 6. The login; the record takes the connection it returns.
  rc = hpdelogin(&c, o);
  if (rc != 0) {
    xpmsg(2, 75);
    return fail(rc);
  }
  // 7. The greeting.
  c->explen = 60;
  if (hpdesockrecv(c) != 0 || c->delivered != 60) {
    xpmsg(2, 75);
    return fail(HSTRACE(HPDE_RC_FAILED));
  }
  hpde_greeting_t g{};
  hpdegreeting(reinterpret_cast<const unsigned char *>(c->recbuf), &g);
  // 8. The level ladder.
  int32_t level = hpdelevel(&g);
  if (level < 0) {
    char v[5] = {};
    std::memcpy(v, g.version, 4);
    xpmsg(2, 95, v, HPDE_VERSION);
    s->mismatch = 1;
  }
  // 9. What the greeting leaves.
  std::memcpy(o->version, g.version, 4);
  o->level = level;
  o->maint = g.maint;
  o->hotfix = g.hotfix;
  s->level = level;
  std::memcpy(s->platform, g.platform, 8);
  std::memcpy(s->aclgrp, o->aclgrp, sizeof s->aclgrp);
  s->connid = o->connid;
  // The session token is the server init packet: its length word, then the 28-byte user token.
  if (o->tokenlen >= 32) std::memcpy(s->token, o->token + 4, sizeof s->token);
  if (o->flags & HPDE_CO_LOCKING) s->recordlevel = 1;
  s->login = c;
  *out = s;
  return 0;
}

hs_rc_t hpdesrvcheck(hpde_conopt_t *o, hpde_server_t *s) {
  auto *c = static_cast<hpde_conn_t *>(hpdepalloc(sizeof(hpde_conn_t)));
  if (c == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  hpdesupconn(c, s->host, s->service, o, s->login != nullptr ? s->login->intflag : nullptr,
              s->login != nullptr ? s->login->owner : nullptr);
  hs_rc_t rc = hpdewsainit(c->owner, &c->ownerslot);
  if (rc != 0) {
    xpmsg(2, 73);
  } else if ((rc = hpdesockopen(c)) != 0) {
    xpmsg(2, 74, s->host);
  } else {
    o->validating = 1;
    rc = hpdelogin(&c, o);
    o->validating = 0;
    if (rc != 0) xpmsg(2, 75);
  }
  freeconn(c);
  return rc;
}
