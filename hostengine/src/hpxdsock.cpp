// The further sockets of a libref: its data socket on a shared connection (acknowledgement byte, then the
// registration nonce), the operator port and its handshake 45, a data server's console (the user token and
// "ACK"), the grid server's member list (request 113), and the exact-length receive hpxread. Every length a
// peer sends is bounded by what it sent before anything is allocated or copied for it.
#include "hpxdsock.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "hpdereq.h"
#include "hpxconn.h"
#include "hpxdesc.h"
#include "hpxfield.h"
#include "hpxlib.h"
#include "hpxlogin.h"
#include "hpxmember.h"
#include "hpxopts.h"
#include "hpxplan.h"
#include "hpxsock.h"
#include "hpxws.h"
#include "hsbodyrd.h"
#include "hsenc64.h"
#include "mcnctx.h"

namespace {

// The largest grid reply body the query reads.
constexpr int32_t kGridMax = 16 << 20;

void blocking(int32_t sock) {
  const int f = fcntl(sock, F_GETFL);
  if (f >= 0 && (f & O_NONBLOCK) != 0) fcntl(sock, F_SETFL, f & ~O_NONBLOCK);
}

// The common set-up: a record for the port beside `from`, the socket layer, the connection. 0 with *out,
// else the status after (611, 73) or (611, connmsg), the record released.
hs_rc_t setup(const hpxsock_t *from, int32_t port, int32_t size, int32_t connmsg, hpxsock_t **out) {
  hpxsock_t *s = hpxsockport(from, port, size);
  if (s == nullptr) return HPX_RC_NOMEM;
  hs_rc_t rc = hpxsockstart(s);
  if (rc != 0) {
    hstmsg(611, 73);
    hpxsockrelease(s);
    return rc;
  }
  rc = hpxsockopen(s);
  if (rc != 0) {
    hstmsg(611, connmsg);
    hpxsockrelease(s);
    return rc;
  }
  *out = s;
  return 0;
}

// The socket a set-up copies its attention slot, handler and host from.
const hpxsock_t *basesock(const hpxlib_t *lib) {
  if (lib->sock != nullptr) return lib->sock;
  return lib->conn != nullptr ? lib->conn->sock : nullptr;
}

int32_t rd32(const unsigned char *p, bool little) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<int32_t>(little ? v : __builtin_bswap32(v));
}
void wr32(unsigned char *p, int32_t v, bool little) {
  const auto u = static_cast<uint32_t>(v);
  const uint32_t w = little ? u : __builtin_bswap32(u);
  std::memcpy(p, &w, 4);
}

}  // namespace

namespace {

using runmode_fn = int32_t (*)(const char *name, int64_t *value);
using hostnote_fn = void (*)(void);
int64_t readexact(int32_t sock, void *buffer, int64_t n, int32_t *attn, hpxwsnode_t *node, const hpxfdset_t *set,
                  int32_t mode, int32_t *blockfd);

// hpxread on sock; with the socket state the bytes its staging buffer holds come first, and a read they
// complete neither waits nor touches the socket.
int64_t readfrom(int32_t sock, hpxsock_t *s, void *buffer, int64_t n, int32_t *attn, hpxwsnode_t *node,
                 const hpxfdset_t *set, int32_t mode) {
  if (n <= 0) return 0;
  // Mode -2: the host is told around the read when its executive asks for it (run mode bit 0x10).
  bool tell = false;
  if (mode == -2) {
    int64_t runmode = 0;
    tell = hstcall<runmode_fn>(30, 166)("__EXECUTIVE_RUNMODE", &runmode) == 0 && (runmode & 0x10) != 0;
    if (tell) hstcall<hostnote_fn>(0, 200)();
  }
  const int64_t staged = s != nullptr ? hpxsocktake(s, buffer, n) : 0;
  const int64_t missing =
      staged == n ? 0
                  : readexact(sock, static_cast<char *>(buffer) + staged, n - staged, attn, node, set, mode,
                              s != nullptr ? &s->blockfd : nullptr);
  if (tell) hstcall<hostnote_fn>(0, 174)();
  return missing;
}

}  // namespace

int64_t hpxread(int32_t sock, void *buffer, int64_t n, int32_t *attn, hpxwsnode_t *node, const hpxfdset_t *set,
                int32_t mode) {
  return readfrom(sock, nullptr, buffer, n, attn, node, set, mode);
}

int64_t hpxread(hpxsock_t *s, void *buffer, int64_t n, int32_t *attn, hpxwsnode_t *node, const hpxfdset_t *set,
                int32_t mode) {
  return readfrom(hpxsockfd(s), s, buffer, n, attn, node, set, mode);
}

namespace {

// With a socket state (`blockfd` its record of the socket it left in blocking mode) the mode is set once a
// socket, not asked after every reply: only a read that found the socket non-blocking (EAGAIN) sets it again.
int64_t readexact(int32_t sock, void *buffer, int64_t n, int32_t *attn, hpxwsnode_t *node, const hpxfdset_t *set,
                  int32_t mode, int32_t *blockfd) {
  if (mode != -2 && mode != -1 && mode != 0) {
    if (set == nullptr || hpxselwait(0, set, attn, node, 1) != 0) return n;
  }
  auto *b = static_cast<char *>(buffer);
  int64_t got = 0;
  int err = 0;
  while (got < n) {
    const ssize_t k = hpxwsrecv(sock, b + got, n - got);
    if (k > 0) {
      got += k;
      continue;
    }
    if (k == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A socket left non-blocking waits like a blocking one, and is made blocking again below.
      if (blockfd != nullptr) *blockfd = 0;
      pollfd p{sock, POLLIN, 0};
      if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    err = errno;
    break;
  }
  if (blockfd == nullptr || *blockfd != sock + 1) {
    blocking(sock);
    if (blockfd != nullptr) *blockfd = sock + 1;
  }
  if (err != 0 && mode != -1 && mode != -2) hpxlogerr("error in hpcread ", err);
  return n - got;
}

}  // namespace

namespace {

// The data path of a member on port: connected (unless the member's data socket is connected already, as
// a non-zero second flag word says: then the acknowledgement is awaited there) and acknowledged. 0 with the
// socket the member's data socket; else the missing count or the status, after its message.
hs_rc_t memberpath(hpxmember_t *m, int32_t port) {
  if (m->flag2 == 0 || m->datasock == nullptr) {
    if (m->lib == nullptr) return HPX_RC_FAILED;
    hpxsock_t *s = nullptr;
    hs_rc_t rc = hpxdatapath(m->lib, port, m->bufsize + 4, &s);
    if (rc != 0) return rc;
    if (m->datasock != nullptr) hpxsockrelease(m->datasock);
    m->datasock = s;
    return 0;
  }
  char ack = 0;
  const int64_t missing = hpxread(m->datasock, &ack, 1, nullptr, nullptr, nullptr, 0);
  if (missing != 0) {
    hstmsg(611, 97);
    hpxsockrelease(m->datasock);
    m->datasock = nullptr;
    return static_cast<hs_rc_t>(missing);
  }
  return 0;
}

}  // namespace

hs_rc_t hpxdatapath(const hpxlib_t *lib, int32_t port, int32_t size, hpxsock_t **out) {
  *out = nullptr;
  const hpxsock_t *from = basesock(lib);
  if (from == nullptr) return HPX_RC_FAILED;
  hpxsock_t *s = nullptr;
  hs_rc_t rc = setup(from, port, size, 82, &s);
  if (rc != 0) return rc;
  char ack = 0;
  const int64_t missing = hpxread(s, &ack, 1, nullptr, nullptr, nullptr, 0);
  if (missing != 0) {
    hstmsg(611, 97);
    hpxsockrelease(s);
    return static_cast<hs_rc_t>(missing);
  }
  *out = s;
  return 0;
}

hs_rc_t hpxfetchsock(hpxmember_t *m, int32_t port) {
  hs_rc_t rc = memberpath(m, port);
  if (rc != 0) return rc;
  std::memset(m->porttext, 0, sizeof m->porttext);
  hpxitoa(port, m->porttext, 10);
  int32_t len = 0, start = 0;
  hpxjustify(m->porttext, 10, 'l', &len, &start);
  m->porttext[10] = '\0';
  return 0;
}

hs_rc_t hpxwritesock(hpxmember_t *m) {
  if (m->datasock == nullptr && memberpath(m, m->dataport) != 0) return HPX_RC_FAILED;
  if (m->transcode == 0) return 0;
  struct {
    int32_t which, direction;
    bool prefix;
  } const wanted[] = {{HPX_PLAN_READ, HPX_FROM_SERVER, false},
                      {HPX_PLAN_READ8, HPX_FROM_SERVER, true},
                      {HPX_PLAN_WRITE, HPX_TO_SERVER, false},
                      {HPX_PLAN_WRITE8, HPX_TO_SERVER, true}};
  for (const auto &w : wanted) {
    if (m->plans[w.which] != nullptr) continue;
    hs_rc_t rc = w.prefix ? hpxcvtcols8(m, w.direction, &m->plans[w.which])
                          : hpxcvtcols(m, w.direction, &m->plans[w.which]);
    if (rc != 0) return rc;
  }
  return 0;
}

hs_rc_t hpxdatasock(hpxlib_t *lib, int32_t nonce, int32_t port) {
  const hpxsock_t *from = basesock(lib);
  if (from == nullptr) return HPX_RC_FAILED;
  hpxsock_t *s = nullptr;
  hs_rc_t rc = setup(from, port, 512, 82, &s);
  if (rc != 0) return rc;
  // The server's acknowledgement, then the registration nonce.
  char ack = 0;
  const int64_t missing = hpxread(s, &ack, 1, nullptr, nullptr, nullptr, 0);
  if (missing != 0) {
    hstmsg(611, 97);
    hpxsockrelease(s);
    return static_cast<hs_rc_t>(missing);
  }
  unsigned char word[4];
  hpdeput32(word, nonce);
  if (!hpxwrite(s, word, 4)) {
    hstmsg(611, 97);
    hpxsockrelease(s);
    return 1;
  }
  // On a shared connection the data socket breaks together with the connection's main socket.
  if (lib->shared != 0 && lib->conn != nullptr && lib->sock == lib->conn->sock) s->twin = lib->conn->sock;
  lib->sock = s;
  return 0;
}

hs_rc_t hpxoperhs(hpxsock_t *s, hpxlib_t *lib, int32_t *nonce, int32_t *session) {
  hpxconn_t *c = lib->conn;
  const bool little = c != nullptr && hpdelittle(c->platform);
  // 1. The nonce.
  unsigned char nb[4];
  int64_t missing = hpxread(s, nb, 4, nullptr, nullptr, nullptr, 0);
  if (missing != 0) return static_cast<hs_rc_t>(missing);
  const int32_t nv = hpdeget32(nb);
  *nonce = nv;
  // 2. Header and body: the handle's user copy on a shared connection, else the connection's.
  const bool own = lib->shared != 0 || c == nullptr;
  const char *user = own ? lib->user : c->user;
  const char aclspecial = own ? lib->aclspecial : c->aclspecial;
  const char *group = lib->aclgrp;
  const auto U = static_cast<int32_t>(strnlen(user, 128)), H = static_cast<int32_t>(strnlen(s->fill.localhost, 127)),
             G = static_cast<int32_t>(strnlen(group, 8)) + 1;
  const int32_t plain = U + H + G + 36;
  if (!hpxgrowframe(s, hsenc64len(plain)) || !hpxgrowframe(s, 12)) return HPX_RC_NOMEM;
  auto *f = reinterpret_cast<unsigned char *>(s->frame);
  wr32(f, HPX_OPERHS, little);
  wr32(f + 4, plain + 12, little);
  std::memcpy(f + 8, "METH", 4);
  s->pending = 12;
  if (hpxsend(s) != 0) return 1;
  unsigned char *p = hpdeput32(f, U);
  std::memcpy(p, user, static_cast<size_t>(U));
  p += U;
  p = hpdeput32(p, nv);
  p = hpdeput32(p, 0);
  p = hpdeput32(p, nv);
  p = hpdeput32(p, H);
  std::memcpy(p, s->fill.localhost, static_cast<size_t>(H));
  p += H;
  p = hpdeput32(p, nv);
  p = hpdeput32(p, aclspecial != 0 ? 1 : 0);
  p = hpdeput32(p, 1);
  p = hpdeput32(p, G);
  std::memcpy(p, group, static_cast<size_t>(G - 1));
  p[G - 1] = '\0';
  s->pending = plain;
  if (hpxsendsec(s) != 0) return 1;
  s->pending = 0;
  // 3. The reply, its length bounded before its body is read.
  unsigned char h[20];
  missing = hpxread(s, h, 20, nullptr, nullptr, nullptr, 0);
  if (missing != 0) return static_cast<hs_rc_t>(missing);
  const int32_t total = rd32(h + 4, little);
  if (total < 20 || total - 20 >= HS_ENC64_MAXPLAIN) {
    hpxlogmsg(75);
    return HPX_RC_FAILED;
  }
  const int32_t text = static_cast<int32_t>(hsenc64len(total - 20));
  auto *body = static_cast<char *>(mcnalloc(static_cast<size_t>(text)));
  if (body == nullptr) return HPX_RC_NOMEM;
  hs_rc_t rc = 0;
  if (hpxread(s, body, text, nullptr, nullptr, nullptr, 0) != 0) {
    rc = HPX_RC_FAILED;
  } else if (hpxrecvsec(body, text, total - 20) != 0) {
    rc = 1;
  } else {
    hs_bodyrd_t r{reinterpret_cast<const unsigned char *>(body), total - 20};
    int32_t n = 0;
    r.text(&n);
    r.text(&n);
    r.i32();
    const int32_t v = r.i32();
    if (r.ok)
      *session = v;
    else
      rc = 1;
  }
  mcnfree(body);
  return rc;
}

hs_rc_t hpxoperconnect(hpxopsess_t *sess, int32_t port) {
  const hpxsock_t *from = basesock(sess->lib);
  if (from == nullptr) return HPX_RC_FAILED;
  hpxsock_t *s = nullptr;
  hs_rc_t rc = setup(from, port, 0, 135, &s);
  if (rc != 0) return rc;
  int32_t nonce = 0, session = 0;
  if (hpxoperhs(s, sess->lib, &nonce, &session) != 0) {
    hpxlogmsg(136);
    hpxsockrelease(s);
    return HPX_RC_FAILED;
  }
  sess->sock = s;
  sess->nonce = nonce;
  sess->session = session;
  return 0;
}

hs_rc_t hpxopersock(hpxconsess_t *sess, int32_t port) {
  const hpxsock_t *from = basesock(sess->lib);
  if (from == nullptr) return HPX_RC_FAILED;
  hpxsock_t *s = nullptr;
  // A console that cannot be reached is reported like the data socket it stands beside.
  hs_rc_t rc = setup(from, port, 0, 82, &s);
  if (rc != 0) return rc;
  if (!hpxwrite(s, sess->lib->token, sess->lib->tokenlen)) {
    hstmsg(611, 97);
    hpxsockrelease(s);
    return HPX_RC_FAILED;
  }
  char ack[3];
  const int64_t missing = hpxread(s, ack, 3, nullptr, nullptr, nullptr, 0);
  if (missing != 0) {
    hstmsg(611, 97);
    hpxsockrelease(s);
    return static_cast<hs_rc_t>(missing);
  }
  sess->sock = s;
  return 0;
}

void hpxgridfree(hpxlib_t *lib) {
  if (lib->members != nullptr) {
    for (int32_t i = 0; i < lib->nmembers; i++) mcnfree(lib->members[i]);
    mcnfree(lib->members);
  }
  lib->members = nullptr;
  lib->nmembers = 0;
}

hs_rc_t hpxreq113(hpxdesc_t *desc, hpxconopt_t *o, hpxlib_t *lib) {
  hpxconn_t *c = lib->conn;
  if (c == nullptr || c->sock == nullptr) return HPX_RC_FAILED;
  hpxgridfree(lib);
  // 1. The grid server the login named.
  char host[129] = {}, serv[129] = {};
  std::memcpy(host, c->gridhost, static_cast<size_t>(c->gridhostlen < 128 ? c->gridhostlen : 128));
  std::memcpy(serv, c->gridserv, static_cast<size_t>(c->gridservlen < 128 ? c->gridservlen : 128));
  hpxsock_t *s = hpxsocknew(desc != nullptr ? &desc->attention : c->sock->attn,
                            desc != nullptr ? reinterpret_cast<void *>(desc->attn) : c->sock->attnhandler, host, serv,
                            o->rpcsize > HPX_MINBUF ? o->rpcsize : HPX_MINBUF);
  if (s == nullptr) return HPX_RC_NOMEM;
  hs_rc_t rc = hpxsockstart(s);
  if (rc != 0) {
    hstmsg(611, 73);
    hpxsockrelease(s);
    return rc;
  }
  rc = hpxsockopen(s);
  if (rc != 0) {
    hstmsg(611, 150);
    hpxsockrelease(s);
    return rc;
  }
  // 2. The request, never scrambled: the domain up to its first blank.
  int32_t D = 0;
  while (D < 32 && lib->domain[D] != ' ' && lib->domain[D] != '\0') D++;
  unsigned char req[12 + 12 + 32];
  hpdeput32(req, HPX_GRIDLIST);
  hpdeput32(req + 4, D + 24);
  std::memcpy(req + 8, "METH", 4);
  hpdeput32(req + 12, 4);
  hpdeput32(req + 16, D);
  std::memcpy(req + 20, lib->domain, static_cast<size_t>(D));
  hpdeput32(req + 20 + D, 0);
  if (!hpxwrite(s, req, 24 + D)) {
    hpxsockrelease(s);
    return 1;
  }
  // 3. The reply header and body, the body's length bounded first.
  unsigned char h[20];
  if (hpxread(s, h, 20, nullptr, nullptr, nullptr, 0) != 0) {
    hpxsockrelease(s);
    return 1;
  }
  const int32_t total = hpdeget32(h + 4);
  if (total < 24 || total - 20 > kGridMax) {
    hpxlogmsg(75);
    hpxsockrelease(s);
    return HPX_RC_FAILED;
  }
  const int32_t n = total - 20;
  auto *body = static_cast<unsigned char *>(mcnalloc(static_cast<size_t>(n)));
  if (body == nullptr) {
    hpxsockrelease(s);
    return HPX_RC_NOMEM;
  }
  if (hpxread(s, body, n, nullptr, nullptr, nullptr, 0) != 0) {
    mcnfree(body);
    hpxsockrelease(s);
    return 1;
  }
  hpxsockrelease(s);
  // 4. The entries: the count bounded by the body (each entry takes at least its 20-byte header), every
  // entry's length by what is left of it.
  hs_bodyrd_t r{body, n};
  const int32_t count = r.i32();
  if (count < 0 || count > (n - 4) / 20) {
    mcnfree(body);
    hpxlogmsg(75);
    return HPX_RC_FAILED;
  }
  rc = 0;
  if (count > 0) {
    lib->members = static_cast<hpxgrident_t **>(mcnalloc(sizeof(hpxgrident_t *) * static_cast<size_t>(count)));
    if (lib->members == nullptr) rc = HPX_RC_NOMEM;
  }
  for (int32_t i = 0; rc == 0 && i < count; i++) {
    const unsigned char *eh = r.bytes(20);
    const int32_t elen = eh != nullptr ? hpdeget32(eh + 4) : -1;
    const unsigned char *eb = elen >= 20 ? r.bytes(elen - 20) : nullptr;
    if (eb == nullptr) {
      hpxlogmsg(75);
      rc = HPX_RC_FAILED;
      break;
    }
    hs_bodyrd_t e{eb, elen - 20};
    int32_t len[5] = {};
    const char *t[5];
    t[0] = e.text(&len[0]);
    const int32_t value = e.i32();
    for (int k = 1; k < 5; k++) t[k] = e.text(&len[k]);
    if (!e.ok) {
      hpxlogmsg(75);
      rc = HPX_RC_FAILED;
      break;
    }
    size_t size = sizeof(hpxgrident_t);
    for (const int32_t x : len) size += static_cast<size_t>(x) + 1;
    auto *g = static_cast<hpxgrident_t *>(mcnalloc(size));
    if (g == nullptr) {
      rc = HPX_RC_NOMEM;
      break;
    }
    char *at = reinterpret_cast<char *>(g + 1);
    char **dst[5] = {&g->name, &g->text[0], &g->text[1], &g->text[2], &g->data};
    int32_t *dlen[5] = {&g->namelen, &g->textlen[0], &g->textlen[1], &g->textlen[2], &g->datalen};
    for (int k = 0; k < 5; k++) {
      std::memcpy(at, t[k], static_cast<size_t>(len[k]));
      at[len[k]] = '\0';
      *dst[k] = at;
      *dlen[k] = len[k];
      at += len[k] + 1;
    }
    g->value = value;
    lib->members[lib->nmembers++] = g;
  }
  mcnfree(body);
  if (rc != 0) hpxgridfree(lib);
  return rc;
}
