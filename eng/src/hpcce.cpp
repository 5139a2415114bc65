// Utility files on the data server: open, close, reopen, buffered reads and writes, seeks, flushes,
// truncation and locks, each request on the library's request connection; an open without a name gets a
// local scratch stream instead. Reads keep the last block they fetched, writes gather bytes until a block
// is full, a write is not contiguous, or a read, truncation, lock or close needs them on the server.
#include "hpcce.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "hpdemem.h"
#include "hpdereq.h"
#include "hpdeassign.h"
#include "hslog.h"
#include "hsmem.h"
#include "vnstream.h"
#include "xkcat.h"
#include "xpprint.h"

namespace {

constexpr int32_t YCEOPN = 51, YCEROP = 52, YCECLO = 53, YCERED = 54, YCEWRT = 55, YCETRC = 57, YCELOK = 66;

const char *platform(const hpde_ce_t *h) { return h->lib->server != nullptr ? h->lib->server->platform : "        "; }

int64_t ipos(double d) { return static_cast<int64_t>(std::trunc(d)); }

unsigned char *body(hpde_conn_t *c) { return reinterpret_cast<unsigned char *>(c->sendbuf) + 12; }

// Grows the connection's buffers for a body of n bytes. Utility-file requests go out without looking at the
// connection's broken flag.
hs_rc_t begin(hpde_conn_t *c, int64_t n) { return hpdegrow(c, 12 + std::max<int64_t>(n, 8)); }

// Sends the frame and reads one reply. A send failure breaks the connection; a receive failure breaks it
// and says so with (2,75).
hs_rc_t exchange(hpde_ce_t *h, int32_t method, int64_t n, hpde_rply_t *reply) {
  hs_rc_t rc = hpdereqsend(h->conn, platform(h), method, n);
  if (rc != 0) return rc;
  rc = hpdereqrecv(h->conn, platform(h), reply);
  if (rc == HPDE_RC_FAILED) xpmsg(2, 75);
  return rc;
}

// A reply that needs nothing but its status: the mapping of error replies, else the message issued.
hs_rc_t plain(hpde_ce_t *h, const hpde_rply_t &reply) {
  if ((reply.severity & 2) != 0) return hpdereqerr(h->conn, &reply, h->lib->level);
  return hpdereqmsg(h->conn, &reply) < 0 ? HSTRACE(HPDE_RC_FAILED) : 0;
}

// The three-piece member message: "MEMBER  ", the member descriptor, a text.
hs_rc_t memmsg(const char *desc, const char *text, int32_t len) {
  xpwrite(3, "MEMBER  ", 8, desc, HPDE_CEDESC, text, len);
  return HPDE_RC_MEMINUSE;
}

// The text of a catalog message without its leading severity mark ("%1z").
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

void freehandle(hpde_ce_t *h) {
  hpdepfree(h->rabuf);
  hpdepfree(h->wbuf);
  hpdepfree(h);
}

// Sends the pending bytes as one YCEWRT. A refused write sets the write-error flag.
hs_rc_t flush(hpde_ce_t *h) {
  if (h->blocksize == 0 || h->pending == 0) return 0;
  hs_rc_t rc = begin(h->conn, 16 + h->pcount);
  if (rc != 0) return rc;
  unsigned char *p = body(h->conn);
  p = hpdeput32(p, h->fileid);
  p = hpdeput64(p, ipos(h->pstart));
  p = hpdeput32(p, h->pcount);
  std::memcpy(p, h->wbuf, static_cast<size_t>(h->pcount));
  hpde_rply_t reply{};
  if ((rc = exchange(h, YCEWRT, 16 + h->pcount, &reply)) != 0) return rc;
  if ((reply.severity & 2) != 0) {
    rc = hpdereqerr(h->conn, &reply, h->lib->level);
    if (rc == HPDE_RC_FAILED) h->werror = 1;
    return rc;
  }
  h->wspace = h->blocksize;
  h->pending = 0;
  h->pos = h->pstart + h->pcount;
  h->pcount = 0;
  h->end = std::max(h->end, h->pos);
  return 0;
}

// A flush that leaves the caller's position where it was.
hs_rc_t flushkeep(hpde_ce_t *h) {
  const double keep = h->pos;
  hs_rc_t rc = flush(h);
  h->pos = keep;
  return rc;
}

// Sends n bytes of the caller at the position as their own YCEWRT.
hs_rc_t direct(hpde_ce_t *h, const char *data, int32_t n) {
  hs_rc_t rc = begin(h->conn, 16 + n);
  if (rc != 0) return rc;
  unsigned char *p = body(h->conn);
  p = hpdeput32(p, h->fileid);
  p = hpdeput64(p, ipos(h->pos));
  p = hpdeput32(p, n);
  std::memcpy(p, data, static_cast<size_t>(n));
  hpde_rply_t reply{};
  if ((rc = exchange(h, YCEWRT, 16 + n, &reply)) != 0) return rc;
  if ((reply.severity & 2) != 0) return hpdereqerr(h->conn, &reply, h->lib->level);
  h->pos += n;
  h->pstart = h->pos;
  h->pcount = 0;
  return 0;
}

// YCETRC: the file cut to `length`.
hs_rc_t truncate(hpde_ce_t *h, int64_t length) {
  hs_rc_t rc = begin(h->conn, 12);
  if (rc != 0) return rc;
  unsigned char *p = body(h->conn);
  p = hpdeput32(p, h->fileid);
  hpdeput64(p, length);
  hpde_rply_t reply{};
  if ((rc = exchange(h, YCETRC, 12, &reply)) != 0) return rc;
  if ((reply.severity & 2) != 0) return hpdereqerr(h->conn, &reply, h->lib->level);
  // The end known to the client follows the file: a later seek to the end goes to the new end.
  h->end = static_cast<double>(length);
  if (h->racount > 0 && h->raoff + h->racount > h->end) h->racount = 0;
  return 0;
}

}  // namespace

int32_t hpdecemode(int32_t f, int64_t o, int32_t *locking) {
  int32_t m;
  if (f & 0x1) m = 1;
  else if ((f & 0x2000) && (f & 0x2)) m = 4;
  else if (f & 0x2) m = 2;
  else if ((f & 0x1000) && (f & 0x8)) m = 16;
  else if ((f & 0x4000) && (f & 0x8)) m = 32;
  else if (f & 0x8) m = 8;
  else m = 0;
  m += (f & 0x400) ? 0x40 : 0x80;
  if (o & 8) m += 0x400;
  if (locking != nullptr) *locking = 0;
  if (o == -1) {
    m += 0x200;
    if (locking != nullptr) *locking = 1;
  }
  return m;
}

hs_rc_t hpcceopn(hpde_anchor_t *anchor, hpde_ce_t **out, hpde_ceopen_t *rec) {
  if (out == nullptr || rec == nullptr) return HSTRACE(HPDE_RC_FAILED);
  *out = nullptr;
  auto *h = static_cast<hpde_ce_t *>(hpdepalloc(sizeof(hpde_ce_t)));
  if (h == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  hpde_lib_t *lib = rec->lib;
  if (lib == nullptr && anchor != nullptr) lib = hpdelibfind(anchor, std::string(rec->libref, 8).c_str());
  if (lib == nullptr) {
    hpdepfree(h);
    return HPDE_RC_NOLIB;
  }
  h->lib = lib;
  h->conn = lib->conn;
  std::memcpy(h->desc, rec, HPDE_CEDESC);
  std::memset(rec->result, 0, sizeof rec->result);

  if (rec->namelen == 0 || rec->name[0] == ' ') {
    hs_rc_t rc = vnstopen(&h->stream);
    if (rc != 0) {
      xprcmsg(rc);
      hpdepfree(h);
      return HSTRACE(HPDE_RC_FAILED);
    }
    *out = h;
    return 0;
  }
  if (h->conn == nullptr) {
    hpdepfree(h);
    return HSTRACE(HPDE_RC_FAILED);
  }
  h->mode = hpdecemode(rec->flags, rec->option, &h->locking);
  hs_rc_t rc = begin(h->conn, 56);
  if (rc != 0) {
    hpdepfree(h);
    return rc;
  }
  unsigned char *p = body(h->conn);
  p = hpdeput32(p, lib->id);
  std::memset(p, ' ', 32);
  std::memcpy(p, rec->name, static_cast<size_t>(std::clamp<int16_t>(rec->namelen, 0, 32)));
  p += 32;
  std::memcpy(p, rec->type, 8);
  p += 8;
  p = hpdeput32(p, h->mode);
  p = hpdeput32(p, 65536);
  hpdeput32(p, 1);
  hpde_rply_t reply{};
  if ((rc = exchange(h, YCEOPN, 56, &reply)) != 0) {
    hpdepfree(h);
    return rc;
  }
  hpde_conn_t *c = h->conn;
  if (reply.status == 2550) {
    char text[256];
    const int32_t n = msgtext(7, 52, text, sizeof text);
    hpdepfree(h);
    return memmsg(reinterpret_cast<const char *>(rec), text, n);
  }
  if (reply.status == 2548) {
    char text[256];
    int32_t n = msgtext(2, 127, text, 200);
    text[n++] = ' ';
    int64_t off = 0;
    if (c->delivered >= 4) off = 4 + int64_t{std::max(hpdeget32(c->recbuf), 0)};  // past the message block
    if (off >= 4 && off + 4 <= c->delivered) {
      const int32_t k = std::clamp<int32_t>(hpdeget32(c->recbuf + off), 0,
                                            static_cast<int32_t>(std::min<int64_t>(c->delivered - off - 4, 255 - n)));
      std::memcpy(text + n, c->recbuf + off + 4, static_cast<size_t>(k));
      n += k;
    }
    hpdepfree(h);
    return memmsg(reinterpret_cast<const char *>(rec), text, n);
  }
  if ((reply.severity & 2) != 0) {
    rc = hpdereqerr(c, &reply, lib->level);
    hpdepfree(h);
    return rc;
  }
  const int64_t off = hpdereqmsg(c, &reply);
  if (off < 0 || c->delivered - off < 32) {
    xpmsg(2, 75);
    hpdepfree(h);
    return HSTRACE(HPDE_RC_FAILED);
  }
  const auto *r = reinterpret_cast<const unsigned char *>(c->recbuf + off);
  h->blocksize = hpdeget32(r);
  h->fileid = hpdeget32(r + 4);
  const int64_t size = (static_cast<int64_t>(static_cast<uint32_t>(hpdeget32(r + 8))) << 32) |
                       static_cast<uint32_t>(hpdeget32(r + 12));
  h->end = static_cast<double>(size);
  std::memset(rec->owner, ' ', 8);
  std::memset(rec->group, ' ', 8);
  if (r[16] != ' ' && r[16] != 0) std::memcpy(rec->owner, r + 16, 8);
  if (r[24] != ' ' && r[24] != 0) std::memcpy(rec->group, r + 24, 8);
  if (h->blocksize <= 0 || h->blocksize > (64 << 20)) {
    // A block size the client cannot hold: the file is closed again rather than used.
    xpmsg(2, 75);
    h->blocksize = 1;
    hpcceclo(h, 0, 0, 0);
    return HSTRACE(HPDE_RC_FAILED);
  }
  h->rabuf = static_cast<char *>(hpdepalloc(static_cast<size_t>(h->blocksize)));
  h->wbuf = static_cast<char *>(hpdepalloc(static_cast<size_t>(h->blocksize)));
  if (h->rabuf == nullptr || h->wbuf == nullptr) {
    hpcceclo(h, 0, 0, 0);
    return HSTRACE(HPDE_RC_NOMEM);
  }
  h->wspace = h->blocksize;
  *out = h;
  return 0;
}

hs_rc_t hpccered(hpde_ce_t *h, void *buffer, int64_t *count) {
  if (h == nullptr || count == nullptr) return HSTRACE(HPDE_RC_FAILED);
  int64_t n = *count;
  if (h->blocksize == 0) {
    const int64_t got = vnstread(h->stream, buffer, n);
    *count = std::max<int64_t>(got, 0);
    return *count != n ? HPDE_RC_SHORT : 0;
  }
  auto *out = static_cast<char *>(buffer);
  int64_t done = 0;
  hs_rc_t rc = 0;
  if (h->pending != 0 && (rc = flushkeep(h)) != 0) return rc;
  h->posset = 0;
  if (h->racount > 0 && h->pos >= h->raoff) {
    const int64_t k = std::min<int64_t>(h->racount - ipos(h->pos - h->raoff), n);
    if (k > 0) {
      std::memcpy(out, h->rabuf + ipos(h->pos - h->raoff), static_cast<size_t>(k));
      h->pos += k;
      done += k;
      n -= k;
    }
  }
  if (n > 0) {
    const int64_t expected = n / h->blocksize + (n % h->blocksize != 0 ? 1 : 0);
    h->racount = 0;
    if ((rc = begin(h->conn, 16)) != 0) return rc;
    unsigned char *p = body(h->conn);
    p = hpdeput32(p, h->fileid);
    p = hpdeput32(p, static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)));
    hpdeput64(p, ipos(h->pos));
    if ((rc = hpdereqsend(h->conn, platform(h), YCERED, 16)) != 0) return rc;
    h->eod = 0;
    double blockoff = h->pos;
    int32_t lastlen = 0, lastcopied = 0;
    hpde_conn_t *c = h->conn;
    for (int64_t i = 0; i < expected && h->eod == 0; i++) {
      hpde_rply_t reply{};
      if ((rc = hpdereqrecv(c, platform(h), &reply)) != 0) {
        if (rc == HPDE_RC_FAILED) xpmsg(2, 75);
        return rc;
      }
      if ((reply.severity & 2) != 0) return hpdereqerr(c, &reply, h->lib->level);
      const int64_t off = hpdereqmsg(c, &reply);
      if (off < 0) return HSTRACE(HPDE_RC_FAILED);
      int32_t len = reply.severity == 1 || c->delivered - off < 4 ? 0 : hpdeget32(c->recbuf + off);
      // A block longer than the reply or the client's block is not believed.
      if (len < 0 || len > c->delivered - off - 4 || len > h->blocksize) {
        c->eos = 1;
        xpmsg(2, 75);
        return HSTRACE(HPDE_RC_FAILED);
      }
      if (len < h->blocksize) h->eod = 1;
      const int64_t k = std::min<int64_t>(len, n);
      std::memcpy(out + done, c->recbuf + off + 4, static_cast<size_t>(k));
      h->pos += k;
      done += k;
      n -= k;
      lastlen = len;
      lastcopied = static_cast<int32_t>(k);
      if (lastlen > lastcopied) {
        std::memcpy(h->rabuf, c->recbuf + off + 4, static_cast<size_t>(lastlen));
        h->raoff = blockoff;
      }
      blockoff += len;
    }
    h->racount = lastlen > lastcopied ? lastlen : 0;
  }
  const bool shortread = done < *count;
  *count = done;
  return shortread ? HPDE_RC_SHORT : 0;
}

hs_rc_t hpccewrt(hpde_ce_t *h, const void *buffer, int64_t *count) {
  if (h == nullptr || count == nullptr) return HSTRACE(HPDE_RC_FAILED);
  const int64_t n = *count;
  if (h->blocksize == 0) {
    *count = vnstwrite(h->stream, buffer, n);
    return 0;
  }
  hs_rc_t rc;
  if (n == 0) {
    if ((rc = flushkeep(h)) != 0) return rc;
    const int64_t at = ipos(h->pos);
    if ((rc = truncate(h, at)) != 0) return rc;
    return 0;
  }
  if (n < 0) return HSTRACE(HPDE_RC_FAILED);
  const auto *in = static_cast<const char *>(buffer);
  if (h->pending != 0 && h->pos != h->pstart + h->pcount && (rc = flushkeep(h)) != 0) return rc;
  h->posset = 0;
  if (h->racount > 0 && h->raoff <= h->pos + n && h->pos <= h->raoff + h->racount) h->racount = 0;
  int64_t done = 0;
  if (h->wspace != 0) {
    const auto k = static_cast<int32_t>(std::min<int64_t>(n, h->wspace));
    if (h->pending == 0) {
      h->pstart = h->pos;
      h->pcount = 0;
    }
    std::memcpy(h->wbuf + h->pcount, in, static_cast<size_t>(k));
    h->wspace -= k;
    h->pcount += k;
    h->pending = 1;
    h->pos += k;
    done = k;
    if (h->wspace == 0 && (rc = flush(h)) != 0) return rc;
  }
  while (n - done >= h->blocksize) {
    if ((rc = direct(h, in + done, h->blocksize)) != 0) return rc;
    done += h->blocksize;
  }
  if (n > done) {
    const auto tail = static_cast<int32_t>(n - done);
    std::memcpy(h->wbuf, in + done, static_cast<size_t>(tail));
    h->wspace = h->blocksize - tail;
    h->pcount = tail;
    h->pending = 1;
    h->pstart = h->pos;
    h->pos += tail;
  }
  *count = n;
  h->end = std::max(h->end, h->pos);
  return 0;
}

hs_rc_t hpcceflush(hpde_ce_t *h) {
  if (h == nullptr) return HSTRACE(HPDE_RC_FAILED);
  return flush(h);
}

hs_rc_t hpcceclo(hpde_ce_t *h, int32_t mode, int32_t word1, int32_t word2) {
  if (h == nullptr) return 0;
  if (h->blocksize == 0) {
    vnstclose(h->stream, word1, word2);
    hpdepfree(h);
    return 0;
  }
  hs_rc_t rc = flush(h);
  if (rc != 0) return rc;
  // The close is sent while the handle still names the file; the handle goes whatever the reply.
  if ((rc = begin(h->conn, 8)) != 0) {
    freehandle(h);
    return rc;
  }
  unsigned char *p = body(h->conn);
  p = hpdeput32(p, h->fileid);
  hpdeput32(p, mode == 1 ? 1 : 0);
  hpde_rply_t reply{};
  rc = exchange(h, YCECLO, 8, &reply);
  if (rc == 0) rc = plain(h, reply);
  freehandle(h);
  return rc;
}

hs_rc_t hpccerop(hpde_ce_t *h, int32_t r) {
  if (h == nullptr) return HSTRACE(HPDE_RC_FAILED);
  if (h->blocksize == 0) {
    xpprintf("we are in ropn");
    return 0;
  }
  (void)flush(h);
  h->pos = 0;
  h->posset = 1;
  int32_t access = (r & 0x1) ? 1 : (r & 0x2) ? 2 : (r & 0x8) ? 8 : 0;
  if (access != 0) h->mode = (h->mode & ~(0x1 | 0x2 | 0x8)) + access;
  else access = h->mode & (0x1 | 0x2 | 0x8);  // no access bit named: the current ones stay
  h->mode = (h->mode & ~(0x40 | 0x80)) | 0x80;
  hs_rc_t rc = begin(h->conn, 8);
  if (rc != 0) return rc;
  unsigned char *p = body(h->conn);
  p = hpdeput32(p, h->fileid);
  hpdeput32(p, access + 0x80);
  hpde_rply_t reply{};
  if ((rc = exchange(h, YCEROP, 8, &reply)) != 0) return rc;
  if ((reply.severity & 2) != 0) return hpdereqerr(h->conn, &reply, h->lib->level);
  return 0;
}

hs_rc_t hpdeceseekd(hpde_ce_t *h, double pos) {
  if (h == nullptr) return HSTRACE(HPDE_RC_FAILED);
  if (h->blocksize == 0) {
    vnstseek(h->stream, pos == -1.0 ? 0 : ipos(pos), pos == -1.0 ? 2 : 0);
    return 0;
  }
  h->pos = pos == -1.0 ? h->end : pos;
  h->posset = 1;
  return 0;
}

hs_rc_t hpdeceseek(hpde_ce_t *h, int64_t pos) { return hpdeceseekd(h, static_cast<double>(pos)); }

hs_rc_t hpdecetelld(hpde_ce_t *h, double *pos) {
  if (h == nullptr || pos == nullptr) return HSTRACE(HPDE_RC_FAILED);
  *pos = h->blocksize == 0 ? static_cast<double>(vnsttell(h->stream)) : h->pos;
  return 0;
}

hs_rc_t hpdecetell(hpde_ce_t *h, int64_t *pos) {
  double d = 0;
  hs_rc_t rc = hpdecetelld(h, &d);
  if (rc == 0) *pos = ipos(d);
  return rc;
}

hs_rc_t hpccetrc(hpde_ce_t *h, int64_t length) {
  if (h == nullptr) return HSTRACE(HPDE_RC_FAILED);
  if (h->blocksize == 0) return HPDE_RC_LOCALTRC;
  hs_rc_t rc = flush(h);
  if (rc != 0) return rc;
  if ((rc = truncate(h, length)) != 0) return rc;
  h->pos = static_cast<double>(length);
  return 0;
}

hs_rc_t hpdenoinfo(void *, int64_t *out) {
  if (out != nullptr) *out = 0;
  return 0;
}

hs_rc_t hpccelok(hpde_ce_t *h, int32_t mode) {
  if (h == nullptr) return HSTRACE(HPDE_RC_FAILED);
  if (h->blocksize == 0) return 0;
  hs_rc_t rc = flush(h);
  if (rc != 0) return rc;
  if ((h->mode & 0x1) != 0) return 0;
  if ((rc = begin(h->conn, 8)) != 0) return rc;
  unsigned char *p = body(h->conn);
  p = hpdeput32(p, h->fileid);
  hpdeput32(p, mode);
  hpde_rply_t reply{};
  if ((rc = exchange(h, YCELOK, 8, &reply)) != 0) return rc;
  if ((reply.severity & 2) != 0) return hpdereqerr(h->conn, &reply, h->lib->level);
  return 0;
}

void hpdececlr(hpde_ce_t *h) {
  if (h != nullptr) h->racount = 0;
}
