// The status reply and socket layer (see hpsock.h). Select sets are waited on with poll; sends never raise
// SIGPIPE; EINTR is repeated wherever the caller would otherwise see it.
#include "hpsock.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hpbufget.h"
#include "hphdl.h"
#include "hpterm.h"
#include "hsenc64.h"
#include "hserrtxt.h"
#include "hsglobal.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hssock.h"

namespace {

// An empty value counts as unset. The variable only decides whether certain lines are logged;
// peers are refused in either case.
bool logbadconnect() {
  const char *v = std::getenv("VORNLOGBADCONNECT");
  return v != nullptr && *v != 0;
}

// The errors that mean the peer is gone: hpsnsends turns them into 0 instead of -1, and hpdpeod
// returns without printing an error.
bool reset(int e) { return e == ECONNABORTED || e == ECONNRESET || e == EPIPE; }

// The length given counts the header itself, 20 for a bare keep-alive and 24 + n for a status
// reply with n bytes of text. The tag is four characters with no NUL.
void fillhdr(hp_rplyhdr_t *h, int32_t kind, int32_t length, int32_t status, int32_t severity) {
  h->kind = kind;
  h->length = length;
  std::memcpy(h->tag, "RPLY", 4);
  h->status = status;
  h->severity = severity;
}

// Waits until the listen or the watch socket is readable: 1 listen ready, 2 watch ready (and listen not),
// 0 timeout, -1 error (errno set). EINTR is handed back.
int waitpair(HPDGCB *gcb, int listen_sock, int watch, int timeout) {
  // The block's read set records what is waited on, as the client thread's loop does.
  if (gcb != nullptr && gcb->readset != nullptr) {
    // The set is emptied first, so it has room for both sockets and the results of SocketFDSet
    // need no check. It is a record only: the wait below uses its own array.
    SocketFDZero(gcb->readset);
    SocketFDSet(listen_sock, gcb->readset);
    if (watch >= 0) SocketFDSet(watch, gcb->readset);
  }
  pollfd p[2] = {{listen_sock, POLLIN, 0}, {watch, POLLIN, 0}};
  // The time-out is in seconds, so 5 becomes 5000 ms, and a negative one waits without limit. With
  // no watch socket only the first entry is passed.
  int n = poll(p, watch >= 0 ? 2 : 1, timeout < 0 ? -1 : timeout * 1000);
  if (n < 0) return -1;
  if (n == 0) return 0;
  // The listen socket wins when both are ready. Errors and hang-ups count as ready too, so that
  // the accept that follows reports them.
  if (p[0].revents & (POLLIN | POLLERR | POLLHUP)) return 1;
  return 2;
}

// The buffer must hold INET_ADDRSTRLEN bytes. It is handed back so that the call can stand inside
// a log call's arguments.
const char *dotted(const sockaddr_in &a, char *buf) {
  if (inet_ntop(AF_INET, &a.sin_addr, buf, INET_ADDRSTRLEN) == nullptr) std::strcpy(buf, "?");
  return buf;
}

}  // namespace

// Codes outside the table go out unchanged, 0 included. The switch is on the unsigned value
// because codes with the top bit set are negative as a status.
int32_t hpwirestat(hs_rc_t status) {
  switch (static_cast<uint32_t>(status)) {
    case 773: return 1502;
    case 0x80000225: return 2104;
    case 0x80000240: return 2153;
    case 0x8000033f: return 2550;
    case 0x80000340: return 2548;
    case 0x80000355: return 2549;
    case 0x8000037e: return 2551;
    case 0x80000523: return 1513;
    default: return status;
  }
}

// The sign is tested before bit 0x20000000, so a negative code with that bit still gives 2. For
// example 773 gives 1 and 0x80000225 gives 2.
int32_t hpseverity(hs_rc_t status) {
  if (status == 0) return 0;
  if (status < 0) return 2;
  if (status & 0x20000000) return 4;
  return 1;
}

void hpsnerr(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hpmethflagclr(gcb);
  // Severity comes from the internal status, not the wire one: 0x80000225 goes out as 2104 with
  // severity 2, while 2104 itself would give 1.
  int32_t severity = hpseverity(call->status);
  int32_t wire = hpwirestat(call->status);
  const char *text;
  int64_t n;
  if (call->text != nullptr) {
    text = call->text;
    n = static_cast<int64_t>(std::strlen(call->text)) + 1;
  } else {
    // This text may lie in the thread's message buffer, which the next hpmsgfmt call can
    // overwrite, so it is copied below and not freed here. The count includes the NUL, as in the
    // other branch.
    n = hpmsgfmt(&text, call->status, call->status2);
  }
  char local[88];
  char *buf = gcb->sndbuf;
  int64_t cap = gcb->sndsize;
  // The reply takes 24 bytes before the text, and the buffer is made 8 bytes larger than needed: a
  // text of n = 100 asks for 132 and sends 124.
  if (cap < n + 32) {
    // The new buffer is made before the old one goes, so that a failure still leaves a buffer to send from.
    auto *nb = static_cast<char *>(hsmemget(static_cast<size_t>(n + 32)));
    if (nb != nullptr) {
      hsmemfre(gcb->sndbuf);
      gcb->sndbuf = buf = nb;
      gcb->sndsize = static_cast<int32_t>(n + 32);
      cap = n + 32;
    } else {
      // The old buffer serves if it holds at least 88 bytes; otherwise the local one does, with 64
      // bytes for the text. A text of n = 200 is then cut to 63 characters and a NUL.
      if (buf == nullptr || cap < static_cast<int64_t>(sizeof local)) {
        buf = local;
        cap = sizeof local;
      }
      if (n > cap - 24) n = cap - 24;  // the text cut to the buffer, still NUL-terminated
    }
  }
  fillhdr(reinterpret_cast<hp_rplyhdr_t *>(buf), HP_RPLY_STATUS, static_cast<int32_t>(24 + n), wire, severity);
  hpput32(buf + 20, static_cast<uint32_t>(n));
  // The NUL is set separately because a cut text has none at that place.
  std::memcpy(buf + 24, text, static_cast<size_t>(n - 1));
  buf[24 + n - 1] = 0;
  int err = 0;
  int64_t sent;
  do {
    // The reply goes in one send. Only an interrupted call is repeated; a partial send counts as a
    // failure below.
    sent = hssocksend(gcb->sock, buf, 24 + n, &err);
  } while (sent < 0 && err == EINTR);
  // The record's text is freed before the result is checked, because hpterm ends the thread and
  // does not come back here.
  if (call->text != nullptr) {
    hsmemfre(call->text);
    call->text = nullptr;
  }
  if (sent < 24 + n) {
    // hpperror takes its reason from errno, which the free above may have changed.
    errno = err;
    hpperror(gcb, "Fatal ZOR client send error in hpsnerr");
    hpterm(nullptr);
  }
}

// A failed send is reported to the caller and does not end the connection, unlike in hpsnerr.
hs_rc_t hpsnkeep(HPDGCB *gcb) {
  hp_rplyhdr_t h;
  fillhdr(&h, HP_RPLY_KEEP, 20, 0, 0);
  int err = 0;
  int64_t sent;
  do {
    sent = hssocksend(gcb->sock, &h, sizeof h, &err);
  } while (sent < 0 && err == EINTR);
  return sent == 20 ? 0 : HP_RC_SOCKET;
}

int hpsngreet(HPDGCB *gcb) {
  hp_greeting_t g;
  // Clearing the whole record keeps stray stack bytes off the wire in places that are not filled
  // below.
  std::memset(&g, 0, sizeof g);
  std::memcpy(g.version, "5.2 ", 4);
  std::memcpy(g.platform, "NT      ", 8);
  hpput32(g.three, 3);
  hpput32(g.fiftytwo, 52);
  hpput32(g.pid, static_cast<uint32_t>(getpid()));
  int err = 0;
  return static_cast<int>(hssocksend(gcb->sock, &g, sizeof g, &err));
}

int64_t hpsnrdenc(HPDGCB *gcb, int64_t n) {
  // The plain length comes from the request: refused before any buffer grows when it cannot be a body.
  if (n < 0 || n > HP_REQ_MAX) return -1;
  // From here on s, the encoded length, governs the buffer, the reads and the result; n is used
  // again only for the decode.
  int64_t s = hsenc64len(n);
  if (gcb->rcvsize < s) {
    if (hpbufget(static_cast<int32_t>(s), &gcb->rcvbuf, &gcb->rcvsize) != 0) {
      hslog("Unable to expand receive buffer. Size=%d\n", static_cast<int>(s));
      return -1;
    }
  }
  int64_t got = 0;
  while (got < s) {
    int err = 0;
    // Asking for no more than the rest of this body leaves the bytes of a following request in the
    // socket.
    int64_t r = hssockrecv(gcb->sock, gcb->rcvbuf + got, s - got, &err);
    if (r > 0) {
      got += r;
    } else if (r == 0) {
      // This is also the result when the client leaves partway through the body; the part received
      // is not decoded.
      hslog("ZOR client with id=%s has disconnected\n", gcb->user);
      return 0;
    } else if (err != EINTR) {
      return -1;
    }
  }
  if (hsdec64k(gcb->rcvbuf, static_cast<int>(s), static_cast<int>(n)) != 0) {
    hslog("Message body decrypt failed.\n");
    return -1;
  }
  return s;
}

// Adding a socket twice succeeds and changes nothing. As this is looked up first, a full set still
// accepts a socket it already holds.
hs_rc_t SocketFDSet(int sock, hp_fdset_t *set) {
  for (int64_t i = 0; i < set->count; ++i)
    if (set->fd[i] == sock) return 0;
  if (set->count >= HP_FDSET_MAX) {
    hslog("SocketFDSet: ERROR maximum handles in set (FD_SETSIZE=%d)\n", HP_FDSET_MAX);
    return HP_RC_SETFULL;
  }
  set->fd[set->count++] = sock;
  return 0;
}

hs_rc_t SocketFDClr(int sock, hp_fdset_t *set) {
  for (int64_t i = 0; i < set->count; ++i) {
    if (set->fd[i] != sock) continue;
    // Later entries move down, so the order is kept and no gap is left: clearing 7 from 5, 7, 9
    // leaves 5, 9. One match is enough because SocketFDSet admits no duplicates, and a socket not
    // in the set is no error.
    for (int64_t j = i + 1; j < set->count; ++j) set->fd[j - 1] = set->fd[j];
    --set->count;
    break;
  }
  return 0;
}

hs_rc_t SocketFDZero(hp_fdset_t *set) {
  set->count = 0;
  return 0;
}

bool SocketFDIsSet(int sock, const hp_fdset_t *set) {
  for (int64_t i = 0; i < set->count; ++i)
    if (set->fd[i] == sock) return true;
  return false;
}

namespace {

// The result 0 has two meanings: nothing was asked for, or the peer closed before the count was
// complete. hpsnrecv tells them apart by n before it logs.
int64_t recvexact(int sock, void *buffer, int64_t n) {
  if (n <= 0) return 0;
  auto *b = static_cast<char *>(buffer);
  int64_t got = 0;
  while (got < n) {
    // The kernel gathers the whole count before it wakes the reader: a block is one call, not one a segment.
    const ssize_t r = recv(sock, b + got, static_cast<size_t>(n - got), MSG_WAITALL);
    // MSG_WAITALL can still return early, for instance on a signal, so the loop goes on from what
    // has arrived.
    const int err = r < 0 ? errno : 0;
    if (r > 0)
      got += r;
    else if (r == 0)
      return 0;
    else if (err != EINTR)
      return -1;
  }
  return n;
}

}  // namespace

int64_t hpsnrecv(HPDGCB *gcb, void *buffer, int64_t n) {
  int64_t r = recvexact(gcb->sock, buffer, n);
  if (r == 0 && n > 0) hslog("ZOR client with id=%s has disconnected\n", gcb->user);
  return r;
}

int64_t hpsnrecvs(int sock, void *buffer, int64_t n) { return recvexact(sock, buffer, n); }

namespace {

// Returns only when everything is sent. With 10000 bytes and a chunk of 4096 the pieces are 4096,
// 4096 and 1808; after a partial send the next piece starts where that one stopped.
void sendpieces(HPDGCB *gcb, const char *b, int64_t n, int64_t chunk) {
  hpmethflagclr(gcb);
  while (n > 0) {
    int err = 0;
    int64_t r = hssocksend(gcb->sock, b, n < chunk ? n : chunk, &err);
    if (r < 0 && err == EINTR) continue;
    if (r <= 0) {
      hslog("ZOR client with id=%s has send error: errno=%d \n", gcb->user, err);
      // hpterm ends the thread, so the lines below never see a zero or negative count.
      hpterm(nullptr);
    }
    b += r;
    n -= r;
  }
}

}  // namespace

void hpsnsend(HPDGCB *gcb, const void *buffer, int64_t n) {
  sendpieces(gcb, static_cast<const char *>(buffer), n, gcb->chunk > 0 ? gcb->chunk : 4096);
}

void hpsnsendall(HPDGCB *gcb, const void *buffer, int64_t n) {
  // With the chunk equal to n, each send is offered all that is left.
  sendpieces(gcb, static_cast<const char *>(buffer), n, n);
}

// For callers that handle failure themselves: nothing is logged and the thread goes on.
int64_t hpsnsends(int sock, int64_t chunk, const void *buffer, int64_t n) {
  auto *b = static_cast<const char *>(buffer);
  int64_t left = n;
  while (left > 0) {
    int err = 0;
    int64_t piece = chunk > 0 && chunk < left ? chunk : left;
    int64_t r = hssocksend(sock, b, piece, &err);
    if (r < 0) {
      if (err == EINTR) continue;
      return reset(err) ? 0 : -1;
    }
    b += r;
    left -= r;
  }
  return n;
}

in_addr_t hpbindaddr() {
  const char *b = std::getenv("VORNBINDADDR");
  if (b == nullptr || b[0] == '\0') return htonl(INADDR_ANY);
  in_addr a{};
  // A malformed value does not fall back to every interface, so a typing error stops the listening
  // instead of widening it.
  return inet_pton(AF_INET, b, &a) == 1 ? a.s_addr : htonl(INADDR_NONE);
}

in_addr_t hplocaladdr() {
  const in_addr_t a = hpbindaddr();
  return a == htonl(INADDR_ANY) || a == htonl(INADDR_NONE) ? htonl(INADDR_LOOPBACK) : a;
}

// The socket stays the caller's on failure and must be closed there, as hpinsoc does.
hs_rc_t hpbind(int sock, int first, int last, sockaddr_in *address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = hpbindaddr();
  if (first == -1) {
    a.sin_port = 0;
    if (bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      hslog("bind failed in hpbind: errno=%d\n", errno);
      return HP_RC_SOCKET;
    }
    socklen_t len = sizeof a;
    // The system picked the port, so it has to be read back; otherwise the address handed out
    // would carry port 0.
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      hslog("getsockname failed in hpbind: errno=%d\n", errno);
      return HP_RC_SOCKET;
    }
  } else {
    bool bound = false;
    // The cap at 65535 keeps the cast to 16 bits from wrapping. An empty range, first above last,
    // ends as no free port.
    for (int port = first; port <= last && port <= 65535; ++port) {
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        bound = true;
        break;
      }
      // Only a port in use moves the search on: with 5000 taken in 5000..5002, 5001 is tried next.
      // Other errors end it.
      if (errno == EADDRINUSE) continue;
      hslog("bind failed in hpbind: errno=%d\n", errno);
      return HP_RC_SOCKET;
    }
    if (!bound) return HP_RC_NOPORT;
  }
  if (address != nullptr) *address = a;
  if (listen(sock, SOMAXCONN) != 0) {
    hslog("listen failed in inbind: errno=%d\n", errno);
    return HP_RC_SOCKET;
  }
  return 0;
}

hs_rc_t hpinsoc(HPDGCB *gcb, int *sock, int *port) {
  int s = hssocket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    hslog("socket failed in hpinsoc: errno=%d\n", errno);
    return HP_RC_SOCKET;
  }
  sockaddr_in a{};
  hs_rc_t rc = hpbind(s, gcb->minportno, gcb->maxportno, &a);
  if (rc != 0) {
    // The outputs are set only on success, when the listening socket passes to the caller.
    hssockclose(s);
    hslog("Socket bind failed in hpinsoc: Reason=%s\n", hserrtxt(rc));
    return rc;
  }
  *sock = s;
  *port = ntohs(a.sin_port);
  return 0;
}

int hpdpreg(HPDGCB *gcb, int listen_sock, hp_yoehdl_t *table) {
  if (gcb->dpcount >= gcb->dpcap) {
    auto *grown = static_cast<hp_yoehdl_t **>(
        hsmemrea(gcb->dptab, static_cast<size_t>(gcb->dpcap + 100) * sizeof(hp_yoehdl_t *)));
    if (grown == nullptr) {
      hslog("YOE connection table realloc failed\n");
      hpterm(nullptr);
    }
    // The table pointer and its capacity change only after the growth has succeeded.
    gcb->dptab = grown;
    gcb->dpcap += 100;
  }
  // The index holds only until an earlier entry is removed, since hpdpunreg moves later entries
  // down.
  int index = gcb->dpcount;
  gcb->dptab[gcb->dpcount++] = table;
  if (SocketFDSet(listen_sock, gcb->master) != 0) {
    hslog("Unable to register socket with select instance \n");
    hpterm(nullptr);
  }
  return index;
}

void hpdpunreg(HPDGCB *gcb, int listen_sock) {
  // The socket leaves the set before it is closed, because the system may give its number to the
  // next socket opened.
  SocketFDClr(listen_sock, gcb->master);
  hssockclose(listen_sock);
  for (int i = 0; i < gcb->dpcount; ++i) {
    // The entry is found through the table's own listen socket, so that field must still hold the
    // number when this is called.
    if (gcb->dptab[i] == nullptr || gcb->dptab[i]->listensock != listen_sock) continue;
    for (int j = i + 1; j < gcb->dpcount; ++j) gcb->dptab[j - 1] = gcb->dptab[j];
    --gcb->dpcount;
    return;
  }
}

bool hppeerok(HPDGCB *gcb, const sockaddr_in *peer) {
  if (peer->sin_family != AF_INET) return false;
  // A connected socket's peer never changes: data connections after the first are checked against the
  // address asked for then.
  const int32_t sock = gcb->sock;
  // The cached socket is stored plus one, so a field of 0 matches no socket. The acquire load
  // pairs with the release store below and makes the matching address visible.
  if (sock >= 0 && __atomic_load_n(&gcb->peersock, __ATOMIC_ACQUIRE) == sock + 1)
    return peer->sin_addr.s_addr == __atomic_load_n(&gcb->peerip, __ATOMIC_RELAXED);
  sockaddr_in client{};
  socklen_t len = sizeof client;
  if (sock < 0 || getpeername(sock, reinterpret_cast<sockaddr *>(&client), &len) != 0 ||
      client.sin_family != AF_INET) {
    // If the peer cannot be asked for, the address kept in the block is used. It is not cached, so
    // the next call asks again.
    if (gcb->clientaddr.sin_family != AF_INET) return false;
    client = gcb->clientaddr;
  } else {
    // The address is stored before the socket number that announces it; the other order could let
    // another thread read an old address.
    __atomic_store_n(&gcb->peerip, client.sin_addr.s_addr, __ATOMIC_RELAXED);
    __atomic_store_n(&gcb->peersock, sock + 1, __ATOMIC_RELEASE);
  }
  // Ports are not compared, since a further connection from the same host comes from another port.
  return peer->sin_addr.s_addr == client.sin_addr.s_addr;
}

void hpnodelay(int sock) {
  int one = 1;
  (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

hs_rc_t hpaccpt(HPDGCB *gcb, int watch, int listen_sock, int timeout, int *sock) {
  for (;;) {
    // The time-out applies to each wait and starts afresh after an interruption or a refused
    // connection.
    int w = waitpair(gcb, listen_sock, watch, timeout);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return HP_RC_SOCKET;
    if (w == 2) return HP_RC_SOCKET;  // the client went on talking instead of connecting
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int s = accept4(listen_sock, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (s < 0) {
      hslog("Socket accept failed: errno=%d\n", errno);
      return HP_RC_SOCKET;
    }
    // Rows go to or come from the client only: a connection from any other address is closed unanswered.
    if (!hppeerok(gcb, &peer)) {
      if (logbadconnect()) {
        char ip[INET_ADDRSTRLEN];
        hslog("hpaccpt: connection from foreign address %s refused\n", dotted(peer, ip));
      }
      hssockclose(s);
      continue;
    }
    // The byte sent is the low part of the descriptor number: socket 300 sends 44.
    unsigned char ack = static_cast<unsigned char>(s & 0xFF);
    int err = 0;
    int64_t r;
    do {
      r = hssocksend(s, &ack, 1, &err);
    } while (r < 0 && err == EINTR);
    if (r != 1) {
      hslog("Socket write failed: errno=%d\n", err);
      hssockclose(s);
      return HP_RC_SOCKET;
    }
    hpnodelay(s);
    *sock = s;
    return 0;
  }
}

// Works like hpaccpt, but also checks a token and tolerates some failed waits and accepts. A
// connection that fails its hand-shake is closed and the wait goes on.
hs_rc_t hpaccpt_asyncl(HPDGCB *gcb, int watch, int listen_sock, int32_t token, int timeout, int *sock) {
  int selfail = 0;
  int accfail = 0;
  for (;;) {
    int w = waitpair(gcb, listen_sock, watch, timeout);
    if (w < 0) {
      if (errno == EINTR) continue;
      hslog("hpaccpt_asyncl: Error select failure: errno=%d\n", errno);
      if (++selfail >= 5) {
        hslog("hpaccpt_asyncl: Error select retry limit %d exceeded!\n", 5);
        return HP_RC_SOCKET;
      }
      continue;
    }
    // Only wait failures in a row count towards the limit of five.
    selfail = 0;
    if (w == 0) {
      if (logbadconnect()) hslog("hpaccpt_asyncl: Error select %d sec timeout exceeded\n", timeout);
      return HP_RC_SOCKET;
    }
    if (w == 2) return HP_RC_SOCKET;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int s = snetaccept(listen_sock, reinterpret_cast<sockaddr *>(&peer), &len);
    if (s < 0) {
      int e = errno;
      if ((e != EAGAIN && e != EINTR) || logbadconnect())
        hslog("hpaccpt_asyncl: Error accept failed, errno=%d\n", e);
      // This count is not cleared by a good wait: one comes before every accept, so the limit
      // could never be reached.
      if (++accfail >= 5) {
        hslog("hpaccpt_asyncl: Error select retry limit %d exceeded!\n", 5);
        return HP_RC_SOCKET;
      }
      continue;
    }
    char ip[INET_ADDRSTRLEN];
    if (!hppeerok(gcb, &peer)) {
      // A further connection is admitted only from the first connection's own peer address.
      hssockclose(s);
      if (logbadconnect()) hslog("hpaccpt_asyncl: Error authenticating from Ip Address: %s\n", dotted(peer, ip));
      continue;
    }
    // The server speaks first: its byte goes out before the client's token is read.
    unsigned char ack = static_cast<unsigned char>(s & 0xFF);
    int err = 0;
    int64_t r;
    do {
      r = hssocksend(s, &ack, 1, &err);
    } while (r < 0 && err == EINTR);
    // Doubles as the verdict and the log format: null means admitted, and each text takes the
    // address as its one argument.
    const char *why = nullptr;
    if (r != 1) {
      why = "hpaccpt_asyncl: Error sending Ack to Ip Address: %s\n";
    } else {
      unsigned char word[4];
      // Exactly four whole bytes, then the value.
      if (hpsnrecvs(s, word, 4) != 4)
        why = "hpaccpt_asyncl: Error reading Ack from Ip Address: %s\n";
      else if (static_cast<int32_t>(hpget32(word)) != token)
        why = "hpaccpt_asyncl: Error authenticating from Ip Address: %s\n";
    }
    if (why == nullptr) {
      hpnodelay(s);
      *sock = s;
      return 0;
    }
    hssockclose(s);
    if (logbadconnect()) hslog(why, dotted(peer, ip));
    // Reaching the hand-shake shows that waiting and accepting both work, so both counts start
    // again.
    selfail = 0;
    accfail = 0;
  }
}

hs_rc_t hpdpeod(hp_yoehdl_t *table) {
  unsigned char zero[4] = {0, 0, 0, 0};
  int64_t done = 0;
  // The word may go out in parts, so the loop resumes at the first unsent byte.
  while (done < 4) {
    int err = 0;
    int64_t r = hssocksend(table->datasock, zero + done, 4 - done, &err);
    if (r < 0 && err == EINTR) continue;
    if (r <= 0) {
      if (reset(err)) return HP_RC_DPEOD;
      errno = err;
      hpperror(table->gcb, "Socket IO failed");
      return HP_RC_DPEOD;
    }
    done += r;
  }
  // Without the flag the end is complete once the word is sent, and nothing is read.
  if (!(table->dpflags & HP_DP_ACKEOD)) return 0;
  for (;;) {
    unsigned char b = 0;
    int err = 0;
    int64_t r = hssockrecv(table->datasock, &b, 1, &err);
    if (r < 0 && err == EINTR) continue;
    if (r <= 0) return HP_RC_DPEOD;  // end of stream or an error: no acknowledgement will come
    // Zero bytes are skipped and the first other value ends the wait: 0, 0, 1 takes three reads.
    if (b != 0) return 0;
  }
}
