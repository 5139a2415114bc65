// The request exchange. A request holds its connection for the whole exchange; a send or receive failure
// inside it breaks the connection for good (every later request stops with message (2,79)), while an error
// reply leaves it usable. Reply totals are checked before anything is allocated for them.
#include "hpdereq.h"

#include <unistd.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "hsenc64.h"
#include "hslog.h"
#include "hsmem.h"
#include "hssock.h"
#include "xpprint.h"

namespace {

void wrword(unsigned char *p, int32_t v, bool little) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(little ? u >> (8 * i) : u >> (24 - 8 * i));
}

int32_t rdword(const unsigned char *p, bool little) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (little ? 8 * i : 24 - 8 * i);
  return static_cast<int32_t>(v);
}

// Message (2, n) formatted into a line of at most 255 characters and left as the pending message.
void pending(int32_t number) {
  char line[256];
  int32_t n = xpgmsg(line, 255, 2, number);
  xpwrite(1, line, n > 0 ? n : 0);
}

hs_rc_t broken(hpde_conn_t *c) {
  c->eos = 1;
  return HSTRACE(HPDE_RC_FAILED);
}

// A new connection record to `port` on the host of `from`, with buffers of `size` (0: the layer's
// defaults) and the staging size asked as `stage`.
hs_rc_t newconn(const hpde_conn_t *from, int32_t port, int64_t size, int32_t stage, hpde_conn_t **out) {
  *out = nullptr;
  auto *c = static_cast<hpde_conn_t *>(xmalloc(XM_POOL_PROCESS, sizeof(hpde_conn_t), XM_ZERO));
  if (c == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  c->service = static_cast<char *>(xmalloc(XM_POOL_PROCESS, 16, XM_ZERO));
  if (c->service == nullptr) {
    xmfree(XM_POOL_PROCESS, c, -1);
    return HSTRACE(HPDE_RC_NOMEM);
  }
  // The port right-aligned in a 10-character field, the leading blanks removed.
  char field[16];
  std::snprintf(field, sizeof field, "%10d", port);
  const char *p = field;
  while (*p == ' ') ++p;
  std::snprintf(c->service, 16, "%s", p);
  c->host = from->host;
  c->hostmax = 128;
  // The host of an open connection was resolved when it opened: a further connection goes to the address
  // it reached, rather than asking the resolver (and reading the host files) again for every stream.
  if (from->sock != 0 && from->addrlen == 4) {
    c->peerknown = 1;
    c->family = from->family;
    c->addrlen = 4;
    std::memcpy(c->addr, from->addr, 4);
    std::memcpy(c->canonname, from->canonname, sizeof c->canonname);
    std::memcpy(c->localhost, from->localhost, sizeof c->localhost);
  }
  c->intflag = from->intflag;
  c->owner = from->owner;
  c->bufflags = 3;
  c->rcvmode = HPDE_RM_LENGTH;
  c->stagereq = stage;
  c->recsize = size;
  *out = c;
  return 0;
}

void freeconn(hpde_conn_t *c) {
  if (c == nullptr) return;
  hpdesockclose(c);
  if (c->service != nullptr) xmfree(XM_POOL_PROCESS, c->service, -1);
  xmfree(XM_POOL_PROCESS, c, -1);
}

// The one-byte acknowledgement of a new connection: 0, or the count still missing.
int64_t ack(hpde_conn_t *c) {
  unsigned char b;
  return hpcread(c->sock, &b, 1, nullptr, nullptr, 0);
}

}  // namespace

void hpdeconnfree(hpde_conn_t *c) { freeconn(c); }

hs_rc_t hpdegrow(hpde_conn_t *c, int64_t n) {
  if (n <= c->recsize) return 0;
  void *r = xmrealloc(XM_POOL_PROCESS, c->recbuf, static_cast<size_t>(c->recsize), static_cast<size_t>(n), 0);
  if (r == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  c->recbuf = static_cast<char *>(r);
  // The send buffer keeps the room of a terminator behind the frame, as the open made it: a delimited send
  // of a full buffer appends its terminator there.
  const int64_t slack = std::max(c->termlen, 1);
  void *s = xmrealloc(XM_POOL_PROCESS, c->sendbuf, static_cast<size_t>(c->recsize + slack),
                      static_cast<size_t>(n + slack), 0);
  if (s == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  c->sendbuf = static_cast<char *>(s);
  c->recsize = n;
  return 0;
}

hs_rc_t hpdereqbegin(hpde_conn_t *c, int64_t bodylen) {
  if (c == nullptr || c->eos != 0) {
    pending(79);
    return HSTRACE(HPDE_RC_FAILED);
  }
  return hpdegrow(c, 12 + bodylen);
}

hs_rc_t hpdereqsend(hpde_conn_t *c, const char *platform8, int32_t method, int64_t bodylen) {
  const bool little = hpdelittle(platform8);
  auto *s = reinterpret_cast<unsigned char *>(c->sendbuf);
  const int64_t total = 12 + bodylen;
  wrword(s, method, little);
  wrword(s + 4, static_cast<int32_t>(total), little);
  std::memcpy(s + 8, "METH", 4);
  c->sendcount = total;
  if (hpdesocksend(c) != 0) return broken(c);
  return 0;
}

hs_rc_t hpdereqxchg(hpde_conn_t *c, const char *platform8, int32_t method, int64_t bodylen, hpde_rply_t *reply,
                    int32_t *bodyfail) {
  if (bodyfail != nullptr) *bodyfail = 0;
  hs_rc_t rc = hpdereqsend(c, platform8, method, bodylen);
  return rc != 0 ? rc : hpdereqrecv(c, platform8, reply, bodyfail);
}

hs_rc_t hpdereqrecv(hpde_conn_t *c, const char *platform8, hpde_rply_t *reply, int32_t *bodyfail) {
  if (bodyfail != nullptr) *bodyfail = 0;
  const bool little = hpdelittle(platform8);
  hs_rc_t rc = hpdegrow(c, 20);
  if (rc != 0) return rc;
  c->explen = 20;
  if (hpdesockrecv(c) != 0 || c->delivered != 20) return broken(c);
  const auto *r = reinterpret_cast<const unsigned char *>(c->recbuf);
  reply->kind = rdword(r, little);
  reply->total = rdword(r + 4, little);
  std::memcpy(reply->tag, r + 8, 4);
  reply->status = rdword(r + 12, little);
  reply->severity = rdword(r + 16, little);
  // A total below the header or beyond any reply is not believed: nothing is allocated for it.
  if (reply->total < 20 || reply->total > HPDE_REPLYMAX) return broken(c);
  const int64_t rest = reply->total - 20;
  rc = hpdegrow(c, rest);
  if (rc != 0) {
    // The body stays unread on the connection, where the next request would take it for its reply.
    c->eos = 1;
    return rc;
  }
  c->explen = rest;
  if (rest > 0 && (hpdesockrecv(c) != 0 || c->delivered != rest)) {
    if (bodyfail != nullptr) *bodyfail = 1;
    return broken(c);
  }
  c->delivered = rest;
  return 0;
}

hs_rc_t hpdereqerr(hpde_conn_t *c, const hpde_rply_t *reply, int32_t level) {
  if (reply->status == 2104 || (reply->status == 773 && level > 2)) return HPDE_RC_INUSE;
  if (reply->status == 2549) return HPDE_RC_STATUS2549;
  int32_t n = c->delivered >= 4 ? hpdeget32(c->recbuf) : 0;
  if (n < 0 || n > c->delivered - 4) n = static_cast<int32_t>(std::max<int64_t>(c->delivered - 4, 0));
  if (n > 0 && c->recbuf[4 + n - 1] == '\0') n--;  // a text counted with its NUL
  xpwrite(1, c->recbuf + 4, n);
  return HSTRACE(HPDE_RC_FAILED);
}

int64_t hpdereqmsg(hpde_conn_t *c, const hpde_rply_t *reply) {
  if (c->delivered < 4) return -1;
  int32_t n = hpdeget32(c->recbuf);
  if (n < 0 || n > c->delivered - 4) return -1;
  if (n > 0 && reply->severity != 0) {
    char text[1024];
    const int32_t k = std::min<int32_t>(n, sizeof text - 1);
    std::memcpy(text, c->recbuf + 4, static_cast<size_t>(k));
    text[k] = '\0';
    xpmsg(2, (reply->severity & 1) != 0 ? 77 : 78, text);
  }
  return 4 + n;
}

hs_rc_t hpdereq(hpde_conn_t *c, const char *platform8, int32_t level, int32_t method, int64_t bodylen,
                hpde_rply_t *reply, int64_t *fields) {
  hs_rc_t rc = hpdereqxchg(c, platform8, method, bodylen, reply);
  if (rc != 0) return rc;
  if ((reply->severity & 2) != 0) return hpdereqerr(c, reply, level);
  int64_t off = hpdereqmsg(c, reply);
  if (off < 0) return HSTRACE(HPDE_RC_FAILED);
  if (fields != nullptr) *fields = off;
  return 0;
}

hs_rc_t hpdesendenc(hpde_conn_t *c) {
  const int64_t n = c->sendcount;
  const int64_t enc = hsenc64len(n);
  if (n < 0 || n >= HS_ENC64_MAXPLAIN || enc > c->recsize) return HSTRACE(HPDE_RC_FAILED);
  if (hsenc64k(c->sendbuf, static_cast<int>(n), static_cast<int>(enc)) != 0) return HSTRACE(HPDE_RC_FAILED);
  c->sendcount = enc;
  return hpdesocksend(c);
}

int32_t hpcwaitsock(int32_t sock, int32_t *intflag, int32_t before) {
  if (before != 1 && hpcintword(intflag) == 1) {
    // The wait's own interrupt message, printed as the wait prints it.
    char line[256];
    const int32_t k = xpgmsg(line, 255, 2, 37);
    line[k > 0 ? k : 0] = '\0';
    xpprintf("%s", line);
    return 1;
  }
  // A set of this socket alone; the wait copies only the count and the one entry.
  hpde_fdset_t master, working;
  master.count = 1;
  master.pad = 0;
  master.fd[0] = sock;
  hpde_sockset_t alone{static_cast<int32_t>(offsetof(hpde_fdset_t, fd) + sizeof master.fd[0]), &master, &working};
  return hpdesockwait(sock + 1, &alone, intflag) != 0 ? 1 : 0;
}

int64_t hpcread(int32_t sock, void *buf, int64_t n, int32_t *intflag, const hpde_sockset_t *set, int32_t wait) {
  if (n <= 0) return 0;
  if (wait != 0 && set != nullptr) {
    hpde_fdset_t master = *set->master, working{};
    hpde_sockset_t copy{set->size, &master, &working};
    if (hpdesockwait(sock + 1, &copy, intflag) != 0) return n;
  } else {
    hssockspin1(sock);  // the wait below then mostly finds its bytes in the socket
  }
  // An interrupt that comes while a receive below waits (a receive timeout's slice) is seen by the next wait.
  int32_t before = wait != 0 && set != nullptr ? 0 : hpcintword(intflag);
  int64_t got = 0;
  while (got < n) {
    // The kernel gathers the whole count before it wakes the reader: a block is one call, not one a segment.
    ssize_t k = recv(sock, static_cast<char *>(buf) + got, static_cast<size_t>(n - got), MSG_WAITALL);
    if (k > 0) {
      got += k;
      continue;
    }
    if (k == 0) break;
    const int err = errno;
    // Nothing yet (a socket without blocking, or a receive timeout's slice ended): the read waits for the
    // socket, testing the interrupt word, and goes on.
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (hpcwaitsock(sock, intflag, before) != 0) break;
      before = 0;
      continue;
    }
    xpprintf("Socket error in hpcread (code = %d). Rerun the job.", hpdesockerrcode(err));
    if (err != EINTR) break;
  }
  return n - got;
}

int32_t hpcwrite(int32_t sock, const void *data, int64_t n) {
  int64_t off = 0;
  while (off < n) {
    ssize_t k = send(sock, static_cast<const char *>(data) + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
    if (k > 0) {
      off += k;
      continue;
    }
    if (k == 0) return 1;
    const int err = errno;
    xpprintf("error in hpcwrite %d", hpdesockerrcode(err));
    if (err != EINTR) return 1;
  }
  return 0;
}

int32_t hpcwrite2(int32_t sock, const void *head, int64_t hn, const void *body, int64_t bn) {
  const int64_t n = hn + bn;
  int64_t off = 0;
  while (off < n) {
    iovec v[2];
    int k = 0;
    if (off < hn)
      v[k++] = iovec{const_cast<char *>(static_cast<const char *>(head) + off), static_cast<size_t>(hn - off)};
    const int64_t b = std::max<int64_t>(off - hn, 0);
    if (b < bn) v[k++] = iovec{const_cast<char *>(static_cast<const char *>(body) + b), static_cast<size_t>(bn - b)};
    msghdr msg{};
    msg.msg_iov = v;
    msg.msg_iovlen = static_cast<size_t>(k);
    const ssize_t sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (sent > 0) {
      off += sent;
      continue;
    }
    if (sent == 0) return 1;
    const int err = errno;
    xpprintf("error in hpcwrite %d", hpdesockerrcode(err));
    if (err != EINTR) return 1;
  }
  return 0;
}

namespace {

// Steps 1 to 8 of the openers: allocate, open, acknowledge. `ackit` false skips the acknowledgement.
hs_rc_t opendata(const hpde_conn_t *from, int32_t port, int64_t size, int32_t stage, int32_t failmsg,
                 bool ackit, hpde_conn_t **out) {
  hpde_conn_t *c = nullptr;
  hs_rc_t rc = newconn(from, port, size, stage, &c);
  if (rc != 0) return rc;
  if ((rc = hpdewsainit(c->owner, &c->ownerslot)) != 0) {
    xpmsg(2, 73);
    freeconn(c);
    return rc;
  }
  if ((rc = hpdesockopen(c)) != 0) {
    xpmsg(2, failmsg);
    freeconn(c);
    return rc;
  }
  if (ackit) {
    int64_t missing = ack(c);
    if (missing != 0) {
      xpmsg(2, 97);
      freeconn(c);
      return static_cast<hs_rc_t>(missing);
    }
  }
  *out = c;
  return 0;
}

}  // namespace

hs_rc_t hpdedataopen(const hpde_conn_t *from, int32_t port, int64_t blocksize, hpde_conn_t **out) {
  if (from == nullptr || out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  *out = nullptr;
  const int64_t size = blocksize + 4;
  return opendata(from, port, size, static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX)), 82, true, out);
}

hs_rc_t hpdelibconn(const hpde_conn_t *from, int32_t check, int32_t port, hpde_conn_t **out) {
  if (from == nullptr || out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  *out = nullptr;
  hpde_conn_t *c = nullptr;
  hs_rc_t rc = opendata(from, port, 512, 512, 82, true, &c);
  if (rc != 0) return rc;
  // The server reads exactly 4 bytes before it serves the connection, so they go also for a check value of
  // 0: without them the first request's header would be taken for the check value.
  unsigned char w[4];
  hpdeput32(w, check);
  if (hpcwrite(c->sock, w, 4) != 0) {
    xpmsg(2, 97);
    freeconn(c);
    return 1;
  }
  *out = c;
  return 0;
}

hs_rc_t hpdeappconn(const hpde_conn_t *from, int32_t port, int64_t blocksize, hpde_conn_t **inout) {
  if (from == nullptr || inout == nullptr) return HSTRACE(HPDE_RC_FAILED);
  if (*inout != nullptr) return 0;
  const int64_t size = blocksize + 4;
  hpde_conn_t *c = nullptr;
  hs_rc_t rc = opendata(from, port, size, static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX)), 82, true, &c);
  if (rc != 0) return HSTRACE(HPDE_RC_FAILED);
  *inout = c;
  return 0;
}

hs_rc_t hpdeconsopen(const hpde_conn_t *from, int32_t port, const unsigned char token[28], hpde_conn_t **out) {
  if (from == nullptr || out == nullptr || token == nullptr) return HSTRACE(HPDE_RC_FAILED);
  *out = nullptr;
  hpde_conn_t *c = nullptr;
  hs_rc_t rc = opendata(from, port, 0, 0, 132, false, &c);
  if (rc != 0) return rc;
  std::memcpy(c->sendbuf, token, 28);
  c->sendcount = 28;
  rc = hpdesocksend(c);
  if (rc == 0) {
    c->explen = 3;
    rc = hpdesockrecv(c);
    if (rc == 0 && c->delivered != 3) rc = HSTRACE(HPDE_RC_FAILED);
  }
  if (rc != 0) {
    xpmsg(2, 97);
    freeconn(c);
    return rc;
  }
  *out = c;
  return 0;
}

hs_rc_t hpdeoperhs(const hpde_conn_t *from, int32_t port, hpde_operhs_t *hs) {
  if (from == nullptr || hs == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hs->conn = nullptr;
  hpde_conn_t *c = nullptr;
  hs_rc_t rc = opendata(from, port, 0, 0, 135, false, &c);
  if (rc != 0) return rc;
  const bool little = hpdelittle(hs->platform8);
  auto fail = [&]() {
    xpmsg(2, 136);
    freeconn(c);
    return HSTRACE(HPDE_RC_FAILED);
  };
  // 2. The nonce.
  c->explen = 4;
  if (hpdesockrecv(c) != 0 || c->delivered != 4) return fail();
  const int32_t nonce = hpdeget32(c->recbuf);
  // 3. The header alone, counting the plain body.
  const char *user = hs->user != nullptr ? hs->user : "";
  const char *group = hs->aclgroup != nullptr ? hs->aclgroup : "";
  const auto l1 = static_cast<int32_t>(std::strlen(user)), l3 = static_cast<int32_t>(std::strlen(c->localhost)),
             l4 = static_cast<int32_t>(std::strlen(group));
  const int64_t plain = int64_t{l1} + l3 + l4 + 37;
  if (hpdegrow(c, hsenc64len(plain)) != 0 || hpdegrow(c, 20) != 0) return fail();
  auto *s = reinterpret_cast<unsigned char *>(c->sendbuf);
  wrword(s, 45, little);
  wrword(s + 4, static_cast<int32_t>(plain + 12), little);
  std::memcpy(s + 8, "METH", 4);
  c->sendcount = 12;
  if (hpdesocksend(c) != 0) return fail();
  // 4. The plain body, then enciphered.
  unsigned char *p = s;
  p = hpdeput32(p, l1);
  std::memcpy(p, user, static_cast<size_t>(l1));
  p += l1;
  p = hpdeput32(p, nonce);
  p = hpdeput32(p, 0);
  p = hpdeput32(p, nonce);
  p = hpdeput32(p, l3);
  std::memcpy(p, c->localhost, static_cast<size_t>(l3));
  p += l3;
  p = hpdeput32(p, nonce);
  p = hpdeput32(p, hs->aclspecial != 0 ? 1 : 0);
  p = hpdeput32(p, 1);
  p = hpdeput32(p, l4 + 1);
  std::memcpy(p, group, static_cast<size_t>(l4) + 1);
  p += l4 + 1;
  c->sendcount = p - s;
  if (hpdesendenc(c) != 0) return fail();
  // 5. The reply header and the enciphered body.
  c->explen = 20;
  if (hpdesockrecv(c) != 0 || c->delivered != 20) return fail();
  const auto *r = reinterpret_cast<const unsigned char *>(c->recbuf);
  const int32_t total = rdword(r + 4, little);
  if (total < 20 || total > HPDE_REPLYMAX) return fail();
  const int64_t textlen = (static_cast<int64_t>(total) - 15) / 3 * 4;
  if (textlen <= 0 || textlen >= HS_ENC64_MAXPLAIN * 2 || hpdegrow(c, textlen) != 0) return fail();
  c->explen = textlen;
  if (hpdesockrecv(c) != 0 || c->delivered != textlen) return fail();
  if (hsdec64k(c->recbuf, static_cast<int>(textlen), total - 20) != 0) return fail();
  // 6. Two texts, a word, the kept word.
  const int64_t n = total - 20;
  int64_t off = 0;
  for (int t = 0; t < 2; ++t) {
    if (off + 4 > n) return fail();
    const int32_t len = hpdeget32(c->recbuf + off);
    if (len < 0 || len > n - off - 4) return fail();
    off += 4 + len;
  }
  if (off + 8 > n) return fail();
  hs->word = hpdeget32(c->recbuf + off + 4);
  hs->nonce = nonce;
  hs->conn = c;
  return 0;
}
