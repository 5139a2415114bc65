// The request exchange on a libref's server connection: one routine for every request, its departures as
// options. A reply length below its own header or beyond the server's request limit is a transport failure,
// never a negative or huge body.
#include "hpxxchg.h"

#include <cstring>

#include "hpdereq.h"
#include "hpxconn.h"
#include "hpxdsock.h"
#include "hpxlib.h"
#include "hpxlogin.h"
#include "hpxsock.h"
#include "hstserv.h"
#include "mcnctx.h"

namespace {

void wrword(char *p, int32_t v, bool host) {
  if (host) std::memcpy(p, &v, 4);
  else hpdeput32(reinterpret_cast<unsigned char *>(p), v);
}

int32_t rdword(const char *p, bool host) {
  if (!host) return hpdeget32(p);
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Reads n bytes of a reply into the receive area: true when all came.
bool readn(hpxxchg_t *x, int64_t n) {
  hpxsock_t *s = x->sock;
  if ((x->flags & HPX_XF_RECVTO) != 0) {
    if (n == 0) return true;
    s->mode = HPX_RM_COUNTED;
    s->explen = n;
    return hpxrecvto(s) == 0 && s->outcount == n;
  }
  const int32_t mode = (x->flags & HPX_XF_WAITDYN) != 0 ? -2 : -1;
  return hpxread(s, s->outbuf, n, s->attn, s->node, s->selset, mode) == 0;
}

// A reply that did not come whole: the connection is lost.
hs_rc_t lost(hpxxchg_t *x, bool report) {
  hpxxbreak(x);
  if (report) hstmsg(611, 75);
  return HPX_RC_FAILED;
}

}  // namespace

bool hpxxhostorder(const char *platform8) { return hpdelittle(platform8); }

void hpxxinit(hpxxchg_t *x, hpxlib_t *lib, int32_t flags) {
  *x = hpxxchg_t{};
  x->sock = lib->sock;
  x->platform = lib->conn != nullptr ? lib->conn->platform : "        ";
  x->version = lib->level;
  x->flags = flags;
}

bool hpxxgrow(hpxsock_t *s, int64_t n) {
  if (n > s->outcap || s->outbuf == nullptr) {
    void *b = hstrealloc(s->outbuf, static_cast<size_t>(n > 0 ? n : 1));
    if (b == nullptr) return false;
    s->outbuf = static_cast<char *>(b);
    s->outcap = n;
  }
  if (n + s->delimlen > s->framecap || s->frame == nullptr) {
    void *f = hstrealloc(s->frame, static_cast<size_t>(n + s->delimlen > 0 ? n + s->delimlen : 1));
    if (f == nullptr) return false;
    s->frame = static_cast<char *>(f);
    s->framecap = n + s->delimlen;
  }
  return true;
}

void hpxxbreak(const hpxxchg_t *x) {
  x->sock->broken = 1;
  if ((x->flags & HPX_XF_OWNSOCK) == 0 && x->sock->twin != nullptr) x->sock->twin->broken = 1;
}

hs_rc_t hpxxgone(void) {
  char text[256];
  int32_t n = hstmsgfmt(text, 255, 611, 79);
  if (n < 0) n = 0;
  if (n > 255) n = 255;
  text[n] = '\0';
  hstmsgargs(1, text, n + 1);
  return HPX_RC_FAILED;
}

char *hpxxbody(hpxxchg_t *x, int64_t bodylen, hs_rc_t *rc) {
  hpxsock_t *s = x->sock;
  if ((x->flags & HPX_XF_NOCHECK) == 0 && s->broken != 0) {
    *rc = hpxxgone();
    return nullptr;
  }
  // A scrambled body takes 4 bytes for every 3.
  const int64_t room = 12 + ((x->flags & HPX_XF_SECURE) != 0 ? (bodylen + 5) / 3 * 4 : bodylen);
  if (bodylen < 0 || room > HPX_XCHGMAX || !hpxxgrow(s, room)) {
    *rc = HPX_RC_NOMEM;
    return nullptr;
  }
  s->pending = 12 + bodylen;
  *rc = 0;
  return s->frame + 12;
}

hs_rc_t hpxxsendtail(hpxxchg_t *x, int32_t method, const char *tail, int64_t n) {
  hpxsock_t *s = x->sock;
  if (n < 0 || s->pending + n > HPX_XCHGMAX) return HPX_RC_NOMEM;
  if ((x->flags & HPX_XF_SECURE) != 0) {
    // A scrambled body is scrambled whole in the frame: the bytes join it there.
    const int64_t body = s->pending - 12 + n;
    if (!hpxxgrow(s, 12 + (body + 5) / 3 * 4)) return HPX_RC_NOMEM;
    if (n > 0) std::memcpy(s->frame + s->pending, tail, static_cast<size_t>(n));
    s->pending += n;
    return hpxxsend(x, method);
  }
  const bool host = hpxxhostorder(x->platform);
  wrword(s->frame, method, host);
  wrword(s->frame + 4, static_cast<int32_t>(s->pending + n), host);
  std::memcpy(s->frame + 8, "METH", 4);
  if (hpxsendtail(s, tail, n) != 0) {
    hpxxbreak(x);
    return HPX_RC_FAILED;
  }
  return 0;
}

hs_rc_t hpxxsend(hpxxchg_t *x, int32_t method) {
  hpxsock_t *s = x->sock;
  const bool host = hpxxhostorder(x->platform);
  wrword(s->frame, method, host);
  wrword(s->frame + 4, static_cast<int32_t>(s->pending), host);
  std::memcpy(s->frame + 8, "METH", 4);
  if ((x->flags & HPX_XF_SECURE) != 0) {
    const auto n = static_cast<int32_t>(s->pending - 12);
    const auto full = static_cast<int32_t>((n + 5) / 3 * 4);
    int32_t len = -1;
    hpxscramble(s->frame + 12, n, 0, s->frame + 12, full, &len);
    if (len != full) return HPX_RC_FAILED;
    s->pending = 12 + full;
  }
  if (hpxsend(s) != 0) {
    hpxxbreak(x);
    return HPX_RC_FAILED;
  }
  return 0;
}

hs_rc_t hpxxrecv(hpxxchg_t *x) {
  hpxsock_t *s = x->sock;
  const bool recvto = (x->flags & HPX_XF_RECVTO) != 0;
  x->body = nullptr;
  x->bodylen = 0;
  if (!readn(x, 20)) return lost(x, !recvto);
  const bool host = hpxxhostorder(x->platform);
  const char *h = s->outbuf;
  std::memcpy(x->header, h, 20);
  x->kind = rdword(h, host);
  x->total = rdword(h + 4, host);
  x->status = rdword(h + 12, host);
  x->severity = rdword(h + 16, host);
  if (x->total < 20 || x->total > HPX_XCHGMAX) return lost(x, true);
  x->bodylen = x->total - 20;
  // A scrambled body takes 4 bytes for every 3 on the wire; an error reply comes plain.
  const bool sec = (x->flags & HPX_XF_SECREPLY) != 0 && (x->severity & 2) == 0 && x->bodylen > 0;
  const int64_t wire = sec ? (x->bodylen + 5) / 3 * 4 : x->bodylen;
  if (!hpxxgrow(s, wire)) {
    hpxxbreak(x);  // the body stays unread on the connection
    return HPX_RC_NOMEM;
  }
  if (!readn(x, wire)) return lost(x, true);
  x->body = s->outbuf;
  if (sec && hpxrecvsec(s->outbuf, static_cast<int32_t>(wire), static_cast<int32_t>(x->bodylen)) != 0) return 1;
  return (x->flags & HPX_XF_OWNERR) != 0 ? 0 : hpxxerror(x);
}

hs_rc_t hpxxdo(hpxxchg_t *x, int32_t method) {
  const hs_rc_t rc = hpxxsend(x, method);
  return rc != 0 ? rc : hpxxrecv(x);
}

hs_rc_t hpxxerror(const hpxxchg_t *x) {
  if ((x->severity & 2) == 0) return 0;
  if (x->status == 2104 || (x->status == 773 && x->version > 2)) return HPX_RC_NOOBJ;
  if (x->status == 2549) return HPX_RC_W2549;
  // The server's own words: a big-endian length and the text, bounded by the body.
  int32_t n = x->bodylen >= 4 ? hpdeget32(x->body) : 0;
  if (n < 0 || n > x->bodylen - 4) n = 0;
  hstmsgargs(1, n > 0 ? x->body + 4 : "", n);
  return HPX_RC_FAILED;
}
