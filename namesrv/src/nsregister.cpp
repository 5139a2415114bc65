// The registration dialogue on the connection thread and the refresh read by the main loop. Both read
// libname records (a 12-byte header, then the transformed body, every length bounded before anything is
// allocated for it), add their entries and answer each with NS_LIBREPLY; the end-of-list record closes
// the series. A peer that stops sending part-way through is given a bounded time and then removed.
#include "nsregister.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "hsenc64.h"
#include "hslog.h"
#include "hssock.h"
#include "nsallow.h"

namespace {

bool libreply(int sock, int32_t status) {
  unsigned char r[20];
  nsreplhdr(r, NS_LIBREPLY, 20, status, 0);
  return snetsendall(sock, r, 20) == 0;
}

// How a series of libname records ended.
enum class End { done, broken };

}  // namespace

void nsrvregister(nsrv_conn_t *c, int32_t sock, int32_t nonce, int32_t n) {
  c->supervisor = 1;
  nsrv_gcb_t *g = c->gcb;
  ns_register_t r;
  if (!nsgetregister(c->buf, n, &r)) {
    c->bad = 1;
    return;
  }
  if (r.nonce != nonce) return;
  // A node text that does not fit its field, a peer that may not register, or no place left among the
  // watched sockets: no reply, and the caller closes.
  if (r.node.n > NS_MAXNODE || !nsallowreg(sock, c->peer)) {
    c->bad = 1;
    return;
  }
  const int32_t platform0 = r.platform.n >= 2 && std::memcmp(r.platform.p, "NT", 2) == 0;
  const int32_t kind = (r.flags & 0x2) != 0 ? 1 : 0;
  const int32_t count = r.count;
  // The id and the place in the server list are taken under one hold of the lock, so that the list (most
  // recent first) is in the order of the ids.
  nsrvlock(g);
  if (g->nwatch + static_cast<uint32_t>(g->pending) >= NS_MAXWATCH - 1) {
    nsrvunlock(g);
    c->bad = 1;
    return;
  }
  auto *s = static_cast<nsrv_server_t *>(std::calloc(1, sizeof(nsrv_server_t)));
  if (s == nullptr) {
    nsrvunlock(g);
    hslog("Unable to allocate memory: Tag=%s Line=%d\n", "VORN_SERVER", __LINE__);
    return;
  }
  g->pending++;
  s->id = ++g->servercount;
  s->sock = sock;
  std::memcpy(s->node, r.node.p, static_cast<size_t>(r.node.n));
  s->nodelen = r.node.n;
  s->operport = r.operport;
  s->loggerport = r.loggerport;
  s->listenport = r.listenport;
  s->access = (r.flags & 0x1) != 0 ? 1 : 0;
  s->kind = kind;
  s->nonce = nonce;
  std::memcpy(s->nodecopy, r.node.p, static_cast<size_t>(r.node.n));
  s->nodecopylen = r.node.n;
  s->next = g->servers;
  g->servers = s;
  nsrvunlock(g);
  // A registration that cannot be answered leaves nothing behind; the caller closes the socket.
  auto undo = [&] {
    nsrvlock(g);
    g->pending--;
    s->sock = -1;
    nsrvserverdel(g, s);
    nsrvunlock(g);
  };
  char addr[16];
  hslog("VORN Client connection from IP address: %s\n", nsrvpeer(c, addr));

  // NS_REGREPLY: the header and the 20 reserved bytes, transformed.
  if (!nsrvgrow(c, 20 + hsenc64len(20), __LINE__)) {
    undo();
    return;
  }
  nsreplhdr(c->buf, NS_REGREPLY, 40, 0, 0);
  std::memset(c->buf + 20, 0, 20);
  if (hsenc64k(c->buf + 20, 20, static_cast<int>(hsenc64len(20))) != 0 ||
      snetsendall(sock, c->buf, 20 + hsenc64len(20)) != 0) {
    undo();
    return;
  }

  End end = End::done;
  for (int32_t i = 0; i < count; i++) {
    const int64_t deadline = nsnowms() + int64_t{g->waitsec} * 1000;
    unsigned char hb[12];
    const int got = nsrvrecvall(sock, hb, 12, deadline);
    if (got != 12) {
      // A clean end between records is noticed by the main loop; a stall or a torn header is not.
      if (got != 0 || nsnowms() >= deadline) end = End::broken;
      break;
    }
    const nshdr_t h = nshdrget(hb);
    const int32_t wire = nsbodywire(h.total);
    if (wire < 0) {
      end = End::broken;
      break;
    }
    if (!nsrvgrow(c, wire, __LINE__)) {
      end = End::broken;
      break;
    }
    if (nsrvrecvall(sock, c->buf, wire, deadline) != wire) {
      end = End::broken;
      break;
    }
    const int32_t plain = h.total - 12;
    ns_librec_t rec;
    if (hsdec64k(c->buf, wire, plain) != 0 || !nsgetlibrec(c->buf, plain, &rec) || rec.nonce != nonce) break;
    bool toolong = false;
    nslib_t *e = nslibmake(s, rec, false, &toolong);
    if (e == nullptr && !toolong) break;
    int status = 1;
    if (e != nullptr) {
      // Lookups wait only for the insertion; its line is written under the change lock alone.
      nsrvlock(g);
      status = nslibinsert(g, e) == 0 ? 0 : 1;
      nsrvxunlock(g);
      if (status == 0) nsrvliblogadded(s, e);
      nsrvwunlock(g);
    }
    if (!libreply(sock, status)) break;
    if (kind == 0 && platform0) {
      if (!nsrvgrow(c, 4, __LINE__)) break;
      if (hsenc64k(c->buf, 0, 4) != 0 || snetsendall(sock, c->buf, 4) != 0) break;
    }
  }

  nsrvlock(g);
  g->pending--;
  if (end == End::broken) {
    nsrvserverdel(g, s);  // closes the socket
  } else {
    nsrvwatchadd(g, sock);  // the place was held since the start
  }
  nsrvunlock(g);
  c->sock = -1;
  if (end != End::broken) nsrvwake(g);
}

void nsrvrefresh(nsrv_gcb_t *g, nsrv_server_t *s) {
  // The new entries are gathered aside while lookups go on finding the old ones; the change lock keeps
  // every other change out meanwhile, so each record's status is what it would be were the old entries
  // already gone. At the end-of-list record the new entries take the old ones' place under one short
  // exclusive hold. A refresh that fails leaves the server removed: lookups then find neither.
  nsrv_batch_t b;
  bool complete = false;
  // The whole rest of the refresh is bounded.
  const int64_t deadline = nsnowms() + int64_t{g->waitsec} * 1000;
  unsigned char hb[12];
  std::memcpy(hb, g->shared, 12);
  for (;;) {
    const nshdr_t h = nshdrget(hb);
    const int32_t wire = nsbodywire(h.total);
    if (wire < 0) break;
    if (wire > g->sharedcap) {
      auto *buf = static_cast<unsigned char *>(std::realloc(g->shared, static_cast<size_t>(wire)));
      if (buf == nullptr) {
        hslog("Unable to allocate memory: Tag=%s Line=%d\n", "OUTBUF", __LINE__);
        break;
      }
      g->shared = buf;
      g->sharedcap = wire;
    }
    if (nsrvrecvall(s->sock, g->shared, wire, deadline) != wire) break;
    const int32_t plain = h.total - 12;
    ns_librec_t rec;
    if (hsdec64k(g->shared, wire, plain) != 0 || !nsgetlibrec(g->shared, plain, &rec)) break;
    if (rec.nonce == -s->nonce) {
      complete = true;
      break;
    }
    if (rec.nonce != s->nonce) break;
    bool toolong = false;
    nslib_t *e = nslibmake(s, rec, true, &toolong);
    if (e == nullptr && !toolong) break;
    int status = 1;
    if (e != nullptr) {
      status = nsrvbatchadd(g, s, &b, e);
      if (status < 0) break;
    }
    libreply(s->sock, status);
    if (nsrvrecvall(s->sock, hb, 12, deadline) != 12) break;
  }
  std::vector<nslib_t *> old;
  nsrvxlock(g);
  nsrvbatchswap(g, s, &b, complete, &old);
  if (!complete) {
    for (nsrv_server_t **p = &g->servers; *p != nullptr; p = &(*p)->next) {
      if (*p == s) {
        *p = s->next;
        break;
      }
    }
    nsrvwatchdel(g, s->sock);
  }
  nsrvxunlock(g);
  // The lines, in the order of a refresh made in place: the old entries dropped, the request, the new
  // entries added (and, when it failed, dropped again with the server).
  nsrvlibgone(old, 1);
  hslog("Server at node %.*s has requested a refresh\n", static_cast<int>(s->nodecopylen), s->nodecopy);
  for (const nslib_t *e : b.entries) nsrvliblogadded(s, e);
  if (!complete) {
    nsrvlibgone(b.entries, -1);
    if (s->sock >= 0) close(s->sock);
    std::free(s);
  }
}
