// Library assign and deassign: the assign turns a library's options into a library handle (name-server
// lookup for a domain name, a shared or new server record with its login, the assign request YHELAS and the
// library's own request connection); the deassign sends YHELDA, releases the server record and frees the
// handle. Handles are linked at the head of the anchor's library list (re-assign searches it) and kept in
// the process's list of live handles, where the deassign finds them even after engine termination.
#include "hpdeassign.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hpdenslook.h"
#include "hpdereq.h"
#include "hpdeversion.h"
#include "hslog.h"
#include "hsmem.h"
#include "optlex.h"
#include "vnlib.h"
#include "xpprint.h"
#include "hpdecat.h"
#include "hsbodyrd.h"
#include "hpdemem.h"

namespace {

std::mutex g_live_lock;
hpde_lib_t *g_live = nullptr;  // every live handle, newest first


void freeconn(hpde_conn_t *c) {
  if (c == nullptr) return;
  hpdesockclose(c);
  hpdepfree(c->service);
  hpdepfree(c);
}

// Frees the texts a handle owns (not those of a shared copy) and the handle.
void freehandle(hpde_lib_t *h) {
  if (h == nullptr) return;
  if (!h->sharedcopy) {
    for (char *t : {h->libpath, h->metapath, h->indexpath, h->datapath, h->srvpath, h->srvtext, h->trail}) hpdepfree(t);
    for (char *t : h->hadoop) hpdepfree(t);
  }
  hpdepfree(h);
}

void live_link(hpde_lib_t *h) {
  std::lock_guard<std::mutex> hold(g_live_lock);
  h->pnext = g_live;
  g_live = h;
}
void live_unlink(hpde_lib_t *h) {
  std::lock_guard<std::mutex> hold(g_live_lock);
  for (hpde_lib_t **p = &g_live; *p != nullptr; p = &(*p)->pnext) {
    if (*p == h) {
      *p = h->pnext;
      return;
    }
  }
}
void anchor_link(hpde_anchor_t *a, hpde_lib_t *h) {
  h->next = a->libs;
  a->libs = h;
}
void anchor_unlink(hpde_anchor_t *a, hpde_lib_t *h) {
  for (hpde_lib_t **p = &a->libs; *p != nullptr; p = &(*p)->next) {
    if (*p == h) {
      *p = h->next;
      return;
    }
  }
}

void padded(char *field, int32_t cap, const char *text, int32_t len) {
  std::memset(field, ' ', static_cast<size_t>(cap));
  std::memcpy(field, text, static_cast<size_t>(len < cap ? (len > 0 ? len : 0) : cap));
}

// Unlinks a server record from the anchor's list, closes its connection and frees it with (2,110).
void dropserver(hpde_anchor_t *a, hpde_server_t *s) {
  if (s->prev != nullptr)
    s->prev->next = s->next;
  else if (a->servers == s)
    a->servers = s->next;
  if (s->next != nullptr) s->next->prev = s->prev;
  xpmsg(2, 110, s->user, s->host);
  hpdesrvfree(s);
}

// One use of a server record less; an idle record made with DISCONNECT=YES goes.
void release(hpde_anchor_t *a, hpde_server_t *s) {
  if (s == nullptr) return;
  if (--s->uses <= 0 && s->idlefree) dropserver(a, s);
}

// A record whose login connection its data server closed (or reset) while nothing was asked of it: the end
// of stream waits unread in the socket. Such a record is not shared, so that a new library does not send its
// first request to a data server that is gone; it stays for the handles that hold it, which fail on their
// next request as before.
bool peergone(const hpde_server_t *s) {
  if (s->login == nullptr || s->login->sock < 0) return false;
  pollfd p{s->login->sock, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) != 0) return true;
  char b;
  return (p.revents & POLLIN) != 0 && ::recv(s->login->sock, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool sametext(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// The version text of message (2,294).
std::string versiontext(const hpde_conopt_t *o) {
  char v[64];
  if (o->maint == 0)
    std::snprintf(v, sizeof v, "%.4s", o->version);
  else if (o->level == 12)
    std::snprintf(v, sizeof v, "%.3s.%d", o->version, o->maint);
  else
    std::snprintf(v, sizeof v, "%.3s%d", o->version, o->maint);
  std::string t = v;
  if (o->hotfix != 0) t += " HF(" + std::to_string(o->hotfix) + ")";
  return t;
}

// Big-endian body writer.
struct Body {
  std::vector<unsigned char> b;
  void i32(int64_t v) {
    unsigned char w[4];
    hpdeput32(w, v);
    b.insert(b.end(), w, w + 4);
  }
  void raw(const void *p, size_t n) {
    const auto *c = static_cast<const unsigned char *>(p);
    b.insert(b.end(), c, c + n);
  }
  void text(const char *t, int32_t n) {
    i32(n);
    if (n > 0) raw(t, static_cast<size_t>(n));
  }
};

// The deassign request of a handle: 0, or the failure (the connection is then broken).
hs_rc_t yhelda(hpde_lib_t *h) {
  hpde_conn_t *c = h->conn;
  hs_rc_t rc = hpdereqbegin(c, 4);
  if (rc != 0) return rc;
  hpdeput32(reinterpret_cast<unsigned char *>(c->sendbuf) + 12, h->id);
  hpde_rply_t reply{};
  int64_t fields = 0;
  return hpdereq(c, h->server->platform, h->level, 1, 4, &reply, &fields);
}

// The whole deassign of an original handle that nobody shares any more.
hs_rc_t finish(hpde_lib_t *h) {
  if (h->server != nullptr) {
    // The library's open catalogs go first: they hold sub-libraries on its connection.
    hpdecatcloseall(h);
    hs_rc_t rc = yhelda(h);
    if (rc != 0) {
      h->conn->eos = 1;
      return rc;
    }
    anchor_unlink(h->anchor, h);
    if (h->ownconn) freeconn(h->conn);
    release(h->anchor, h->server);
  } else if (h->ownconn) {
    // Detached by engine termination: the server record is gone; the library's own connection is not.
    freeconn(h->conn);
  }
  freehandle(h);
  return 0;
}

}  // namespace

int32_t hpdesamehost(int32_t sock) {
  sockaddr_storage mine{}, peer{};
  socklen_t ml = sizeof mine, pl = sizeof peer;
  if (sock < 0 || getsockname(sock, reinterpret_cast<sockaddr *>(&mine), &ml) != 0 ||
      getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &pl) != 0 || mine.ss_family != peer.ss_family)
    return 0;
  if (mine.ss_family == AF_INET) {
    return reinterpret_cast<sockaddr_in *>(&mine)->sin_addr.s_addr ==
                   reinterpret_cast<sockaddr_in *>(&peer)->sin_addr.s_addr
               ? 1
               : 0;
  }
  if (mine.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<sockaddr_in6 *>(&mine)->sin6_addr,
                       &reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_addr, 16) == 0
               ? 1
               : 0;
  }
  return 0;
}

namespace {

// The handle the calling thread's last successful assign made: hpdeassignhost hands exactly that one to the
// host, never another thread's library of the same libref.
thread_local hpde_lib_t *t_made = nullptr;

// The handle when it is one of the anchor's live handles of that libref, else null.
hpde_lib_t *livehandle(hpde_anchor_t *anchor, const hpde_lib_t *want, const char *libref) {
  char name[8];
  padded(name, 8, libref, static_cast<int32_t>(strnlen(libref, 8)));
  std::lock_guard<std::mutex> hold(g_live_lock);
  for (hpde_lib_t *h = g_live; h != nullptr; h = h->pnext)
    if (h == want && h->anchor == anchor && std::memcmp(h->libref, name, 8) == 0) return h;
  return nullptr;
}

}  // namespace

hpde_lib_t *hpdelibfind(hpde_anchor_t *anchor, const char *libref) {
  char want[8];
  padded(want, 8, libref, static_cast<int32_t>(strnlen(libref, 8)));
  std::lock_guard<std::mutex> hold(g_live_lock);
  for (hpde_lib_t *h = g_live; h != nullptr; h = h->pnext)
    if (h->anchor == anchor && std::memcmp(h->libref, want, 8) == 0) return h;
  return nullptr;
}

hs_rc_t hpdeassign(hpde_anchor_t *anchor, const char *libref, const char *, char **path, int32_t *pathlen,
                   hpde_conopt_t *o, int32_t *flags, void **attrs, int64_t *srvtext, int32_t *caps, int64_t *trail,
                   int32_t *traillen) {
  t_made = nullptr;
  if (anchor == nullptr) return HSTRACE(HPDE_RC_FAILED);
  // 1. The path: the host's, else the domain name.
  std::string p = path != nullptr && *path != nullptr && pathlen != nullptr && *pathlen > 0
                      ? std::string(*path, static_cast<size_t>(*pathlen))
                      : std::string();
  char libname[32];
  std::memset(libname, ' ', sizeof libname);
  if (p.empty()) {
    if (o == nullptr || o->domain[0] == '\0') return HPDE_RC_NOPATH;
    p = o->domain;
    padded(libname, 32, p.data(), static_cast<int32_t>(p.size()));
  }
  if (p[0] == '(') {
    xpmsg(2, 126);
    return HSTRACE(HPDE_RC_FAILED);
  }
  // 2. The handle.
  auto *h = static_cast<hpde_lib_t *>(hpdepalloc(sizeof(hpde_lib_t)));
  if (h == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  std::memcpy(h->tag, "HPDL", 4);
  padded(h->libref, 8, libref, static_cast<int32_t>(strnlen(libref, 8)));
  h->anchor = anchor;
  h->users = 1;
  // 3. Re-assign: a copy of the handle of the libref the path names, sharing everything it holds.
  if (flags != nullptr && ((*flags & 3) == 1 || (*flags & 3) == 2)) {
    hpde_lib_t *found = hpdelibfind(anchor, p.substr(0, 8).c_str());
    if (found == nullptr || found->server == nullptr) {
      freehandle(h);
      return HPDE_RC_NOLIBREF;
    }
    hpde_lib_t *origin = found->sharedcopy ? found->origin : found;
    char keep[8];
    std::memcpy(keep, h->libref, 8);
    std::memcpy(h, origin, sizeof *h);
    std::memcpy(h->libref, keep, 8);
    h->sharedcopy = 1;
    h->origin = origin;
    h->users = 0;
    origin->users++;
    h->server->uses++;
    anchor_link(anchor, h);
    live_link(h);
    t_made = h;
    *path = h->libpath;
    *pathlen = h->libpathlen;
    *flags = 5;
    if (attrs != nullptr) *attrs = h->attrs;
    return 0;
  }
  hpde_lookup_t look{};
  char nshost[129] = {};
  auto fail = [&](hs_rc_t rc) {
    hpdelookfree(&look);
    if (h->conn != nullptr && h->ownconn) freeconn(h->conn);
    if (h->server != nullptr) release(anchor, h->server);
    freehandle(h);
    return rc;
  };
  // 4. The host.
  if (o == nullptr || o->host[0] == '\0') {
    xpmsg(2, 83);
    return fail(HSTRACE(HPDE_RC_FAILED));
  }
  // BYSORT is switched on; VORNWHERE keeps what the options say (on unless VORNWHERE=NO was given), so that
  // a library can keep WHERE clauses on the host.
  o->flags |= HPDE_CO_BYSORT;
  // 5. The name-server lookup of a domain name.
  if (p[0] != '/') {
    std::string domain = p;
    for (char &ch : domain) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (char *g = o->group; *g != '\0'; g++) *g = static_cast<char>(std::toupper(static_cast<unsigned char>(*g)));
    look.domain = domain.c_str();
    look.domainlen = static_cast<int32_t>(domain.size());
    look.group = o->group;
    look.host = nshost;
    hs_rc_t rc = hpdenscon(anchor, o, &look);
    if (rc != 0) return fail(rc);
    if (look.pathlen == 0 || nshost[0] == '\0') {
      xpmsg(2, 85);
      return fail(HSTRACE(HPDE_RC_FAILED));
    }
    if (look.hadoopdom != 0 && (o->flags & HPDE_CO_LOCKING)) {
      xpmsg(2, 149);
      return fail(HSTRACE(HPDE_RC_FAILED));
    }
    o->dynlock = look.dynlock;
    o->domswitch = look.domswitch;
    if (look.roptlen > 0) {
      optlex_t *lex = optlexnew();
      if (lex == nullptr) return fail(HSTRACE(HPDE_RC_NOMEM));
      optlexset(lex, look.ropt);
      hpdeoptloop(lex, &o, anchor, libref);
      optlexfree(lex);
    }
    p.assign(look.path, static_cast<size_t>(look.pathlen));
    std::snprintf(o->host, sizeof o->host, "%s", nshost);
    o->hostlen = static_cast<int32_t>(std::strlen(o->host));
    o->servlen = std::snprintf(o->service, sizeof o->service, "%d", look.port);
    o->check = look.check;
    std::memcpy(o->domvalue, look.domvalue, 8);
    o->wordA = look.wordA;
    o->wordB = look.wordB;
    o->hadoopdom = look.hadoopdom;
    for (int i = 0; i < 6; i++) {
      hpdepfree(o->hadoop[i]);
      o->hadoop[i] = look.hadoop[i];
      o->hadooplen[i] = look.hadooplen[i];
      look.hadoop[i] = nullptr;
    }
    if (o->backup != 0) o->backup = look.backup;
  }
  // 6. Capability bits.
  int32_t capbits = (o->backup != 0 ? 0x200 : 0) | (o->dynlock != 0 ? 0x400 : 0) | (o->domswitch != 0 ? 0x800 : 0) |
                    (o->gridlib != 0 ? 0x1000 : 0);
  // 7. Record-level and shared requests.
  const int32_t wantrl = (o->flags & HPDE_CO_LOCKING) ? 1 : 0;
  const int32_t wantshared = !wantrl && (o->flags2 & HPDE_CO2_SHARE) ? 1 : 0;
  // 8. Server records whose connection broke are dropped.
  for (hpde_server_t *s = anchor->servers; s != nullptr;) {
    hpde_server_t *next = s->next;
    if (s->login == nullptr || s->login->eos != 0) {
      // Handles still on the record lose it, as at engine termination.
      for (hpde_lib_t *l = anchor->libs; l != nullptr; l = l->next)
        if (l->server == s) l->server = nullptr;
      dropserver(anchor, s);
    }
    s = next;
  }
  // 9. A record to share.
  hpde_server_t *srv = nullptr;
  bool validated = false;
  int32_t validid = 0;
  for (hpde_server_t *s = anchor->servers; s != nullptr && srv == nullptr; s = s->next) {
    if (s->hostlen != o->hostlen || std::memcmp(s->host, o->host, static_cast<size_t>(o->hostlen)) != 0) continue;
    if (s->servlen != o->servlen || std::memcmp(s->service, o->service, static_cast<size_t>(o->servlen)) != 0)
      continue;
    if (s->level >= 52 && s->shared != wantshared) continue;
    if (s->recordlevel != wantrl) continue;
    if (peergone(s)) continue;
    if (s->hadoop[0] != nullptr && o->hadoop[0] != nullptr) {
      bool same = true;
      for (int i = 0; i < 4; i++) same = same && sametext(s->hadoop[i], o->hadoop[i]);
      if (!same) continue;
    } else if (s->hadoop[0] == nullptr && o->hadoopdom != 0) {
      for (int i = 0; i < 4; i++) {
        if (o->hadoop[i] == nullptr) continue;
        s->hadoop[i] = hpdecopyof(o->hadoop[i], static_cast<int32_t>(std::strlen(o->hadoop[i])));
        if (s->hadoop[i] == nullptr) return fail(HSTRACE(HPDE_RC_NOMEM));
      }
    }
    if (s->shared) {
      if (!validated) {
        if (hpdesrvcheck(o, s) != 0) return fail(HSTRACE(HPDE_RC_FAILED));
        validated = true;
        validid = o->connid;
      }
      if (s->connid != validid) continue;
    } else {
      if (std::strcmp(s->user, o->user) != 0) continue;
      if ((s->aclspecial != 0) != ((o->flags & HPDE_CO_ACLSPECIAL) != 0)) continue;
      if (std::memcmp(s->reqaclgrp, o->aclgrp, sizeof s->reqaclgrp) != 0) continue;
    }
    srv = s;
  }
  // 10. A new record.
  if (srv == nullptr) {
    char requested[9];
    std::memcpy(requested, o->aclgrp, sizeof requested);
    hs_rc_t rc = hpdeversion(anchor, o, &srv);
    if (rc != 0) return fail(HSTRACE(HPDE_RC_FAILED));
    std::memcpy(srv->reqaclgrp, requested, sizeof requested);
    srv->next = anchor->servers;
    if (anchor->servers != nullptr) anchor->servers->prev = srv;
    anchor->servers = srv;
    srv->lookup = look.lookup;
    // The lookup word is the supervisor's operator port as the supervisor registered it at the name server:
    // where the library's operator handles (slot 128) connect. A library assigned by path learns none.
    srv->operport = look.lookup;
    srv->idlefree = (o->flags & HPDE_CO_DISCONNECT) ? 1 : 0;
    if (wantshared && srv->level >= 52) {
      srv->shared = 1;
      srv->connid = o->connid;
    }
    if (!srv->mismatch && o->gridlib == 0) {
      char platform[9] = {};
      std::memcpy(platform, srv->platform, 8);
      xpmsg(2, 294, srv->user, srv->aclgrp, platform, versiontext(o).c_str(), srv->host);
    }
  }
  // 11. The record taken; the switches of the options.
  srv->uses++;
  h->server = srv;
  h->level = srv->level;
  h->conn = srv->login;
  h->nocomp = (o->flags & HPDE_CO_NONETCOMP) ? 1 : 0;
  h->bysort = (o->flags & HPDE_CO_BYSORT) ? 1 : 0;
  h->unixdomain = (o->flags & HPDE_CO_UNIXDOMAIN) ? 1 : 0;
  h->firstobs = o->firstobs;
  h->lastobs = o->lastobs;
  h->nozorsort = (o->flags & HPDE_CO_NOZORSORT) ? 1 : 0;
  h->bitmap = (o->flags & HPDE_CO_BITMAP) ? 1 : 0;
  h->vornwhere = (o->flags & HPDE_CO_VORNWHERE) ? 1 : 0;
  h->wheresize = o->wheresize;
  h->nocatlock = (o->flags & HPDE_CO_NOCATLOCK) ? 1 : 0;
  h->nocatopen = (o->flags & HPDE_CO_NOCATOPEN) ? 1 : 0;
  h->delrec = (o->flags & HPDE_CO_DELREC) ? 1 : 0;
  h->backup = o->backup;
  h->recordlevel = wantrl;
  h->wordA = o->wordA;
  h->fmtlib = o->fmtlib;
  h->truncwarn = o->truncwarn;
  h->dynlock = o->dynlock;
  std::memcpy(h->libname, libname, 32);
  h->hostflags = flags != nullptr ? *flags : 0;
  // 12. The library's attribute table.
  std::memcpy(h->attrs, attrs != nullptr && *attrs != nullptr ? *attrs : hpde_engattr, sizeof h->attrs);
  const bool haslocale = o->locale[0] != ' ' && o->locale[0] != '\0';
  h->encoding = o->encoding != 0 ? o->encoding : 28;
  std::memset(h->locale, ' ', sizeof h->locale);
  if (haslocale) std::memcpy(h->locale, o->locale, 32);
  if (anchor->encoding == 0) anchor->encoding = h->encoding;
  if (anchor->locale[0] == '\0' && haslocale) std::memcpy(anchor->locale, o->locale, 32);
  // 13. TEMP and TEMPDIR.
  std::string sendpath = p;
  if (o->flags & HPDE_CO_TEMP) {
    o->flags &= ~HPDE_CO_CREATE;
    h->temp = 1;
  }
  if (o->tempdir[0] != '\0') {
    sendpath = o->tempdir;
    o->flags &= ~HPDE_CO_CREATE;
    h->temp = 0;
  }
  // 14. ACL options need ACL resources.
  const uint32_t aclbits = HPDE_CO_ACLREAD | HPDE_CO_ACLWRITE | HPDE_CO_ACLALTER | HPDE_CO_NOACLREAD |
                           HPDE_CO_NOACLWRITE | HPDE_CO_NOACLALTER | HPDE_CO_ACLCONTROL | HPDE_CO_NOACLCONTROL;
  if ((o->flags & aclbits) != 0 && o->aclres == nullptr) {
    xpmsg(2, 125);
    return fail(HSTRACE(HPDE_RC_FAILED));
  }
  // 15. Same machine: the connection's own and peer addresses.
  h->samemachine = hpdesamehost(h->conn->sock);
  // 16. The assign request.
  Body b;
  b.raw(h->libref, 8);
  b.text(sendpath.data(), static_cast<int32_t>(sendpath.size()));
  b.text(o->indexpath.text, o->indexpath.used);
  b.text(o->datapath.text, o->datapath.used);
  b.text(o->metapath.text, o->metapath.used);
  b.i32(h->conn->recsize);
  b.i32(o->flags & HPDE_CO_CREATE);
  const uint32_t f = o->flags;
  b.i32(((f & HPDE_CO_ACLREAD) ? 1 : 0) | ((f & HPDE_CO_ACLWRITE) ? 2 : 0) | ((f & HPDE_CO_ACLALTER) ? 4 : 0) |
        ((f & HPDE_CO_NOACLREAD) ? 8 : 0) | ((f & HPDE_CO_NOACLWRITE) ? 0x10 : 0) |
        ((f & HPDE_CO_NOACLALTER) ? 0x20 : 0) | ((f & HPDE_CO_ACLCONTROL) ? 0x40 : 0) |
        ((f & HPDE_CO_NOACLCONTROL) ? 0x80 : 0));
  b.i32(0);
  int32_t nres = 0;
  for (const hpde_namenode_t *n = o->aclres; n != nullptr; n = n->next) nres++;
  b.i32(32 * nres);
  for (const hpde_namenode_t *n = o->aclres; n != nullptr; n = n->next) {
    unsigned char name[32] = {};
    std::memcpy(name, n->name, 8);
    b.raw(name, 32);
  }
  b.raw(o->domvalue, 8);
  b.i32(1);
  b.i32(o->backup);
  {
    char me[129], field[8];
    hpdeusername(me, sizeof me);
    padded(field, 8, me, static_cast<int32_t>(std::strlen(me)));
    b.raw(field, 8);
  }
  b.i32((o->domswitch ? 1 : 0) | (h->temp ? 4 : 0) | (o->encoding != 0 ? 8 : 0) | (o->truncwarn ? 0x10 : 0));
  b.raw(libname, 32);
  b.i32(o->fmtlib);
  b.i32(o->encoding);
  b.raw(o->locale, 32);
  b.text(o->workpath.text, o->workpath.used);
  b.text(o->token, o->tokenlen);
  b.i32(o->hadoopdom);
  b.i32(o->wordB);
  for (int i = 0; i < 6; i++) b.text(o->hadoop[i], o->hadoop[i] != nullptr ? o->hadooplen[i] : 0);
  // The last field is the connection token: the value the server expects on the library's own connection
  // and compares with the 4 bytes that arrive there. It is the lookup's check value on a server of level 52
  // or more (0 when no lookup was made), else 0; that same value goes on the connection.
  const int32_t conntoken = h->level >= 52 ? o->check : 0;
  b.i32(conntoken);
  const auto bodylen = static_cast<int64_t>(b.b.size());
  hs_rc_t rc = hpdereqbegin(h->conn, bodylen);
  if (rc != 0) return fail(rc);
  std::memcpy(h->conn->sendbuf + 12, b.b.data(), b.b.size());
  hpdelistfree(&o->metapath);
  hpdelistfree(&o->indexpath);
  hpdelistfree(&o->datapath);
  hpdelistfree(&o->workpath);
  // 17 and 18. The reply.
  hpde_rply_t reply{};
  int64_t off = 0;
  rc = hpdereq(h->conn, srv->platform, h->level, 0, bodylen, &reply, &off);
  if (rc != 0) {
    if (h->conn->eos != 0) xpmsg(2, 75);
    return fail(rc);
  }
  hs_bodyrd_t r{reinterpret_cast<const unsigned char *>(h->conn->recbuf) + off, h->conn->delivered - off};
  const int32_t id = r.i32();
  int32_t n1 = 0, n2 = 0, n3 = 0, n4 = 0, n5 = 0, n6 = 0;
  const char *spath = r.text(&n1);
  const char *meta = r.text(&n2);
  const char *index = r.text(&n3);
  const char *data = r.text(&n4);
  const int64_t freekb = r.i64();
  r.i32();
  r.i32();
  const int32_t number = r.i32();
  const char *stext = r.text(&n5);
  const int32_t port = r.i32();
  r.i32();
  const int32_t wordC = r.i32();
  const char *ttext = nullptr;
  if (reply.kind != 0) ttext = r.text(&n6);
  if (!r.ok) {
    h->conn->eos = 1;
    xpmsg(2, 75);
    return fail(HSTRACE(HPDE_RC_FAILED));
  }
  // 19. What the handle keeps (copied before the library connection reuses no buffer of this one).
  h->id = id;
  h->wordC = wordC;
  // The record-level proxy names its console port in this word (a per-user data server sends 0): the
  // console of the library's own server, which slot 148 opens.
  if (wordC > 0) {
    h->consport = wordC;
    h->consknown = 1;
  }
  h->freekb = freekb;
  h->srvtext = hpdecopyof(stext, n5);
  h->srvtextlen = n5;
  h->srvpath = hpdecopyof(spath, n1);
  h->srvpathlen = n1;
  h->metapath = hpdecopyof(meta, n2);
  h->metalen = n2;
  h->indexpath = hpdecopyof(index, n3);
  h->indexlen = n3;
  h->datapath = hpdecopyof(data, n4);
  h->datalen = n4;
  // The ACL directory the server used; an empty text means the one the request named was used as given.
  if (ttext != nullptr && (n6 > 0 || o->hadoop[5] == nullptr)) {
    h->trail = hpdecopyof(ttext, n6);
    h->traillen = n6;
  } else if (o->hadoop[5] != nullptr) {
    h->trail = hpdecopyof(o->hadoop[5], o->hadooplen[5]);
    h->traillen = o->hadooplen[5];
  } else {
    h->trail = hpdecopyof("", 0);
  }
  {
    std::string canon = h->conn->canonname[0] != '\0' ? h->conn->canonname : srv->host;
    for (char &ch : canon) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string lp = canon + ":" + std::to_string(number) + std::string(spath, static_cast<size_t>(n1));
    h->libpath = hpdecopyof(lp.data(), static_cast<int32_t>(lp.size()));
    h->libpathlen = static_cast<int32_t>(lp.size());
  }
  h->hadoopdom = o->hadoopdom;
  h->wordB = o->wordB;
  for (int i = 0; i < 5; i++) {
    h->hadoop[i] = o->hadoop[i];
    h->hadooplen[i] = o->hadooplen[i];
    o->hadoop[i] = nullptr;
  }
  if (h->srvtext == nullptr || h->srvpath == nullptr || h->metapath == nullptr || h->indexpath == nullptr ||
      h->datapath == nullptr || h->trail == nullptr || h->libpath == nullptr)
    return fail(HSTRACE(HPDE_RC_NOMEM));
  // The library's own connection.
  if (port != 0) {
    hpde_conn_t *own = nullptr;
    rc = hpdelibconn(srv->login, conntoken, port, &own);
    if (rc != 0) return fail(rc);
    h->conn = own;
    h->ownconn = 1;
    h->samemachine = hpdesamehost(own->sock);
  }
  hpdelookfree(&look);
  // 20. Outputs; the handle joins the lists.
  anchor_link(anchor, h);
  live_link(h);
  t_made = h;
  if (path != nullptr) *path = h->libpath;
  if (pathlen != nullptr) *pathlen = h->libpathlen;
  if (flags != nullptr) *flags = 5;
  if (attrs != nullptr) *attrs = h->attrs;
  if (srvtext != nullptr) *srvtext = reinterpret_cast<intptr_t>(h->srvtext);
  if (caps != nullptr) *caps = capbits;
  if (trail != nullptr) *trail = reinterpret_cast<intptr_t>(h->trail);
  if (traillen != nullptr) *traillen = h->traillen;
  // 21. A library of this machine is opened in process too, through the local bridge, unless FASTOPT asks
  // for the wire or the library is record-level; when that fails the library is served remotely.
  if (h->samemachine && !h->hadoopdom && !(o->flags & HPDE_CO_FASTOPT) && !h->recordlevel && h->srvpath != nullptr &&
      h->srvpathlen > 0) {
    if (vnassign(h->srvpath, &h->local) != 0) h->local = nullptr;
  }
  // 23. The mismatch warning.
  return srv->mismatch ? HPDE_RC_MISMATCH : 0;
}

hs_rc_t hpdeassignhost(hpde_anchor_t *anchor, char *libref, const char *engine, char **path, int32_t *pathlen,
                       hpde_conopt_t *options, int32_t *flags, void **attrs, int64_t *srvtext, int32_t *caps,
                       int64_t *trail, int32_t *traillen) {
  const hs_rc_t rc =
      hpdeassign(anchor, libref, engine, path, pathlen, options, flags, attrs, srvtext, caps, trail, traillen);
  if ((rc == 0 || rc == HPDE_RC_MISMATCH) && libref != nullptr) {
    // The handle this call made: several host threads may each hold a library of the same libref.
    hpde_lib_t *h = t_made;
    std::memcpy(libref + 8, &h, sizeof h);
  }
  t_made = nullptr;
  return rc;
}

namespace {

// The deassign of one live handle.
hs_rc_t deassign(hpde_anchor_t *anchor, hpde_lib_t *h) {
  if (h->sharedcopy) {
    // A shared copy: the server record's use and the handle; the original goes when its last user does.
    hpde_lib_t *origin = h->origin;
    live_unlink(h);
    if (h->server != nullptr) {
      anchor_unlink(anchor, h);
      release(anchor, h->server);
    }
    hpdepfree(h);
    if (--origin->users == 0) return finish(origin);
    return 0;
  }
  // An original still shared by copies stays until the last of them is deassigned: off the live list, so
  // that no deassign or re-assign finds it, but on the anchor's list, so that termination detaches it.
  if (h->users > 1) {
    live_unlink(h);
    h->users--;
    return 0;
  }
  if (h->server != nullptr) {
    hpdecatcloseall(h);
    hs_rc_t rc = yhelda(h);
    if (rc != 0) {
      h->conn->eos = 1;
      return rc;  // the handle stays assigned
    }
    anchor_unlink(anchor, h);
    live_unlink(h);
    h->users = 0;
    if (h->ownconn) freeconn(h->conn);
    release(anchor, h->server);
    freehandle(h);
    return 0;
  }
  live_unlink(h);
  h->users = 0;
  return finish(h);
}

}  // namespace

hs_rc_t hpchelda(hpde_anchor_t *anchor, const char *libref) {
  hpde_lib_t *h = hpdelibfind(anchor, libref);
  if (h == nullptr) return 0;
  return deassign(anchor, h);
}

hs_rc_t hpcheldahost(hpde_anchor_t *anchor, const char *entry) {
  if (entry == nullptr) return 0;
  hpde_lib_t *want = nullptr;
  std::memcpy(&want, entry + 8, sizeof want);
  // The entry's own handle; the libref alone could name another thread's library, still in use there.
  hpde_lib_t *h = want != nullptr ? livehandle(anchor, want, entry) : nullptr;
  if (h == nullptr) return hpchelda(anchor, entry);
  return deassign(anchor, h);
}

hs_rc_t hpchelda2(hpde_lib_t *lib) {
  if (lib == nullptr || lib->server == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hs_rc_t rc = yhelda(lib);
  if (rc != 0) {
    lib->conn->eos = 1;
    return rc;
  }
  live_unlink(lib);
  // The sub-library holds one use of the library's server record.
  release(lib->anchor, lib->server);
  freehandle(lib);
  return 0;
}

void hpdelibjoin(hpde_lib_t *h) {
  anchor_link(h->anchor, h);
  live_link(h);
}
