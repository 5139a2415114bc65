// The member close: the grid finish of a distributed output member, the wait for deferred index creations
// with their progress notes and failures, the force of buffered rows, the close request carrying the sort
// word, key columns, attribute and label, and the close statistics the server answers with.
#include "hpxoecls.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "hpdereq.h"
#include "hpxconn.h"
#include "hpxcrtclgrd.h"
#include "hpxdsopts.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hpxoefor.h"
#include "hpxoeopn.h"
#include "hpxsock.h"
#include "hpxxchg.h"
#include "hsstr.h"
#include "hstserv.h"
#include "mcmacvar.h"
#include "mcnctx.h"
#include "mesgridc.h"
#include "mesgriddist.h"

namespace {

constexpr size_t NAMEAT = offsetof(hpxmemreq_t, name), NAMELENAT = offsetof(hpxmemreq_t, namelen);
static_assert(NAMEAT + 32 <= 80 && NAMELENAT + 2 <= 80, "the member identification holds the member name");

// A zero-terminated copy of at most 255 bytes of a reply text.
void cstr(char *t, const char *text, int32_t len) {
  const int32_t n = len < 0 ? 0 : len > 255 ? 255 : len;
  if (n > 0) std::memcpy(t, text, static_cast<size_t>(n));
  t[n] = '\0';
}

// The grid finish of a distributed output member: the table closed on the grid (when it was opened there),
// then its members registered as a grid cluster.
void gridfinish(hpxmrec_t *rec, hpxmem_t *m) {
  mesgriddist_t dist{};
  if (m->gridtab != nullptr) {
    auto *tab = static_cast<mesgridtab_t *>(m->gridtab);
    if (tab->tableid > 0) mesgridClose(tab, &dist);
    mcnfree(m->gridtab);
    m->gridtab = nullptr;
  }
  hpxoeclsgrid(rec, m, &dist);
  hpxgridbuffree(&dist);
}

// `n` bytes of a name, blank-padded to 32.
void pad32(char *to, const char *name, int32_t n) {
  n = n < 0 ? 0 : n > 32 ? 32 : n;
  std::memset(to, ' ', 32);
  if (n > 0) std::memcpy(to, name, static_cast<size_t>(n));
}

// Request 19: the deferred index creations waited for. True when one of them failed.
bool indexwait(hpxmem_t *m) {
  hpxxchg_t x;
  hpxxinit(&x, m->lib, HPX_XF_OWNERR);
  hs_rc_t rc = 0;
  auto *p = reinterpret_cast<unsigned char *>(hpxxbody(&x, 4, &rc));
  if (p == nullptr) return false;
  hpdeput32(p, m->mid);
  if (hpxxsend(&x, HPX_M_IDXSTATUS) != 0) return false;
  bool failed = false;
  for (;;) {
    if (hpxxrecv(&x) != 0) return failed;  // the connection is marked lost and (611, 75) issued
    if (x.kind == -1) {
      hstprint("%3z- Index creation in progress .....");
      continue;
    }
    if (x.bodylen < 40) {
      hpxxbreak(&x);
      hstmsg(611, 75);
      return failed;
    }
    int32_t tlen = hpdeget32(x.body + 36);
    if (tlen < 0 || tlen > x.bodylen - 40) tlen = 0;
    if ((x.severity & 2) != 0) {
      char t[256];
      cstr(t, x.body + 40, tlen);
      hstmsg(611, 80, x.body, t);
      failed = true;
    }
    if (hpdeget32(x.body + 32) != 0) return failed;
  }
}

// The duplicates member of the close reply: (611, 134) and VORNUSDS = libref.member.
void dupmember(const hpxmem_t *m, const char *name32) {
  char id[80];
  std::memcpy(id, m->memid, 80);
  std::memcpy(id + NAMEAT, name32, 32);
  const int16_t len32 = 32;
  std::memcpy(id + NAMELENAT, &len32, 2);
  char text[8 + 1 + 32];
  int32_t n = 0;
  while (n < 8 && m->memid[n] != ' ' && m->memid[n] != '\0') {
    text[n] = m->memid[n];
    ++n;
  }
  text[n++] = '.';
  std::memcpy(text + n, name32, 32);
  mcsetmacvar("VORNUSDS", text, n + 32);
  hstmsg(611, 134, id);
}

// The close of an open member on the server: every step runs in order, the handle is released last.
hs_rc_t closemember(hpxmrec_t *rec, hpxmem_t *m, int32_t mode) {
  hpxlib_t *lib = m->lib;
  // 1. A distributed member open for output ends on the grid first.
  if (lib->gridmark != 0 && lib->gridlib != nullptr && (m->oflags & 0x10000006) != 0) gridfinish(rec, m);
  // 2. Deferred index creations.
  bool asyncfail = false;
  if (m->nasyncidx != 0 && lib->sock != nullptr && lib->sock->broken == 0) asyncfail = indexwait(m);
  // 3. The rows still buffered.
  m->streamend = 1;
  if ((m->oflags & 0x10000001) == 0) hpxoefor(m, 0);
  // 4, 5. The data connection and the buffers (an input open's row buffer is the host's).
  hpxsockrelease(m->xfer.datasock);
  m->xfer.datasock = nullptr;
  if ((m->oflags & 0x1) != 0) m->rowbuf = nullptr;
  // 6. The close request.
  const int32_t nkeys = m->keycols != nullptr && m->nkeys > 0 ? m->nkeys : 0;
  const int32_t ll = m->clslabellen < 0 ? 0 : m->clslabellen > 256 ? 256 : m->clslabellen;
  hpxxchg_t x;
  hpxxinit(&x, lib, 0);
  hs_rc_t rc = 0;
  auto *p = reinterpret_cast<unsigned char *>(hpxxbody(&x, 38 + int64_t{4} * nkeys + ll, &rc));
  if (p == nullptr) {
    hpxmemfree(m);
    return rc;
  }
  p = hpdeput32(p, m->mid);
  p = hpdeput32(p, mode & 1);
  std::memcpy(p, m->xstamp, 8);
  p += 8;
  *p++ = static_cast<unsigned char>(static_cast<uint16_t>(m->bylen) >> 8);
  *p++ = static_cast<unsigned char>(m->bylen);
  p = hpdeput32(p, m->nkeys);
  p = hpdeput32(p, int64_t{4} * nkeys);
  for (int32_t i = 0; i < nkeys; ++i) p = hpdeput32(p, m->keycols[i]);
  std::memcpy(p, m->clsattr, 8);
  p += 8;
  p = hpdeput32(p, ll);
  if (ll > 0) std::memcpy(p, m->clslabel, static_cast<size_t>(ll));
  // 7. Its reply.
  rc = hpxxdo(&x, HPX_M_CLOSE);
  if (rc != 0) {
    hpxmemfree(m);
    return rc;
  }
  // 8. The statistics.
  int32_t tlen = x.bodylen >= 4 ? hpdeget32(x.body) : -1;
  if (tlen < 0 || tlen > x.bodylen - 4 - 96) {
    hpxmemfree(m);
    hpxxbreak(&x);
    hstmsg(611, 75);
    return HPX_RC_FAILED;
  }
  const char *s = x.body + 4 + tlen + 8;
  int64_t dups = 0;
  {
    const uint32_t hi = static_cast<uint32_t>(hpdeget32(s)), lo = static_cast<uint32_t>(hpdeget32(s + 4));
    dups = static_cast<int64_t>((uint64_t{hi} << 32) | lo);
  }
  const char *dupname = s + 8;
  const char *index = s + 48;
  uint64_t gbits = 0;
  for (int i = 0; i < 8; ++i) gbits = (gbits << 8) | static_cast<unsigned char>(s[80 + i]);
  double gain = 0;
  std::memcpy(&gain, &gbits, 8);
  if ((m->oflags & 0x1) == 0 && (gain != 0 || std::isnan(gain)))
    hstmsg(611, 227, m->memid, m->memid + NAMEAT, gain);
  hs_rc_t result = 0;
  if (dups != 0) {
    const int32_t n32 = 32;
    hstmsgargs(4, &n32, 4, index, 32, m->memid, 80, &dups, 8);
    hstmsgcode(nullptr, 611 * 2048 + 132);
    result = 4;
  }
  if (dupname[0] != ' ') dupmember(m, dupname);
  char t[256];
  cstr(t, x.body + 4, tlen);
  if ((x.severity & 1) != 0) hstmsg(611, 77, t);
  else if (x.severity != 0) hstmsg(611, 78, t);
  hpxmemfree(m);
  if (asyncfail) {
    static const char text[] = "VRN ASYNC operation failure";
    hstmsgargs(1, text, static_cast<int32_t>(sizeof text));
    return HPX_RC_FAILED;
  }
  return result;
}

}  // namespace

int32_t hpxgridloc(char *out, int32_t cap, const mesgridnode_t *node) {
  const bool hasdomain = node->domain != nullptr && node->domainlen > 0, hashost = node->host != nullptr && node->hostlen > 0;
  const char *domain = hasdomain ? node->domain : "", *host = hashost ? node->host : "";
  const int32_t dl = hasdomain ? node->domainlen : 0, hl = hashost ? node->hostlen : 0;
  const char dq = hsquotefor(domain, dl), hq = hsquotefor(host, hl);
  if (dq == 0 || hq == 0 || cap <= 0) return -1;
  const int n = std::snprintf(out, static_cast<size_t>(cap), "dbq=%c%.*s%c host=%c%.*s%c serv='%d' user='anonymous'", dq,
                              dl, domain, dq, hq, hl, host, hq, node->port);
  return n < 0 || n >= cap ? -1 : n;
}

void hpxoeclsgrid(hpxmrec_t *rec, const hpxmem_t *m, const mesgriddist_t *dist) {
  if (dist == nullptr || dist->members == nullptr || dist->count <= 0) return;
  int16_t namelen = 0;
  std::memcpy(&namelen, m->memid + NAMELENAT, 2);
  char cluster[32], table[32];
  pad32(cluster, m->memid + NAMEAT, namelen);
  pad32(table, dist->tablename, dist->tablenamelen);
  const int32_t flags = ((m->oflags & 0x2) != 0 ? 4 : 0) + ((m->oflags & 0x10000008) != 0 ? 8 : 0);
  for (int32_t i = 0; i < dist->count; ++i) {
    const mesgriddistent_t &e = dist->members[i];
    char member[32];
    pad32(member, e.name, static_cast<int32_t>(strnlen(e.name, 32)));
    char loc[500];
    const int32_t n = e.node != nullptr ? hpxgridloc(loc, sizeof loc, e.node) : -1;
    // A location that cannot be quoted whole is not sent: the member is logged as not registered.
    const hs_rc_t rc = n < 0 ? HPX_RC_FAILED
                             : hpxcrtclgrd(nullptr, rec, cluster, flags, dist->count, member, 1, n + 1, loc, table);
    if (rc != 0)
      hstprint("ERROR: GRID CREATE LIBNAME at iteration %d of total %d member %32b  %*s.", i, dist->count, member,
               n < 0 ? 0 : n + 1, n < 0 ? "" : loc);
  }
}

hs_rc_t hpxoecls(hpxmrec_t *rec, int32_t mode) {
  hpxmem_t *m = rec != nullptr ? rec->mem : nullptr;
  if (m == nullptr) return 0;
  // The handle is released by the close whatever the server answers: the record never keeps it.
  const hs_rc_t rc = closemember(rec, m, mode);
  rec->mem = nullptr;
  return rc;
}

hs_rc_t hpxoecls2(hpxmem_t *m, int32_t flags) {
  if (m == nullptr) return 0;
  hpxmrec_t rec{};
  rec.mem = m;
  return closemember(&rec, m, flags);
}
