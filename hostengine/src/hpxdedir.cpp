// Member delete and member directory read of the host engine: method requests 6 (YDEDEL), 67 (YHERMD) and
// 4 (YDEDRD) on the libref's socket, headers in the server's byte order, bodies big-endian; a reply whose
// length the peer states is bounded before anything is allocated or read for it.
#include "hpxdedir.h"

#include <cstring>

#include "hpdereq.h"
#include "hpxcat.h"
#include "hpxconn.h"
#include "hpxdsock.h"
#include "hpxdsopts.h"
#include "hpxlib.h"
#include "hpxlogin.h"
#include "hpxsock.h"
#include "mcnctx.h"

namespace {

using realloc_fn = void *(*)(mcnpool_t *pool, void *block, int64_t minus1, size_t size, int32_t four);

struct reply_t {
  int32_t kind = 0, total = 0, status = 0, severity = 0;
  int64_t bodylen = 0;  // the bytes after the header, in the output buffer
};

bool little(const hpxlib_t *lib) { return lib->conn != nullptr && hpdelittle(lib->conn->platform); }

void wrword(unsigned char *p, int32_t v, bool host) {
  if (host) std::memcpy(p, &v, 4);
  else hpdeput32(p, v);
}
int32_t rdword(const char *p, bool host) {
  if (!host) return hpdeget32(p);
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The request failed on the wire: the socket state is broken, and its twin with it.
void broken(hpxsock_t *s) {
  s->broken = 1;
  if (s->twin != nullptr) s->twin->broken = 1;
}

// Grows the output and frame buffers to n bytes through the host's reallocation.
bool grow(hpxsock_t *s, int64_t n) {
  auto re = hstcall<realloc_fn>(30, 34);
  mcnctx_t *c = mcnctx();
  if (n > s->outcap || s->outbuf == nullptr) {
    void *b = re(c->pool, s->outbuf, -1, static_cast<size_t>(n), 4);
    if (b == nullptr) return false;
    s->outbuf = static_cast<char *>(b);
    s->outcap = n;
  }
  if (n + s->delimlen > s->framecap || s->frame == nullptr) {
    void *f = re(c->pool, s->frame, -1, static_cast<size_t>(n + s->delimlen), 4);
    if (f == nullptr) return false;
    s->frame = static_cast<char *>(f);
    s->framecap = n + s->delimlen;
  }
  return true;
}

// Room for a request of `total` bytes in the frame: its body starts at frame + 12.
hs_rc_t begin(hpxsock_t *s, int64_t total) {
  s->pending = total;
  return grow(s, total) ? 0 : HPX_RC_NOMEM;
}

// Sends the request whose body the frame holds and reads the whole reply into the output buffer.
// HPX_RC_FAILED when the send or a read fails; HPX_RC_BROKEN after (611, 75) for a reply length no reply
// has (below its header or above HPX_REPLYMAX); HPX_RC_NOMEM.
hs_rc_t exchange(hpxlib_t *lib, int32_t method, reply_t *r) {
  hpxsock_t *s = lib->sock;
  const bool host = little(lib);
  auto *f = reinterpret_cast<unsigned char *>(s->frame);
  wrword(f, method, host);
  wrword(f + 4, static_cast<int32_t>(s->pending), host);
  std::memcpy(f + 8, "METH", 4);
  if (hpxsend(s) != 0) {
    broken(s);
    return HPX_RC_FAILED;
  }
  if (hpxread(s, s->outbuf, 20, s->attn, s->node, s->selset, 0) != 0) {
    broken(s);
    return HPX_RC_FAILED;
  }
  const char *h = s->outbuf;
  r->kind = rdword(h, host);
  r->total = rdword(h + 4, host);
  r->status = rdword(h + 12, host);
  r->severity = rdword(h + 16, host);
  if (r->total < 20 || r->total > HPX_REPLYMAX) {
    broken(s);
    hstmsg(611, 75);
    return HPX_RC_BROKEN;
  }
  r->bodylen = r->total - 20;
  if (!grow(s, r->bodylen)) {
    broken(s);  // the body stays unread on the connection
    return HPX_RC_NOMEM;
  }
  if (hpxread(s, s->outbuf, r->bodylen, s->attn, s->node, s->selset, 0) != 0) {
    broken(s);
    return HPX_RC_FAILED;
  }
  return 0;
}

// The reply's own message text (int32 length, then the text), bounded by the body: its length, or -1.
int32_t replytext(const hpxsock_t *s, const reply_t &r, const char **text) {
  if (r.bodylen < 4) return -1;
  const int32_t n = hpdeget32(s->outbuf);
  if (n < 0 || n > r.bodylen - 4) return -1;
  *text = s->outbuf + 4;
  return n;
}

// Writes `n` bytes of text as one line of the host log.
void logline(const char *text, int32_t n) {
  auto *line = static_cast<char *>(mcnalloc(static_cast<size_t>(n) + 1));
  if (line == nullptr) return;
  std::memcpy(line, text, static_cast<size_t>(n));
  line[n] = '\0';
  hstmsgargs(1, line, n + 1);
  mcnfree(line);
}

// A reply of severity 2: the statuses the host knows by their own codes, any other with the server's text
// written to the host log.
hs_rc_t mapped(const hpxlib_t *lib, const reply_t &r) {
  if (r.status == 2104 || (r.status == 773 && lib->level > 2)) return HPX_RC_INUSE;
  if (r.status == 2549) return HPX_RC_S2549;
  const char *text = nullptr;
  const int32_t n = replytext(lib->sock, r, &text);
  if (n > 0) logline(text, n);
  return HPX_RC_FAILED;
}

bool catalog(const hpxlib_t *lib, const hpxmemreq_t *req) {
  return lib->level > 0 && std::memcmp(req->type, "CATALOG ", 8) == 0;
}

// Request 67: removes the catalog files of a deleted catalog member below the library's server paths.
hs_rc_t removecatalog(hpxlib_t *lib, const char *name32) {
  int32_t len1 = 0, len2 = 0;
  char *p1 = nullptr, *p2 = nullptr;
  hpxcatpath(lib->srvpath, lib->srvpathlen, name32, &len1, &p1);
  if (p1 == nullptr) return HPX_RC_NOMEM;
  if (lib->srvpath2len != 0) {
    hpxcatpath(lib->srvpath2, lib->srvpath2len, name32, &len2, &p2);
    if (p2 == nullptr) {
      mcnfree(p1);
      return HPX_RC_NOMEM;
    }
  }
  hpxsock_t *s = lib->sock;
  hs_rc_t rc = begin(s, int64_t{24} + len1 + len2);
  if (rc == 0) {
    auto *b = reinterpret_cast<unsigned char *>(s->frame) + 12;
    b = hpdeput32(b, len1);
    std::memcpy(b, p1, static_cast<size_t>(len1));
    b = hpdeput32(b + len1, lib->libid);
    b = hpdeput32(b, len2);
    if (len2 > 0) std::memcpy(b, p2, static_cast<size_t>(len2));
    reply_t r;
    rc = exchange(lib, HPX_YHERMD, &r);  // the reply's status is not examined
  }
  mcnfree(p1);
  mcnfree(p2);
  return rc == HPX_RC_BROKEN ? HPX_RC_FAILED : rc;
}

}  // namespace

hs_rc_t hpxdedop(void *, hpxlibrec_t *librec, hpxdir_t **out) {
  hpxlib_t *lib = librec != nullptr ? librec->lib : nullptr;
  if (lib == nullptr || lib->sock == nullptr || out == nullptr) return HPX_RC_FAILED;
  if (lib->sock->broken != 0) {
    hpxlogmsg(79);
    return HPX_RC_FAILED;
  }
  hpxsock_t *s = lib->sock;
  hs_rc_t rc = begin(s, 16);
  if (rc != 0) return rc;
  hpdeput32(reinterpret_cast<unsigned char *>(s->frame) + 12, lib->libid);
  reply_t r;
  rc = exchange(lib, HPX_YDEDOP, &r);
  if (rc != 0) return rc;
  if ((r.severity & 2) != 0) return mapped(lib, r);
  const char *text = nullptr;
  const int32_t tl = replytext(s, r, &text);
  if (tl < 0 || 4 + int64_t{tl} + 4 > r.bodylen) {
    broken(s);
    hstmsg(611, 75);
    return HPX_RC_BROKEN;
  }
  auto *d = static_cast<hpxdir_t *>(mcnalloc(sizeof(hpxdir_t)));
  auto *buf = static_cast<char *>(mcnalloc(HPX_DIRCAP * HPX_DIRENT));
  if (d == nullptr || buf == nullptr) {
    mcnfree(d);
    mcnfree(buf);
    return HPX_RC_NOMEM;
  }
  std::memset(d, 0, sizeof *d);
  d->lib = lib;
  d->id = hpdeget32(s->outbuf + 4 + tl);
  d->capacity = HPX_DIRCAP;
  d->entries = buf;
  *out = d;
  return HPX_RC_DIROPEN;
}

hs_rc_t hpxdecls(hpxdir_t *d) {
  if (d == nullptr || d->lib == nullptr || d->lib->sock == nullptr) return HPX_RC_FAILED;
  hpxlib_t *lib = d->lib;
  if (lib->sock->broken != 0) {
    hpxlogmsg(79);
    return HPX_RC_FAILED;
  }
  hpxsock_t *s = lib->sock;
  hs_rc_t rc = begin(s, 16);
  if (rc != 0) return rc;
  hpdeput32(reinterpret_cast<unsigned char *>(s->frame) + 12, d->id);
  reply_t r;
  rc = exchange(lib, HPX_YDECLS, &r);
  if (rc != 0) return rc;
  if ((r.severity & 2) != 0) return mapped(lib, r);
  mcnfree(d->entries);
  mcnfree(d);
  return 0;
}

hs_rc_t hpxdedel(void *, hpxmemreq_t *req) {
  hpxlib_t *lib = req->lib;
  if (lib->sock->broken != 0) {
    hpxlogmsg(79);
    return HPX_RC_FAILED;
  }
  char name32[32];
  std::memset(name32, ' ', 32);
  const int32_t nl = req->namelen < 0 ? 0 : req->namelen > 32 ? 32 : req->namelen;
  std::memcpy(name32, req->name, static_cast<size_t>(nl));
  const bool cat = catalog(lib, req);
  // A catalog member is not touched while a catalog handle of it is open on the libref.
  if (cat && hpxcatfind(static_cast<hpxcat_t *>(lib->catalogs), name32) != nullptr) return HPX_RC_CATOPEN;
  hpxsock_t *s = lib->sock;
  hs_rc_t rc = begin(s, 56);
  if (rc != 0) return rc;
  auto *b = reinterpret_cast<unsigned char *>(s->frame) + 12;
  hpdeput32(b, lib->libid);
  std::memcpy(b + 4, name32, 32);
  std::memcpy(b + 36, req->type, 8);
  reply_t r;
  rc = exchange(lib, HPX_YDEDEL, &r);
  if (rc != 0) return rc;
  if (r.status == 2550) {
    const char *text = nullptr;
    int32_t tl = 0;
    if (hstmsgtext(611, 300, &text, &tl) != 0) {
      text = "";
      tl = 0;
    }
    hstmsgargs(3, "MEMBER", 6, req, 80, text, tl);
    return HPX_RC_CONFLICT;
  }
  if (r.status == 2548) {
    const char *word = nullptr, *text = "N/A";
    int32_t wl = 0, n = 3;
    if (hstmsgtext(611, 127, &word, &wl) != 0) {
      word = "process";
      wl = 7;
    }
    if (std::memcmp(lib->conn->platform, "NT      ", 8) != 0) {
      n = replytext(s, r, &text);
      if (n < 0) n = 0;
    }
    auto *line = static_cast<char *>(mcnalloc(static_cast<size_t>(wl) + 1 + static_cast<size_t>(n)));
    if (line != nullptr) {
      std::memcpy(line, word, static_cast<size_t>(wl));
      line[wl] = ' ';
      std::memcpy(line + wl + 1, text, static_cast<size_t>(n));
      logline(line, wl + 1 + n);
      mcnfree(line);
    }
    return HPX_RC_PROCESS;
  }
  if ((r.severity & 2) != 0) return mapped(lib, r);
  if ((r.severity & 1) != 0) return HPX_RC_WARNED;
  return cat ? removecatalog(lib, name32) : 0;
}

hs_rc_t hpxdedrd(hpxdir_t *d, char *name, char *value8, void **extra) {
  if (extra != nullptr) *extra = nullptr;
  hpxlib_t *lib = d->lib;
  if (lib->sock->broken != 0) {
    hpxlogmsg(79);
    return HPX_RC_FAILED;
  }
  if (d->next == nullptr) {
    if (d->last != 0) return HPX_RC_BROKEN;
    hpxsock_t *s = lib->sock;
    hs_rc_t rc = begin(s, 20);
    if (rc != 0) return rc;
    auto *b = reinterpret_cast<unsigned char *>(s->frame) + 12;
    hpdeput32(hpdeput32(b, d->id), d->capacity);
    reply_t r;
    rc = exchange(lib, HPX_YDEDRD, &r);
    if (rc != 0) return rc;
    if ((r.severity & 2) != 0) return mapped(lib, r);
    // The body is the text and the entries, nothing more: a reply whose lengths disagree with it cannot
    // be read further on this connection.
    const int32_t tl = r.bodylen >= 4 ? hpdeget32(s->outbuf) : -1;
    const int64_t at = int64_t{4} + tl;
    const int32_t el = tl >= 0 && at + 4 <= r.bodylen ? hpdeget32(s->outbuf + at) : -1;
    if (el < 0 || at + 4 + el != r.bodylen) {
      broken(s);
      hstmsg(611, 75);
      return HPX_RC_BROKEN;
    }
    // A block of whole entries that fits the listing's buffer; otherwise the listing keeps its state.
    if (el > int64_t{d->capacity} * HPX_DIRENT || el % HPX_DIRENT != 0) {
      hstmsg(611, 75);
      return HPX_RC_FAILED;
    }
    std::memcpy(d->entries, s->outbuf + at + 4, static_cast<size_t>(el));
    d->next = d->entries;
    d->end = d->entries + el;
    if ((r.severity & 1) != 0) d->last = 1;
  }
  if (d->next >= d->end) return HPX_RC_BROKEN;
  int16_t n = 32;
  while (n > 0 && d->next[n - 1] == ' ') --n;
  std::memcpy(name, &n, 2);
  std::memcpy(name + 2, d->next, static_cast<size_t>(n));
  std::memcpy(value8, d->next + 32, 8);
  d->next += HPX_DIRENT;
  if (d->next >= d->end) d->next = nullptr;
  return 0;
}
