// The request core of an open member: buffered rows pushed to the data server one a request, or at a
// force as the last block of the append stream, its end marker, the member's status and the force; the
// slots of the force, of the row buffer position and of the current row's position.
#include "hpxoefor.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "hpdereq.h"
#include "hpxconn.h"
#include "hpxlib.h"
#include "hpxlogin.h"
#include "hpxmem.h"
#include "hpxrledec.h"
#include "hpxsock.h"
#include "hpxvec.h"
#include "hpxws.h"
#include "hpxoeopn.h"
#include "hpxoeset.h"
#include "hpxwrite.h"
#include "hpxxchg.h"
#include "hstserv.h"
#include "mcnctx.h"
#include "mesgridc.h"
#include "mesgriddefe.h"
#include "mesgridload.h"

namespace {

int64_t get64(const char *p) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(hpdeget32(p))) << 32) |
                              static_cast<uint32_t>(hpdeget32(p + 4)));
}

// A header word in the server's row byte order.
void rowword(unsigned char *p, int32_t v, bool swap) {
  auto u = static_cast<uint32_t>(v);
  if (swap) u = __builtin_bswap32(u);
  std::memcpy(p, &u, 4);
}

// A plain block: its 8-byte header and its rows, both from where they lie, the header in the same transfer
// as the first rows (one segment on the wire, not a segment of its own per block). False after a failure.
bool sendplain(hpxsock_t *s, const unsigned char *head, const char *rows, int32_t n) {
  ssize_t k = -1;
  do {
    k = hpxwssendv(s->sock, head, 8, rows, n, s->node);
  } while (k < 0 && errno == EINTR);
  if (k <= 0) {
    hpxlogerr("error in hpcwrite ", k < 0 ? errno : ECONNRESET);
    return false;
  }
  if (k < 8) return hpxwrite(s, head + k, static_cast<int32_t>(8 - k)) && hpxwrite(s, rows, n);
  return hpxwrite(s, rows + (k - 8), n - static_cast<int32_t>(k - 8));
}

// The data connection is lost: it and its companion.
void datalost(hpxsock_t *s) {
  s->broken = 1;
  if (s->twin != nullptr) s->twin->broken = 1;
}

// The rows of a transcoding member would go out in the host's form: refused rather than sent wrong.
hs_rc_t noconvert(void) {
  static const char text[] = "The rows of this member need a conversion the engine cannot make.";
  hstmsgargs(1, text, static_cast<int32_t>(sizeof text));
  return HPX_RC_FAILED;
}

// The data connection closed and forgotten.
void dataclose(hpxmem_t *m) {
  hpxsockrelease(m->xfer.datasock);
  m->xfer.datasock = nullptr;
}

// A status or force reply: its row count, and its note. False (connection lost, (611, 75)) for a short body.
bool countreply(hpxxchg_t *x, int64_t *count, bool notes) {
  const char *text = nullptr;
  int32_t tlen = 0;
  if (!hpxoetextcount(x->body, x->bodylen, &text, &tlen, count)) {
    hpxxbreak(x);
    hstmsg(611, 75);
    return false;
  }
  if (notes) hpxoenotes(x->severity, text, tlen);
  return true;
}

int64_t openrows(const hpxmem_t *m) { return m->mattr != nullptr ? m->mattr->nobs : 0; }

// The member's WHERE clause sent again through slot 66's operation; its answer says whether the server or
// the host filters the rows. 0 or the operation's failure.
hs_rc_t wheresend(hpxmrec_t *rec, hpxmem_t *m) {
  if (m->where == nullptr) return 0;
  using wse_fn = hs_rc_t (*)(hpxmrec_t *, void *);
  int32_t n = 0;
  const hpxslot_t *slots = hpxvecslots(&n);
  hpxfn_t f = nullptr;
  for (int32_t i = 0; i < n && f == nullptr; ++i)
    if (slots[i].slot == 66) f = slots[i].fn;
  if (f == nullptr) return HPX_RC_FAILED;
  const hs_rc_t rc = reinterpret_cast<wse_fn>(f)(rec, m->where);
  m->hostwhere = rc == HPX_RC_HOSTWHERE ? 1 : 0;
  return rc == HPX_RC_HOSTWHERE ? 0 : rc;
}

// The read position reset (a position record of kind 1) through the member's positioning routine, once the
// read paths provide one.
hs_rc_t readreset(hpxmrec_t *rec, hpxmem_t *m) {
  if (m->rd_point == nullptr || m->rd_point == hpxrdnone) return 0;
  using point_fn = hs_rc_t (*)(hpxmrec_t *, void *);
  uint8_t reset[48] = {1};
  return reinterpret_cast<point_fn>(reinterpret_cast<void (*)(void)>(m->rd_point))(rec, reset);
}

}  // namespace

bool hpxoetextcount(const char *body, int64_t len, const char **text, int32_t *tlen, int64_t *count) {
  if (body == nullptr || len < 4) return false;
  const int32_t n = hpdeget32(body);
  if (n < 0 || n > len - 12) return false;
  *text = body + 4;
  *tlen = n;
  *count = get64(body + 4 + n);
  return true;
}

void hpxoenotes(int32_t severity, const char *text, int32_t len) {
  if (severity == 0) return;
  char t[256];
  const int32_t n = len < 0 ? 0 : len > 255 ? 255 : len;
  if (n > 0) std::memcpy(t, text, static_cast<size_t>(n));
  t[n] = '\0';
  hstmsg(611, (severity & 1) != 0 ? 77 : 78, t);
}

hs_rc_t hpxoestatus(hpxmem_t *m, int64_t base, bool always) {
  hpxxchg_t x;
  hpxxinit(&x, m->lib, HPX_XF_OWNERR);
  hs_rc_t rc = 0;
  auto *p = reinterpret_cast<unsigned char *>(hpxxbody(&x, 4, &rc));
  if (p == nullptr) return rc;
  hpdeput32(p, m->mid);
  if ((rc = hpxxdo(&x, HPX_M_STATUS)) != 0) return rc;
  int64_t count = 0;
  if (!countreply(&x, &count, false)) return HPX_RC_FAILED;
  m->nobs = count;
  if (always || (x.severity & 2) != 0) hstmsg(611, 81, static_cast<long long>(m->nobs - base));
  return hpxxerror(&x);
}

hs_rc_t hpxoeupdsend(hpxmem_t *m, int64_t rownum, const char *row) {
  if (m->xfer.transcode != 0) return noconvert();
  hpxxchg_t x;
  hpxxinit(&x, m->lib, HPX_XF_OWNERR);
  hs_rc_t rc = 0;
  auto *p = reinterpret_cast<unsigned char *>(hpxxbody(&x, 20 + int64_t{m->rowlen}, &rc));
  if (p == nullptr) return rc;
  p = hpdeput32(p, m->mid);
  p = hpdeput64(p, rownum);
  p = hpdeput32(p, m->rowlen);
  if (m->rowlen > 0) std::memcpy(p, row, static_cast<size_t>(m->rowlen));
  hpdeput32(p + m->rowlen, 0);
  if ((rc = hpxxdo(&x, HPX_M_UPDATE)) != 0) return rc;
  if ((x.severity & 2) == 0) return 0;
  // The refusal of a row: the data server sends 1513 with the high bits of the status set.
  const auto st = static_cast<uint32_t>(x.status);
  if (st == 0x80000523u || (st & ~(0x1ffu << 22)) == 1513u) {
    int32_t n = x.bodylen >= 4 ? hpdeget32(x.body) : 0;
    if (n < 0 || n > x.bodylen - 4) n = 0;
    const int32_t shown = n > 0 ? n - 1 : 0;  // the text without its last byte
    hstmsgargs(3, &shown, 4, x.body + 4, shown, m->memid, 80);
    return HPX_RC_ROWREFUSED;
  }
  return hpxxerror(&x);
}

hs_rc_t hpxoeblock(hpxmem_t *m, int32_t kind) {
  hpxsock_t *s = m->xfer.datasock;
  if (s == nullptr || s->broken != 0) return hpxxgone();
  if (m->xfer.transcode != 0) return noconvert();
  const int64_t plain = int64_t{m->npend} * m->rowlen;
  const bool swap = m->swap != 0;
  if (m->compress != 0 && plain > 0 && hpxxgrow(s, plain + 8)) {
    auto *frame = reinterpret_cast<unsigned char *>(s->frame);
    const int64_t coded = hpxrledec(0, frame + 8, m->rowbuf, plain, plain);
    if (coded > 0 && coded < plain) {
      rowword(frame, static_cast<int32_t>(coded), swap);
      rowword(frame + 4, kind, swap);
      if (hpxwrite(s, frame, static_cast<int32_t>(coded + 8))) return 0;
      datalost(s);
      return 1;
    }
  }
  // Plain: the header, then the rows straight from the buffer.
  unsigned char head[8];
  rowword(head, static_cast<int32_t>(-plain), swap);
  rowword(head + 4, kind, swap);
  if (sendplain(s, head, m->rowbuf, static_cast<int32_t>(plain))) return 0;
  datalost(s);
  return 1;
}

hs_rc_t hpxoefor(hpxmem_t *m, int32_t flags) {
  hpxsock_t *d = m->xfer.datasock;
  bool marker = false;
  if (d != nullptr) {
    const int64_t pending = int64_t{m->npend} * m->rowlen;
    if (pending > 0 && m->pendforce != 0 && m->streamend == 0) {
      // Rows a read or an update needs on the server first: one request each.
      m->pendforce = 0;
      for (int32_t i = 0; i < m->npend; ++i) {
        m->currow = -1;
        if (m->lib->sock == nullptr || m->lib->sock->broken != 0) return hpxxgone();
        m->savedobs = 0;
        const hs_rc_t rc = hpxoeupdsend(m, -1, m->rowbuf + int64_t{i} * m->rowlen);
        if (rc != 0) return rc;
        m->obscount = 0;
        m->nobs += 1;
        m->updrow = 0;
      }
      m->currow = -1;
      return 0;
    }
    bool failed = false;
    if (pending > 0 && m->streamend != 0) {
      const hs_rc_t rc = hpxoeblock(m, 1);
      if (rc != 0 && rc != 1) return rc;
      failed = rc == 1;
      m->npend = 0;
      m->rowpos = m->rowbuf;
    }
    m->pendforce = 0;
    if (m->appstarted != 0) {
      if (m->streamend == 0) return 0;
      if (!failed && m->rowlen != 0) {
        static const unsigned char end[8] = {};
        if (hpxwrite(d, end, 8)) marker = true;
        else failed = true;
      }
    }
    if (m->streamend != 0) dataclose(m);
    // A block that did not reach the server loses its rows: the server's count, and never success.
    if (failed) {
      const hs_rc_t rc = hpxoestatus(m, openrows(m), true);
      return rc != 0 ? rc : HPX_RC_FAILED;
    }
  } else {
    m->pendforce = 0;
  }
  if (marker) {
    const hs_rc_t rc = hpxoestatus(m, openrows(m), false);
    if (rc != 0) return rc;
  }
  if (m->streamend == 0 || (!marker && m->rowlen != 0)) return 0;
  hpxxchg_t x;
  hpxxinit(&x, m->lib, HPX_XF_OWNERR);
  hs_rc_t rc = 0;
  auto *p = reinterpret_cast<unsigned char *>(hpxxbody(&x, 16, &rc));
  if (p == nullptr) return rc;
  p = hpdeput32(p, m->mid);
  p = hpdeput64(p, m->nobs);
  hpdeput32(p, flags);
  if ((rc = hpxxdo(&x, HPX_M_FORCE)) != 0) return rc;
  if ((x.severity & 2) != 0) return hpxxerror(&x);
  int64_t count = 0;
  if (!countreply(&x, &count, true)) return HPX_RC_FAILED;
  m->nobs = count;
  return 0;
}

hs_rc_t hpxoeflush(hpxmrec_t *rec) {
  hpxmem_t *m = rec->mem;
  m->streamend = 1;
  const hs_rc_t rc = hpxoefor(m, 0);
  m->streamend = 0;
  return rc;
}

hs_rc_t hpxoebuf(hpxbufreq_t *req) {
  hpxmrec_t *rec = req->rec;
  hpxmem_t *m = rec->mem;
  if (m->lib->gridmark != 0 && (m->oflags & 0x10000004) != 0) {
    // A distributed member's rows go to the grid's transfer buffer, which the grid path owns: the host's
    // row pointer goes to the current buffer's next row.
    if ((req->flags & 1) != 0) {
      m->rowlen = rec->rowlen;
      auto *tab = static_cast<mesgridtab_t *>(m->gridtab);
      if (tab != nullptr && tab->rowlen > 0) return mesgridLoad(tab, rec);
    }
    return 0;
  }
  if (m->sadd != 0 || (m->xfer.datasock != nullptr && (m->forced != 0 || m->rdstarted != 0))) return HPX_RC_BUFINUSE;
  if ((req->flags & 1) != 0) {
    std::memcpy(rec->res0 + 32, &m->rowpos, sizeof m->rowpos);
    return 0;
  }
  if ((req->flags & 2) != 0) {
    const int64_t before = m->nobs;
    m->streamend = 1;
    const hs_rc_t rc = hpxoefor(m, 0);
    req->count = before - m->nobs;
    return rc;
  }
  return 0;
}

hs_rc_t hpxoenote(hpxnotereq_t *req) {
  hpxmem_t *m = req->rec->mem;
  if (m->currow == 0) return HPX_RC_NOROW;
  std::memset(req->pos, 0, 48);
  req->pos[0] = 2;
  std::memcpy(req->pos + 8, &m->currow, 8);
  req->row = m->currow;
  return 0;
}

hs_rc_t hpxoerop(hpxmrec_t *rec, uint32_t newflags, void *, void *) {
  hpxmem_t *m = rec->mem;
  hpxlib_t *lib = m->lib;
  // A distributed member takes its columns to the grid and sets its grid table up; nothing goes to the data
  // server. A table already set up keeps its buffers and work stream (a second set-up would start a second
  // stream over buffers still in use).
  if (lib->gridmark != 0 && lib->gridlib != nullptr && (m->oflags & 0x10000004) != 0) {
    auto *tab = static_cast<mesgridtab_t *>(m->gridtab);
    if (tab == nullptr) return MESGRID_RC_NONE;
    if (tab->rowlen > 0) return 0;
    tab->srccols = m->xfer.cols;
    tab->nsrccols = m->mattr != nullptr ? m->mattr->ncols : 0;
    if (const hs_rc_t rc = mesgridDefe(tab, rec, tab); rc != 0) return rc;
    if (const hs_rc_t rc = mesgridSetup(tab, rec); rc != 0) {
      m->griderr = rc;
      return rc;
    }
    m->rowlen = rec->rowlen;
    return 0;
  }
  m->savedobs = 0;
  int32_t mode = 0;
  if ((newflags & 1) != 0) mode = 1;
  else if ((newflags & 2) != 0) mode = 2;
  else if ((newflags & 0x18000008) == 0x18000008) mode = 8;
  else if ((newflags & 0x10000008) == 0x10000008) mode = 4;
  // A member that was not open for input is forced first.
  if ((m->oflags & 1) == 0) {
    m->streamend = 1;
    const hs_rc_t rc = hpxoefor(m, 0);
    m->streamend = 0;
    if (rc != 0) return rc;
    // The write block buffer is the engine's; an input member's row buffer is not (the close leaves it).
    if (mode == 1) {
      mcnfree(m->rowbuf);
      m->rowbuf = m->rowpos = nullptr;
    }
  }
  if (mode != 1 && m->rowbuf == nullptr && m->xfer.bufsize > 0) {
    m->rowbuf = static_cast<char *>(mcnalloc(2 * static_cast<size_t>(m->xfer.bufsize)));
    if (m->rowbuf == nullptr) return HPX_RC_NOMEM;
    std::memset(m->rowbuf, 0, 2 * static_cast<size_t>(m->xfer.bufsize));
    m->rowpos = m->rowbuf;
  }
  if (mode != 0) m->oflags &= ~0x7820Fu;
  m->ordered = 0;
  hs_rc_t rc = wheresend(rec, m);
  if (rc == 0) rc = readreset(rec, m);
  if (rc != 0) return rc;
  m->ixrec = nullptr;
  uint32_t word = static_cast<uint32_t>(mode);
  if ((m->hmode1 & 8) != 0) word += 0x200;
  if (lib->locking != 0 && (newflags & 0x10000008) != 0)
    word += (m->lockwarn & 1) != 0 ? 0x20000 : (m->lockwarn & 2) != 0 ? 0x8000 : 0x10000;
  m->oflags |= word;
  const uint32_t sent = word + ((newflags & 0x2000000) != 0 ? 64 : (newflags & 0x4000000) != 0 ? 32 : 0);
  hpxxchg_t x;
  hpxxinit(&x, lib, HPX_XF_OWNERR | (lib->dynlock != 0 ? HPX_XF_WAITDYN : 0));
  auto *p = reinterpret_cast<unsigned char *>(hpxxbody(&x, 16, &rc));
  if (p == nullptr) return rc;
  const int32_t blkrows = m->oinfo != nullptr ? m->oinfo->blkrows : 0;
  p = hpdeput32(p, m->mid);
  p = hpdeput32(p, static_cast<int32_t>(sent));
  p = hpdeput32(p, int64_t{blkrows} * m->rowlen);
  hpdeput32(p, m->xfer.datasock == nullptr ? 1 : 0);
  if ((rc = hpxxdo(&x, HPX_M_REOPEN)) != 0) return rc;
  if ((x.severity & 2) != 0) {
    if (x.status == 2550 || x.status == 2548 || x.status == 2551) return hpxoeinuse(m, x);
    return hpxxerror(&x);
  }
  if ((word & 0x200) == 0) {
    m->syncrd = 0;
    m->sadd = 0;
    hpxoeyesno("SYRD", &m->syncrd);
    hpxoeyesno("SADD", &m->sadd);
  } else if (lib->locking != 0 && (word & 0x38000) != 0) {
    m->syncrd = 1;
  }
  if ((rc = wheresend(rec, m)) != 0) return rc;
  // The server's rows per block: new block buffers when it changed (rowlen + 8 a row, as the open sizes them).
  int32_t tl = x.bodylen >= 4 ? hpdeget32(x.body) : -1;
  if (tl < 0 || tl > x.bodylen - 8) {
    hpxxbreak(&x);
    hstmsg(611, 75);
    return HPX_RC_FAILED;
  }
  const int32_t rows = hpdeget32(x.body + 4 + tl);
  if (rows == blkrows || m->xfer.bufsize == 0) return 0;
  if (rows < 0) {
    hstmsg(611, 75);
    return HPX_RC_FAILED;
  }
  m->blkrows = rows;
  if (m->oinfo != nullptr) m->oinfo->blkrows = rows;
  for (char **b : {&m->rowbuf, &m->rowbuf2, &m->xbuf, &m->xscr, &m->xscr2}) {
    mcnfree(*b);
    *b = nullptr;
  }
  m->rowpos = nullptr;
  if (rows == 0) return 0;
  rc = hpxoebufs(m, rows);
  if (rc == 0 && mode == 1) {
    mcnfree(m->rowbuf);  // an input member reads into buffers of its own
    m->rowbuf = m->rowpos = nullptr;
  }
  return rc;
}
