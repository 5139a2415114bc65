// Read positioning of an open member: a reposition the block in hand can serve moves inside it through the
// block's row numbers without a request; any other leaves a pending positioned start for the next read. The
// direct get of one row (YOEGER) keeps the row in xscr, so that a get of the same row costs no request.
#include "hpxpoint.h"

#include <cstring>

#include "hpdereq.h"
#include "hpxconn.h"
#include "hpxdsock.h"
#include "hpxfetch.h"
#include "hpxlib.h"
#include "hpxlogin.h"
#include "hpxmem.h"
#include "hpxmember.h"
#include "hpxoefor.h"
#include "hpxsock.h"
#include "hpxvec.h"
#include "hpxxchg.h"
#include "hstserv.h"
#include "mcnctx.h"

namespace {

using hostvalue_fn = int32_t (*)(int32_t code, int64_t *value);
using colconv_fn = void (*)(char *text, int32_t length);

constexpr int32_t kAtOrAfterQuery = 4206;

bool gone(const hpxmem_t *m) { return m->lib->sock == nullptr || m->lib->sock->broken != 0; }
bool numbered(const hpxmem_t *m) { return m->noobs == 0; }

int64_t posrow(const uint8_t *pos) {
  int64_t v;
  std::memcpy(&v, pos + 8, 8);
  return v;
}

// The stream state after a reposition: idle, the index point re-armed when slot 92 armed one.
hs_rc_t idle(hpxmem_t *m) {
  m->rdcount = 0;
  m->ixnone = m->ixmode = m->rdstarted = m->ixfirst = m->ixshort = 0;
  m->streamend = 0;
  m->npend = 0;
  if (m->ixrec != nullptr && hpxiepnt2(static_cast<hpxixrec_t *>(m->ixrec)) != 0) return HPX_RC_REARM;
  hpxrdcell(m, m->rd_fetch);
  return 0;
}

// A running sequential stream gives up its data connection.
void dropstream(hpxmem_t *m) {
  if (m->seqmode != 0 && m->rdstarted != 0 && m->xfer.datasock != nullptr) hpxrddrop(m);
  m->obscount = 0;
}

// Kind 1: back to before the first row. A synchronous sequential stream is stopped with its stop byte and
// keeps its data connection; any other loses it.
hs_rc_t rewind(hpxmem_t *m) {
  hpxsock_t *d = m->xfer.datasock;
  if (d != nullptr && m->stopsent == 0) {
    const unsigned char one = 1;
    if (m->seqmode != 0 && m->syncrd != 0 && d->broken == 0 && hpxwrite(d, &one, 1)) m->stopsent = 1;
    else hpxrddrop(m);
  }
  m->seqmode = 0;
  m->obscount = 0;
  m->currow = 0;
  m->pendforce = 0;
  m->appstarted = 0;
  return idle(m);
}

// The index of the row the kind chooses in the block in hand around reference row e, or -1.
int64_t inblock(const hpxmem_t *m, uint8_t kind, int64_t e) {
  const int64_t n = m->obscount;
  const int64_t *a = m->obsarr;
  int64_t i = -1;
  bool (*counts)(int64_t) = nullptr;
  if (m->obsfirst == 0) {
    for (int64_t k = 0; k < n && i < 0; ++k)
      if (a[k] == e) i = k;
    counts = [](int64_t v) { return v > 0; };
  } else {
    if (e >= m->obsfirst && e < m->obsfirst + n) i = e - m->obsfirst;
    counts = [](int64_t v) { return v >= 0; };
  }
  if (i < 0) return -1;
  switch (kind) {
    case 2:
    case 4:
    case 7:
      return counts(a[i]) ? i : -1;
    case 5:
      for (int64_t k = i - 1; k >= 0; --k)
        if (counts(a[k])) return k;
      return -1;
    case 9:
      for (int64_t k = i + 1; k < n; ++k)
        if (counts(a[k])) return k;
      return -1;
    case 15:
      for (int64_t k = i; k < n; ++k)
        if (counts(a[k])) return k;
      return -1;
    case 17:
      for (int64_t k = i; k >= 0; --k)
        if (counts(a[k])) return k;
      return -1;
    default:
      return -1;
  }
}

// The host's value for an at-or-after position: 0 with *value, or its negative status.
int32_t hostvalue(int64_t *value) {
  auto f = hstcall<hostvalue_fn>(30, 336);
  if (f == nullptr) return 1;  // a host without the query: the number is compared with the first row only
  return f(kAtOrAfterQuery, value);
}

// A reply of YOEGER read: the row bytes, the holder and the row number, within the body.
struct getreply_t {
  int32_t len;
  const char *row;
  const char *namea, *nameb;
  int32_t conn;
  int64_t rownum;
};
bool parseget(const hpxxchg_t &x, getreply_t *g) {
  const char *b = x.body;
  const int64_t have = x.bodylen;
  if (b == nullptr || have < 4) return false;
  g->len = hpdeget32(b);
  if (g->len < 0 || g->len > have - 32) return false;
  g->row = b + 4;
  const char *p = b + 4 + g->len;
  g->namea = p;
  g->nameb = p + 8;
  g->conn = hpdeget32(p + 16);
  g->rownum = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(hpdeget32(p + 20))) << 32) |
                                   static_cast<uint32_t>(hpdeget32(p + 24)));
  return true;
}

// True for the statuses a direct get answers about the place itself.
bool placestatus(int32_t s) { return s == 1502 || s == 1510 || s == 1511 || s == 1512; }

// Kind 102: the row by number, from xscr when it is the row kept there.
hs_rc_t getrow(hpxmem_t *m, const uint8_t *pos, char **row) {
  if (m->pendforce != 0) {
    m->streamend = 0;
    (void)hpxoefor(m, 0);
    m->forced = 1;
  }
  const int64_t want = posrow(pos);
  int32_t dir = 0;
  std::memcpy(&dir, pos + 40, 4);
  if (dir == 0 && want == m->savedobs && m->savedobs != 0 && m->xscr != nullptr) {
    *row = m->xscr;
    m->updrow = m->currow = want;
    return 0;
  }
  hpxxchg_t x;
  hpxxinit(&x, m->lib, HPX_XF_OWNERR);
  hs_rc_t rc = 0;
  auto *p = reinterpret_cast<unsigned char *>(hpxxbody(&x, 16, &rc));
  if (p == nullptr) return rc;
  p = hpdeput32(p, m->mid);
  p = hpdeput64(p, want);
  hpdeput32(p, dir);
  if ((rc = hpxxdo(&x, HPX_M_GETROW)) != 0) return rc;
  if ((x.severity & 2) != 0) return hpxxerror(&x);
  getreply_t g{};
  if (!parseget(x, &g)) {
    hpxxbreak(&x);
    hstmsg(611, 75);
    return HPX_RC_FAILED;
  }
  m->currow = g.rownum != 0 ? g.rownum : want;
  // A status of 1000 or more that is no place status is a row another user holds; what is left of it is
  // the place status.
  int32_t status = x.status;
  const bool locked = status >= 1000 && !placestatus(status);
  if (locked) status -= 1000;
  switch (status) {
    case 1502:
      m->currow = m->nobs + 1;
      return HPX_RC_EOF;
    case 1510:
      return HPX_RC_PT1510;
    case 1511:
      m->currow = want;
      return HPX_RC_NOSUCHROW;
    case 772:  // a move down that found no row
    case 1512:
      m->currow = 0;
      return HPX_RC_BEFORE1;
    default:
      break;
  }
  hs_rc_t code = 0;
  if (locked) {
    hpxrdholder(m, g.namea, g.nameb, g.conn);
    code = m->lockwarn != 0 ? HPX_RC_GOTLOCKEDW : HPX_RC_GOTLOCKED;
  }
  if (m->xscr == nullptr) {
    m->xscr = static_cast<char *>(mcnalloc(static_cast<size_t>(m->rowlen > 0 ? m->rowlen : 1)));
    if (m->xscr == nullptr) return HPX_RC_NOMEM;
  }
  const int32_t n = g.len < m->rowlen ? g.len : m->rowlen;
  if (n > 0) std::memcpy(m->xscr, g.row, static_cast<size_t>(n));
  if (n < m->rowlen) std::memset(m->xscr + n, 0, static_cast<size_t>(m->rowlen - n));
  *row = m->xscr;
  m->updrow = m->currow;
  m->savedobs = code == 0 ? m->currow : 0;
  return code;
}

// The next row of the stream as positioned: the block in hand or a new stream.
hs_rc_t streamread(hpxmrec_t *rec, char **row) {
  hpxfreq_t r{};
  r.rec = rec;
  r.type = 9;
  const hs_rc_t rc = hpxfetch(&r);
  *row = r.row;
  return rc;
}

}  // namespace

hs_rc_t hpxsetpos(hpxmrec_t *rec, const uint8_t *pos) {
  hpxmem_t *m = rec->mem;
  // 1.
  m->pospend = 0;
  std::memset(m->pendpos + 8, 0, 8);
  if (m->pendforce != 0) {
    m->streamend = 1;
    const hs_rc_t rc = hpxoefor(m, 0);
    m->streamend = 0;
    m->forced = 1;
    if (rc != 0) return rc;
  }
  const uint8_t kind = pos[0];
  const int64_t prow = posrow(pos);
  // 2. Rewind.
  if (kind == 1) return rewind(m);
  const int64_t rs = int64_t{m->rowlen} + (numbered(m) ? 8 : 0);
  // 3. Rows not addressed by number.
  if (m->where != nullptr || m->ordered != 0 || m->ixmode != 0) {
    if (kind == 0 || kind == 7) {
      if (m->rdstarted != 0 && m->blkbase != nullptr && m->rowpos != nullptr && m->rowpos - rs >= m->blkbase) {
        m->npend += 1;
        m->rowpos -= rs;
        hpxrdcell(m, numbered(m) ? m->rd_alt2 : m->rd_alt1);
      }
      return 0;
    }
    if (kind == 9) return 0;
    const hs_rc_t rc = rewind(m);
    m->startreq = prow;
    return rc;
  }
  // 4. A plain stream: inside the block in hand when it holds the row.
  if (kind == 9 && m->seqmode != 0) return 0;
  const int64_t e = (kind == 5 || kind == 7 || kind == 9) ? m->currow : prow;
  if (m->obsarr != nullptr && m->obscount > 0 && numbered(m) && m->xfer.datasock != nullptr && m->blkbase != nullptr) {
    const int64_t i = inblock(m, kind, e);
    if (i >= 0) {
      m->rowpos = m->blkbase + i * (int64_t{m->rowlen} + 8);
      hpxrdcell(m, m->rd_alt2);
      m->npend = static_cast<int32_t>(m->obscount - i);
      return 0;
    }
  }
  // 5. A pending positioned start.
  m->pospend = 1;
  hpxrdpend(m, 0, m->currow);
  switch (kind) {
    case 2:
    case 4:
      hpxrdpend(m, 0, prow);
      break;
    case 3:
      hpxrdpend(m, 1, m->currow);
      break;
    case 5:
      if (m->currow == 1) {
        m->pospend = 0;
        return HPX_RC_BEFORE1;
      }
      hpxrdpend(m, 3, m->currow);
      break;
    case 9:
      hpxrdpend(m, 4, m->currow);
      break;
    case 15: {
      int64_t value = 0;
      const int32_t q = hostvalue(&value);
      if (q < 0) return q;
      if (prow == m->startobs || (q == 0 && prow == value)) {
        m->pospend = 0;
        m->startreq = prow;
      } else {
        hpxrdpend(m, 4, prow - 1);
      }
      break;
    }
    case 17:
      hpxrdpend(m, 3, prow + 1);
      break;
    default:
      break;  // the current row again: direction 0 at currow
  }
  // 6. The running stream ends.
  dropstream(m);
  return idle(m);
}

hs_rc_t hpxpoint(hpxfreq_t *req) {
  uint8_t pos[48];
  hpxrdtypepos(req, true, pos);
  return hpxsetpos(req->rec, pos);
}

hs_rc_t hpxoeger(hpxmrec_t *rec, const uint8_t *pos, char **row) {
  hpxmem_t *m = rec->mem;
  m->updrow = 0;
  if (gone(m)) return hpxxgone();
  const uint8_t kind = pos[0];
  if (kind == 102) return getrow(m, pos, row);
  if (kind == 1) {
    const hs_rc_t rc = hpxsetpos(rec, pos);
    return rc != 0 ? rc : streamread(rec, row);
  }
  if (kind == 6) {
    // The row chosen by a value: the one's complement of its low 32 bits goes as the direction.
    m->pospend = 1;
    hpxrdpend(m, 6, m->currow);
    const int32_t value = ~static_cast<int32_t>(static_cast<uint32_t>(posrow(pos)));
    std::memcpy(m->pendpos + 36, &value, 4);
    dropstream(m);
    if (const hs_rc_t rc = idle(m); rc != 0) return rc;
  } else if (const hs_rc_t rc = hpxsetpos(rec, pos); rc != 0) {
    return rc;
  }
  const hs_rc_t rc = streamread(rec, row);
  m->pospend = 1;
  hpxrdpend(m, 4, m->currow);
  m->updrow = 0;
  return rc;
}

hs_rc_t hpxiepnt2(hpxixrec_t *ixrec) { return hpxiepntx(ixrec->mem, ixrec->name, nullptr, 69, nullptr, 69, 0); }

hs_rc_t hpxiepntx(hpxmem_t *m, const char *name32, const void *lo, int32_t loop, const void *hi, int32_t hiop,
                  int32_t keylen) {
  if (m->pendforce != 0) {
    m->streamend = 1;
    (void)hpxoefor(m, 0);
    m->streamend = 0;
    m->forced = 1;
  }
  m->ixrec = nullptr;
  m->ixmode = m->ixnone = m->ixfirst = 0;
  if (keylen < 0 || keylen > 32767) return HPX_RC_FAILED;
  const int32_t lolen = lo != nullptr ? keylen : 0, hilen = hi != nullptr ? keylen : 0;
  // The body: the keys given with their operators, then a reserved word.
  const size_t blen = 56 + static_cast<size_t>(lolen) + static_cast<size_t>(hilen);
  unsigned char small[56];
  unsigned char *body = blen <= sizeof small ? small : static_cast<unsigned char *>(mcnalloc(blen));
  if (body == nullptr) return HPX_RC_NOMEM;
  struct freer {
    unsigned char *b, *s;
    ~freer() {
      if (b != s) mcnfree(b);
    }
  } const release{body, small};
  unsigned char *p = hpdeput32(body, m->mid);
  std::memcpy(p, name32, 32);
  p += 32;
  p = hpdeput32(p, lolen);
  if (lolen > 0) std::memcpy(p, lo, static_cast<size_t>(lolen));
  p = hpdeput32(p + lolen, loop);
  p = hpdeput32(p, hilen);
  if (hilen > 0) std::memcpy(p, hi, static_cast<size_t>(hilen));
  p = hpdeput32(p + hilen, hiop);
  hpdeput32(p, 0);
  int32_t status = 0, severity = 0;
  const char *reply = nullptr;
  int64_t replylen = 0;
  char data[64];
  hpxsock_t *d = m->xfer.datasock;
  const bool ondata = m->rdstarted != 0 && d != nullptr;
  hpxxchg_t x;
  hpxxinit(&x, m->lib, HPX_XF_OWNERR | HPX_XF_NOCHECK);
  if (ondata) {
    // On the data connection while delivery runs: the frame written and its reply read there.
    auto fail = [&] {
      d->broken = 1;
      if (d->twin != nullptr) d->twin->broken = 1;
      hstmsg(611, 75);
      return HPX_RC_FAILED;
    };
    unsigned char f[68];
    const bool host = hpxxhostorder(x.platform);
    hpxrdhead(m, f, HPX_M_IXPOINT, static_cast<int32_t>(12 + blen));
    if (blen == sizeof small) {
      std::memcpy(f + 12, body, blen);
      if (d->broken != 0 || !hpxwrite(d, f, sizeof f)) return fail();
    } else if (d->broken != 0 || !hpxwrite(d, f, 12) || !hpxwrite(d, body, static_cast<int32_t>(blen))) {
      return fail();
    }
    if (hpxread(d, data, 20, d->attn, d->node, nullptr, 0) != 0) return fail();
    int32_t w[5];
    for (int i = 0; i < 5; ++i) {
      std::memcpy(&w[i], data + 4 * i, 4);
      if (!host) w[i] = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(w[i])));
    }
    if (w[1] < 20 || w[1] > static_cast<int32_t>(sizeof data)) return fail();
    if (hpxread(d, data + 20, w[1] - 20, d->attn, d->node, nullptr, 0) != 0) return fail();
    status = w[3];
    severity = w[4];
    reply = data + 20;
    replylen = w[1] - 20;
    x.status = status;
    x.severity = severity;
    x.body = reply;
    x.bodylen = replylen;
  } else {
    hs_rc_t rc = 0;
    char *b = hpxxbody(&x, static_cast<int64_t>(blen), &rc);
    if (b == nullptr) return rc;
    std::memcpy(b, body, blen);
    if ((rc = hpxxdo(&x, HPX_M_IXPOINT)) != 0) return rc;
    severity = x.severity;
    reply = x.body;
    replylen = x.bodylen;
  }
  if ((severity & 2) != 0) return hpxxerror(&x);
  if (replylen < 8) {
    if (!ondata) hpxxbreak(&x);
    else d->broken = 1;
    hstmsg(611, 75);
    return HPX_RC_FAILED;
  }
  const int32_t a = hpdeget32(reply);
  const int32_t nonefound = hpdeget32(reply + 4);
  if (a != 0 && m->xfer.datasock != nullptr) {
    hpxrddrop(m);
    m->rdcount = 0;
  }
  m->obscount = 0;
  m->ixnone = nonefound;
  m->ixmode = 1;
  m->ixfirst = 1;
  m->ixshort = 0;
  m->streamend = 0;
  if (m->rdstarted != 0) hpxrdcell(m, m->rd_blkb);
  return 0;
}

hs_rc_t hpxrdreset(hpxmrec_t *rec, hpxixrec_t *ixrec) {
  hpxmem_t *m = rec->mem;
  if (m->xfer.datasock != nullptr) hpxrddrop(m);
  hpxrdcell(m, m->rd_fetch);
  m->rdcount = 0;
  m->ixmode = m->ixnone = m->rdstarted = 0;
  m->npend = 0;
  m->ixrec = nullptr;
  m->streamend = 0;
  if (m->where != nullptr) {
    // The WHERE clause is the server's: it cannot be dropped before the engine sends WHERE requests.
    hpxnotsup();
    return HPX_RC_FAILED;
  }
  m->ordered = 0;
  if (ixrec != nullptr) {
    if (hpxiepnt2(ixrec) != 0) return HPX_RC_REARM;
    m->ixrec = ixrec;
  }
  return 0;
}

hs_rc_t hpxfetch2(hpxcolreq_t *req, char *dest, uint8_t *pos) {
  hpxmem_t *m = req->mem;
  hpxmrec_t rec{};
  rec.mem = m;
  hpxfreq_t r{};
  r.rec = &rec;
  r.type = 0;
  hs_rc_t rc = 0;
  if (m->ixmode != 0) {
    rc = hpxfetch(&r);
  } else {
    const uint8_t zero[48] = {};
    rc = hpxoeger(&rec, zero, &r.row);
    hpxrdanswer(m, &r);
  }
  if (rc == 0 && r.row != nullptr) {
    auto conv = hstcall<colconv_fn>(0, 283);
    int64_t at = 0;
    for (int32_t i = 0; i < req->ncols; ++i) {
      const auto k = static_cast<int32_t>(req->cols[i]);
      if (k < 1 || k > m->xfer.ncols || m->xfer.cols == nullptr) return HPX_RC_FAILED;
      const hpxcol_t &c = m->xfer.cols[k - 1];
      if (c.offset < 0 || c.length < 0 || int64_t{c.offset} + c.length > m->rowlen) return HPX_RC_FAILED;
      std::memcpy(dest + at, r.row + c.offset, static_cast<size_t>(c.length));
      if (c.type == HPX_COL_CHAR && conv != nullptr) conv(dest + at, c.length);
      at += c.length;
    }
  }
  if (m->currow != 0 && pos != nullptr) {
    std::memset(pos, 0, 48);
    pos[0] = 2;
    std::memcpy(pos + 8, &m->currow, 8);
  }
  return rc;
}
