// Member requests by name (YDEXIS, YDEDEL with YHERMD, YDERNM with YFILEXS and YFILRNM, YHETRUNC), the
// library information listing, path and catalog sub-library assigns (YHELAS on the library's connection)
// and the lookup of a handle by libref. Names that would take a server path out of the library ("/", NUL,
// "..") are refused before anything is sent.
#include "hpdelibreq.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hpdeassign.h"
#include "hpdecat.h"
#include "hpdemem.h"
#include "hpdereq.h"
#include "zfield.h"
#include "hsbodyrd.h"
#include "hslog.h"
#include "vnlib.h"
#include "xkcat.h"
#include "xpprint.h"

namespace {

constexpr int32_t YHELAS = 0, YDEXIS = 2, YDEDEL = 6, YDERNM = 7, YHERMD = 67, YFILRNM = 68, YFILEXS = 69,
                  YHETRUNC = 97;

const char *platform(const hpde_lib_t *lib) { return lib->server != nullptr ? lib->server->platform : "        "; }

unsigned char *body(hpde_conn_t *c) { return reinterpret_cast<unsigned char *>(c->sendbuf) + 12; }

// The member name field: blanks, then the descriptor's name of its length.
unsigned char *putname(unsigned char *p, const hpde_ceopen_t *d) {
  std::memset(p, ' ', 32);
  std::memcpy(p, d->name, static_cast<size_t>(std::clamp<int16_t>(d->namelen, 0, 32)));
  return p + 32;
}

// The text of a catalog message without its leading severity mark.
int32_t msgtext(int32_t group, int32_t number, char *buf, int32_t size) {
  const char *t = nullptr;
  int32_t n = 0;
  xkgmsg(group, number, &t, &n);
  if (t == nullptr) return 0;
  if (n >= 3 && t[0] == '%' && t[2] == 'z') {
    t += 3;
    n -= 3;
  }
  n = std::clamp(n, 0, size);
  std::memcpy(buf, t, static_cast<size_t>(n));
  return n;
}

// The reply of a delete, rename or truncate, judged in order: the two member statuses, the error mapping,
// a warning, success.
hs_rc_t judge(hpde_lib_t *lib, const hpde_ceopen_t *desc, const hpde_rply_t &reply) {
  hpde_conn_t *c = lib->conn;
  const char *d = reinterpret_cast<const char *>(desc);
  if (reply.status == 2550) {
    char text[256];
    const int32_t n = msgtext(7, 52, text, sizeof text);
    xpwrite(3, "MEMBER  ", 8, d, HPDE_CEDESC, text, n);
    return HPDE_RC_MEMINUSE;
  }
  if (reply.status == 2548) {
    // The 52-byte text: "process", a blank, the holder's connection id ("N/A" from an "NT      " server).
    char text[52];
    int32_t n = msgtext(2, 127, text, 51);
    text[n++] = ' ';
    if (std::memcmp(platform(lib), "NT      ", 8) == 0) {
      const int32_t k = std::min<int32_t>(3, 52 - n);
      std::memcpy(text + n, "N/A", static_cast<size_t>(k));
      n += k;
    } else {
      int64_t off = 0;
      if (c->delivered >= 4) off = 4 + int64_t{std::max(hpdeget32(c->recbuf), 0)};  // past the message block
      if (off >= 4 && off + 4 <= c->delivered) {
        const int64_t k = std::clamp<int64_t>(hpdeget32(c->recbuf + off), 0,
                                              std::min<int64_t>(c->delivered - off - 4, 52 - n));
        std::memcpy(text + n, c->recbuf + off + 4, static_cast<size_t>(k));
        n += static_cast<int32_t>(k);
      }
    }
    xpwrite(3, "MEMBER  ", 8, d, HPDE_CEDESC, text, n);
    return HPDE_RC_MEMINUSE;
  }
  if ((reply.severity & 2) != 0) return hpdereqerr(c, &reply, lib->level);
  if ((reply.severity & 1) != 0) return HPDE_RC_WARNED;
  return 0;
}

// Sends a frame whose body is already in the send buffer and reads the reply; transport failures break
// the connection.
hs_rc_t exchange(hpde_lib_t *lib, int32_t method, int64_t n, hpde_rply_t *reply) {
  return hpdereqxchg(lib->conn, platform(lib), method, n, reply);
}

// A request carrying one path (YHERMD with a second, empty path; YFILEXS) or two (YFILRNM). The reply's
// status goes to *status.
hs_rc_t pathreq(hpde_lib_t *lib, int32_t method, const char *p1, int32_t l1, const char *p2, int32_t l2,
                int32_t *status) {
  int64_t n = 4 + l1;
  if (method == YHERMD) n += 8;
  if (method == YFILRNM) n += 4 + l2;
  hs_rc_t rc = hpdereqbegin(lib->conn, n);
  if (rc != 0) return rc;
  unsigned char *p = body(lib->conn);
  p = hpdeput32(p, l1);
  std::memcpy(p, p1, static_cast<size_t>(l1));
  p += l1;
  if (method == YHERMD) {
    p = hpdeput32(p, lib->id);
    hpdeput32(p, 0);
  } else if (method == YFILRNM) {
    p = hpdeput32(p, l2);
    std::memcpy(p, p2, static_cast<size_t>(l2));
  }
  hpde_rply_t reply{};
  if ((rc = exchange(lib, method, n, &reply)) != 0) return rc;
  if (status != nullptr) *status = reply.status;
  return 0;
}

bool typeis(const hpde_ceopen_t *d, const char *type8) { return std::memcmp(d->type, type8, 8) == 0; }

// The new handle of a path or catalog assign: the given library's server record (one use more), request
// connection, anchor and console port.
hpde_lib_t *newhandle(hpde_lib_t *lib, const char *libref8) {
  auto *h = static_cast<hpde_lib_t *>(hpdepalloc(sizeof(hpde_lib_t)));
  if (h == nullptr) return nullptr;
  std::memcpy(h->tag, "HPDL", 4);
  std::memcpy(h->libref, libref8, 8);
  h->server = lib->server;
  if (h->server != nullptr) h->server->uses++;
  h->conn = lib->conn;
  h->anchor = lib->anchor;
  h->level = lib->level;
  // The same server behind the same connection: its console too.
  h->consport = lib->consport;
  h->consknown = lib->consknown;
  h->users = 1;
  return h;
}

// YHELAS for a library on `path`: the libref, the path, the connection's buffer size and the create flag,
// every other field empty. 0 with the server's id in the handle and the reply's physical path in *phys.
hs_rc_t yhelas(hpde_lib_t *h, const char *path, int32_t pathlen, int32_t create, std::string *phys) {
  std::vector<unsigned char> b;
  auto i32 = [&](int64_t v) {
    unsigned char w[4];
    hpdeput32(w, v);
    b.insert(b.end(), w, w + 4);
  };
  auto zeros = [&](size_t n) { b.insert(b.end(), n, 0); };
  b.insert(b.end(), h->libref, h->libref + 8);
  i32(pathlen);
  b.insert(b.end(), path, path + pathlen);
  for (int i = 0; i < 3; i++) i32(0);  // index, data and metadata paths
  i32(h->conn->recsize);
  i32(create);
  for (int i = 0; i < 3; i++) i32(0);  // ACL bits, a word, the ACL resources' length
  zeros(8);                            // domain value
  for (int i = 0; i < 2; i++) i32(0);
  zeros(8);   // user
  i32(0);     // switches
  zeros(32);  // libname
  for (int i = 0; i < 2; i++) i32(0);
  zeros(32);                           // locale
  for (int i = 0; i < 2; i++) i32(0);  // work path, token
  for (int i = 0; i < 2; i++) i32(0);
  for (int i = 0; i < 6; i++) i32(0);  // Hadoop texts
  i32(0);                              // connection token
  const auto n = static_cast<int64_t>(b.size());
  hs_rc_t rc = hpdereqbegin(h->conn, n);
  if (rc != 0) return rc;
  std::memcpy(h->conn->sendbuf + 12, b.data(), b.size());
  hpde_rply_t reply{};
  int64_t off = 0;
  rc = hpdereq(h->conn, platform(h), h->level, YHELAS, n, &reply, &off);
  if (rc != 0) {
    if (h->conn->eos != 0) xpmsg(2, 75);
    return rc;
  }
  hs_bodyrd_t r{reinterpret_cast<const unsigned char *>(h->conn->recbuf) + off, h->conn->delivered - off};
  const int32_t id = r.i32();
  int32_t n1 = 0;
  const char *spath = r.text(&n1);
  if (!r.ok) {
    h->conn->eos = 1;
    xpmsg(2, 75);
    return HSTRACE(HPDE_RC_FAILED);
  }
  h->id = id;
  phys->assign(spath, static_cast<size_t>(n1));
  return 0;
}

// Undoes a new handle whose assign failed: the server record's use and the handle.
void dropnew(hpde_lib_t *h) {
  if (h->server != nullptr) h->server->uses--;
  hpdepfree(h->libpath);
  hpdepfree(h);
}

}  // namespace

hs_rc_t hpcdexis(void *, const hpde_ceopen_t *d) {
  if (d == nullptr || d->lib == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hpde_lib_t *lib = d->lib;
  hs_rc_t rc = hpdereqbegin(lib->conn, 44);
  if (rc != 0) return rc;
  unsigned char *p = hpdeput32(body(lib->conn), lib->id);
  p = putname(p, d);
  std::memcpy(p, d->type, 8);
  hpde_rply_t reply{};
  if ((rc = exchange(lib, YDEXIS, 44, &reply)) != 0) return rc;
  if ((reply.severity & 2) != 0) return HPDE_RC_NOMEMBER;
  hpdereqmsg(lib->conn, &reply);
  return 0;
}

hs_rc_t hpcdedel(void *, const hpde_ceopen_t *d) {
  if (d == nullptr || d->lib == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hpde_lib_t *lib = d->lib;
  const bool catalog = typeis(d, "CATALOG "), dirmember = catalog || typeis(d, "VORNTESB");
  // The member's directory path, built (and its name checked) before anything is sent.
  char *path = nullptr;
  int32_t plen = 0;
  if (lib->level >= 1 && dirmember) {
    hs_rc_t rc = hpdemkpath(lib->srvpath, lib->srvpathlen, d->name, &plen, &path);
    if (rc != 0) return rc;
  }
  if (lib->level >= 1 && catalog) {
    hpde_cat_t *cat = hpdecatfind(static_cast<hpde_cat_t *>(lib->catalogs), d->name);
    if (cat != nullptr && cat->refs != 0) {
      hpdepfree(path);
      return HPDE_RC_CATOPEN;
    }
    if (cat != nullptr) hpdecatclose(cat);
  }
  hs_rc_t rc = hpdereqbegin(lib->conn, 44);
  if (rc == 0) {
    unsigned char *p = hpdeput32(body(lib->conn), lib->id);
    p = putname(p, d);
    std::memcpy(p, d->type, 8);
    hpde_rply_t reply{};
    rc = exchange(lib, YDEDEL, 44, &reply);
    if (rc == 0) rc = judge(lib, d, reply);
  }
  if (rc == 0 && path != nullptr) rc = pathreq(lib, YHERMD, path, plen, nullptr, 0, nullptr);
  hpdepfree(path);
  return rc;
}

hs_rc_t hpcdernm(void *, const hpde_ceopen_t *od, const hpde_ceopen_t *nd) {
  if (od == nullptr || nd == nullptr || nd->lib == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hpde_lib_t *lib = nd->lib;
  const bool catalog = lib->level >= 1 && typeis(nd, "CATALOG ");
  char *oldpath = nullptr, *newpath = nullptr;
  int32_t oldlen = 0, newlen = 0;
  auto done = [&](hs_rc_t rc) {
    hpdepfree(oldpath);
    hpdepfree(newpath);
    return rc;
  };
  if (catalog) {
    hpde_cat_t *cat = hpdecatfind(static_cast<hpde_cat_t *>(lib->catalogs), od->name);
    if (cat != nullptr && cat->refs != 0) return HPDE_RC_CATOPEN;
    hs_rc_t rc = hpdemkpath(lib->srvpath, lib->srvpathlen, nd->name, &newlen, &newpath);
    if (rc == 0) rc = hpdemkpath(lib->srvpath, lib->srvpathlen, od->name, &oldlen, &oldpath);
    if (rc != 0) return done(rc);
    int32_t status = 0;
    if ((rc = pathreq(lib, YFILEXS, newpath, newlen, nullptr, 0, &status)) != 0) return done(rc);
    if (status != 0) {
      char line[256];
      const int32_t n = xpgmsg(line, 255, 2, 226, newpath);
      xpwrite(1, line, n > 0 ? n : 0);
      return done(HSTRACE(HPDE_RC_FAILED));
    }
  }
  hs_rc_t rc = hpdereqbegin(lib->conn, 84);
  if (rc != 0) return done(rc);
  unsigned char *p = hpdeput32(body(lib->conn), lib->id);
  p = putname(p, od);
  std::memcpy(p, od->type, 8);
  p = putname(p + 8, nd);
  std::memcpy(p, nd->type, 8);
  hpde_rply_t reply{};
  if ((rc = exchange(lib, YDERNM, 84, &reply)) != 0) return done(rc);
  if ((rc = judge(lib, nd, reply)) != 0) return done(rc);
  if (catalog) {
    if (hpde_cat_t *cat = hpdecatfind(static_cast<hpde_cat_t *>(lib->catalogs), od->name); cat != nullptr)
      hpdecatclose(cat);
    rc = pathreq(lib, YFILRNM, oldpath, oldlen, newpath, newlen, nullptr);
  }
  return done(rc);
}

hs_rc_t hpchetrunc(void *, const hpde_ceopen_t *d) {
  if (d == nullptr || d->lib == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hpde_lib_t *lib = d->lib;
  hs_rc_t rc = hpdereqbegin(lib->conn, 80);
  if (rc != 0) return rc;
  unsigned char *p = hpdeput32(body(lib->conn), lib->id);
  p = putname(p, d);
  p = hpdeput32(p, 0);  // no key
  std::memset(p, 0, 40);
  hpde_rply_t reply{};
  if ((rc = exchange(lib, YHETRUNC, 80, &reply)) != 0) return rc;
  return judge(lib, d, reply);
}

hs_rc_t hpdelibinfo(void *, const hpde_libref_t *rec, hpde_libinfo_t **out) {
  if (rec == nullptr || rec->lib == nullptr || out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hpde_lib_t *lib = rec->lib;
  auto *li = static_cast<hpde_libinfo_t *>(hpdepalloc(sizeof(hpde_libinfo_t)));
  if (li == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  const hpde_conn_t *c = lib->conn;
  int32_t k = 0;
  auto add = [&](const char *name, const char *value, int32_t len) {
    li->entry[k].name = name;
    li->entry[k].namelen = static_cast<int32_t>(std::strlen(name));
    li->entry[k].value = value;
    li->entry[k].valuelen = len;
    k++;
  };
  auto measured = [](const char *t, size_t cap) { return static_cast<int32_t>(t != nullptr ? strnlen(t, cap) : 0); };
  char *text = li->text;
  add("Local Host Name", c->localhost, measured(c->localhost, sizeof c->localhost));
  add("Local Host IP addr", c->localaddr, measured(c->localaddr, sizeof c->localaddr));
  const int32_t hostlen = measured(c->host, static_cast<size_t>(std::max(c->hostmax, 0)));
  if (hostlen == 0) {
    std::memcpy(text, "N/A", 3);
    add("Server Hostname", text, 3);
    text += 3;
  } else {
    add("Server Hostname", c->host, hostlen);
  }
  add("Server IP addr", c->peeraddr, measured(c->peeraddr, sizeof c->peeraddr));
  {
    char field[16];
    std::snprintf(field, sizeof field, "%10d", c->port);
    std::memcpy(text, field, 10);
    int32_t len = 0, offset = 0;
    hpdejustify(text, 10, 'l', &len, &offset);
    add("Server Portno", text, len);
    text += 10;
  }
  {
    char field[32];
    std::snprintf(field, sizeof field, "%12lld", static_cast<long long>(lib->freekb));
    std::memcpy(text, field, 12);
    add("Free Space (Kbytes)", text, 12);
    text += 12;
  }
  if (lib->metalen != 0) add("Metapath", lib->metapath, lib->metalen);
  if (lib->indexlen != 0) add("Indexpath", lib->indexpath, lib->indexlen);
  if (lib->datalen != 0) add("Datapath", lib->datapath, lib->datalen);
  li->count = k;
  *out = li;
  return 0;
}

hs_rc_t hpdefreeobj(void *block) {
  hpdepfree(block);
  return 0;
}

hs_rc_t hpdepathasgn(hpde_lib_t *lib, const char *libref8, const char *member32, char **path, int32_t *pathlen,
                     int32_t create, hpde_lib_t **out) {
  if (lib == nullptr || libref8 == nullptr || member32 == nullptr || out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  *out = nullptr;
  hpde_lib_t *h = newhandle(lib, libref8);
  if (h == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  h->vornwhere = lib->vornwhere;
  h->wheresize = lib->wheresize;
  h->wordA = lib->wordA;
  int32_t len = 0;
  hs_rc_t rc = hpdemkpath(lib->srvpath, lib->srvpathlen, member32, &len, &h->libpath);
  if (rc != 0) {
    dropnew(h);
    return rc;
  }
  h->libpathlen = len - 1;
  if (path != nullptr) *path = h->libpath;
  if (pathlen != nullptr) *pathlen = h->libpathlen;
  std::string phys;
  if ((rc = yhelas(h, h->libpath, len - 1, create, &phys)) != 0) {
    dropnew(h);
    return rc;
  }
  h->srvpath = hpdecopyof(phys.data(), static_cast<int32_t>(phys.size()));
  h->srvpathlen = static_cast<int32_t>(phys.size());
  if (lib->local != nullptr) {
    rc = vnassign(h->srvpath, &h->local);
    if (rc != 0) h->local = nullptr;  // served remotely
  }
  hpdelibjoin(h);
  *out = h;
  return 0;
}

hs_rc_t hpdecatasgn(hpde_lib_t *lib, const char *libref8, const char *path, int32_t pathlen, int32_t create,
                    hpde_lib_t **out) {
  if (lib == nullptr || libref8 == nullptr || path == nullptr || out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  *out = nullptr;
  hpde_lib_t *h = newhandle(lib, libref8);
  if (h == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  std::string phys;
  hs_rc_t rc = yhelas(h, path, pathlen, create, &phys);
  if (rc != 0) {
    dropnew(h);
    return rc;
  }
  h->srvpath = hpdecopyof(phys.data(), static_cast<int32_t>(phys.size()));
  h->srvpathlen = static_cast<int32_t>(phys.size());
  *out = h;
  return 0;
}

hpde_lib_t *hpdefindlib(hpde_lib_t *first, const char *libref8) {
  if (libref8 == nullptr) return nullptr;
  for (hpde_lib_t *h = first; h != nullptr; h = h->next)
    if (std::memcmp(h->libref, libref8, 8) == 0) return h;
  return nullptr;
}
