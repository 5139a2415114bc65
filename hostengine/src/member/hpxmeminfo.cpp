// Member information of an open member: the attribute codes of slot 54 answered from the attributes
// record, the open reply and the handle; the sort information kept and, for a member open for input, sent
// (YOESORT); the grid cluster's members; and slot 58's row order (YOEORD), skipped when the member's sort
// keys already begin with it.
#include "hpxmeminfo.h"

#include <cstddef>
#include <cstring>

#include "hpdereq.h"
#include "hpxdsopts.h"
#include "hpxfetch.h"
#include "hpxlib.h"
#include "hpxlistclgrd.h"
#include "hpxmem.h"
#include "hpxoefor.h"
#include "hpxsock.h"
#include "hpxxchg.h"
#include "hstserv.h"
#include "mcnctx.h"

namespace {

using u8 = unsigned char;

template <typename T>
void out(void *io, T v) {
  std::memcpy(io, &v, sizeof v);
}

bool lost(const hpxmem_t *m) { return m->lib->sock == nullptr || m->lib->sock->broken != 0; }

uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }

// The sort information words of mattr from the handle's.
void sortwords(hpxmem_t *m) {
  if (m->mattr == nullptr) return;
  std::memcpy(m->mattr->xstamp, m->xstamp, 8);
  u8 *w = m->mattr->bylen;
  std::memcpy(w, &m->bylen, 2);
  std::memcpy(w + 2, &m->rlevel, 2);
  std::memcpy(w + 4, &m->nkeys, 4);
  m->mattr->keycols = m->keycols;
}

// Code 57: the sort information from the host's record {word, flags, level, count, keys}, sent for input.
hs_rc_t setsort(hpxmem_t *m, const u8 *r) {
  int16_t flags = 0, level = 0;
  int32_t count = 0;
  const int32_t *keys = nullptr;
  std::memcpy(&flags, r + 8, 2);
  std::memcpy(&level, r + 10, 2);
  std::memcpy(&count, r + 12, 4);
  std::memcpy(&keys, r + 16, sizeof keys);
  if (count < 0 || count > 65536) return HPX_RC_BADCODE;
  mcnfree(m->keycols);
  m->keycols = nullptr;
  if (keys != nullptr && count > 0) {
    m->keycols = static_cast<int32_t *>(mcnalloc(4 * static_cast<size_t>(count)));
    if (m->keycols == nullptr) {
      m->nkeys = 0;
      sortwords(m);
      return HPX_RC_NOMEM;
    }
    std::memcpy(m->keycols, keys, 4 * static_cast<size_t>(count));
  }
  std::memcpy(m->xstamp, r, 8);
  m->bylen = flags;
  m->nkeys = count;
  m->rlevel = level;
  sortwords(m);
  if ((m->oflags & 0x1) == 0) return 0;
  const int32_t kb = m->keycols != nullptr ? 4 * count : 0;
  hpxxchg_t x;
  hpxxinit(&x, m->lib, 0);
  hs_rc_t rc = 0;
  auto *p = reinterpret_cast<u8 *>(hpxxbody(&x, 22 + kb, &rc));
  if (p == nullptr) return rc;
  p = hpdeput32(p, m->mid);
  std::memcpy(p, m->xstamp, 8);
  p += 8;
  p[0] = static_cast<u8>(static_cast<uint16_t>(m->bylen) >> 8);
  p[1] = static_cast<u8>(m->bylen);
  p = hpdeput32(p + 2, count);
  p = hpdeput32(p, kb);
  // The key columns go out big-endian; the handle keeps them in host order (converted into the send area).
  for (int32_t i = 0; i < kb / 4; ++i) p = hpdeput32(p, m->keycols[i]);
  return hpxxdo(&x, HPX_M_SORT);
}

// Codes 147 and 148: the grid cluster's members, listed once and kept in gridlist.
hs_rc_t cluster(hpxmem_t *m, int32_t code, void *io) {
  if (m->gridlist == nullptr) {
    hpxgrdreq_t q{m->lib, m->conn, m->mid};
    char name[32];
    std::memcpy(name, m->memid + offsetof(hpxmemreq_t, name), 32);
    hpxgrdlst_t *l = nullptr;
    const hs_rc_t rc = hpxlistclgrd(&q, name, &l);
    if (rc != 0) {
      if (code == 147) out<int32_t>(io, 0);
      return rc;
    }
    m->gridlist = l;
  }
  const auto *l = static_cast<const hpxgrdlst_t *>(m->gridlist);
  if (code == 147) {
    out<int32_t>(io, l->count);
    return 0;
  }
  auto *o = static_cast<u8 *>(io);
  for (int32_t i = 0; i < l->count; ++i, o += 72) {
    const hpxgrdent_t &e = l->ents[i];
    std::memcpy(o, e.name, 32);
    std::memcpy(o + 32, &e.nloc, 4);
    std::memcpy(o + 36, &e.hostlen, 4);
    std::memcpy(o + 40, &e.pathlen, 4);
    std::memcpy(o + 48, &e.host, 8);
    std::memcpy(o + 56, &e.path, 8);
  }
  return 0;
}

}  // namespace

hs_rc_t hpxmeminfo(hpxmrec_t *rec, int32_t code, void *io) {
  hpxmem_t *m = rec->mem;
  if (m->griderr != 0) return m->griderr;
  const hpxmattr_t *a = m->mattr;
  const hpxoinfo_t *o = m->oinfo;
  if (io == nullptr || a == nullptr) return HPX_RC_BADCODE;
  switch (code) {
    case 1: std::memcpy(io, a, sizeof *a); return 0;
    case 2:
    case 133:
      if (m->pendforce != 0) {
        m->streamend = 1;
        if (const hs_rc_t rc = hpxoefor(m, 0); rc != 0) return rc;
        m->streamend = 0;
      }
      out<int64_t>(io, m->nobs - a->deleted);
      return 0;
    case 5: out<int32_t>(io, static_cast<int32_t>(a->deleted)); return 0;
    case 6: out<int64_t>(io, a->value19); return 0;
    case 7: out<int64_t>(io, a->value20); return 0;
    case 8: out<int32_t>(io, a->rowlen); return 0;
    case 9: out<int32_t>(io, a->fortyeight); return 0;
    case 13: std::memcpy(io, a->stamp, 8); return 0;
    case 14: std::memcpy(io, a->label, 40); return 0;
    case 17: out<int32_t>(io, a->one); return 0;
    case 21: std::memcpy(m->clsattr, io, 8); return 0;
    case 22: {
      int16_t n = 0;
      std::memcpy(&n, io, 2);
      m->clslabellen = n < 0 ? 0 : (n > 256 ? 256 : n);
      std::memcpy(m->clslabel, static_cast<const u8 *>(io) + 2, 256);
      return 0;
    }
    case 26: {
      const int16_t v[2] = {static_cast<int16_t>((m->oflags & 0x200) != 0 ? 8 : 2),
                            static_cast<int16_t>(m->lockwarn)};
      std::memcpy(io, v, 4);
      return 0;
    }
    case 27: {
      int16_t v[2];
      std::memcpy(v, io, 4);
      m->hmode1 = v[0];
      m->lockwarn = static_cast<uint32_t>(static_cast<uint16_t>(v[1]));
      return 0;
    }
    case 38: out<int32_t>(io, m->nidx); return 0;
    case 44: out<int64_t>(io, 0); return 0;
    case 49: std::memcpy(io, a->compress, 8); return 0;
    case 50: out<int32_t>(io, o != nullptr ? (o->flags & 4) : 0); return 0;
    case 51: out<int32_t>(io, a->blockbytes); return 0;
    case 56: std::memcpy(io, a->xstamp, 24); return 0;
    case 57: return setsort(m, static_cast<const u8 *>(io));
    case 72: {
      char e[8];
      std::memcpy(e, "NO      ", 8);
      if (o != nullptr && o->encrypted != 0) std::memcpy(e, "YES     ", 8);
      if (o != nullptr && o->strong != 0) {
        std::memset(e, ' ', 8);
        if (o->cipher == 2) std::memcpy(e, "RC4", 3);
        if (o->cipher == 3) std::memcpy(e, "AES", 3);
      }
      std::memcpy(io, e, 8);
      return 0;
    }
    case 95: out<int32_t>(io, a->ncols); return 0;
    case 109: out<int32_t>(io, o != nullptr ? o->r66 : 0); return 0;
    case 110:
      if (o != nullptr) std::memcpy(io, o->r61, 24);
      else std::memset(io, 0, 24);
      return 0;
    case 117: out<int32_t>(io, 1); return 0;
    case 147:
    case 148: return cluster(m, code, io);
    default: return HPX_RC_BADCODE;
  }
}

hs_rc_t hpxoeord(hpxmrec_t *rec, int32_t flags, int32_t n, const int32_t *keys, int32_t *io) {
  hpxmem_t *m = rec->mem;
  if (lost(m)) return hpxxgone();
  const char *proc = hstprocname();
  if (proc != nullptr && std::memcmp(proc, "SORT    ", 8) == 0 && *io == 0) return m->lib->nozorsort != 0 ? 1 : 0;
  *io = 0;
  if ((flags & 1) != 0) return 0;
  if (m->bysort == 0) return (flags & 2) != 0 ? HPX_RC_NOORDER : 0;
  if (n < 0 || n > 65536 || (n > 0 && keys == nullptr)) return HPX_RC_BADCODE;
  if (m->rdcount != 0) {
    hpxrddrop(m);
    m->rdcount = 0;
    m->rdstarted = 0;
    hpxrdcell(m, m->rd_fetch);
  }
  if (m->keycols != nullptr && n <= m->nkeys && (flags & 4) == 0 &&
      std::memcmp(m->keycols, keys, 4 * static_cast<size_t>(n)) == 0)
    return 0;
  hpxxchg_t x;
  hpxxinit(&x, m->lib, 0);
  hs_rc_t rc = 0;
  auto *p = reinterpret_cast<u8 *>(hpxxbody(&x, 12 + 4 * int64_t{n}, &rc));
  if (p == nullptr) return rc;
  p = hpdeput32(p, m->mid);
  p = hpdeput32(p, n);
  p = hpdeput32(p, 4 * int64_t{n});
  for (int32_t i = 0; i < n; ++i, p += 4) {
    const uint32_t v = m->swap == 1 ? bswap(static_cast<uint32_t>(keys[i])) : static_cast<uint32_t>(keys[i]);
    std::memcpy(p, &v, 4);
  }
  if ((rc = hpxxdo(&x, HPX_M_ORDER)) != 0) return rc;
  if (x.bodylen >= 4) {
    int32_t tl = hpdeget32(x.body);
    if (tl < 0 || tl > x.bodylen - 4) tl = 0;
    if (tl > 255) tl = 255;
    char t[256];
    std::memcpy(t, x.body + 4, static_cast<size_t>(tl));
    t[tl] = '\0';
    if ((x.severity & 1) != 0) hstmsg(611, 77, t);
    else if (x.severity != 0) hstmsg(611, 78, t);
  }
  *io = 0;
  m->ordered = 1;
  return 0;
}
