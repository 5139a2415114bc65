// Index requests of an open member. The member keeps one list of index handles: filled from the server by
// the first listing, extended by a define, shortened by a drop, freed with the member. An index attached to
// the member turns its reads into reads through the index; its key range is set on the server (YIEPNT) or,
// when the member is also open in process, through the local bridge.
#include "hpcie.h"

#include <algorithm>
#include <cstring>

#include "hpcoegtr.h"
#include "hpcoewse.h"
#include "hpdeentry.h"
#include "hpdemem.h"
#include "hpdememb.h"
#include "hpdeopt.h"
#include "hpdeobsio.h"
#include "hpdereq.h"
#include "hsenc64.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmem.h"
#include "vnlocal.h"
#include "xpprint.h"
#include "zbtext.h"

namespace {

constexpr int32_t YIEDEF = 18, YIEOBT = 20, YIEDRO = 21;

const char *platform(const hpde_mem_t *m) {
  return m->lib != nullptr && m->lib->server != nullptr ? m->lib->server->platform : "        ";
}
unsigned char *body(hpde_conn_t *c) { return reinterpret_cast<unsigned char *>(c->sendbuf) + 12; }

hs_rc_t xfail(hs_rc_t rc) {
  if (rc == HPDE_RC_FAILED) xpmsg(2, 75);
  return rc;
}

// A column number in the server's byte order (and back): byte-reversed for a server whose headers are
// reversed too. The member's first row-conversion flag is not the test: it is also set for little-endian
// servers whose numbers need transcoding, which read column lists as they stand.
int32_t wirecol(const hpde_mem_t *m, int32_t v) {
  return hpdelittle(platform(m)) ? v : static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v)));
}

// The 80-byte open-record copy as a message piece after `count - 1` others.
void piece80(const hpde_mem_t *m) { xpwrite(1, m->openrec, 80); }

// Builds a handle on n columns and links it at the head of the member's list; null when memory is short or
// a column number names no column of the member.
hpde_index_t *build(hpde_mem_t *m, const char *name32, int16_t flags, int32_t n, const int32_t *cols) {
  if (n <= 0) return nullptr;
  for (int32_t i = 0; i < n; ++i)
    if (cols[i] < 1 || cols[i] > m->ncols) return nullptr;
  auto *ix = static_cast<hpde_index_t *>(hpdepalloc(sizeof(hpde_index_t) + sizeof(hpde_ixslot_t) * static_cast<size_t>(n)));
  if (ix == nullptr) return nullptr;
  std::memcpy(ix->tag, "KEYS", 4);
  std::memset(ix->name, ' ', 32);
  std::memcpy(ix->name, name32, 32);
  ix->namelen = static_cast<int16_t>(zlentrim(ix->name, 32));
  ix->flags = flags;
  ix->ncols = n;
  ix->mem = m;
  int64_t off = 0;
  for (int32_t i = 0; i < n; ++i) {
    hpde_col_t *col = &m->cols[cols[i] - 1];
    hpde_ixslot_t &s = ix->slot()[i];
    s.col = col;
    s.index = ix;
    s.colnum = cols[i];
    s.length = static_cast<int32_t>(col->length);
    s.rowoff = static_cast<int32_t>(col->offset);
    s.numeric = col->flag[0] == 1 ? 1 : 0;
    s.keyoff = off;
    off += col->length;
  }
  ix->kind = n > 1 ? 3 : static_cast<int16_t>(m->cols[cols[0] - 1].flag[0]);
  ix->keylen = off;
  ix->next = m->ixlist;
  m->ixlist = ix;
  m->ixdelta++;
  return ix;
}

// The common failures of a reply: transport (with (2,75)) and error replies.
hs_rc_t exchange(hpde_mem_t *m, int32_t method, int64_t n, hpde_rply_t *r) {
  hs_rc_t rc = hpdereqxchg(m->conn, platform(m), method, n, r);
  if (rc != 0) return xfail(rc);
  if ((r->severity & 2) != 0) return hpdereqerr(m->conn, r, m->lib != nullptr ? m->lib->level : 0);
  return 0;
}

}  // namespace

hs_rc_t hpcieobt(hpde_mem_t *m, hpde_index_t **first) {
  hpde_conn_t *c = m->conn;
  *first = nullptr;
  hs_rc_t rc = hpdereqbegin(c, 4);
  if (rc != 0) return rc;
  if (m->ixlist != nullptr) {
    *first = m->ixlist;
    return 0;
  }
  if (m->nidx + m->ixdelta <= 0) {
    piece80(m);
    return HPDE_RC_NOINDEXES;
  }
  hpdeput32(body(c), m->memid);
  const char *plat = platform(m);
  if ((rc = hpdereqsend(c, plat, YIEOBT, 4)) != 0) return xfail(rc);
  hpde_rply_t r{};
  if ((rc = hpdereqrecv(c, plat, &r)) != 0) return xfail(rc);
  if ((r.severity & 2) != 0) return hpdereqerr(c, &r, m->lib->level);
  int32_t tl = c->delivered >= 4 ? hpdeget32(c->recbuf) : -1;
  if (tl < 0 || int64_t{tl} + 8 > c->delivered) {
    c->eos = 1;
    return xfail(HSTRACE(HPDE_RC_FAILED));
  }
  const int32_t count = hpdeget32(c->recbuf + 4 + tl);
  // The list the server gives replaces the open's count (kept as it was: the open's index slots hang on it).
  m->ixdelta = -m->nidx;
  for (int32_t i = 0; i < count; ++i) {
    if ((rc = hpdereqrecv(c, plat, &r)) != 0) return xfail(rc);
    if ((r.severity & 2) != 0) return hpdereqerr(c, &r, m->lib->level);
    // Name, flags, column count, list length, the columns.
    if (c->delivered < 44) {
      c->eos = 1;
      return xfail(HSTRACE(HPDE_RC_FAILED));
    }
    const char *b = c->recbuf;
    const int32_t sflags = hpdeget32(b + 32), n = hpdeget32(b + 36), len = hpdeget32(b + 40);
    if (n < 0 || len != 4 * int64_t{n} || 44 + int64_t{len} > c->delivered) {
      c->eos = 1;
      return xfail(HSTRACE(HPDE_RC_FAILED));
    }
    int32_t cols[256];
    if (n > 256) continue;  // more key columns than any member can index: not listed
    for (int32_t k = 0; k < n; ++k) {
      int32_t v;
      std::memcpy(&v, b + 44 + 4 * k, 4);
      cols[k] = wirecol(m, v);
    }
    int16_t f = 0;
    if (sflags & 0x1) f |= 0x2;
    if (sflags & 0x2) f |= 0x4;
    if (sflags & 0x4) f |= 0x10;
    // An index whose columns this open does not know is left out of the list rather than misread.
    (void)build(m, b, f, n, cols);
  }
  *first = m->ixlist;
  return 0;
}

hs_rc_t hpciedef(hpde_mem_t *m, const char *name32, int32_t flags, int32_t n, const int32_t *cols,
                 hpde_index_t **out) {
  hpde_conn_t *c = m->conn;
  hs_rc_t rc = hpdereqbegin(c, 0);
  if (rc != 0) return rc;
  // Rows still in flight on a data connection reach the server before the index is built.
  if (m->data != nullptr || m->wr.conn != nullptr) {
    if ((rc = hpcoefor(m, 0)) != 0) return rc;
  }
  if (m->ixlist == nullptr) {
    hpde_index_t *ignored = nullptr;
    (void)hpcieobt(m, &ignored);
  }
  // An index of that name, a one-column index on that column, a composite one on those columns: nothing is
  // sent, the existing handle comes back.
  for (hpde_index_t *ix = m->ixlist; ix != nullptr; ix = ix->nextix()) {
    if (std::memcmp(ix->name, name32, 32) == 0) {
      *out = ix;
      xpwrite(2, ix->name, 32, m->openrec, 80);
      return HPDE_RC_IXNAME;
    }
    if (n <= 1 && ix->kind != 3 && ix->ncols >= 1 && n == 1 && ix->slot()[0].colnum == cols[0]) {
      *out = ix;
      xpwrite(2, ix->name, 8, m->openrec, 80);
      return HPDE_RC_IXNAME;
    }
    if (n > 1 && ix->kind == 3 && ix->ncols == n) {
      bool same = true;
      for (int32_t i = 0; i < n && same; ++i) same = ix->slot()[i].colnum == cols[i];
      if (same) {
        *out = ix;
        xpwrite(2, ix->name, 32, m->openrec, 80);
        return HPDE_RC_IXCOLS;
      }
    }
  }
  // A key list without columns, with a number that names no column, or with a column twice.
  bool bad = n <= 0 || n > m->ncols;
  for (int32_t i = 0; i < n && !bad; ++i) {
    bad = cols[i] < 1 || cols[i] > m->ncols;
    for (int32_t j = 0; j < i && !bad; ++j) bad = cols[i] == cols[j];
  }
  if (bad) {
    *out = nullptr;
    xpwrite(1, m->openrec, 80);
    return HPDE_RC_DUPCOL;
  }
  if (n > 1) {
    const int32_t nl = zlentrim(name32, 32);
    for (int32_t k = 0; k < m->ncols; ++k) {
      const hpde_col_t &col = m->cols[k];
      if (col.namelen == nl && zbcmpi(col.name, nl, name32, nl) == 0) {
        *out = nullptr;
        xpwrite(2, name32, 32, m->openrec, 80);
        return HPDE_RC_IXCOLNAME;
      }
    }
  }
  if ((rc = hpdereqbegin(c, 48 + 4 * int64_t{n})) != 0) return rc;
  unsigned char *p = hpdeput32(body(c), m->memid);
  std::memcpy(p, name32, 32);
  p += 32;
  int32_t wf = 0x4;
  if (flags & 0x2) wf |= 0x1;
  if (m->dsopt != nullptr && (m->dsopt->flags & HPDE_DS_NOMISS) != 0) wf |= 0x2;
  char setting[16];
  int32_t sl = 0;
  if (hpdesrvopt(m->settings, "VORNNBTR", setting, sizeof setting, &sl) == 0 && sl == 2 &&
      std::memcmp(setting, "NO", 2) == 0)
    wf |= 0x10;
  p = hpdeput32(p, wf);
  p = hpdeput32(p, n);
  p = hpdeput32(p, 4 * n);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t v = wirecol(m, cols[i]);
    std::memcpy(p, &v, 4);
    p += 4;
  }
  hpde_rply_t r{};
  if ((rc = exchange(m, YIEDEF, 48 + 4 * int64_t{n}, &r)) != 0) return rc;
  hpde_index_t *ix = build(m, name32, static_cast<int16_t>(flags + 8), n, cols);
  if (ix == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  *out = ix;
  if (m->asyncidx != 0) m->asyncpending++;
  return 0;
}

hs_rc_t hpciedro(hpde_mem_t *m, hpde_index_t *ix) {
  hpde_conn_t *c = m->conn;
  hs_rc_t rc = hpdereqbegin(c, 36);
  if (rc != 0) return rc;
  unsigned char *p = hpdeput32(body(c), m->memid);
  std::memcpy(p, ix->name, 32);
  hpde_rply_t r{};
  if ((rc = exchange(m, YIEDRO, 36, &r)) != 0) return rc;
  hpde_index_t *prev = nullptr;
  for (hpde_index_t *at = m->ixlist; at != nullptr; prev = at, at = at->nextix()) {
    if (at != ix) continue;
    if (prev == nullptr) {
      m->ixlist = ix->nextix();
    } else {
      prev->next = ix->next;
    }
    m->ixdelta--;
    // The member's reads no longer go through a dropped index.
    if (m->rd.ix == ix) m->rd.ix = nullptr;
    if (m->rd.ixstream == ix) m->rd.ixstream = nullptr;
    hpdepfree(ix);
    break;
  }
  return 0;
}

void hpdeixkey(const hpde_index_t *ix, const void *row, void *key) {
  const auto *r = static_cast<const unsigned char *>(row);
  auto *k = static_cast<unsigned char *>(key);
  for (int32_t i = 0; i < ix->ncols; ++i) {
    const hpde_ixslot_t &s = ix->slot()[i];
    std::memcpy(k + s.keyoff, r + s.rowoff, static_cast<size_t>(s.length));
    if (s.numeric != 0) hsdkey(k + s.keyoff, s.length);
  }
}

void hpdeixfreeall(hpde_mem_t *m) {
  for (hpde_index_t *ix = m->ixlist; ix != nullptr;) {
    hpde_index_t *next = ix->nextix();
    hpdepfree(ix);
    ix = next;
  }
  m->ixlist = nullptr;
  m->rd.ix = nullptr;
  m->rd.ixstream = nullptr;
}

void hpdeixbounds(const hpde_index_t *ix, const void *lokey, int32_t loop, const void *hikey, int32_t hiop,
                  vn_key_t *lo, vn_key_t *hi) {
  const auto len = static_cast<int32_t>(ix->keylen);
  *lo = vn_key_t{lokey, lokey == nullptr || loop == HPDE_IXINCL ? 3 : 2, len};
  *hi = vn_key_t{hikey, hikey == nullptr || hiop == HPDE_IXINCL ? 5 : 4, len};
}

int32_t hpdeixwireop(int32_t op, bool low) { return op == HPDE_IXINCL ? HPDE_IXINCL : low ? 'G' : 'L'; }

bool hpdeixempty(const hpde_index_t *ix, const void *lokey, int32_t loop, const void *hikey, int32_t hiop) {
  if (lokey == nullptr || hikey == nullptr) return false;
  const int c = std::memcmp(lokey, hikey, static_cast<size_t>(ix->keylen));
  return c > 0 || (c == 0 && (loop != HPDE_IXINCL || hiop != HPDE_IXINCL));
}

hs_rc_t hpdeixnext(hpde_index_t *ix, void *key, void *note, void *) {
  hpde_mem_t *m = ix->mem;
  if (m->hostslots == nullptr || m->hostslots[HPDE_HS_READ] == nullptr) return HSTRACE(HPDE_RC_FAILED);
  void *row = nullptr;
  const hs_rc_t rc = reinterpret_cast<hpde_rdfn_t>(m->hostslots[HPDE_HS_READ])(m, &row);
  if (rc != 0) return rc;
  hpdeixkey(ix, row, key);
  // The row note: kind 0, the row number, zeros.
  auto *n = static_cast<unsigned char *>(note);
  std::memset(n, 0, 48);
  std::memcpy(n + 8, &m->rd.currow, 8);
  return 0;
}

hs_rc_t hpdeixopen(hpde_mem_t *m, hpde_index_t *ix) {
  hpde_rdstate_t &rd = m->rd;
  // 1. The stream ends; reads start over with the stream starter.
  if (m->data != nullptr) {
    hpdeconnfree(m->data);
    m->data = nullptr;
  }
  rd.nread = 0;
  rd.ixread = rd.ixempty = rd.streamon = rd.blkrows = rd.eof = rd.localix = 0;
  rd.ix = nullptr;
  hpdesetread(m, HPDE_HS_READ, reinterpret_cast<hpde_fn_t>(hpcoegtr));
  // 2. Reads through an index are not filtered or ordered by the server.
  if (rd.where != nullptr) {
    const hs_rc_t rc = hpcoewse(m, nullptr);
    if (rc != 0) return rc;
  }
  rd.ordered = 0;
  // 3.
  if (ix == nullptr) return 0;
  // 4. The local index, when the member is open in process.
  if (m->locmem != nullptr && m->nolocal == 0) {
    const hs_rc_t rc = hpdeixlocal(m, ix);
    if (rc != 0 && rc != 1) return rc;
  }
  // 5.
  if (hpciepnt(ix) != 0) return HSTRACE(HPDE_RC_IXPOINT);
  rd.ix = ix;
  return 0;
}

hs_rc_t hpdeixpnt(hpde_index_t *ix, const void *lokey, int32_t loop, const void *hikey, int32_t hiop) {
  return hpdeixrange(ix, lokey, loop, hikey, hiop);
}

hs_rc_t hpdeixfind(const hpde_index_t *ix, hpde_ixfind_t *out) {
  if (ix == nullptr || ix->mem == nullptr || out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  for (const hpde_memidx_t *x = ix->mem->idxlist; x != nullptr; x = x->next) {
    if (std::memcmp(x->name, ix->name, 32) != 0) continue;
    // A key text shorter than the index key is not handed out: the caller reads key length bytes.
    out->low = x->textlen >= ix->keylen ? x->text : nullptr;
    out->high = x->text2len >= ix->keylen ? x->text2 : nullptr;
    out->distinct = x->distinct;
    out->local = (x->flags & 0x10) == 0 ? 1 : 0;
    return 0;
  }
  return HPDE_RC_FAILED;
}
