// Server utility files over the data server's utility-file methods: open (with the member lock or explicit
// locking), reopen, block reads (one reply per block, the last block kept for the next sequential read),
// gathered writes with whole blocks sent straight from the caller's bytes, truncate, lock and close.
// Positions and sizes travel as 8-byte big-endian integers.
#include "hpxce.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "hpdereq.h"
#include "hpxlib.h"
#include "hpxlibinfo.h"
#include "hpxoeopn.h"
#include "hpxsock.h"
#include "hpxxchg.h"
#include "hstserv.h"
#include "mcnctx.h"

namespace {

constexpr int32_t YCEOPN = 51, YCEROP = 52, YCECLO = 53, YCERED = 54, YCEWRT = 55, YCETRC = 57, YCELOK = 66;

// Every request of a utility file: no disconnected test, a failure marks this connection only.
constexpr int32_t CEFLAGS = HPX_XF_NOCHECK | HPX_XF_OWNSOCK;

unsigned char *u(char *p) { return reinterpret_cast<unsigned char *>(p); }

int64_t get64(const char *p) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(hpdeget32(p))) << 32) |
                              static_cast<uint32_t>(hpdeget32(p + 4)));
}

// The reply body after its leading text: the text (bounded by the body) and what follows it.
struct replytext {
  const char *text = "";
  int32_t len = 0;
  const char *rest = nullptr;
  int64_t restlen = 0;
};

replytext skiptext(const hpxxchg_t &x) {
  replytext r;
  int32_t n = x.bodylen >= 4 ? hpdeget32(x.body) : 0;
  if (n < 0 || n > x.bodylen - 4) n = x.bodylen >= 4 ? static_cast<int32_t>(x.bodylen - 4) : 0;
  if (x.bodylen >= 4) {
    r.text = x.body + 4;
    r.len = n;
    r.rest = x.body + 4 + n;
    r.restlen = x.bodylen - 4 - n;
  }
  return r;
}

// A successful reply's text shown as a warning (severity bit value 1) or a note (any other severity).
void shownote(const hpxxchg_t &x) {
  if (x.severity == 0) return;
  const replytext t = skiptext(x);
  char s[256];
  int32_t n = std::min<int32_t>(t.len, 255);
  std::memcpy(s, t.text, static_cast<size_t>(n));
  while (n > 0 && s[n - 1] == '\0') --n;
  s[n] = '\0';
  hstmsg(611, (x.severity & 1) != 0 ? 77 : 78, s);
}

int32_t xflags(const hpxce_t *h, bool open) {
  return CEFLAGS | (open && h->lib->dynlock != 0 ? HPX_XF_WAITDYN : 0);
}

// The lock owner: the 32-bit value the host context points at from offset 448, else from offset 32.
int32_t owner(void *engctx) {
  if (engctx == nullptr) return 0;
  const char *c = static_cast<const char *>(engctx);
  const int32_t *p = nullptr;
  std::memcpy(&p, c + 448, sizeof p);
  if (p == nullptr) std::memcpy(&p, c + 32, sizeof p);
  return p != nullptr ? *p : 0;
}

void freehandle(hpxce_t *h) {
  mcnfree(h->rbuf);
  mcnfree(h->wbuf);
  mcnfree(h);
}

// The member in use: "MEMBER  ", the member identification and the holder, as three inserts.
hs_rc_t inuse(const hpxce_t *h, const hpxxchg_t &x) {
  char third[300];
  int32_t n = 0;
  const char *t = nullptr;
  int32_t len = 0;
  if (hstmsgtext(611, x.status == 2550 ? 300 : 127, &t, &len) == 0 && t != nullptr && len > 0) {
    n = std::min<int32_t>(len, 100);
    std::memcpy(third, t, static_cast<size_t>(n));
  }
  if (x.status == 2548) {
    const replytext r = skiptext(x);
    third[n++] = ' ';
    int32_t m = std::min<int32_t>(r.len, static_cast<int32_t>(sizeof third) - n);
    while (m > 0 && r.text[m - 1] == '\0') --m;
    std::memcpy(third + n, r.text, static_cast<size_t>(m));
    n += m;
  }
  hstmsgargs(3, "MEMBER  ", 8, h->openrec, 80, third, n);
  return HPX_RC_MEMUSE;
}

// One YCEWRT of n bytes at pos: the request fields in the frame, the bytes sent from where they lie (the
// write buffer, or the caller's memory for whole blocks).
hs_rc_t sendwrite(hpxce_t *h, double pos, const char *data, int32_t n) {
  hpxxchg_t x;
  hpxxinit(&x, h->lib, xflags(h, false));
  hs_rc_t rc = 0;
  char *b = hpxxbody(&x, 16, &rc);
  if (b == nullptr) return rc;
  hpdeput32(u(b), h->fileid);
  hpdeput64(u(b + 4), static_cast<int64_t>(pos));
  hpdeput32(u(b + 12), n);
  if ((rc = hpxxsendtail(&x, YCEWRT, data, n)) != 0) return rc;
  return hpxxrecv(&x);
}

// A request of fixed fields only: fileid, then the 32-bit or 64-bit value.
hs_rc_t sendsmall(hpxce_t *h, int32_t method, int64_t value, bool wide, hpxxchg_t *x) {
  hpxxinit(x, h->lib, xflags(h, false));
  hs_rc_t rc = 0;
  char *b = hpxxbody(x, wide ? 12 : 8, &rc);
  if (b == nullptr) return rc;
  hpdeput32(u(b), h->fileid);
  if (wide) hpdeput64(u(b + 4), value);
  else hpdeput32(u(b + 4), value);
  return hpxxdo(x, method);
}

// Writing out keeps the caller's position when asked.
hs_rc_t flushkeep(hpxce_t *h) {
  const double before = h->pos;
  const hs_rc_t rc = hpxceflush(h);
  if (rc == 0) h->pos = before;
  return rc;
}

hs_rc_t truncate(hpxce_t *h, int64_t p) {
  if (hs_rc_t rc = hpxceflush(h); rc != 0) return rc;
  hpxxchg_t x;
  if (hs_rc_t rc = sendsmall(h, YCETRC, p, true, &x); rc != 0) return rc;
  h->pos = static_cast<double>(p);
  h->rlen = 0;  // the kept block may lie past the new end
  h->rstart = 0;
  return 0;
}

}  // namespace

int32_t hpxcemode(uint32_t f, bool locking) {
  int32_t m = 0;
  if ((f & 0x1) != 0) m = 1;
  else if ((f & 0x2) != 0 && (f & 0x20000000) != 0) m = 4;
  else if ((f & 0x2) != 0) m = 2;
  else if ((f & 0x8) != 0 && (f & 0x80000000) != 0) m = 0x10;
  else if ((f & 0x8) != 0 && (f & 0x10000000) != 0) m = 0x20;
  else if ((f & 0x8) != 0) m = 8;
  m |= (f & 0x4000000) != 0 ? 0x40 : 0x80;
  if (locking) m |= 0x200;
  return m;
}

hs_rc_t hpxceopn(void *engctx, hpxce_t **out, hpxcerec_t *rec) {
  *out = nullptr;
  hpxlib_t *lib = rec->lib != nullptr ? rec->lib : hpxlibfind(nullptr, rec->libref, engctx);
  if (lib == nullptr) return HPX_RC_NOLIBREF;
  auto *h = static_cast<hpxce_t *>(mcnalloc(sizeof(hpxce_t)));
  if (h == nullptr) return HPX_RC_NOMEM;
  std::memset(h, 0, sizeof *h);
  std::memcpy(h->openrec, rec, 80);
  std::memset(rec->out, 0, sizeof rec->out);
  h->locking = rec->lockreq == -1 ? 1 : 0;
  h->mode = hpxcemode(rec->flags, h->locking != 0);
  h->lib = lib;
  h->conn = lib->sock;

  hpxxchg_t x;
  hpxxinit(&x, lib, xflags(h, true) | HPX_XF_OWNERR);
  hs_rc_t rc = 0;
  char *b = hpxxbody(&x, 56, &rc);
  if (b == nullptr) {
    freehandle(h);
    return rc;
  }
  hpdeput32(u(b), lib->libid);
  std::memset(b + 4, ' ', 32);
  const int32_t nl = std::clamp<int32_t>(rec->namelen, 0, 32);
  std::memcpy(b + 4, rec->name, static_cast<size_t>(nl));
  std::memcpy(b + 36, rec->type, 8);
  hpdeput32(u(b + 44), h->mode);
  hpdeput32(u(b + 48), 65536);
  hpdeput32(u(b + 52), owner(engctx));
  if ((rc = hpxxdo(&x, YCEOPN)) != 0) {
    freehandle(h);
    return rc;
  }
  if (x.status == 2550 || x.status == 2548) {
    rc = inuse(h, x);
    freehandle(h);
    return rc;
  }
  if ((rc = hpxxerror(&x)) != 0) {
    freehandle(h);
    return rc;
  }
  const replytext t = skiptext(x);
  if (t.restlen < 16 || hpdeget32(t.rest) <= 0 || hpdeget32(t.rest) > HPX_XCHGMAX) {
    hstmsg(611, 75);  // a reply without its fields: the server is out of step
    hpxxbreak(&x);
    freehandle(h);
    return HPX_RC_FAILED;
  }
  shownote(x);
  h->blksize = hpdeget32(t.rest);
  h->fileid = hpdeget32(t.rest + 4);
  h->size = static_cast<double>(get64(t.rest + 8));
  h->rbuf = static_cast<char *>(mcnalloc(static_cast<size_t>(h->blksize)));
  h->wbuf = static_cast<char *>(mcnalloc(static_cast<size_t>(h->blksize)));
  if (h->rbuf == nullptr || h->wbuf == nullptr) {
    // The server holds the file open: close it there again.
    hpxxchg_t c;
    (void)sendsmall(h, YCECLO, 0, false, &c);
    freehandle(h);
    return HPX_RC_NOMEM;
  }
  h->wroom = h->blksize;
  rec->size = h->size;
  *out = h;
  return 0;
}

hs_rc_t hpxceflush(hpxce_t *h) {
  if (h->pending == 0) return 0;
  if (hs_rc_t rc = sendwrite(h, h->wstart, h->wbuf, h->wlen); rc != 0) return rc;
  h->pos = h->wstart + h->wlen;
  h->wroom = h->blksize;
  h->pending = 0;
  h->wlen = 0;
  h->size = std::max(h->size, h->pos);
  return 0;
}

hs_rc_t hpxcewrite(hpxce_t *h, const void *data, int32_t *count) {
  int32_t n = *count;
  if (n == 0) return truncate(h, static_cast<int64_t>(h->pos));
  if (n < 0) return HPX_RC_FAILED;
  const char *p = static_cast<const char *>(data);
  if (h->pending != 0 && h->pos != h->wstart + h->wlen) {
    if (hs_rc_t rc = flushkeep(h); rc != 0) return rc;
  }
  if (h->rlen > 0 && h->pos <= h->rstart + h->rlen && h->pos + n >= h->rstart) h->rlen = 0;
  const bool hadroom = h->wroom != 0;
  if (hadroom) {
    const int32_t m = std::min(h->wroom, n);
    if (h->pending == 0) h->wstart = h->pos;
    std::memcpy(h->wbuf + h->wlen, p, static_cast<size_t>(m));
    h->pending = 1;
    h->wroom -= m;
    h->wlen += m;
    h->pos += m;
    n -= m;
    p += m;
    if (h->wroom == 0) {
      if (hs_rc_t rc = hpxceflush(h); rc != 0) return rc;
    }
  } else if (hs_rc_t rc = hpxceflush(h); rc != 0) {
    return rc;
  }
  while (n >= h->blksize) {
    if (hs_rc_t rc = sendwrite(h, h->pos, p, h->blksize); rc != 0) return rc;
    h->pos += h->blksize;
    h->wstart = h->pos;
    h->wlen = 0;
    p += h->blksize;
    n -= h->blksize;
  }
  int32_t placed = 0;
  if (n > 0) {
    std::memcpy(h->wbuf, p, static_cast<size_t>(n));
    h->wroom = h->blksize - n;
    h->wlen = n;
    h->pending = 1;
    h->wstart = h->pos;
    h->pos += n;
    placed = n;
  }
  *count = placed;
  h->size = std::max(h->size, h->pos);
  return 0;
}

hs_rc_t hpxcetrunc(hpxce_t *h, int32_t pos) { return truncate(h, pos); }

hs_rc_t hpxcered(hpxce_t *h, void *buf, int32_t *count) {
  int32_t n = *count;
  char *out = static_cast<char *>(buf);
  int32_t delivered = 0;
  *count = 0;
  if (n < 0) return HPX_RC_FAILED;
  if (h->pending != 0) {
    if (hs_rc_t rc = flushkeep(h); rc != 0) return rc;
  }
  if (h->rlen > 0 && h->pos >= h->rstart) {
    const double left = h->rlen - (h->pos - h->rstart);
    if (left > 0) {
      const auto t = static_cast<int32_t>(std::min<double>(n, left));
      std::memcpy(out, h->rbuf + static_cast<int64_t>(h->pos - h->rstart), static_cast<size_t>(t));
      h->pos += t;
      n -= t;
      delivered = t;
    }
  }
  if (n > 0) {
    const int64_t blocks = (int64_t{n} + h->blksize - 1) / h->blksize;
    h->rstart = 0;
    h->rlen = 0;
    hpxxchg_t x;
    hpxxinit(&x, h->lib, xflags(h, false));
    hs_rc_t rc = 0;
    char *b = hpxxbody(&x, 16, &rc);
    if (b == nullptr) return rc;
    hpdeput32(u(b), h->fileid);
    hpdeput32(u(b + 4), n);
    hpdeput64(u(b + 8), static_cast<int64_t>(h->pos));
    if ((rc = hpxxsend(&x, YCERED)) != 0) return rc;
    const bool view = std::memcmp(h->openrec + 66, "VIEW    ", 8) == 0;
    for (int64_t i = 0; i < blocks; ++i) {
      if ((rc = hpxxrecv(&x)) != 0) {
        *count = delivered;
        return rc;
      }
      const replytext t = skiptext(x);
      int32_t d = t.restlen >= 4 && x.severity != 1 ? hpdeget32(t.rest) : 0;
      if (d < 0 || d > t.restlen - 4 || d > h->blksize) {
        hstmsg(611, 75);  // data beyond the reply or the block: the server is out of step
        hpxxbreak(&x);
        *count = delivered;
        return HPX_RC_FAILED;
      }
      const char *data = t.rest != nullptr ? t.rest + 4 : nullptr;
      const double blockpos = h->pos;
      int32_t used = 0;
      if (h->pos == 0 && view && d >= 8 && std::memcmp(data, "ZORESQL ", 8) == 0) {
        // A stored view's header is handed over at the size the host reads.
        const int32_t hs = d >= 68 && std::memcmp(data + 64, "0003", 4) == 0 ? 64 : 120;
        const int32_t c = std::min(n, hs);
        std::memcpy(out + delivered, data, static_cast<size_t>(c));
        std::memset(out + delivered + c, 0, static_cast<size_t>(n - c));
        used = d;  // nothing of this block is kept
        h->pos = hs;
        delivered += n;
        n = 0;
      } else {
        used = std::min(d, n);
        if (used > 0) std::memcpy(out + delivered, data, static_cast<size_t>(used));
        delivered += used;
        n -= used;
        h->pos += used;
      }
      if (d > used) {
        std::memcpy(h->rbuf, data, static_cast<size_t>(d));
        h->rstart = blockpos;
        h->rlen = d;
      } else {
        h->rstart = 0;
        h->rlen = 0;
      }
      if (d < h->blksize) break;
    }
  }
  *count = delivered;
  return n > 0 ? HPX_RC_CEEOF : 0;
}

hs_rc_t hpxcetell2(hpxce_t *h, double *pos) {
  *pos = h->pos;
  return 0;
}

hs_rc_t hpxcetell(hpxce_t *h, int32_t *pos) {
  *pos = static_cast<int32_t>(h->pos);
  return 0;
}

hs_rc_t hpxceseek2(hpxce_t *h, double pos) {
  h->pos = std::trunc(pos) == -1 ? h->size : pos;
  return 0;
}

hs_rc_t hpxceseek(hpxce_t *h, int32_t pos) {
  h->pos = pos == -1 ? h->size : pos;
  return 0;
}

hs_rc_t hpxcelok(hpxce_t *h, int32_t op) {
  if (hs_rc_t rc = hpxceflush(h); rc != 0) return rc;
  if ((h->mode & 1) != 0) return 0;
  hpxxchg_t x;
  return sendsmall(h, YCELOK, op, false, &x);
}

hs_rc_t hpxcerop(hpxce_t *h, uint32_t f) {
  (void)hpxceflush(h);
  h->pos = 0;
  h->rlen = 0;  // the file may be another one now (a replacing reopen)
  h->rstart = 0;
  const int32_t access = (f & 0x1) != 0 ? 1 : (f & 0x2) != 0 ? 2 : (f & 0x8) != 0 ? 8 : 0;
  if (access != 0) h->mode = (h->mode & ~0xb) | access;
  const int32_t format = (f & 0x2000000) != 0 ? 0x80 : (f & 0x4000000) != 0 ? 0x40 : 0;
  if (format != 0) h->mode = (h->mode & ~0xc0) | format;
  hpxxchg_t x;
  return sendsmall(h, YCEROP, access | format, false, &x);
}

hs_rc_t hpxceclose(hpxce_t *h, int32_t option) {
  if (hs_rc_t rc = hpxceflush(h); rc != 0) return rc;
  // The request goes out before the handle that names it is freed.
  hpxxchg_t x;
  const hs_rc_t rc = sendsmall(h, YCECLO, option & 1, false, &x);
  freehandle(h);
  if (rc == 0) shownote(x);
  return rc;
}

hs_rc_t hpxceinfo(hpxce_t *h, int32_t kind, void *result) {
  char *r = static_cast<char *>(result);
  const int64_t zero = 0;
  switch (kind) {
    case 1:
      std::memcpy(r + 184, &h->size, 8);
      std::memcpy(r + 192, &zero, 8);
      std::memcpy(r + 200, &zero, 8);
      return 0;
    case 2:
      std::memcpy(r, &h->size, 8);
      return 0;
    case 3:
    case 4:
      std::memcpy(r, &zero, 8);
      return HPX_RC_CEKIND;
    default:
      return 0;
  }
}
