// The read side of an open member: slot 53 dispatches the host's fetch request; a stream starts with a
// sequential (YOEGST) or positioned (YOEPNT) request; row blocks come on the member's data connection,
// plain or run-length coded, and are handed out in place one row a call by the routine the host finds in
// its cell. Every block length is bounded by the receive area before anything is read for it.
#include "hpxfetch.h"

#include <cstring>

#include "hpdereq.h"
#include "hpxconn.h"
#include "hpxdsock.h"
#include "hpxlib.h"
#include "hpxlogin.h"
#include "hpxmem.h"
#include "hpxoefor.h"
#include "hpxpoint.h"
#include "hpxrledec.h"
#include "hpxsock.h"
#include "hpxxchg.h"
#include "hstserv.h"
#include "mcmacvar.h"
#include "mcnctx.h"
#include "mcutil.h"

namespace {

hpxfreq_t *freq(void *p) { return static_cast<hpxfreq_t *>(p); }

bool numbered(const hpxmem_t *m) { return m->noobs == 0; }
int64_t rowsize(const hpxmem_t *m) { return int64_t{m->rowlen} + (numbered(m) ? 8 : 0); }
bool gone(const hpxmem_t *m) { return m->lib->sock == nullptr || m->lib->sock->broken != 0; }
bool reclock(const hpxmem_t *m) { return (m->oflags & 0x38000) != 0; }

// A row's number in the server's byte order.
int64_t rownum(const hpxmem_t *m, const char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if (m->swap != 0) v = __builtin_bswap64(v);
  return static_cast<int64_t>(v);
}

// The data connection failed: it and its companion are lost, (611, 75).
hs_rc_t datafail(hpxmem_t *m) {
  if (hpxsock_t *d = m->xfer.datasock; d != nullptr) {
    d->broken = 1;
    if (d->twin != nullptr) d->twin->broken = 1;
  }
  hstmsg(611, 75);
  return HPX_RC_FAILED;
}

// Exactly n bytes from the data connection: wait 0 at once, otherwise after an interruptible wait beside
// the pump (a stream the server sorts before its first block).
bool readn(hpxsock_t *d, void *buffer, int64_t n, int32_t wait) {
  if (wait == 0) return hpxread(d, buffer, n, d->attn, d->node, nullptr, 0) == 0;
  hpxfdset_t set{};
  set.count = 1;
  set.fd[0] = d->sock;
  return hpxread(d, buffer, n, d->attn, d->node, &set, 1) == 0;
}

// One byte on the data connection (acknowledgement 0 or the stop byte 1).
hs_rc_t databyte(hpxmem_t *m, unsigned char b) {
  hpxsock_t *d = m->xfer.datasock;
  if (d == nullptr || d->broken != 0 || !hpxwrite(d, &b, 1)) return datafail(m);
  return 0;
}

// The block length could not be read: the server's own reason is asked for (YOESTS), and the read fails
// whatever it says, for the connection is out of step.
hs_rc_t lengthlost(hpxmem_t *m) {
  hpxsock_t *d = m->xfer.datasock;
  d->broken = 1;
  if (d->twin != nullptr) d->twin->broken = 1;
  hpxxchg_t x;
  hpxxinit(&x, m->lib, HPX_XF_OWNERR);
  hs_rc_t rc = 0;
  auto *p = reinterpret_cast<unsigned char *>(hpxxbody(&x, 4, &rc));
  if (p == nullptr) return rc;
  hpdeput32(p, m->mid);
  if ((rc = hpxxdo(&x, HPX_M_STATUS)) != 0) return rc;
  if ((x.severity & 2) != 0) return hpxxerror(&x);
  hstmsg(611, 75);
  return HPX_RC_FAILED;
}

// A block that does not decompress: the first of a stream reports (611, 130) as the insert, a later one
// prints its line.
hs_rc_t undecoded(bool first) {
  if (!first) {
    hstprint("%1z-Error from decompression routine");
    return HPX_RC_FAILED;
  }
  const char *t = nullptr;
  int32_t n = 0;
  char text[256] = {};
  if (hstmsgtext(611, 130, &t, &n) == 0 && t != nullptr && n > 0) {
    n = n > 255 ? 255 : n;
    std::memcpy(text, t, static_cast<size_t>(n));
  } else {
    n = 0;
  }
  hstmsgargs(1, text, n + 1);
  return HPX_RC_FAILED;
}

// One block into the handle: the length (bounded by the receive area), the bytes, decoded into rowbuf2
// when coded; a plain length that is not whole rows is refused. Rows in *rows and the block's row numbers
// in obsarr.
hs_rc_t readblock(hpxmem_t *m, int32_t wait, bool first, int64_t *rows) {
  *rows = 0;
  hpxsock_t *d = m->xfer.datasock;
  if (d == nullptr || d->broken != 0) return datafail(m);
  unsigned char lenb[4];
  if (!readn(d, lenb, 4, wait)) return lengthlost(m);
  uint32_t u;
  std::memcpy(&u, lenb, 4);
  if (m->swap != 0) u = __builtin_bswap32(u);
  const auto h = static_cast<int32_t>(u);
  const int64_t n = h < 0 ? -int64_t{h} : int64_t{h};
  if (d->outbuf == nullptr || n > d->outcap) return datafail(m);
  if (!readn(d, d->outbuf, n, 0)) return datafail(m);
  int64_t plain = n;
  m->blkbase = d->outbuf;
  if (h > 0) {
    plain = m->rowbuf2 != nullptr ? hpxrledec(1, m->rowbuf2, d->outbuf, m->xfer.bufsize, h) : -1;
    if (plain < 0) return undecoded(first);
    m->blkbase = m->rowbuf2;
  }
  const int64_t rs = rowsize(m);
  if (rs <= 0 || plain % rs != 0) return datafail(m);
  const int64_t k = plain / rs;
  m->rowpos = m->blkbase;
  m->npend = static_cast<int32_t>(k);
  if (numbered(m) && k > 0) {
    // The row numbers, for a reposition inside the block: consecutive ones are addressed by subtraction.
    if (m->obsarr == nullptr || m->obscap < k) {
      mcnfree(m->obsarr);
      m->obscap = 0;
      const int64_t cap = (int64_t{d->outcap} > m->xfer.bufsize ? d->outcap : m->xfer.bufsize) / rs + 1;
      m->obsarr = static_cast<int64_t *>(mcnalloc(static_cast<size_t>(cap) * 8));
      if (m->obsarr != nullptr) m->obscap = cap;
    }
    if (m->obsarr != nullptr) {
      m->obscount = k;
      m->obsfirst = rownum(m, m->blkbase);
      std::memset(m->obsarr, 0, static_cast<size_t>(k) * 8);
      const bool all = m->where != nullptr || m->ordered != 0 || m->ixmode != 0 ||
                       (m->mattr != nullptr && m->mattr->deleted != 0);
      for (int64_t i = 0; all && i < k; ++i) {
        const int64_t no = rownum(m, m->blkbase + i * rs);
        m->obsarr[i] = no;
        if (no != m->obsfirst + i) m->obsfirst = 0;
      }
    }
  }
  const int64_t perblock = m->oinfo != nullptr ? m->oinfo->blkrows : m->blkrows;
  m->ixshort = m->ixfirst != 0 && k < perblock ? 1 : 0;
  m->ixfirst = 0;
  *rows = k;
  return 0;
}

// The conflict inserts of a row another user holds: the word, the member's name and (611, 300).
void conflict(const hpxmem_t *m, const char *word8) {
  const char *t = nullptr;
  int32_t n = 0;
  if (hstmsgtext(611, 300, &t, &n) != 0 || t == nullptr || n < 0) {
    t = "";
    n = 0;
  }
  hstmsgargs(3, word8, 8, m->memid, 80, t, n);
}

// The first row of a block just read (`starter`: the block that started the stream).
hs_rc_t firstrow(hpxmem_t *m, hpxfreq_t *r, bool starter) {
  m->rdcount += 1;
  m->npend -= 1;
  m->updrow = 0;
  hs_rc_t code = 0;
  if (!numbered(m)) {
    m->currow = m->rdcount;
    r->row = m->rowpos;
  } else {
    const int64_t no = rownum(m, m->rowpos);
    m->currow = no;
    r->row = m->rowpos + 8;
    if (no < 0) {
      m->currow = -no;
      const bool warn = m->lockwarn != 0;
      if (!starter) {
        code = warn ? HPX_RC_LOCKEDLW : HPX_RC_LOCKED;
        if (!warn) conflict(m, "RECORD  ");
      } else if (m->seqmode != 0) {
        code = warn ? HPX_RC_LOCKEDW : HPX_RC_LOCKED;
        uint8_t pos[48] = {};
        pos[0] = 102;
        std::memcpy(pos + 8, &m->currow, 8);
        char *scratch = nullptr;
        const int64_t at = m->currow;
        (void)hpxoeger(r->rec, pos, &scratch);  // reports the holder while the row is still locked
        m->currow = at;
        if (!warn) conflict(m, "RECORD  ");
      } else {
        hpxrdholder(m, m->pntnames + 8, m->pntnames, m->pntconn);  // name B, then name A
        code = warn ? HPX_RC_GOTLOCKEDW : HPX_RC_GOTLOCKED;
      }
    }
    if (m->where != nullptr && m->xscr != nullptr && code == 0) {
      std::memcpy(m->xscr, r->row, static_cast<size_t>(m->rowlen));
      m->savedobs = m->currow;
    } else {
      m->savedobs = 0;
    }
    std::memcpy(m->pendpos + 8, &m->currow, 8);
    m->pendpos[0] = 4;
  }
  m->rowpos += rowsize(m);
  hpxrdanswer(m, r);
  return code;
}

// A sequential stream without further rows stopped: the stop byte (synchronous delivery keeps the data
// connection) or the data connection closed, then YOEGTR, whose reply comes only when it fails.
hs_rc_t stopstream(hpxmem_t *m) {
  if (m->syncrd != 0) {
    hpxsock_t *d = m->xfer.datasock;
    if (m->stopsent == 0 && d != nullptr && d->broken == 0) {
      const unsigned char one = 1;
      if (!hpxwrite(d, &one, 1)) hpxrddrop(m);
      m->stopsent = 1;
    }
  } else {
    hpxrddrop(m);
  }
  hpxrdcell(m, m->rd_fetch);
  m->obscount = 0;
  m->currow = m->nobs + 1;
  m->rdcount = 0;
  m->rdstarted = 0;
  hpxxchg_t x;
  hpxxinit(&x, m->lib, HPX_XF_OWNERR);
  hs_rc_t rc = 0;
  auto *p = reinterpret_cast<unsigned char *>(hpxxbody(&x, 4, &rc));
  if (p == nullptr) return rc;
  hpdeput32(p, m->mid);
  if (hpxxsend(&x, HPX_M_GETSTOP) != 0) return HPX_RC_FAILED;
  m->streamend = 1;
  return HPX_RC_EOF;
}

// The rows of a transcoding member would reach the host in the server's form: refused before a request.
hs_rc_t untranscoded(void) {
  static const char text[] = "The rows of this member need a conversion the engine cannot make.";
  hstmsgargs(1, text, static_cast<int32_t>(sizeof text));
  return HPX_RC_FAILED;
}

// The note text of a stream start, line by line; an empty line is a lone newline, the last piece is
// written without its terminating zero.
void printnote(const char *text, int64_t len) {
  char line[1024];
  int64_t at = 0;
  while (at < len) {
    int64_t end = at;
    while (end < len && text[end] != '\n') ++end;
    int64_t n = end - at;
    if (end == len && n > 0 && text[end - 1] == '\0') --n;
    if (end < len && n == 0) {
      hstprint("%s", "\n");
    } else if (n > 0) {
      n = n < int64_t{sizeof line} - 1 ? n : int64_t{sizeof line} - 1;
      std::memcpy(line, text + at, static_cast<size_t>(n));
      line[n] = '\0';
      hstprint("%s", line);
    }
    at = end + 1;
  }
}

// The YOEPNT reply: the holder names, and the status of the positioned start.
hs_rc_t pointreply(hpxmem_t *m, const hpxxchg_t &x, int64_t asked) {
  std::memset(m->pntnames, ' ', sizeof m->pntnames);
  m->pntconn = 0;
  if (x.bodylen >= 20) {
    std::memcpy(m->pntnames, x.body, 16);
    m->pntconn = hpdeget32(x.body + 16);
  }
  m->noobs = 0;
  if (!((m->oflags & 0x200) != 0 && reclock(m))) m->pospend = 0;
  if ((x.severity & 2) != 0) return hpxxerror(&x);
  switch (x.status) {
    case 518:
    case 1502:
      m->streamend = 1;
      m->currow = m->nobs + 1;
      return HPX_RC_EOF;
    case 1510:
      return HPX_RC_PT1510;
    case 1511:
      m->currow = asked;
      return HPX_RC_NOSUCHROW;
    case 1512:
      m->currow = 0;
      return HPX_RC_BEFORE1;
    default:
      m->rdstarted = 1;
      return 0;
  }
}

// The YOEGST reply: the delivery mode and the note.
hs_rc_t startreply(hpxmem_t *m, hpxxchg_t &x) {
  if ((x.severity & 2) != 0) return hpxxerror(&x);
  const char *b = x.body;
  const int64_t have = x.bodylen;
  auto damaged = [&] {
    hpxxbreak(&x);
    hstmsg(611, 75);
    return HPX_RC_FAILED;
  };
  if (have < 8) return damaged();
  const int32_t tl = hpdeget32(b);
  if (tl < 0 || tl > have - 8) return damaged();
  int64_t at = 4 + int64_t{tl};
  const int32_t mode = hpdeget32(b + at);
  at += 4;
  m->noobs = mode;
  if (mode == -1) hstmsg(611, 289);
  if (x.kind != 18 && at + 4 <= have) {
    const int32_t nl = hpdeget32(b + at);
    at += 4;
    if (nl > 0 && nl <= have - at) printnote(b + at, nl);
  }
  hpxrdcell(m, numbered(m) ? m->rd_blkb : m->rd_blk2b);
  m->rdstarted = 1;
  return 0;
}

// VORNPARR=YES asks for a parallel read.
bool parallel(void) {
  char v[256];
  int32_t n = 0;
  return mcgetmacvar("VORNPARR", v, sizeof v, &n) == 0 && n >= 3 && mckwcmp(v, 3, "YES", 3) == 0;
}

}  // namespace

void hpxrdinit(hpxmem_t *m) {
  m->rd_fetch = hpxfetch;
  m->rd_blk2a = m->rd_blk2b = hpxrdblk2;
  m->rd_blka = m->rd_blkb = hpxrdblk;
  m->rd_point = reinterpret_cast<hpxrd_fn>(reinterpret_cast<void (*)()>(hpxsetpos));
  m->rd_alt1 = hpxrowstep;
  m->rd_alt2 = hpxobsstep;
  m->rdcell = hpxfetch;
  m->currow = 0;
}

void hpxrdcell(hpxmem_t *m, hs_rc_t (*routine)(void *)) {
  m->rdcell = routine;
  if (m->hostrd != nullptr) m->hostrd[0] = reinterpret_cast<void *>(routine);
}

uint8_t *hpxrdretpos(hpxmem_t *m) {
  std::memset(m->retpos, 0, sizeof m->retpos);
  m->retpos[0] = 2;
  std::memcpy(m->retpos + 8, &m->currow, 8);
  return m->retpos;
}

void hpxrdanswer(hpxmem_t *m, hpxfreq_t *req) {
  req->rownum = m->currow;
  req->answer = hpxrdretpos(m);
}

void hpxrddrop(hpxmem_t *m) {
  hpxsockrelease(m->xfer.datasock);
  m->xfer.datasock = nullptr;
}

void hpxrdholder(const hpxmem_t *m, const char *first, const char *second, int32_t conn) {
  char line[72] = {};
  int32_t n = hstbfmt(line, 70,
                      m->lockwarn != 0 ? "%2z%8b(%8b connection id %d) is using this observation"
                                       : "%1z%8b(%8b connection id %d) is using this observation",
                      first, second, conn);
  n = n < 0 ? 0 : n > 69 ? 69 : n;
  line[n] = '\0';
  hstmsgargs(1, line, n + 1);
}

void hpxrdpend(hpxmem_t *m, uint8_t kind, int64_t row) {
  std::memset(m->pendpos, 0, sizeof m->pendpos);
  m->pendpos[0] = kind;
  std::memcpy(m->pendpos + 8, &row, 8);
}

void hpxrdtypepos(const hpxfreq_t *r, bool point, uint8_t *pos) {
  std::memset(pos, 0, 48);
  const uint32_t t = r->type;
  // Slot 59 knows the types 1 to 5, 7 and 9; any other is the current row again (a zero record).
  if (point && (t == 0 || t == 6 || t == 8 || t > 9)) return;
  if ((t == 2 || t == 102) && r->pos != nullptr) std::memcpy(pos, r->pos, 48);
  if (t == 4 || t == 6) std::memcpy(pos + 8, &r->rownum, 8);
  static const uint8_t kinds[10] = {0, 1, 0, 3, 2, 5, 6, 7, 0, 9};  // type 2 keeps the record's kind
  if (t < 10 && t != 2) pos[0] = kinds[t];
  if (t == 102) pos[0] = 102;
  if ((t == 2 || t == 4) && (r->flags & 3) != 0) pos[0] = (r->flags & 1) != 0 ? 15 : 17;
}

void hpxrdhead(const hpxmem_t *m, unsigned char *h, int32_t method, int32_t total) {
  const bool host = hpxxhostorder(m->lib->conn != nullptr ? m->lib->conn->platform : "        ");
  const int32_t words[2] = {method, total};
  for (int w = 0; w < 2; ++w) {
    if (host) std::memcpy(h + 4 * w, &words[w], 4);
    else hpdeput32(h + 4 * w, words[w]);
  }
  std::memcpy(h + 8, "METH", 4);
}

int64_t hpxrdpendrow(const hpxmem_t *m) {
  int64_t row;
  std::memcpy(&row, m->pendpos + 8, 8);
  return row;
}

hs_rc_t hpxfetch(void *arg) {
  hpxfreq_t *r = freq(arg);
  hpxmem_t *m = r->rec->mem;
  const auto cell = [&]() -> hs_rc_t { return m->rdcell != hpxfetch ? m->rdcell(arg) : hpxoegtr(arg); };
  // 1. An index-point stream.
  if (m->ixmode != 0) {
    if (m->rdstarted == 0) return hpxoegtr(arg);
    if (r->type == 7) {
      uint8_t pos[48] = {};
      pos[0] = 102;
      std::memcpy(pos + 8, &m->currow, 8);
      const hs_rc_t rc = hpxoeger(r->rec, pos, &r->row);
      hpxrdanswer(m, r);
      return rc;
    }
    if (m->npend <= 0 || m->streamend != 0) return hpxrdblk(arg);
    return cell();
  }
  // 2. The next row: the fast path, unless a stream must start.
  if (r->type == 9 || r->type == 11) {
    if (m->xfer.datasock == nullptr || m->streamend != 0 ||
        (m->seqmode == 0 && (m->rdstarted == 0 || m->npend <= 0)))
      return hpxoegtr(arg);
    return cell();
  }
  // 3. A position by the request's type.
  uint8_t pos[48];
  hpxrdtypepos(r, false, pos);
  if ((r->type == 2 || r->type == 4) && (r->flags & 3) != 0) std::memcpy(&m->currow, pos + 8, 8);
  if (pos[0] == 1) {
    const hs_rc_t rc = hpxsetpos(r->rec, pos);
    return rc != 0 ? rc : hpxoegtr(arg);
  }
  const hs_rc_t rc = hpxoeger(r->rec, pos, &r->row);
  hpxrdanswer(m, r);
  return rc;
}

hs_rc_t hpxoegtr(void *arg) {
  hpxfreq_t *r = freq(arg);
  hpxmem_t *m = r->rec->mem;
  // 1 to 3. Nothing to read.
  if (gone(m)) return hpxxgone();
  if (m->streamend != 0) return HPX_RC_EOF;
  m->obscount = 0;
  if ((m->where != nullptr && m->wherenone != 0) || (m->rdstarted != 0 && m->ixnone != 0)) return HPX_RC_EOF;
  m->savedobs = 0;
  const int64_t cur = m->currow < 0 ? 0 : m->currow;
  if (m->pospend == 0 && cur == m->nobs && m->ixmode == 0) return HPX_RC_EOF;
  // 4. Rows without bytes are only counted.
  if (m->rowlen == 0) {
    if (m->rdcount >= m->nobs) return HPX_RC_EOF;
    m->rdcount += 1;
    m->currow = m->rdcount;
    r->row = reinterpret_cast<char *>(m);
    hpxrdanswer(m, r);
    return 0;
  }
  // 5, 6. Buffered rows first; a member with record-level locking reads one position at a time.
  if (m->pendforce != 0) (void)hpxoefor(m, 0);
  if (m->xfer.transcode != 0) return untranscoded();
  if (reclock(m) && m->pospend == 0 && m->where == nullptr && m->ordered == 0 && m->ixmode == 0) {
    m->pospend = 1;
    hpxrdpend(m, 4, cur);
  }
  // 7.1. The data connection.
  if (m->xfer.datasock == nullptr) {
    if (hpxfetchsock(&m->xfer, m->xfer.dataport) != 0) return HPX_RC_FAILED;
    m->currow = 0;
  }
  const uint8_t kind = m->pendpos[0];
  // 7.2. A locked member's positioned start is a direct get.
  if (m->pospend != 0 && reclock(m) && (kind == 0 || kind == 4 || kind == 3)) {
    uint8_t pos[48];
    std::memcpy(pos, m->pendpos, 48);
    const int32_t dir = kind;
    std::memcpy(pos + 40, &dir, 4);
    pos[0] = 102;
    const hs_rc_t rc = hpxoeger(r->rec, pos, &r->row);
    m->updrow = 0;
    hpxrdpend(m, 4, m->currow);
    m->pospend = 1;
    hpxrdanswer(m, r);
    return rc;
  }
  hpxxchg_t x;
  hpxxinit(&x, m->lib, HPX_XF_OWNERR);
  hs_rc_t rc = 0;
  if (m->pospend != 0) {
    // 7.3, 7.6. A positioned start.
    auto *p = reinterpret_cast<unsigned char *>(hpxxbody(&x, 16, &rc));
    if (p == nullptr) return rc;
    const int64_t asked = hpxrdpendrow(m);
    int32_t dir = kind;
    if (kind == 6) std::memcpy(&dir, m->pendpos + 36, 4);
    p = hpdeput32(p, m->mid);
    p = hpdeput64(p, asked);
    hpdeput32(p, dir);
    m->rdcount = 0;
    m->seqmode = 0;
    m->currow = asked;
    if ((rc = hpxxdo(&x, HPX_M_POINT)) != 0) return rc;
    if ((rc = pointreply(m, x, asked)) != 0) return rc;
  } else {
    // 7.4, 7.7, 7.8. A sequential start.
    auto *p = reinterpret_cast<unsigned char *>(hpxxbody(&x, 28, &rc));
    if (p == nullptr) return rc;
    m->rdcount = 0;
    int64_t start = m->startreq;
    if (start <= 1 && parallel()) start = -1;
    p = hpdeput32(p, m->mid);
    p = hpdeput32(p, 0);
    p = hpdeput64(p, start);
    p = hpdeput32(p, m->syncrd != 0 ? 1 : 0);
    hpdeput64(p, 0);
    m->seqmode = 1;
    m->stopsent = 0;
    if ((rc = hpxxdo(&x, HPX_M_GETSTART)) != 0) return rc;
    if ((rc = startreply(m, x)) != 0) return rc;
  }
  // 8. The first block.
  if (m->ixmode != 0 && m->ixnone != 0) {
    m->streamend = 0;
    return HPX_RC_EOF;
  }
  int64_t rows = 0;
  if ((rc = readblock(m, m->ordered != 0 ? 1 : 0, true, &rows)) != 0) return rc;
  // 9. Rows in hand.
  if (rows > 1) {
    hpxrdcell(m, numbered(m) ? m->rd_alt2 : m->rd_alt1);
  } else if (rows == 1 && m->seqmode == 0) {
    hpxrdpend(m, 4, m->currow);
    m->pospend = 1;
  } else if (rows == 0) {
    if (m->ixmode != 0 || m->seqmode == 0) {
      m->streamend = 1;
      m->currow = m->nobs + 1;
      return HPX_RC_EOF;
    }
    return stopstream(m);
  }
  // 10. The first row.
  return firstrow(m, r, true);
}

hs_rc_t hpxrdblk(void *arg) {
  hpxfreq_t *r = freq(arg);
  hpxmem_t *m = r->rec->mem;
  m->obscount = 0;
  m->seqmode = 1;
  if (m->ixmode != 0 && m->ixnone != 0) {
    m->streamend = 1;
    return HPX_RC_EOF;
  }
  m->savedobs = 0;
  hpxsock_t *d = m->xfer.datasock;
  if (d == nullptr || d->broken != 0) return datafail(m);
  if (m->ixmode != 0 && m->ixfirst == 0) {
    if (m->ixshort != 0) {
      m->streamend = 1;
      return HPX_RC_EOF;
    }
    // The next block of an index point is asked for with a bare header.
    unsigned char h[12];
    hpxrdhead(m, h, HPX_M_NEXTBLK, 12);
    if (!hpxwrite(d, h, 12)) return datafail(m);
  } else if (m->ixmode == 0 && m->syncrd != 0) {
    if (const hs_rc_t rc = databyte(m, 0); rc != 0) return rc;
  }
  int64_t rows = 0;
  if (const hs_rc_t rc = readblock(m, 0, false, &rows); rc != 0) return rc;
  if (rows == 0) {
    if (m->ixmode != 0) {
      m->streamend = 1;
      m->currow = m->nobs + 1;
      return HPX_RC_EOF;
    }
    return stopstream(m);
  }
  if (rows > 1) hpxrdcell(m, m->rd_alt2);
  return firstrow(m, r, false);
}

hs_rc_t hpxrdblk2(void *arg) {
  hpxfreq_t *r = freq(arg);
  hpxmem_t *m = r->rec->mem;
  m->obscount = 0;
  m->savedobs = 0;
  if (m->streamend != 0) return HPX_RC_EOF;
  if (m->syncrd != 0) {
    if (const hs_rc_t rc = databyte(m, 0); rc != 0) return rc;
  }
  int64_t rows = 0;
  if (const hs_rc_t rc = readblock(m, 0, false, &rows); rc != 0) return rc;
  if (rows == 0) return stopstream(m);
  if (rows > 1) hpxrdcell(m, m->rd_alt1);
  return firstrow(m, r, false);
}

hs_rc_t hpxrowstep(void *arg) {
  hpxfreq_t *r = freq(arg);
  hpxmem_t *m = r->rec->mem;
  r->row = m->rowpos;
  m->rdcount += 1;
  m->npend -= 1;
  m->savedobs = 0;
  m->currow = m->rdcount;
  m->rowpos += m->rowlen;
  m->updrow = 0;
  if (m->npend <= 0) hpxrdcell(m, m->rd_blk2b);
  hpxrdanswer(m, r);
  return 0;
}

hs_rc_t hpxobsstep(void *arg) {
  hpxfreq_t *r = freq(arg);
  hpxmem_t *m = r->rec->mem;
  m->savedobs = 0;
  const int64_t no = rownum(m, m->rowpos);
  hs_rc_t code = 0;
  m->currow = no;
  if (no < 0) {
    m->currow = -no;
    if (m->ixmode != 0) {
      code = HPX_RC_NOSUCHROW;
    } else if (m->lockwarn != 0) {
      code = HPX_RC_LOCKEDLW;
    } else {
      conflict(m, "UPDATE  ");
      code = HPX_RC_LOCKED;
    }
  }
  r->row = m->rowpos + 8;
  if (m->where != nullptr && m->xscr != nullptr && code == 0) {
    std::memcpy(m->xscr, r->row, static_cast<size_t>(m->rowlen));
    m->savedobs = m->currow;
  }
  hpxrdanswer(m, r);
  m->rdcount += 1;
  m->rowpos += int64_t{m->rowlen} + 8;
  m->npend -= 1;
  m->updrow = 0;
  if (m->npend <= 0) {
    if (m->seqmode != 0) {
      hpxrdcell(m, m->rd_blkb);
    } else {
      hpxrdcell(m, m->rd_fetch);
      hpxrdpend(m, 4, m->currow);
      m->pospend = 1;
    }
    m->ixfirst = 0;
  }
  return code;
}
