// Index requests of an open member and the repair of a member: an index defined (conflicts with the known
// indexes found without a request, progress replies noted), the index list loaded once from the server and
// kept in the server's order, one or every index dropped, an index point on a key range, and the repair of a
// member's damaged indexes with a note per index.
#include "hpxiedef.h"

#include <cstring>

#include "hpdereq.h"
#include "hpxlib.h"
#include "hpxlibinfo.h"
#include "hpxmem.h"
#include "hpxmember.h"
#include "hpxoefor.h"
#include "hpxpoint.h"
#include "hpxsock.h"
#include "hpxxchg.h"
#include "hstserv.h"
#include "mcmacvar.h"
#include "mcnctx.h"

namespace {

using u8 = unsigned char;

bool lost(const hpxlib_t *lib) { return lib->sock == nullptr || lib->sock->broken != 0; }

int32_t ncols(const hpxmem_t *m) { return m->colsize / static_cast<int32_t>(sizeof(hpxcol_t)); }

// A key column number in the server's byte order (the module's, reversed when the server's differs).
uint32_t server(const hpxmem_t *m, uint32_t v) { return m->swap == 1 ? __builtin_bswap32(v) : v; }

int16_t trimmed(const char *name32) {
  int16_t n = 32;
  while (n > 0 && name32[n - 1] == ' ') --n;
  return n;
}

// A descriptor of n key columns for the member, zero-filled, or null.
hpxidx_t *newidx(hpxmem_t *m, int32_t n) {
  auto *d = static_cast<hpxidx_t *>(mcnalloc(96 + 8 * static_cast<size_t>(n)));
  if (d == nullptr) return nullptr;
  std::memcpy(d->tag, "KEYS", 4);
  d->mem = m;
  d->ncols = n;
  return d;
}

// The key columns' offsets and the key length from the column table; the kind of a one-column index.
void keys(hpxmem_t *m, hpxidx_t *d) {
  int32_t off = 0;
  for (int32_t i = 0; i < d->ncols; ++i) {
    d->cols[i].off = off;
    off += m->xfer.cols[d->cols[i].col - 1].length;
  }
  d->keylen = off;
  d->kind = d->ncols == 1 ? m->xfer.cols[d->cols[0].col - 1].type : 3;
}

void idxargs(const hpxmem_t *m, const hpxidx_t *d) {
  const int32_t nl = d->namelen;
  hstmsgargs(3, &nl, 4, d->name, static_cast<int32_t>(nl), m->memid, 80);
}

// Slot 91's load of the index list from the server (YIEOBT), appended in the server's order.
hs_rc_t load(hpxmem_t *m) {
  if (m->nidx == 0) {
    hstmsgargs(1, m->memid, 80);
    return HPX_RC_IDXNONE;
  }
  hpxxchg_t x;
  hpxxinit(&x, m->lib, 0);
  hs_rc_t rc = 0;
  auto *p = reinterpret_cast<u8 *>(hpxxbody(&x, 4, &rc));
  if (p == nullptr) return rc;
  hpdeput32(p, m->mid);
  if ((rc = hpxxdo(&x, HPX_M_IEOBT)) != 0) return rc;
  const auto bad = [&] {
    hpxxbreak(&x);
    hstmsg(611, 75);
    return HPX_RC_FAILED;
  };
  if (x.bodylen < 8) return bad();
  const int64_t tl = hpdeget32(x.body);
  if (tl < 0 || tl > x.bodylen - 8) return bad();
  const int32_t n = hpdeget32(x.body + 4 + tl);
  if (n < 0) return bad();
  hs_rc_t out = 0;
  for (int32_t k = 0; k < n; ++k) {
    if ((rc = hpxxrecv(&x)) != 0) return rc;
    if (x.bodylen < 44) return bad();
    const char *b = x.body;
    const int32_t sflags = hpdeget32(b + 32);
    const int32_t nc = hpdeget32(b + 36);
    if (nc < 0 || int64_t{nc} * 4 > x.bodylen - 44) return bad();
    // A key column outside the member's columns cannot be described: refused, the other replies still read.
    bool ok = true;
    for (int32_t i = 0; ok && i < nc; ++i) {
      uint32_t v = 0;
      std::memcpy(&v, b + 44 + 4 * i, 4);
      const auto c = static_cast<int32_t>(server(m, v));
      if (c < 1 || c > ncols(m)) ok = false;
    }
    if (!ok) {
      if (out == 0) {
        hstmsg(611, 75);
        out = HPX_RC_FAILED;
      }
      continue;
    }
    hpxidx_t *d = newidx(m, nc);
    if (d == nullptr) {
      out = HPX_RC_NOMEM;
      continue;
    }
    std::memcpy(d->name, b, 32);
    d->flags = static_cast<int16_t>(0x10 | ((sflags & 1) != 0 ? 2 : 0) | ((sflags & 2) != 0 ? 4 : 0));
    for (int32_t i = 0; i < nc; ++i) {
      uint32_t v = 0;
      std::memcpy(&v, b + 44 + 4 * i, 4);
      d->cols[i].col = static_cast<int32_t>(server(m, v));
    }
    keys(m, d);
    d->namelen = trimmed(d->name);
    if (m->idxlist == nullptr) m->idxlist = d;
    else static_cast<hpxidx_t *>(m->idxtail)->next = d;
    m->idxtail = d;
  }
  return out;
}

// Whether the host macro variable VORNNBTR says NO (without case, trailing blanks ignored).
bool nobtree() {
  char v[20];
  int32_t len = 0;
  if (mcgetmacvar("VORNNBTR", v, sizeof v, &len) != 0) return false;
  while (len > 0 && v[len - 1] == ' ') --len;
  return len == 2 && (v[0] == 'N' || v[0] == 'n') && (v[1] == 'O' || v[1] == 'o');
}

}  // namespace

hs_rc_t hpxiedef(hpxmrec_t *rec, hpxidxdef_t *def) {
  hpxmem_t *m = rec->mem;
  char name[32];
  std::memset(name, ' ', 32);
  const int32_t nl = def->namelen < 0 ? 0 : (def->namelen > 32 ? 32 : def->namelen);
  if (def->name != nullptr && nl > 0) std::memcpy(name, def->name, static_cast<size_t>(nl));
  if (lost(m->lib)) return hpxxgone();
  if (m->xfer.datasock != nullptr) {
    m->streamend = 1;
    if (const hs_rc_t rc = hpxoefor(m, 0); rc != 0) return rc;
    m->streamend = 0;
  }
  if (m->idxlist == nullptr) (void)load(m);
  const int32_t n = def->ncols;
  if (n < 1 || n > 65536 || def->cols == nullptr) return HPX_RC_FAILED;
  for (int32_t i = 0; i < n; ++i)
    if (def->cols[i] < 1 || def->cols[i] > ncols(m)) return HPX_RC_FAILED;
  for (hpxidx_t *d = static_cast<hpxidx_t *>(m->idxlist); d != nullptr; d = d->next) {
    hs_rc_t hit = 0;
    if (std::memcmp(d->name, name, 32) == 0) hit = HPX_RC_IDXNAME;
    else if (n < 2 && d->kind != 3 && d->ncols >= 1 && d->cols[0].col == def->cols[0]) hit = HPX_RC_IDXNAME;
    else if (n >= 2 && d->kind == 3 && d->ncols == n) {
      hit = HPX_RC_IDXCOLS;
      for (int32_t i = 0; i < n; ++i)
        if (d->cols[i].col != def->cols[i]) hit = 0;
    }
    if (hit != 0) {
      def->result = d;
      idxargs(m, d);
      return hit;
    }
  }
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = i + 1; j < n; ++j)
      if (def->cols[i] == def->cols[j]) {
        def->result = nullptr;
        hstmsgargs(1, m->memid, 80);
        return HPX_RC_IDXTWICE;
      }
  int32_t flags = 4;
  if ((def->flags & 2) != 0) flags |= 1;
  if ((def->flags & 4) != 0) hstmsg(611, 352);
  if (nobtree()) flags |= 0x10;
  hpxxchg_t x;
  hpxxinit(&x, m->lib, HPX_XF_NOCHECK);
  hs_rc_t rc = 0;
  auto *p = reinterpret_cast<u8 *>(hpxxbody(&x, 48 + 4 * int64_t{n}, &rc));
  if (p == nullptr) return rc;
  p = hpdeput32(p, m->mid);
  std::memcpy(p, name, 32);
  p = hpdeput32(p + 32, flags);
  p = hpdeput32(p, n);
  p = hpdeput32(p, 4 * int64_t{n});
  for (int32_t i = 0; i < n; ++i, p += 4) {
    const uint32_t v = server(m, static_cast<uint32_t>(def->cols[i]));
    std::memcpy(p, &v, 4);
  }
  if ((rc = hpxxsend(&x, HPX_M_IEDEF)) != 0) return rc;
  for (;;) {
    if ((rc = hpxxrecv(&x)) != 0) return rc;
    if (x.kind != -1) break;
    hstprint("%3z- Index creation in progress .....");
  }
  hpxidx_t *d = newidx(m, n);
  if (d == nullptr) return HPX_RC_NOMEM;
  std::memcpy(d->name, name, 32);
  d->namelen = trimmed(name);
  d->flags = static_cast<int16_t>(def->flags | 0x10);
  for (int32_t i = 0; i < n; ++i) d->cols[i].col = def->cols[i];
  keys(m, d);
  d->next = static_cast<hpxidx_t *>(m->idxlist);
  if (m->idxlist == nullptr) m->idxtail = d;
  m->idxlist = d;
  m->nidx += 1;
  def->result = d;
  if (m->asyncmode == 1) {
    if (m->nasyncidx == 0) hstmsg(611, 350);
    m->nasyncidx += 1;
    return 4;
  }
  if (m->asyncmode == 2) {
    hstmsg(611, 162);
    m->asyncmode = 0;
  }
  return 0;
}

hs_rc_t hpxieobt(hpxmrec_t *rec, hpxidx_t **head) {
  hpxmem_t *m = rec->mem;
  if (lost(m->lib)) return hpxxgone();
  *head = nullptr;
  if (m->idxlist != nullptr) {
    *head = static_cast<hpxidx_t *>(m->idxlist);
    return 0;
  }
  const hs_rc_t rc = load(m);
  if (rc != 0) return rc;
  *head = static_cast<hpxidx_t *>(m->idxlist);
  return 0;
}

hs_rc_t hpxiedro(hpxmrec_t *rec, hpxidx_t *idx) {
  hpxmem_t *m = rec->mem;
  hpxxchg_t x;
  hpxxinit(&x, m->lib, 0);
  hs_rc_t rc = 0;
  auto *p = reinterpret_cast<u8 *>(hpxxbody(&x, 36, &rc));
  if (p == nullptr) return rc;
  p = hpdeput32(p, m->mid);
  std::memset(p, ' ', 32);
  const int32_t nl = idx->namelen < 0 ? 0 : (idx->namelen > 32 ? 32 : idx->namelen);
  std::memcpy(p, idx->name, static_cast<size_t>(nl));
  if ((rc = hpxxdo(&x, HPX_M_IEDRO)) != 0) return rc;
  m->nidx -= 1;
  hpxidx_t *prev = nullptr;
  for (hpxidx_t *d = static_cast<hpxidx_t *>(m->idxlist); d != nullptr; prev = d, d = d->next) {
    if (d != idx) continue;
    if (prev == nullptr) m->idxlist = d->next;
    else prev->next = d->next;
    if (m->idxtail == d) m->idxtail = prev;
    mcnfree(d);
    break;
  }
  return 0;
}

hs_rc_t hpxiedroall(hpxmrec_t *rec, hpxidx_t *idx) {
  if (idx->namelen != 5 || std::memcmp(idx->name, "_ALL_", 5) != 0) return hpxiedro(rec, idx);
  hpxmem_t *m = rec->mem;
  // A list never loaded is loaded first, so that every index of the member is dropped.
  if (m->idxlist == nullptr) {
    if (lost(m->lib)) return hpxxgone();
    if (m->nidx == 0) return 0;
    if (const hs_rc_t rc = load(m); rc != 0) return rc;
  }
  while (m->idxlist != nullptr)
    if (const hs_rc_t rc = hpxiedro(rec, static_cast<hpxidx_t *>(m->idxlist)); rc != 0) return rc;
  return 0;
}

hs_rc_t hpxiepnt(hpxidx_t *idx, const void *lo, int32_t loop, const void *hi, int32_t hiop) {
  return hpxiepntx(idx->mem, idx->name, lo, loop, hi, hiop, idx->keylen);
}

hs_rc_t hpxoefix(void *, hpxfixrec_t *rec) {
  hpxlib_t *lib = rec->lib != nullptr ? rec->lib : hpxlibfind(nullptr, rec->libref, rec->hostlib);
  if (lib == nullptr) return HPX_RC_NOTOURS;
  if (lost(lib)) return hpxxgone();
  char name[32];
  std::memset(name, ' ', 32);
  const int32_t nl = rec->namelen < 0 ? 0 : (rec->namelen > 32 ? 32 : rec->namelen);
  std::memcpy(name, rec->name, static_cast<size_t>(nl));
  hpxxchg_t x;
  hpxxinit(&x, lib, 0);
  hs_rc_t rc = 0;
  auto *p = reinterpret_cast<u8 *>(hpxxbody(&x, 52, &rc));
  if (p == nullptr) return rc;
  p = hpdeput32(p, lib->libid);
  std::memcpy(p, name, 32);
  std::memcpy(p + 32, rec->type, 8);
  const double now = hstnow();
  int64_t bits = 0;
  std::memcpy(&bits, &now, 8);
  hpdeput64(p + 40, bits);
  if ((rc = hpxxdo(&x, HPX_M_FIX)) != 0) return rc;
  if (x.bodylen < 4) {
    hpxxbreak(&x);
    hstmsg(611, 75);
    return HPX_RC_FAILED;
  }
  const int32_t n = hpdeget32(x.body);
  if (n == 0 && x.severity == 0) {
    hstmsg(611, 119, name);
    return 0;
  }
  hstmsg(611, 120, name, n);
  hstmsg(611, 122, name);
  hpxxchg_t each;
  hpxxinit(&each, lib, HPX_XF_OWNERR | HPX_XF_NOCHECK);
  hs_rc_t out = 0;
  for (int32_t k = 0; k < n; ++k) {
    if ((rc = hpxxrecv(&each)) != 0) return rc;
    // Once the disk is full the replies still announced are read, so the next request gets its own.
    if (out != 0) continue;
    int64_t tl = each.bodylen >= 4 ? hpdeget32(each.body) : -1;
    if (tl < 0 || tl > each.bodylen - 36) {
      hpxxbreak(&each);
      hstmsg(611, 75);
      return HPX_RC_FAILED;
    }
    const char *idx = each.body + 4 + tl;
    if (each.status == 0) {
      hstmsg(611, 115, idx);
    } else if (each.status == 1) {
      hstmsg(611, 117, idx);
      hstmsg(611, 121, name);
      out = HPX_RC_FIXDISK;
    } else {
      hstmsg(611, 116, idx);
      char t[256];
      if (tl > 255) tl = 255;
      std::memcpy(t, each.body + 4, static_cast<size_t>(tl));
      t[tl] = '\0';
      if ((each.severity & 1) != 0) hstmsg(611, 77, t);
      else if (each.severity != 0) hstmsg(611, 78, t);
    }
  }
  if (out != 0) return out;
  hstmsg(611, 118, name);
  return 0;
}
