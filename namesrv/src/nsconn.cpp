// The connection thread: nonce, one request read within a bounded time (its length refused above the
// protocol's limit before any allocation), and its answer: a lookup from the registry, the server list, or
// the registration dialogue; then the drain of what the client still sends and the disconnect line.
#include "nsconn.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hsenc64.h"
#include "hslog.h"
#include "hssock.h"
#include "hsthread.h"
#include "nsaccept.h"
#include "nsregister.h"

std::atomic<int> nsrv_logbad{0};

namespace {

thread_local nsrv_conn_t *t_conn = nullptr;  // the connection of this thread, for the fault clean-up

void disconnectline(const nsrv_conn_t *c) {
  char addr[16];
  if (c->bad != 0) {
    if (nsrv_logbad.load() != 0) hslog("Error: bad connection from IP address: %s\n", nsrvpeer(c, addr));
  } else if (c->supervisor != 0) {
    hslog("VORN Client disconnected from IP address: %s\n", nsrvpeer(c, addr));
  } else {
    hslog("ZOR Client disconnected from IP address: %s\n", nsrvpeer(c, addr));
  }
}

void finish(nsrv_conn_t *c) {
  if (c->sock >= 0) close(c->sock);
  c->sock = -1;
  std::free(c->buf);
  c->buf = nullptr;
  disconnectline(c);
  std::free(c);
}

// Exactly n bytes by `deadline` (monotonic milliseconds): blocking receives, each limited by the socket's
// receive time-out, which is lowered to the time left only when that is shorter than the time-out set. A
// peer that sends its request at once costs one call and no separate wait for readiness. The count received.
int recvby(nsrv_conn_t *c, void *buffer, int n, int64_t deadline, int64_t *limit) {
  auto *p = static_cast<char *>(buffer);
  int got = 0;
  while (got < n) {
    const int64_t left = deadline - nsnowms();
    if (left <= 0) break;
    if (left < *limit) {
      timeval tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
      setsockopt(c->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      *limit = left;
    }
    const ssize_t r = recv(c->sock, p + got, static_cast<size_t>(n - got), 0);
    if (r > 0) {
      got += static_cast<int>(r);
      continue;
    }
    if (r == 0) break;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) break;
  }
  return got;
}

// Reads and discards what the client still sends until it closes (or the bound passes).
void drain(nsrv_conn_t *c, int64_t *limit) {
  const int64_t deadline = nsnowms() + int64_t{c->gcb->waitsec} * 1000;
  char junk[64];
  while (recvby(c, junk, sizeof junk, deadline, limit) == static_cast<int>(sizeof junk)) {
  }
}

void operlist(nsrv_conn_t *c) {
  char addr[16];
  hslog("VORN oper client connection made\n");
  hslog("VORN oper Client IP address: %s\n", nsrvpeer(c, addr));
  std::vector<ns_serverinfo_t> list;
  nsrvlockshared(c->gcb);
  nsrvsnapshot(c->gcb, &list);
  nsrvunlockshared(c->gcb);
  const int32_t body = 4 + NS_SERVERINFO * static_cast<int32_t>(list.size());
  const int64_t enc = hsenc64len(body);
  if (!nsrvgrow(c, 20 + enc, __LINE__)) return;
  nsreplhdr(c->buf, NS_OPERREPLY, 20 + body, 0, 0);
  nsput32(c->buf + 20, body - 4);
  for (size_t i = 0; i < list.size(); i++) nsserverinfoput(c->buf + 24 + NS_SERVERINFO * i, list[i]);
  if (hsenc64k(c->buf + 20, body, static_cast<int>(enc)) != 0) return;
  snetsendall(c->sock, c->buf, 20 + enc);
}

void lookup(nsrv_conn_t *c, int32_t type, int32_t nonce, int32_t n) {
  ns_lookup_t q;
  if (!nsgetlookup(c->buf, n, &q) || q.nonce != nonce) {
    c->bad = 1;
    return;
  }
  char addr[16];
  hslog("ZOR Client connection from IP address: %s\n", nsrvpeer(c, addr));
  nsrv_gcb_t *g = c->gcb;
  int32_t plain = NS_LOOKUPFIXED;
  bool ok = true;
  // The reply body is written while the entry is still held by the lock.
  nsrvlockshared(g);
  const nslib_t *e = nsrvfind(g, type == NS_LIBLOOKUP ? 1 : 0, q.libname.p, q.libname.n, q.group.p, q.group.n);
  if (e != nullptr) {
    const ns_found_t f = nsrvfound(e);
    plain = nsfoundsize(f);
    ok = nsrvgrow(c, 20 + hsenc64len(plain), __LINE__);
    if (ok) nsfoundput(c->buf + 20, &f);
  } else {
    ok = nsrvgrow(c, 20 + hsenc64len(plain), __LINE__);
    if (ok) nsfoundput(c->buf + 20, nullptr);
  }
  nsrvunlockshared(g);
  if (!ok) return;
  nsreplhdr(c->buf, NS_REPLY, 20 + plain, e != nullptr ? NS_FOUND : NS_NOTFOUND, 0);
  const int64_t enc = hsenc64len(plain);
  if (hsenc64k(c->buf + 20, plain, static_cast<int>(enc)) != 0) return;
  snetsendall(c->sock, c->buf, 20 + enc);
}

}  // namespace

const char *nsrvpeer(const nsrv_conn_t *c, char out[16]) {
  if (inet_ntop(AF_INET, &c->peer.sin_addr, out, 16) == nullptr) std::strcpy(out, "?");
  return out;
}

int32_t nsrvnonce(void) {
  // Drawn 32 at a time: one call to the random source for 32 connections.
  thread_local uint16_t pool[32];
  thread_local int left = 0;
  for (;;) {
    if (left == 0) {
      if (getrandom(pool, sizeof pool, 0) != static_cast<ssize_t>(sizeof pool)) continue;
      left = 32;
    }
    const int32_t n = pool[--left] & 0x7FFF;
    if (n != 0) return n;
  }
}

bool nsrvgrow(nsrv_conn_t *c, int64_t n, int line) {
  if (n <= c->bufcap) return true;
  auto *b = static_cast<unsigned char *>(std::realloc(c->buf, static_cast<size_t>(n)));
  if (b == nullptr) {
    hslog("Unable to allocate memory: Tag=%s Line=%d\n", "OUTBUF", line);
    return false;
  }
  c->buf = b;
  c->bufcap = static_cast<int32_t>(n);
  return true;
}

void nsrvsigconn(void) {
  nsrv_conn_t *c = t_conn;
  if (c != nullptr) nsrvlockrelease(c->gcb);
  if (c != nullptr && c->gcb->mainthread == hsthrid()) _exit(1);
  static const char line[] = "VRNNSRV-init_conn thread has generated a signal\n";
  (void)!write(2, line, sizeof line - 1);
  if (c == nullptr) return;
  t_conn = nullptr;
  if (hs_abort_routine_key != nullptr) hskeyset(hs_abort_routine_key, nullptr);
  nsrv_gcb_t *g = c->gcb;
  finish(c);
  // The thread ends here: another takes its place in accept if few wait there.
  nsrvacceptspare(g);
}

void *nsrvconn(void *arg) {
  auto *c = static_cast<nsrv_conn_t *>(arg);
  t_conn = c;
  if (hs_abort_routine_key != nullptr) {
    const hs_rc_t rc = hskeyset(hs_abort_routine_key, reinterpret_cast<void *>(&nsrvsigconn));
    if (rc != 0) {
      t_conn = nullptr;
      finish(c);
      hslog("Error %d from thr_setspecific\n", rc);
      return nullptr;
    }
  }
  nsrv_gcb_t *g = c->gcb;
  bool dodrain = true;
  if (nsrvgrow(c, 1000, __LINE__)) {
    const int32_t nonce = nsrvnonce();
    unsigned char nb[4];
    nsput32(nb, nonce);
    // Every receive of this thread waits at most the bound, and the whole request must arrive within it.
    int64_t limit = int64_t{g->waitsec} * 1000;
    const timeval tv{static_cast<time_t>(g->waitsec), 0};
    setsockopt(c->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)snetsendall(c->sock, nb, 4);
    const int64_t deadline = nsnowms() + limit;
    unsigned char hb[12];
    nshdr_t h{};
    int32_t wire = -1;
    if (recvby(c, hb, 12, deadline, &limit) != 12) {
      c->bad = 1;
    } else {
      h = nshdrget(hb);
      if (h.type != NS_REGISTER && h.type != NS_LIBLOOKUP2 && h.type != NS_LIBLOOKUP && h.type != NS_OPERLIST)
        c->bad = 1;
      else if ((wire = nsbodywire(h.total)) < 0)
        c->bad = 1;
    }
    if (c->bad == 0 && nsrvgrow(c, wire, __LINE__)) {
      if (recvby(c, c->buf, wire, deadline, &limit) != wire || hsdec64k(c->buf, wire, h.total - 12) != 0) {
        c->bad = 1;
      } else if (h.type == NS_REGISTER) {
        nsrvregister(c, c->sock, nonce, h.total - 12);
        dodrain = false;
      } else if (h.type == NS_OPERLIST) {
        operlist(c);
        dodrain = false;
      } else {
        lookup(c, h.type, nonce, h.total - 12);
      }
    }
    if (dodrain && c->sock >= 0) drain(c, &limit);
  }
  if (hs_abort_routine_key != nullptr) hskeyset(hs_abort_routine_key, nullptr);
  t_conn = nullptr;
  finish(c);
  return nullptr;
}
