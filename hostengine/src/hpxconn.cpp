// Server connections: resolving and connecting a socket record, a new connection's login and greeting with
// the level ladder, and the credential check of a shared connection on a socket of its own.
#include "hpxconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "hpdereq.h"
#include "hpdesock.h"
#include "hpdeversion.h"
#include "hpxdesc.h"
#include "hpxfield.h"
#include "hpxlib.h"
#include "hpxlogin.h"
#include "hpxopts.h"
#include "hsserv.h"
#include "mcnctx.h"

namespace {

using toint_fn = int32_t (*)(const char *text, int32_t length, int64_t *value);
using convert_fn = void (*)(char *text, int32_t length);
using timing_fn = void (*)(void *block);

// Host message (566, n) with a text, formatted and written to the host log.
void loghost(int32_t number, const char *arg) {
  char line[256];
  int32_t n = hstmsgfmt(line, 255, 566, number, arg);
  if (n < 0) n = 0;
  if (n > 255) n = 255;
  line[n] = '\0';
  hstmsgargs(1, line, n + 1);
}

bool slotthere(int32_t v, int32_t s) {
  mcnctx_t *c = mcnctx();
  return c != nullptr && v < c->nvectors && c->vectors[v] != nullptr && c->vectors[v][s] != nullptr;
}

// (0, 330): the host's conversion of a name in place before a second lookup (none: the name stays).
void convert(char *text) {
  if (slotthere(0, 330)) hstcall<convert_fn>(0, 330)(text, static_cast<int32_t>(std::strlen(text)));
}

void copytext(char *field, const char *text) {
  std::memset(field, 0, 128);
  std::memcpy(field, text, strnlen(text, 127));
}

bool lookuphost(hpxsock_t *s, const char *name) {
  hostent he{}, *res = nullptr;
  char buf[2048];
  int err = 0;
  if (gethostbyname_r(name, &he, buf, sizeof buf, &res, &err) != 0 || res == nullptr || res->h_addr_list[0] == nullptr)
    return false;
  s->fill.family = res->h_addrtype;
  s->fill.addrlen = res->h_length < 20 ? res->h_length : 20;
  std::memcpy(s->fill.addr, res->h_addr_list[0], static_cast<size_t>(s->fill.addrlen));
  copytext(s->fill.canonname, res->h_name != nullptr ? res->h_name : "");
  return true;
}

int32_t lookupservice(hpxsock_t *s, const char *name) {
  servent se{}, *res = nullptr;
  char buf[1024];
  if (getservbyname_r(name, "tcp", &se, buf, sizeof buf, &res) == 0 && res != nullptr) {
    copytext(s->fill.servname, name);
    return ntohs(static_cast<uint16_t>(res->s_port));
  }
  return -1;
}

// The buffer sizes of a record's flags F and requested size R: coalescing capacity and staging size.
void sizes(int32_t f, int32_t r, int32_t *coal, int32_t *stage) {
  if (r == 0) {
    *coal = 0;
    *stage = 8192;
  } else if (f == 1) {
    *coal = 0;
    *stage = r < 8192 ? r : 8192;
  } else if (f == 2) {
    *coal = r > 0 ? r : 0;
    *stage = 8192;
  } else if (r < 1) {
    *coal = 0;
    *stage = r;
  } else {
    *coal = r;
    *stage = r < 8192 ? r : 8192;
  }
}

void freestrings(hpxconn_t *c) {
  for (char *&h : c->hadoop) {
    mcnfree(h);
    h = nullptr;
  }
}

// The service of a server connection: the options' service, or the default "vornsrv1" (length 9, the
// terminating NUL counted) when none was given.
void defservice(const hpxconopt_t *o, hpxconn_t *c) {
  if (o->servlen == 0) {
    std::memcpy(c->service, "vornsrv1", 9);
    c->servlen = 9;
  } else {
    std::memcpy(c->service, o->service, static_cast<size_t>(o->servlen));
    c->service[o->servlen] = '\0';
    c->servlen = o->servlen;
  }
}

int32_t bufsize(const hpxconopt_t *o) { return o->rpcsize > HPX_MINBUF ? o->rpcsize : HPX_MINBUF; }

}  // namespace

// Starts the socket layer for a record: its pump node. A node that could not be made leaves none.
hs_rc_t hpxsockstart(hpxsock_t *s) {
  hs_rc_t rc = hpxwsainit(&s->attnhandler, &s->node, nullptr, nullptr, nullptr);
  if (rc != 0 && s->node == static_cast<hpxwsnode_t *>(s->attnhandler)) s->node = nullptr;
  return rc;
}

hpxsock_t *hpxsocknew(int32_t *attn, void *attnhandler, char *host, char *service, int32_t size) {
  auto *s = static_cast<hpxsock_t *>(mcnalloc(sizeof(hpxsock_t)));
  if (s == nullptr) return nullptr;
  s->sock = s->datasock = -1;
  s->blockfd = 0;
  s->attn = attn;
  if (attn != nullptr) __atomic_store_n(attn, -1, __ATOMIC_RELEASE);
  s->attnhandler = attnhandler;
  s->host = host;
  s->hostcap = 128;
  s->service = service;
  s->bufflags = 3;
  s->mode = HPX_RM_COUNTED;
  s->reqsize = size;
  s->outcap = size;
  return s;
}

hpxsock_t *hpxsockport(const hpxsock_t *from, int32_t port, int32_t size) {
  hpxsock_t *p = hpxsocknew(from->attn, from->attnhandler, from->host, nullptr, size);
  if (p == nullptr) return nullptr;
  char service[16];
  hpxitoa(port, service, 10);
  int32_t len = 0, start = 0;
  hpxjustify(service, 10, 'l', &len, &start);
  service[10] = '\0';
  std::memcpy(p->fill.servname, service, 11);
  p->service = p->fill.servname;
  return p;
}

void hpxsockrelease(hpxsock_t *s) {
  if (s == nullptr) return;
  hpxsockclose(s);
  if (s->node != nullptr) hpxsockfree(s->node);
  // A socket record's buffers may have held a login body: cleared before it goes back.
  hpxwipe(s, sizeof *s);
  mcnfree(s);
}

hs_rc_t hpxsockopen(hpxsock_t *s) {
  hpde_conn_t &f = s->fill;
  // 1. The local host name and address.
  if (s->uselocal != 0 || gethostname(f.localhost, sizeof f.localhost - 1) != 0) {
    copytext(f.localhost, "LOCALHOST");
  } else {
    f.localhost[127] = '\0';
    hostent he{}, *res = nullptr;
    char buf[2048];
    int err = 0;
    if (gethostbyname_r(f.localhost, &he, buf, sizeof buf, &res, &err) == 0 && res != nullptr &&
        res->h_addr_list[0] != nullptr && res->h_length == 4)
      hpdedotted(f.localaddr, reinterpret_cast<const unsigned char *>(res->h_addr_list[0]));
  }
  // 2 and 3. The peer host, as a dotted address or by name.
  if (s->host == nullptr) return HPX_RC_NOHOST;
  if (s->host[0] == '\0') {
    const int32_t cap = s->hostcap < 128 ? s->hostcap : 128;
    if (cap <= 1 || gethostname(s->host, static_cast<size_t>(cap - 1)) != 0) s->host[0] = '\0';
    if (cap > 0) s->host[cap - 1] = '\0';
  }
  if (s->host[0] == '\0') {
    hstmsg(566, 50);
    return HPX_RC_NOHOST;
  }
  char name[129];
  std::memset(name, 0, sizeof name);
  std::memcpy(name, s->host, strnlen(s->host, 128));
  in_addr_t a = inet_addr(name);
  if (a != INADDR_NONE || std::strcmp(name, "255.255.255.255") == 0) {
    f.family = 0;
    f.addrlen = 4;
    std::memcpy(f.addr, &a, 4);
  } else if (!lookuphost(s, name)) {
    convert(name);
    if (!lookuphost(s, name)) {
      loghost(123, name);
      return HPX_RC_FAILED;
    }
  }
  // 4. The service: a port number, a name the services database knows, or one of the system's own.
  char serv[129];
  std::memset(serv, 0, sizeof serv);
  const char *st = s->service != nullptr ? s->service : "";
  while (*st == ' ') ++st;
  std::memcpy(serv, st, strnlen(st, 128));
  for (size_t n = std::strlen(serv); n > 0 && serv[n - 1] == ' ';) serv[--n] = '\0';
  int64_t port = -1;
  if (serv[0] == '\0' || hstcall<toint_fn>(0, 320)(serv, static_cast<int32_t>(std::strlen(serv)), &port) != 0 || port < 0) {
    port = lookupservice(s, serv);
    if (port < 0) {
      convert(serv);
      port = lookupservice(s, serv);
    }
    if (port < 0 && (port = hsservport(serv)) >= 0) copytext(f.servname, serv);
    if (port < 0) {
      loghost(124, serv);
      return HPX_RC_FAILED;
    }
  }
  f.port = static_cast<int32_t>(port);
  // 5 and 6. The socket and its connect.
  s->sock = s->datasock = -1;
  s->blockfd = 0;
  const int32_t fd = hpxwssocket(AF_INET, SOCK_STREAM, 0, s->node);
  if (fd < 0) return hpxwserr(hpdesockerrcode(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&sa.sin_addr, f.addr, 4);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    hpxwsclose(fd, s->node);
    return hpxwserr(hpdesockerrcode(err));
  }
  // Requests and their replies are small writes that wait for an answer: sent at once, not held back for the
  // peer's delayed acknowledgement.
  {
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // 7. The peer's and the local dotted addresses.
  hpdedotted(f.peeraddr, f.addr);
  sockaddr_in local{};
  socklen_t ll = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &ll) != 0) {
    const int err = errno;
    hpxwsclose(fd, s->node);
    return hpxwserr(hpdesockerrcode(err));
  }
  hpdedotted(f.localaddr, reinterpret_cast<const unsigned char *>(&local.sin_addr));
  // 8 to 11. Buffers, delimiter, output and frame buffers, select set.
  auto fail = [&](hs_rc_t code) {
    hpxwsclose(fd, s->node);
    s->sock = -1;
    hpxsockclose(s);
    return code;
  };
  int32_t coal = 0, stage = 0;
  sizes(s->bufflags, s->reqsize, &coal, &stage);
  if ((s->bufflags & 1) != 0 && hpxsockprep(s, stage > 0 ? stage : 1) != 0) return fail(HPX_RC_NOMEM);
  if ((s->bufflags & 2) != 0 && coal > 0) {
    s->coal = static_cast<char *>(mcnalloc(static_cast<size_t>(coal)));
    if (s->coal == nullptr) return fail(HPX_RC_NOMEM);
    s->coalcap = coal;
  }
  s->delim = static_cast<char *>(mcnalloc(4));
  if (s->delim == nullptr) return fail(HPX_RC_NOMEM);
  s->delim[0] = '\n';
  s->delimlen = 1;
  if (s->delimmode == 1) {
    s->delim[0] = '\r';
    s->delim[1] = '\n';
    s->delimlen = 2;
  } else if (s->delimmode == 4) {
    s->delim[0] = '\0';
  }
  if (s->outcap == 0) s->outcap = 256;
  if (s->outcap < 0) return fail(HPX_RC_BADCAP);
  s->outbuf = static_cast<char *>(mcnalloc(static_cast<size_t>(s->outcap)));
  if (s->outbuf == nullptr) return fail(HPX_RC_NOMEM);
  if ((s->bufflags & 2) != 0) {
    s->framecap = s->outcap + s->delimlen;
    s->frame = static_cast<char *>(mcnalloc(static_cast<size_t>(s->framecap)));
    if (s->frame == nullptr) return fail(HPX_RC_NOMEM);
  }
  if (s->selset == nullptr) {
    s->selset = static_cast<hpxfdset_t *>(mcnalloc(sizeof(hpxfdset_t)));
    if (s->selset == nullptr) return fail(HPX_RC_NOMEM);
    s->selsetsize = static_cast<int32_t>(sizeof(hpxfdset_t));
  }
  bool there = false;
  for (int32_t i = 0; i < s->selset->count; ++i) there = there || s->selset->fd[i] == fd;
  if (!there && s->selset->count < 64) s->selset->fd[s->selset->count++] = fd;
  // 12.
  s->sock = fd;
  return 0;
}

namespace {

// The library handles that hold a connection, linked through holdnext.
std::mutex g_holdmu;
hpxlib_t *g_holders = nullptr;

}  // namespace

void hpxconnhold(hpxlib_t *h) {
  std::lock_guard<std::mutex> hold(g_holdmu);
  for (const hpxlib_t *p = g_holders; p != nullptr; p = p->holdnext)
    if (p == h) return;
  h->holdnext = g_holders;
  g_holders = h;
}

void hpxconnunhold(hpxlib_t *h) {
  std::lock_guard<std::mutex> hold(g_holdmu);
  for (hpxlib_t **p = &g_holders; *p != nullptr; p = &(*p)->holdnext) {
    if (*p != h) continue;
    *p = h->holdnext;
    h->holdnext = nullptr;
    return;
  }
}

void hpxconnfree(hpxconn_t *c) {
  if (c == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(g_holdmu);
    for (hpxlib_t *h = g_holders; h != nullptr; h = h->holdnext) {
      if (h->conn != c) continue;
      h->conn = nullptr;
      if (h->sock == c->sock) {
        h->sock = nullptr;
      } else if (h->sock != nullptr) {
        if (h->sock->twin == c->sock) h->sock->twin = nullptr;
        h->sock->broken = 1;
      }
    }
  }
  hpxsockrelease(c->sock);
  freestrings(c);
  mcnfree(c);
}

hs_rc_t hpxversion(hpxdesc_t *desc, hpxconopt_t *o, hpxconn_t **out) {
  *out = nullptr;
  // 1. The record, with the options' names and the Hadoop texts.
  auto *c = static_cast<hpxconn_t *>(mcnalloc(sizeof(hpxconn_t)));
  if (c == nullptr) return HPX_RC_NOMEM;
  c->level = o->level = HPX_LEVEL;
  std::memcpy(c->reqaclgrp, o->aclgrp, 8);
  std::memcpy(c->host, o->host, static_cast<size_t>(o->hostlen));
  c->hostlen = o->hostlen;
  defservice(o, c);
  for (int i = 0; i < 4; ++i) {
    if (o->hadooplen[i] == 0 || o->hadoop[i] == nullptr) continue;
    c->hadoop[i] = static_cast<char *>(mcnalloc(static_cast<size_t>(o->hadooplen[i]) + 1));
    if (c->hadoop[i] == nullptr) {
      hpxconnfree(c);
      return HPX_RC_NOMEM;
    }
    std::memcpy(c->hadoop[i], o->hadoop[i], static_cast<size_t>(o->hadooplen[i]));
  }
  if (slotthere(0, 199)) hstcall<timing_fn>(0, 199)(c->timing);
  c->hostsession = mcnctx()->session;
  // 2. The socket record.
  hpxsock_t *s = hpxsocknew(desc != nullptr ? &desc->attention : nullptr,
                            desc != nullptr ? reinterpret_cast<void *>(desc->attn) : nullptr, c->host, c->service,
                            bufsize(o));
  if (s == nullptr) {
    hpxconnfree(c);
    return HPX_RC_NOMEM;
  }
  c->sock = s;
  // 3. The socket layer.
  hs_rc_t rc = hpxsockstart(s);
  if (rc != 0) {
    hstmsg(611, 73);
    hpxconnfree(c);
    return rc;
  }
  // 4. Connect.
  rc = hpxsockopen(s);
  if (rc != 0) {
    hstmsg(611, 74, c->host);
    hpxconnfree(c);
    return rc;
  }
  // 5. Log in; the connection takes the socket record the login returns.
  rc = hpxlogin(&c->sock, o, c);
  if (rc != 0) {
    hstmsg(611, 75);
    hpxconnfree(c);
    return rc;
  }
  s = c->sock;
  // 6. The data server's greeting, read whole, on a blocking socket. A short greeting fails the connection:
  // the count of bytes missing would read as a warning to the caller.
  const int fl = fcntl(s->sock, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK) != 0) fcntl(s->sock, F_SETFL, fl & ~O_NONBLOCK);
  s->mode = HPX_RM_COUNTED;
  s->explen = 60;
  rc = hpxrecvto(s);
  if (rc != 0 || s->outcount != 60) {
    hstmsg(611, 75);
    hpxconnfree(c);
    return HPX_RC_FAILED;
  }
  // 7. The level ladder.
  hpde_greeting_t g{};
  hpdegreeting(reinterpret_cast<const unsigned char *>(s->outbuf), &g);
  const int32_t level = hpdelevel(&g);
  if (level < 0) {
    char line[256], version[5] = {};
    std::memcpy(version, g.version, 4);
    int32_t n = hstmsgfmt(line, 255, 611, 95, version, HPX_CLIENTVER);
    if (n < 0) n = 0;
    if (n > 255) n = 255;
    line[n] = '\0';
    hstmsgargs(1, line, n + 1);
    hpxconnfree(c);
    return HPX_RC_FAILED;
  }
  // 8. What the greeting leaves.
  std::memcpy(o->version, g.version, 4);
  std::memcpy(c->version, g.version, 4);
  o->level = c->level = level;
  std::memcpy(c->platform, g.platform, 8);
  c->maint = g.maint;
  c->hotfix = g.hotfix;
  c->release = hpdeget32(s->outbuf + 32);
  c->pid = g.pid;
  c->optbits[0] = o->optword & 0x2;
  c->optbits[1] = o->optword & 0x8;
  c->optbits[2] = o->optword & 0x4;
  c->idlefree = (o->optword & HPX_O_DISCONNECT) != 0 ? 1 : 0;
  c->aclspecial = (o->optword & HPX_O_ACLSPECIAL) != 0 ? 1 : 0;
  std::memcpy(c->aclgrp, o->aclgrp, 8);
  c->connid = o->sharekey;
  c->userprompted = o->userprompted;
  std::memcpy(c->user, o->user, sizeof o->user);
  if ((o->optword & HPX_O_LOCKING) != 0) c->recordlevel = 1;
  c->login = &s->fill;
  *out = c;
  return 0;
}

hs_rc_t hpxsrvconn(hpxconopt_t *o, hpxconn_t *c) {
  hpxsock_t *main = c->sock;
  char service[129];
  hpxconn_t names{};
  defservice(o, &names);
  std::memcpy(service, names.service, sizeof service);
  hpxsock_t *s = hpxsocknew(main != nullptr ? main->attn : nullptr, main != nullptr ? main->attnhandler : nullptr,
                            c->host, service, bufsize(o));
  if (s == nullptr) return HPX_RC_NOMEM;
  hs_rc_t rc = hpxsockstart(s);
  if (rc != 0) {
    hstmsg(611, 73);
    hpxsockrelease(s);
    return rc;
  }
  rc = hpxsockopen(s);
  if (rc != 0) {
    hstmsg(611, 74, c->host);
    hpxsockrelease(s);
    return rc;
  }
  o->checklogin = 1;
  rc = hpxlogin(&s, o, nullptr);
  o->checklogin = 0;
  if (rc != 0) hstmsg(611, 75);
  hpxsockrelease(s);
  return rc;
}
