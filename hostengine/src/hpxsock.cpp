// The engine's socket layer over the engine client's fill step: sends go whole or through the coalescing
// buffer in at most 32767-byte pieces; replies are parsed in place in the staging buffer and only the
// delivered bytes are copied, once, into the output buffer. Waits poll the socket beside the pump node's
// wake-up, so that the host's interrupt ends them.
#include "hpxsock.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mcnctx.h"

namespace {

using fmtcode_fn = int32_t (*)(int64_t value, int32_t width, char *out);
using scope_fn = void *(*)(void *hostobj);
using unscope_fn = void (*)(void *scope);
using toint_fn = int32_t (*)(const char *text, int32_t length, int64_t *value);

// A host message formatted into a 255-byte line and written to the host log.
void logmsg(int32_t number, int32_t arg, bool witharg) {
  char line[256];
  int32_t n = witharg ? hstmsgfmt(line, 255, 566, number, arg) : hstmsgfmt(line, 255, 566, number);
  if (n < 0) n = 0;
  if (n > 255) n = 255;
  line[n] = '\0';
  hstmsgargs(1, line, n + 1);
}

int32_t loadattn(const int32_t *a) { return a != nullptr ? __atomic_load_n(a, __ATOMIC_ACQUIRE) : 0; }
void storeattn(int32_t *a, int32_t v) {
  if (a != nullptr) __atomic_store_n(a, v, __ATOMIC_RELEASE);
}

// Polls the sockets beside the node's wake-up until a socket is readable or the user interrupts: 1 ready,
// 0 interrupted (reported), -1 failed (reported).
int pollwait(const int32_t *socks, int32_t n, int32_t *attn, hpxwsnode_t *node, int32_t count) {
  pollfd fds[65];
  for (;;) {
    int32_t k = 0;
    for (int32_t i = 0; i < n && k < 64; ++i) fds[k++] = pollfd{socks[i], POLLIN, 0};
    const int32_t nsock = k;
    if (node != nullptr && node->wakefd >= 0) fds[k++] = pollfd{node->wakefd, POLLIN, 0};
    hpxwscurrent(node);
    storeattn(attn, 0);
    int r = poll(fds, static_cast<nfds_t>(k), -1);
    int err = errno;
    // A handle that is no open socket fails the wait, as a select over it would.
    for (int32_t i = 0; r > 0 && i < nsock; ++i) {
      if ((fds[i].revents & POLLNVAL) != 0) {
        r = -1;
        err = EBADF;
      }
    }
    hpxwscurrent(nullptr);
    if (loadattn(attn) == 1) {
      hpxwsdrain(node);
      logmsg(37, 0, false);
      return 0;
    }
    storeattn(attn, -1);
    if (r > 0) {
      for (int32_t i = 0; i < nsock; ++i)
        if (fds[i].revents != 0) return 1;
      hpxwsdrain(node);  // a wake-up that asked for no interrupt
      continue;
    }
    if (r < 0 && err == EINTR) continue;
    if (r < 0) hpxwserr(hpdesockerrcode(err));
    if (count > 0) logmsg(210, count, true);
    return -1;
  }
}

// The fill step's hooks: its notes go to the host, its waits poll beside the pump node.
void hooknote(void *, int32_t number, const char *arg) {
  if (number == 8) {
    hstmsg(566, 8, arg);
  } else {
    logmsg(number, 1, number == 210);
  }
}
void hookerr(void *, int err) { hpxwserr(hpdesockerrcode(err)); }
hs_rc_t hooktrace(const char *, int, hs_rc_t code) { return code; }
int hooksockwait(void *ctx, hpde_conn_t *, int32_t sock) {
  auto *s = static_cast<hpxsock_t *>(ctx);
  return pollwait(&sock, 1, s->attn, s->node, 1) == 1 ? 0 : 1;
}
// A listening connection waits for its peer on its main socket.
hs_rc_t hooksetwait(void *ctx, hpde_conn_t *c) { return hooksockwait(ctx, c, c->sock) == 0 ? 0 : HPDE_RC_FAILED; }

int32_t rsock(const hpxsock_t *s) { return s->datasock != -1 ? s->datasock : s->sock; }

// The fill step, keeping the first `keep` staging bytes; its statuses in the engine's terms.
hs_rc_t fill(hpxsock_t *s, int64_t keep) {
  hs_rc_t rc = hpdesockfill(rsock(s), keep, &s->fill);
  if (rc == 0) return 0;
  // Bytes carried over for this fill stay readable for a later receive.
  s->fill.left = keep;
  s->fill.readpos = 0;
  if (rc == HPDE_EOF) {
    s->broken = 1;
    return HPX_RC_BROKEN;
  }
  return HPX_RC_FAILED;
}

// Moves the unread bytes to the start of the staging buffer for the next fill to keep: their count.
int64_t carry(hpxsock_t *s) {
  hpde_conn_t &f = s->fill;
  const int64_t keep = f.left;
  if (keep > 0 && f.readpos != 0) std::memmove(f.rstage, f.rstage + f.readpos, static_cast<size_t>(keep));
  f.readpos = 0;
  f.left = 0;
  return keep;
}

const char *avail(const hpxsock_t *s) { return s->fill.rstage + s->fill.readpos; }

// Delivers n bytes at p after the output count, never past the capacity; true when some were dropped.
bool deliver(hpxsock_t *s, const char *p, int64_t n) {
  int64_t room = s->outcap - s->outcount;
  int64_t k = n < room ? n : (room > 0 ? room : 0);
  if (k > 0) std::memcpy(s->outbuf + s->outcount, p, static_cast<size_t>(k));
  s->outcount += k;
  return k < n;
}

void consume(hpxsock_t *s, int64_t n) {
  s->fill.readpos += n;
  s->fill.left -= n;
  s->consumed += n;
}

// Takes n bytes: delivered (unless dropped) and consumed.
void take(hpxsock_t *s, int64_t n, bool drop, bool *over) {
  if (!drop && deliver(s, avail(s), n)) *over = true;
  consume(s, n);
}

// The an bytes at a, then the bn bytes at b, whole: transfers take from both while the first part lasts.
hs_rc_t sendparts(hpxsock_t *s, const char *a, int64_t an, const char *b, int64_t bn) {
  const int32_t sock = rsock(s);
  const int64_t total = an + bn;
  int64_t off = 0;
  while (off < total) {
    const bool head = off < an;
    const char *p = head ? a + off : b + (off - an);
    const int64_t pn = head ? an - off : total - off;
    const ssize_t k = head && bn > 0 ? hpxwssendv(sock, p, pn, b, bn, s->node) : hpxwssend(sock, p, pn, s->node);
    if (k > 0) {
      off += k;
      continue;
    }
    const int err = k < 0 ? errno : ECONNRESET;
    if (err == EINTR) continue;
    return hpxwserr(hpdesockerrcode(err));
  }
  return 0;
}

hs_rc_t sendall(hpxsock_t *s, const char *p, int64_t n) { return sendparts(s, p, n, nullptr, 0); }

hs_rc_t recvdelim(hpxsock_t *s) {
  bool over = false;
  int64_t keep = 0;
  while (s->broken == 0) {
    hs_rc_t rc = fill(s, keep);
    if (rc == HPX_RC_BROKEN) break;
    if (rc != 0) return rc;
    keep = 0;
    const char *p = avail(s);
    const int64_t n = s->fill.left;
    if (s->delimlen == 1) {
      const void *hit = std::memchr(p, s->delim[0], static_cast<size_t>(n));
      if (hit != nullptr) {
        const int64_t k = static_cast<const char *>(hit) - p;
        take(s, k, false, &over);
        consume(s, 1);
        break;
      }
      take(s, n, false, &over);
    } else if (s->delimlen == 2) {
      int64_t k = 0;
      while (k + 1 < n && !(p[k] == s->delim[0] && p[k + 1] == s->delim[1])) ++k;
      if (k + 1 < n) {
        take(s, k, false, &over);
        consume(s, 2);
        break;
      }
      // No delimiter: the last byte may be its first half, carried to the next fill.
      take(s, n - 1, false, &over);
      keep = carry(s);
    } else {
      take(s, n, false, &over);
      break;
    }
  }
  return over ? HPX_RC_TRUNC : 0;
}

hs_rc_t recvfixed(hpxsock_t *s) {
  if (s->outcap <= 0) return 0;
  bool over = false;
  while (s->outcount < s->outcap && s->broken == 0) {
    hs_rc_t rc = fill(s, 0);
    if (rc != 0) return rc;
    const int64_t room = s->outcap - s->outcount;
    take(s, room < s->fill.left ? room : s->fill.left, false, &over);
  }
  return 0;
}

hs_rc_t recvcounted(hpxsock_t *s) {
  if (s->explen == 0) return 0;
  bool over = false;
  int64_t taken = 0;
  for (;;) {
    hs_rc_t rc = fill(s, 0);
    if (rc == HPX_RC_BROKEN && taken > 0) break;
    if (rc != 0) return rc;
    const int64_t want = s->explen < 0 ? s->outcap : s->explen - taken;
    const int64_t n = want < s->fill.left ? want : s->fill.left;
    take(s, n, false, &over);
    taken += n;
    if (s->explen < 0 || taken >= s->explen) break;
    if (s->broken != 0 && s->fill.left == 0) break;
  }
  return 0;
}

// Obtains the 4 header bytes of a record or packet: its length L (header included) and byte 2.
hs_rc_t header(hpxsock_t *s, int64_t *len, uint8_t *status) {
  while (s->fill.left < 4) {
    const int64_t keep = carry(s);
    hs_rc_t rc = fill(s, keep);
    if (rc != 0) return rc;
  }
  const auto *h = reinterpret_cast<const uint8_t *>(avail(s));
  *len = (h[0] << 8) | h[1];
  *status = h[2];
  consume(s, 4);
  // A length below the header's own gives no body: the peer broke the framing, and nothing after it can be
  // read as a reply.
  if (*len < 4) {
    s->broken = 1;
    return HPX_RC_BROKEN;
  }
  return 0;
}

hs_rc_t body(hpxsock_t *s, int64_t n, bool drop, bool *over) {
  while (n > 0) {
    if (s->fill.left == 0) {
      hs_rc_t rc = fill(s, 0);
      if (rc != 0) return rc;
    }
    const int64_t k = n < s->fill.left ? n : s->fill.left;
    take(s, k, drop, over);
    n -= k;
  }
  return 0;
}

hs_rc_t recvrecord(hpxsock_t *s) {
  bool over = false;
  int64_t len = 0;
  uint8_t st = 0;
  hs_rc_t rc = header(s, &len, &st);
  if (rc == 0) rc = body(s, len - 4, false, &over);
  if (rc != 0) return rc;
  return over ? HPX_RC_TRUNC : 0;
}

hs_rc_t recvpackets(hpxsock_t *s) {
  bool over = false, told = false, begun = false;
  for (;;) {
    int64_t len = 0;
    uint8_t st = 0;
    hs_rc_t rc = header(s, &len, &st);
    if (rc != 0) return rc;
    s->packets++;
    bool skip = false;
    if (!begun && (st & 0xFE) == 2) {
      skip = true;
      if (!told) hstmsg(566, 29, static_cast<int32_t>(s->packets));
      told = true;
    } else if (begun && (st & 0xFE) == 0) {
      s->outcount = 0;
      over = false;
      begun = false;
      if (!told) hstmsg(566, 29, static_cast<int32_t>(s->packets));
      told = true;
    }
    rc = body(s, len - 4, skip, &over);
    if (rc != 0) return rc;
    if (!skip && len > 4) begun = true;
    if (!begun) continue;
    if ((st & 0xFD) == 1) continue;
    break;
  }
  return over ? HPX_RC_TRUNC : 0;
}

void freeblock(char *&p) {
  mcnfree(p);
  p = nullptr;
}

}  // namespace

const char *hpxwserrtext(int32_t code) { return code >= 10004 ? hpdesockcodetext(code) : nullptr; }

hs_rc_t hpxwserr(int32_t code) {
  const char *t = hpxwserrtext(code);
  char field[16];
  if (t == nullptr) {
    int32_t n = hstcall<fmtcode_fn>(0, 293)(code, 4, field);
    field[n > 0 && n < 16 ? n : 0] = '\0';
    t = field;
  }
  hstmsgargs(1, t, static_cast<int32_t>(std::strlen(t)) + 1);
  return HPX_RC_FAILED;
}

hs_rc_t hpxsockprep(hpxsock_t *s, int32_t stagesize) {
  hpde_conn_t &f = s->fill;
  f.rstagesize = stagesize;
  f.rstage = static_cast<char *>(mcnalloc(static_cast<size_t>(stagesize)));
  if (f.rstage == nullptr) return HPX_RC_NOMEM;
  f.intflag = s->attn;
  s->hooks = hpde_sockhooks_t{s, hooknote, hookerr, hooktrace, hooksetwait, hooksockwait, nullptr};
  f.hooks = &s->hooks;
  return 0;
}

namespace {

bool coalescing(const hpxsock_t *s) {
  return s->coal != nullptr && s->coalcap > 0 && (s->bufflags & HPX_BF_IMMEDIATE) == 0;
}

// Bytes into the coalescing buffer, which goes out each time it fills.
hs_rc_t coalesce(hpxsock_t *s, const char *p, int64_t n) {
  int64_t off = 0;
  while (off < n) {
    const int64_t room = s->coalcap - s->coalpending;
    const int64_t k = n - off < room ? n - off : room;
    std::memcpy(s->coal + s->coalpending, p + off, static_cast<size_t>(k));
    s->coalpending += k;
    off += k;
    if (s->coalpending == s->coalcap) {
      s->sends++;
      hs_rc_t rc = sendall(s, s->coal, s->coalcap);
      if (rc != 0) return rc;
      s->coalpending = 0;
    }
  }
  return 0;
}

}  // namespace

hs_rc_t hpxsend(hpxsock_t *s) {
  int64_t n = s->pending;
  if ((s->mode & HPX_RM_DELIM) != 0 && s->delimlen > 0 && s->delim != nullptr) {
    if (s->frame == nullptr || s->pending + s->delimlen > s->framecap) return HPX_RC_FAILED;
    std::memcpy(s->frame + s->pending, s->delim, static_cast<size_t>(s->delimlen));
    n += s->delimlen;
  }
  if (coalescing(s)) return coalesce(s, s->frame, n);
  if (n == 0) return 0;
  s->sends++;
  return sendall(s, s->frame, n);
}

hs_rc_t hpxsendtail(hpxsock_t *s, const char *tail, int64_t n) {
  if (n < 0 || (n > 0 && tail == nullptr)) return HPX_RC_FAILED;
  const bool delim = (s->mode & HPX_RM_DELIM) != 0 && s->delimlen > 0 && s->delim != nullptr;
  if (coalescing(s)) {
    hs_rc_t rc = coalesce(s, s->frame, s->pending);
    if (rc == 0) rc = coalesce(s, tail, n);
    if (rc == 0 && delim) rc = coalesce(s, s->delim, s->delimlen);
    return rc;
  }
  if (s->pending + n == 0 && !delim) return 0;
  s->sends++;
  hs_rc_t rc = sendparts(s, s->frame, s->pending, tail, n);
  return rc == 0 && delim ? sendall(s, s->delim, s->delimlen) : rc;
}

int64_t hpxsocktake(hpxsock_t *s, void *buffer, int64_t n) {
  const int64_t k = n < s->fill.left ? n : s->fill.left;
  if (k <= 0) return 0;
  std::memcpy(buffer, avail(s), static_cast<size_t>(k));
  consume(s, k);
  return k;
}

int32_t hpxsockfd(const hpxsock_t *s) { return rsock(s); }

hs_rc_t hpxrecvto(hpxsock_t *s) {
  s->outcount = 0;
  if (s->broken != 0) return HPX_RC_BROKEN;
  const int32_t m = s->mode & -s->mode;
  switch (m) {
    case HPX_RM_DELIM: return recvdelim(s);
    case HPX_RM_FIXED: return recvfixed(s);
    case HPX_RM_COUNTED: return recvcounted(s);
    case HPX_RM_RECORD: return recvrecord(s);
    case HPX_RM_PACKETS: return recvpackets(s);
    default: return 0;
  }
}

hs_rc_t hpxsockclose(hpxsock_t *s) {
  hs_rc_t rc = 0;
  int32_t failcode = 0;
  if (s->coalpending > 0) {
    s->sends++;
    const int32_t sock = rsock(s);
    int64_t off = 0;
    while (off < s->coalpending) {
      ssize_t k = hpxwssend(sock, s->coal + off, s->coalpending - off, s->node);
      if (k > 0) {
        off += k;
        continue;
      }
      const int err = k < 0 ? errno : ECONNRESET;
      if (err == EINTR) continue;
      failcode = hpdesockerrcode(err);
      break;
    }
    s->coalpending = 0;
  }
  if (s->datasock != -1) hpxwsclose(s->datasock, s->node);
  if (s->sock != -1) hpxwsclose(s->sock, s->node);
  s->datasock = s->sock = -1;
  s->blockfd = 0;
  if (failcode != 0) rc = hpxwserr(failcode);
  freeblock(s->fill.rstage);
  freeblock(s->coal);
  freeblock(s->outbuf);
  freeblock(s->frame);
  freeblock(s->delim);
  mcnfree(s->selset);
  s->selset = nullptr;
  s->selsetsize = 0;
  s->fill.left = s->fill.readpos = s->fill.fillend = 0;
  return rc;
}

hs_rc_t hpxsockfree(hpxwsnode_t *node) {
  hpxwsfree(node);
  return 0;
}

hs_rc_t hpxselwait(int32_t, const hpxfdset_t *set, int32_t *attn, hpxwsnode_t *node, int32_t count) {
  hpxfdset_t copy;
  std::memcpy(&copy, set, sizeof copy);
  int32_t socks[64];
  const int32_t n = copy.count < 64 ? copy.count : 64;
  for (int32_t i = 0; i < n; ++i) socks[i] = static_cast<int32_t>(copy.fd[i]);
  const int r = pollwait(socks, n, attn, node, count);
  return r == 1 ? 0 : HPX_RC_FAILED;
}

hs_rc_t hpxwsainit(void **attnslot, hpxwsnode_t **node, void *hostobj, int32_t *wait, int32_t *port) {
  int32_t values[2] = {0, 0};
  auto *lk = static_cast<mcnlookup_t *>(mcnctx()->lookup);
  void *scope = lk != nullptr && hostobj != nullptr ? hstcall<scope_fn>(31, 26)(hostobj) : nullptr;
  if (scope != nullptr) {
    static const char *const names[2] = {"XXAMWAIT", "XXAMTPRT"};
    for (int i = 0; i < 2; ++i) {
      char *value = nullptr;
      int32_t len = 0;
      if (lk->lookup(lk, scope, names[i], 8, &value, &len, 78, 0) != 0 || value == nullptr) continue;
      int64_t v = 0;
      if (hstcall<toint_fn>(0, 320)(value, len < 30 ? len : 30, &v) == 0 && v >= 0) values[i] = static_cast<int32_t>(v);
      lk->release(lk, value);
    }
    hstcall<unscope_fn>(31, 27)(scope);
  }
  if (wait != nullptr) *wait = values[0];
  if (port != nullptr) *port = values[1];
  // The socket interface needs no start-up here: it is always the version the engine asks for.
  hs_rc_t rc = 0;
  hpxwsnode_t *n = nullptr;
  if (hpxwsinit(attnslot, 0x7FFE, &n) != 0) rc = HPX_RC_FAILED;
  *node = n != nullptr ? n : (attnslot != nullptr ? static_cast<hpxwsnode_t *>(*attnslot) : nullptr);
  return rc;
}
