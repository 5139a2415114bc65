// The client socket layer on BSD sockets: names resolved with inet_aton and getaddrinfo, services with the
// service database and then the system's own service table, waits in slices of at most 100 ms (poll, or a
// receive with a 100 ms timeout; the interrupt word is tested after each), the first receive of a refill
// with MSG_DONTWAIT, sends with MSG_NOSIGNAL. Socket errors are reported in the system's own numbering
// ("10061 - WSAECONNREFUSED").
#include "hpdesock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <string>

#include "hsglobal.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsserv.h"
#include "hssock.h"
#include "xpprint.h"

namespace {

char g_bindaddr[128];
bool g_hasbind = false;

void *palloc(size_t n) { return xmalloc(XM_POOL_PROCESS, n, XM_ZERO); }
void pfree(void *&p) {
  if (p != nullptr) xmfree(XM_POOL_PROCESS, p, -1);
  p = nullptr;
}
template <typename T>
void pfreet(T *&p) {
  void *v = p;
  pfree(v);
  p = nullptr;
}


void copytext(char *field, const char *text, size_t max = 127) {
  size_t n = std::min(std::strlen(text), max);
  std::memcpy(field, text, n);
  field[n] = '\0';
}


// Every connection a client opens (one a member's read, for its data) looks up the local host's address and
// the name of its numeric port; the resolver reads the host and service files each time. A thread keeps
// the latest answers: the address of the host name it last asked about, and the names of the ports it last
// asked about (an empty name when the service database has none).
struct LocalAddress {
  char host[128];
  char addr[128];
  bool asked;
  bool found;
};
thread_local LocalAddress t_local{};

struct PortName {
  int32_t port;
  char name[128];
};
constexpr int kPortNames = 8;
thread_local PortName t_portnames[kPortNames];
thread_local int t_portcount = 0, t_portnext = 0;

// The local address text of host name `host` into `field` (left alone when the host does not resolve).
void localaddress(char *field, const char *host) {
  LocalAddress &l = t_local;
  if (!l.asked || std::strcmp(l.host, host) != 0) {
    copytext(l.host, host);
    l.asked = true;
    l.found = false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res != nullptr) {
      hpdedotted(l.addr, reinterpret_cast<const unsigned char *>(
                         &reinterpret_cast<const sockaddr_in *>(res->ai_addr)->sin_addr));
      l.found = true;
    }
    if (res != nullptr) freeaddrinfo(res);
  }
  if (l.found) copytext(field, l.addr);
}

// The service database's name of TCP port `port`, "" when it has none.
const char *portname(int32_t port) {
  for (int i = 0; i < t_portcount; ++i)
    if (t_portnames[i].port == port) return t_portnames[i].name;
  PortName &e = t_portnames[t_portnext];
  t_portnext = (t_portnext + 1) % kPortNames;
  if (t_portcount < kPortNames) ++t_portcount;
  e.port = port;
  e.name[0] = '\0';
  servent se{}, *res = nullptr;
  char buf[1024];
  if (getservbyport_r(htons(static_cast<uint16_t>(port)), "tcp", &se, buf, sizeof buf, &res) == 0 && res != nullptr)
    copytext(e.name, res->s_name);
  return e.name;
}

// Message (2, n) formatted into a 255-byte line and printed.
void printmsg(int32_t number, const char *arg) {
  char line[256];
  int32_t n = arg != nullptr ? xpgmsg(line, 255, 2, number, arg) : xpgmsg(line, 255, 2, number);
  line[n > 0 ? n : 0] = '\0';
  xpprintf("%s", line);
}

int32_t loadflag(const int32_t *p) { return p != nullptr ? __atomic_load_n(p, __ATOMIC_ACQUIRE) : 0; }

int64_t minv(int64_t a, int64_t b) { return a < b ? a : b; }

// Appends n staging bytes to the record buffer, keeping at most recsize bytes; true when some were dropped.
bool take(hpde_conn_t *c, int64_t n) {
  int64_t room = c->recsize - c->delivered;
  int64_t k = minv(n, room > 0 ? room : 0);
  if (k > 0) std::memcpy(c->recbuf + c->delivered, c->rstage + c->readpos, static_cast<size_t>(k));
  c->delivered += k;
  c->readpos += n;
  c->left -= n;
  return k < n;
}

// Skips n staging bytes (at most the bytes left).
void skipbytes(hpde_conn_t *c, int64_t n) {
  c->readpos += n;
  c->left -= n;
}

int32_t rsock(const hpde_conn_t *c) { return c->datasock != 0 ? c->datasock : c->sock; }

// Makes sure at least `need` (<= staging size) bytes are left, keeping the bytes already left.
hs_rc_t ensure(hpde_conn_t *c, int64_t need) {
  while (c->left < need) {
    int64_t keep = c->left;
    if (keep > 0 && c->readpos != 0) std::memmove(c->rstage, c->rstage + c->readpos, static_cast<size_t>(keep));
    c->readpos = 0;
    c->left = 0;
    hs_rc_t rc = hpdesockfill(rsock(c), keep, c);
    if (rc != 0) {
      // The kept bytes stay readable for a later receive.
      c->left = keep;
      c->readpos = 0;
      c->fillend = keep;
      return rc;
    }
  }
  return 0;
}

// A unit with a 4-byte header whose first two bytes are its length, header included. On return the
// header's bytes are in hdr.
hs_rc_t header4(hpde_conn_t *c, unsigned char hdr[4]) {
  hs_rc_t rc = ensure(c, 4);
  if (rc != 0) return rc;
  std::memcpy(hdr, c->rstage + c->readpos, 4);
  skipbytes(c, 4);
  return 0;
}

// Takes n data bytes of a unit from the staging buffer (refilling as needed) into the record buffer, or
// skips them when `drop`. Sets *trunc when bytes beyond the record buffer were dropped.
hs_rc_t unitdata(hpde_conn_t *c, int64_t n, bool drop, bool *trunc) {
  while (n > 0) {
    if (c->left == 0) {
      hs_rc_t rc = hpdesockfill(rsock(c), 0, c);
      if (rc != 0) return rc;
    }
    int64_t k = minv(n, c->left);
    if (drop) {
      skipbytes(c, k);
    } else if (take(c, k)) {
      *trunc = true;
    }
    n -= k;
  }
  return 0;
}

hs_rc_t recvdelim(hpde_conn_t *c) {
  bool trunc = false;
  if (c->termlen <= 1) {
    const char t = c->termlen == 1 ? c->term[0] : '\n';
    for (;;) {
      if (c->left == 0) {
        hs_rc_t rc = hpdesockfill(rsock(c), 0, c);
        if (rc != 0) return rc;
      }
      const char *p = c->rstage + c->readpos;
      const void *hit = std::memchr(p, t, static_cast<size_t>(c->left));
      int64_t n = hit != nullptr ? static_cast<const char *>(hit) - p : c->left;
      if (take(c, n)) trunc = true;
      if (hit != nullptr) {
        skipbytes(c, 1);
        return trunc ? 1 : 0;
      }
    }
  }
  for (;;) {
    if (c->left < c->termlen) {
      hs_rc_t rc = ensure(c, c->termlen);
      if (rc != 0) return rc;
    }
    const char *p = c->rstage + c->readpos;
    const void *hit = memmem(p, static_cast<size_t>(c->left), c->term, static_cast<size_t>(c->termlen));
    if (hit != nullptr) {
      if (take(c, static_cast<const char *>(hit) - p)) trunc = true;
      skipbytes(c, c->termlen);
      return trunc ? 1 : 0;
    }
    // All but the last (terminator length - 1) bytes: a terminator split between two receives is found
    // once the kept bytes meet the next ones.
    if (take(c, c->left - (c->termlen - 1))) trunc = true;
    hs_rc_t rc = ensure(c, c->termlen);
    if (rc != 0) return rc;
  }
}

hs_rc_t recvfixed(hpde_conn_t *c) {
  while (c->delivered < c->recsize) {
    if (c->left == 0) {
      hs_rc_t rc = hpdesockfill(rsock(c), 0, c);
      if (rc != 0) return rc;
    }
    take(c, minv(c->recsize - c->delivered, c->left));
  }
  return 0;
}

hs_rc_t recvlength(hpde_conn_t *c) {
  if (c->explen == 0) return 0;
  if (c->explen < 0) {
    if (c->left == 0) {
      hs_rc_t rc = hpdesockfill(rsock(c), 0, c);
      if (rc != 0) return rc;
    }
    take(c, minv(c->left, c->recsize));
    return 0;
  }
  // The record buffer holds the whole unit or the receive fails: nothing is written past it.
  if (c->explen > c->recsize) return HSTRACE(HPDE_RC_FAILED);
  while (c->delivered < c->explen) {
    if (c->left == 0) {
      hs_rc_t rc = c->eos != 0 ? HPDE_EOF : hpdesockfill(rsock(c), 0, c);
      if (rc == HPDE_EOF && c->delivered == 0) return HPDE_EOF;
      if (rc == HPDE_EOF) {
        // The peer closed inside the unit: the bytes delivered are not the unit, and the connection is
        // over. A short unit is a failed receive.
        c->eos = 1;
        return HSTRACE(HPDE_RC_FAILED);
      }
      if (rc != 0) return rc;
    }
    take(c, minv(c->explen - c->delivered, c->left));
  }
  return 0;
}

hs_rc_t recvhdr2(hpde_conn_t *c) {
  unsigned char hdr[4];
  hs_rc_t rc = header4(c, hdr);
  if (rc != 0) return rc;
  int64_t len = (static_cast<int64_t>(hdr[0]) << 8) | hdr[1];
  bool trunc = false;
  rc = unitdata(c, len > 4 ? len - 4 : 0, false, &trunc);
  if (rc != 0) return rc;
  return trunc ? 1 : 0;
}

hs_rc_t recvpacket(hpde_conn_t *c) {
  bool first = true, told = false, trunc = false;
  for (;;) {
    unsigned char hdr[4];
    hs_rc_t rc = header4(c, hdr);
    if (rc != 0) return rc;
    c->npackets++;
    const int64_t len = (static_cast<int64_t>(hdr[0]) << 8) | hdr[1];
    const int kind = hdr[2];
    bool drop = false;
    if (first && (kind & 2) != 0) {
      if (!told) printmsg(29, nullptr);
      told = true;
      drop = true;
    } else if (!first && (kind & 2) == 0) {
      if (!told) printmsg(29, nullptr);
      told = true;
      c->delivered = 0;
      trunc = false;
    }
    rc = unitdata(c, len > 4 ? len - 4 : 0, drop, &trunc);
    if (rc != 0) return rc;
    if (drop) continue;
    first = false;
    if ((kind & 1) == 0) return trunc ? 1 : 0;
  }
}

// Resolves a host: a dotted address (family 0, 4 bytes), else the resolver as written, then in lower
// case. False when neither finds it.
bool resolve(hpde_conn_t *c, const char *host) {
  in_addr a{};
  if (inet_aton(host, &a) != 0) {
    c->family = 0;
    c->addrlen = 4;
    std::memcpy(c->addr, &a, 4);
    return true;
  }
  std::string lower(host);
  for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const char *name : {host, lower.c_str()}) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res != nullptr) {
      const auto *sin = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
      c->family = res->ai_family;
      c->addrlen = 4;
      std::memcpy(c->addr, &sin->sin_addr, 4);
      copytext(c->canonname, res->ai_canonname != nullptr ? res->ai_canonname : name);
      freeaddrinfo(res);
      return true;
    }
    if (res != nullptr) freeaddrinfo(res);
  }
  return false;
}

// The port of a service text: leading digits (at most ten, at most 4294967295) modulo 65536, else a
// service name from the service database or the system's own table, as written and then in lower case.
// -1 when nothing knows it.
int32_t service(hpde_conn_t *c, const char *text) {
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    uint64_t v = 0;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(text[digits])) && digits <= 10) {
      v = v * 10 + static_cast<uint64_t>(text[digits] - '0');
      ++digits;
    }
    if (digits <= 10 && v <= 4294967295ULL) {
      const auto port = static_cast<int32_t>(v % 65536);
      const char *name = portname(port);
      if (*name != '\0') copytext(c->servname, name);
      return port;
    }
  }
  std::string lower(text);
  for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const char *name : {text, lower.c_str()}) {
    servent se{}, *res = nullptr;
    char buf[1024];
    if (getservbyname_r(name, "tcp", &se, buf, sizeof buf, &res) == 0 && res != nullptr) {
      copytext(c->servname, text);
      return ntohs(static_cast<uint16_t>(res->s_port));
    }
  }
  int32_t port = hsservport(text);
  if (port >= 0) copytext(c->servname, text);
  return port;
}

// Step 3 of an open: the peer host (the connection's host text, blanks trimmed; the local host's name when
// it is empty) resolved into the connection. 0; 2 without any host name; HPDE_RC_FAILED.
hs_rc_t peerhost(hpde_conn_t *c) {
  char host[129] = {0};
  int32_t hmax = c->hostmax > 0 ? std::min<int32_t>(c->hostmax, 128) : 128;
  if (c->host != nullptr) {
    int32_t n = static_cast<int32_t>(strnlen(c->host, static_cast<size_t>(hmax)));
    while (n > 0 && c->host[n - 1] == ' ') --n;
    std::memcpy(host, c->host, static_cast<size_t>(n));
  }
  if (host[0] == '\0') {
    char local[129] = {0};
    if (gethostname(local, 128) == 0) {
      local[128] = '\0';
      copytext(host, local, 128);
      if (c->host != nullptr) copytext(c->host, local, static_cast<size_t>(std::max(hmax - 1, 0)));
    }
    if (host[0] == '\0') {
      xpmsg(2, 50);
      return 2;
    }
  }
  if (!resolve(c, host)) {
    printmsg(123, host);
    return HSTRACE(HPDE_RC_FAILED);
  }
  return 0;
}

// connect, retried only when a signal interrupted it (then the connect goes on in the background and is
// waited for).
int connectsock(int s, const sockaddr_in &sa) {
  if (connect(s, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0) return 0;
  if (errno != EINTR) return -1;
  for (;;) {
    pollfd p{s, POLLOUT, 0};
    int n = poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    if (err != 0) {
      errno = err;
      return -1;
    }
    return 0;
  }
}


// The engine's own hooks of the fill step: notes printed as message (2, n), failures traced, waits in
// 100 ms slices.
void enginenote(void *, int32_t number, const char *arg) {
  if (number == 8) {
    xpmsg(2, 8, arg);
  } else {
    printmsg(number, arg);
  }
}
void enginesockerr(void *, int err) { hpdesockerr(err); }
hs_rc_t enginesetwait(void *, hpde_conn_t *c) { return hpdesockwait(0, &c->set, c->intflag); }
const hpde_sockhooks_t kEngineHooks = {nullptr, enginenote, enginesockerr, hstrace, enginesetwait, nullptr,
                                       hssockspin1};

}  // namespace

void hpdesetbindaddr(const char *text) {
  g_hasbind = text != nullptr;
  if (text != nullptr) copytext(g_bindaddr, text);
}

const char *hpdebindaddr(void) { return g_hasbind ? g_bindaddr : nullptr; }

void hpdesockerr(int err) {
  const char *t = hpdesockerrtext(err);
  if (t != nullptr) xpprintf("%s", t);
}

hs_rc_t hpdewsainit(void *owner, void **ownerslot) {
  hpdesockdefhooks(&kEngineHooks);
  if (ownerslot != nullptr && *ownerslot == nullptr) *ownerslot = owner;
  return 0;
}

hs_rc_t hpdesockopen(hpde_conn_t *c) {
  hpdesockdefhooks(&kEngineHooks);
  if (c == nullptr) return HSTRACE(HPDE_RC_FAILED);
  // 1-2. Local host name and address text (nothing is bound).
  if (c->peerknown == 0 && gethostname(c->localhost, sizeof c->localhost - 1) != 0)
    copytext(c->localhost, "LOCALHOST");
  c->localhost[sizeof c->localhost - 1] = '\0';
  if (const char *bind = hpdebindaddr()) {
    copytext(c->localaddr, bind);
  } else {
    localaddress(c->localaddr, c->localhost);
  }
  // 3. Peer host: a further connection to the host of an open one goes to the address that one reached.
  if (c->peerknown == 0) {
    const hs_rc_t rc = peerhost(c);
    if (rc != 0) return rc;
  }
  // 4. Service.
  char serv[129] = {0};
  if (c->service != nullptr) {
    const char *s = c->service;
    int32_t i = 0;
    while (i < 128 && s[i] == ' ') ++i;
    int32_t n = static_cast<int32_t>(strnlen(s + i, static_cast<size_t>(128 - i)));
    while (n > 0 && s[i + n - 1] == ' ') --n;
    std::memcpy(serv, s + i, static_cast<size_t>(n));
  }
  int32_t port = serv[0] != '\0' ? service(c, serv) : -1;
  if (port < 0) {
    printmsg(124, serv);
    return HSTRACE(HPDE_RC_FAILED);
  }
  // 5-6. Socket and connect.
  c->port = port;
  int s = hssocket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    hpdesockerr(errno);
    return HSTRACE(HPDE_RC_FAILED);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&sa.sin_addr, c->addr, 4);
  if (connectsock(s, sa) != 0) {
    hpdesockerr(errno);
    close(s);
    return HSTRACE(HPDE_RC_FAILED);
  }
  c->sock = s;
  c->slicedsock = 0;
  {
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  hpdedotted(c->peeraddr, c->addr);
  // 7. Staging buffers.
  // A staging buffer holds at least a unit header (4 bytes) and a terminator, so it is never below 16.
  const int32_t r = c->stagereq > 0 ? std::max(c->stagereq, 16) : HPDE_STAGEMAX;
  c->rstagesize = (c->bufflags & HPDE_BF_RECV) != 0 ? std::min(r, HPDE_STAGEMAX) : HPDE_STAGEMAX;
  c->sstagesize = (c->bufflags & HPDE_BF_SEND) != 0 ? std::min(r, HPDE_STAGEMAX) : HPDE_STAGEMAX;
  if ((c->bufflags & HPDE_BF_RECV) != 0 && (c->rstage = static_cast<char *>(palloc(c->rstagesize))) == nullptr) {
    return HSTRACE(HPDE_RC_NOMEM);
  }
  if ((c->bufflags & HPDE_BF_SEND) != 0 && (c->sstage = static_cast<char *>(palloc(c->sstagesize))) == nullptr) {
    return HSTRACE(HPDE_RC_NOMEM);
  }
  // The receive modes take bytes through the staging buffer: a connection without one still gets one.
  if (c->rstage == nullptr && (c->rstage = static_cast<char *>(palloc(c->rstagesize))) == nullptr) {
    return HSTRACE(HPDE_RC_NOMEM);
  }
  // 8. Terminator.
  if ((c->term = static_cast<char *>(palloc(4))) == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  if (c->lineend == 1) {
    std::memcpy(c->term, "\r\n", 2);
    c->termlen = 2;
  } else {
    c->term[0] = c->lineend == 4 ? '\0' : '\n';
    c->termlen = 1;
  }
  // 9. Record buffer and send buffer.
  if (c->recsize == 0) c->recsize = 256;
  if (c->recsize < 0) return HSTRACE(HPDE_RC_FAILED);
  if ((c->recbuf = static_cast<char *>(palloc(static_cast<size_t>(c->recsize)))) == nullptr) {
    return HSTRACE(HPDE_RC_NOMEM);
  }
  if ((c->bufflags & HPDE_BF_SEND) != 0 &&
      (c->sendbuf = static_cast<char *>(palloc(static_cast<size_t>(c->recsize + std::max(c->termlen, 1))))) ==
          nullptr) {
    return HSTRACE(HPDE_RC_NOMEM);
  }
  // 10. Socket set.
  if (c->set.master == nullptr) {
    c->set.master = static_cast<hpde_fdset_t *>(palloc(sizeof(hpde_fdset_t)));
    c->set.working = static_cast<hpde_fdset_t *>(palloc(sizeof(hpde_fdset_t)));
    if (c->set.master == nullptr || c->set.working == nullptr) return HSTRACE(HPDE_RC_NOMEM);
    c->set.size = static_cast<int32_t>(sizeof(hpde_fdset_t));
  }
  hpdesetadd(c->set.master, c->sock);
  return 0;
}

hs_rc_t hpdesockwait(int32_t, hpde_sockset_t *set, int32_t *intflag) {
  if (set == nullptr || set->master == nullptr || set->working == nullptr) return HSTRACE(HPDE_RC_FAILED);
  std::memcpy(set->working, set->master, static_cast<size_t>(std::min<int32_t>(set->size, sizeof(hpde_fdset_t))));
  if (intflag != nullptr) __atomic_store_n(intflag, 0, __ATOMIC_RELEASE);
  pollfd fds[HPDE_SETMAX];
  const int32_t n = std::min(set->working->count, HPDE_SETMAX);
  for (int32_t i = 0; i < n; ++i) fds[i] = pollfd{static_cast<int>(set->working->fd[i]), POLLIN, 0};
  // The first slice begins with a watch: a socket found ready then is handled as the slice's poll would.
  int r = hssockspin(fds, static_cast<nfds_t>(n));
  for (;;) {
    if (r == 0) r = poll(fds, static_cast<nfds_t>(n), 100);
    if (loadflag(intflag) == 1) {
      printmsg(37, nullptr);
      return HSTRACE(HPDE_RC_FAILED);
    }
    if (r > 0) {
      // The working set keeps the sockets that are readable.
      int32_t k = 0;
      for (int32_t i = 0; i < n; ++i) {
        if (fds[i].revents != 0) set->working->fd[k++] = fds[i].fd;
      }
      set->working->count = k;
      return 0;
    }
    if (r == 0 || errno == EINTR) {
      r = 0;
      continue;
    }
    hpdesockerr(errno);
    printmsg(210, nullptr);
    return HSTRACE(HPDE_RC_FAILED);
  }
}

hs_rc_t hpdesockrecv(hpde_conn_t *c) {
  c->delivered = 0;
  if (c->eos != 0 && c->left == 0) return HPDE_EOF;
  if (c->rstage == nullptr || c->recbuf == nullptr) return HSTRACE(HPDE_RC_FAILED);
  if ((c->rcvmode & HPDE_RM_DELIM) != 0) return recvdelim(c);
  if ((c->rcvmode & HPDE_RM_FIXED) != 0) return recvfixed(c);
  if ((c->rcvmode & HPDE_RM_LENGTH) != 0) return recvlength(c);
  if ((c->rcvmode & HPDE_RM_HDR2) != 0) return recvhdr2(c);
  if ((c->rcvmode & HPDE_RM_PACKET) != 0) return recvpacket(c);
  return 0;
}

hs_rc_t hpdesocksend(hpde_conn_t *c) {
  if (c == nullptr || c->sendbuf == nullptr) return HSTRACE(HPDE_RC_FAILED);
  if ((c->rcvmode & HPDE_RM_DELIM) != 0 && c->termlen > 0 && c->sendcount + c->termlen <= c->recsize + c->termlen) {
    std::memcpy(c->sendbuf + c->sendcount, c->term, static_cast<size_t>(c->termlen));
    c->sendcount += c->termlen;
  }
  const int32_t s = c->datasock != 0 ? c->datasock : c->sock;
  int64_t off = 0;
  while (off < c->sendcount) {
    ssize_t n = send(s, c->sendbuf + off, static_cast<size_t>(c->sendcount - off), MSG_NOSIGNAL);
    if (n > 0) {
      off += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    hpdesockerr(n < 0 ? errno : ECONNRESET);
    return HSTRACE(HPDE_RC_FAILED);
  }
  return 0;
}

hs_rc_t hpdesockclose(hpde_conn_t *c) {
  if (c == nullptr) return 0;
  if (c->datasock != 0) close(c->datasock);
  if (c->sock != 0) close(c->sock);
  c->datasock = c->sock = 0;
  c->slicedsock = 0;
  pfreet(c->rstage);
  pfreet(c->sstage);
  pfreet(c->recbuf);
  pfreet(c->sendbuf);
  pfreet(c->term);
  pfreet(c->set.master);
  pfreet(c->set.working);
  c->set.size = 0;
  c->left = c->readpos = c->fillend = 0;
  return 0;
}
