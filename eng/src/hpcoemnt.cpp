// Requests on an open member as a whole: index repair, bulk-load preparation, the delivery order and the
// server's group-by with its result rows and notes.
#include "hpcoemnt.h"

#include <algorithm>
#include <cstring>

#include "dtwhpack.h"
#include "hpcoegtr.h"
#include "hpcoewse.h"
#include "hpdeentry.h"
#include "hpdemem.h"
#include "hpdememb.h"
#include "hpdereq.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsutil.h"
#include "zbtext.h"
#include "xpprint.h"

namespace {

constexpr int32_t YOEORD = 22, YOEFIX = 50, YOEGRP = 79, YOEGRPITEM = 80, YOESGS = 81;

const char *platform(const hpde_lib_t *lib) {
  return lib != nullptr && lib->server != nullptr ? lib->server->platform : "        ";
}
unsigned char *body(hpde_conn_t *c) { return reinterpret_cast<unsigned char *>(c->sendbuf) + 12; }

// A failed exchange: a transport failure issues (2,75); the broken check left (2,79) pending already.
hs_rc_t xfail(hs_rc_t rc) {
  if (rc == HPDE_RC_FAILED) xpmsg(2, 75);
  return rc;
}

// A request the caller's arguments make impossible: the text as the pending message, HPDE_RC_FAILED.
hs_rc_t badarg(const char *text) {
  xpwrite(1, text, static_cast<int32_t>(std::strlen(text)));
  return HSTRACE(HPDE_RC_FAILED);
}

// The message block of an index reply of the repair: its text (without a closing NUL) and the 32-byte
// index name behind it; false for a body too short for them.
bool fixreply(const hpde_conn_t *c, const char **text, int32_t *textlen, const char **name) {
  if (c->delivered < 4) return false;
  int32_t n = hpdeget32(c->recbuf);
  if (n < 0 || int64_t{n} + 4 + 32 > c->delivered) return false;
  *text = c->recbuf + 4;
  *name = c->recbuf + 4 + n;
  if (n > 0 && c->recbuf[4 + n - 1] == '\0') n--;
  *textlen = n;
  return true;
}

}  // namespace

hs_rc_t hpdefix(hpde_lib_t *lib, const char *name, int32_t namelen, const char *type8) {
  if (lib == nullptr) return HSTRACE(HPDE_RC_OPENNOLIB);
  hpde_conn_t *c = lib->conn;
  hs_rc_t rc = hpdereqbegin(c, 52);
  if (rc != 0) return rc;
  const int32_t nl = std::clamp(namelen, 0, 32);
  unsigned char *p = hpdeput32(body(c), lib->id);
  std::memset(p, ' ', 32);
  std::memcpy(p, name, static_cast<size_t>(nl));
  p += 32;
  std::memcpy(p, type8, 8);
  p += 8;
  const double now = hsdatetime();
  int64_t bits;
  std::memcpy(&bits, &now, 8);
  hpdeput64(p, bits);
  const char *plat = platform(lib);
  if ((rc = hpdereqsend(c, plat, YOEFIX, 52)) != 0) return xfail(rc);
  hpde_rply_t r{};
  if ((rc = hpdereqrecv(c, plat, &r)) != 0) return xfail(rc);
  if ((r.severity & 2) != 0) return hpdereqerr(c, &r, lib->level);
  const int32_t count = c->delivered >= 4 ? hpdeget32(c->recbuf) : 0;
  if (count == 0 && r.severity == 0) {
    xpmsg(2, 119, nl, name);
    return 0;
  }
  xpmsg(2, 120, nl, name, count);
  xpmsg(2, 122, nl, name);
  // Every index reply is read, also after a repair that stopped, so that the connection stays in step
  // with the server, which sends one reply per index whatever happened to the others.
  hs_rc_t result = 0;
  for (int32_t i = 0; i < count; ++i) {
    if ((rc = hpdereqrecv(c, plat, &r)) != 0) return xfail(rc);
    if (result != 0) continue;
    const char *text = nullptr, *ixname = nullptr;
    int32_t textlen = 0;
    if (!fixreply(c, &text, &textlen, &ixname)) {
      // A reply too short for its own fields: the stream cannot be trusted any further.
      c->eos = 1;
      return xfail(HSTRACE(HPDE_RC_FAILED));
    }
    const int32_t ixlen = zlentrim(ixname, 32);
    if (r.status == 0) {
      xpmsg(2, 115, ixlen, ixname);
    } else if (r.status == 1) {
      xpmsg(2, 117, ixlen, ixname);
      xpmsg(2, 121, nl, name);
      result = HSTRACE(HPDE_RC_NODISK);
    } else {
      xpmsg(2, 116, ixlen, ixname);
      if (r.severity != 0) {
        char line[1024];
        const int32_t k = std::min<int32_t>(textlen, sizeof line - 1);
        std::memcpy(line, text, static_cast<size_t>(k));
        line[k] = '\0';
        xpmsg(2, (r.severity & 1) != 0 ? 77 : 78, line);
      }
    }
  }
  if (result != 0) return result;
  xpmsg(2, 118, nl, name);
  return 0;
}

void hpdegrpnotes(const char *text, int32_t n) {
  if (text == nullptr || n <= 0) return;
  if (text[n - 1] == '\0') n--;  // the server counts the closing NUL
  int32_t at = 0;
  while (at < n) {
    const char *lf = static_cast<const char *>(std::memchr(text + at, '\n', static_cast<size_t>(n - at)));
    const int32_t end = lf != nullptr ? static_cast<int32_t>(lf - text) : n;
    if (end == at) xpskip(1);
    else xpprintf("%*s", end - at, text + at);
    at = end + 1;
  }
}

hs_rc_t hpcoefix(void *, xo_openrec_t *rec) {
  if (rec == nullptr || rec->lib == nullptr) return HSTRACE(HPDE_RC_OPENNOLIB);
  return hpdefix(rec->lib, rec->name, rec->namelen, rec->type);
}

hs_rc_t hpcoegrp(hpde_mem_t *m, const int32_t *desc, const hpde_grpitem_t *items, const int32_t *list1,
                 const int32_t *list2, const wh_node_t *where, const wh_node_t *tree) {
  hpde_conn_t *c = m->conn;
  hs_rc_t rc = hpdereqbegin(c, 0);
  if (rc != 0) return rc;
  const int32_t nitems = desc[0], n1 = desc[4], n2 = desc[5];
  if (nitems < 0 || n1 < 0 || n2 < 0 || (nitems > 0 && items == nullptr) || (n1 > 0 && list1 == nullptr) ||
      (n2 > 0 && list2 == nullptr))
    return badarg("The group-by request's item and list counts are not valid.");
  // 1. The second tree in the stored WHERE form.
  dt_blk_t *chain = nullptr;
  int64_t w = 0;
  if (tree != nullptr) {
    if ((rc = dtwhpack(tree, XM_POOL_PROCESS, &chain)) != 0) return rc;
    w = dtblklen(chain);
  }
  // 2. The request, then the item frames straight after it.
  const int64_t n = 4 + 28 + 4 + 4 * int64_t{n1} + 4 + 4 * int64_t{n2} + 4 + w;
  if ((rc = hpdereqbegin(c, n)) != 0) {
    dtblkfree(XM_POOL_PROCESS, chain);
    return rc;
  }
  unsigned char *p = hpdeput32(body(c), m->memid);
  for (int i = 0; i < 7; ++i) p = hpdeput32(p, desc[i]);
  // The two lists go in this host's byte order, as the server reads them.
  p = hpdeput32(p, 4 * n1);
  if (n1 > 0) std::memcpy(p, list1, 4 * static_cast<size_t>(n1));
  p += 4 * n1;
  p = hpdeput32(p, 4 * n2);
  if (n2 > 0) std::memcpy(p, list2, 4 * static_cast<size_t>(n2));
  p += 4 * n2;
  p = hpdeput32(p, w);
  if (chain != nullptr) dtblkcopy(chain, p);
  dtblkfree(XM_POOL_PROCESS, chain);
  const char *plat = platform(m->lib);
  if ((rc = hpdereqsend(c, plat, YOEGRP, n)) != 0) return rc;
  for (int32_t i = 0; i < nitems; ++i) {
    const hpde_grpitem_t &it = items[i];
    unsigned char *q = body(c);
    std::memcpy(q, it.raw, 8);
    q += 8;
    for (int k = 0; k < 4; ++k) q = hpdeput32(q, it.w[k]);
    q = hpdeput32(q, it.type);
    std::memset(q, 0, 32);
    const int32_t nl = std::clamp<int32_t>(it.namelen, 0, 32);
    std::memcpy(q, it.name, static_cast<size_t>(nl));
    q += 32;
    q = hpdeput32(q, nl);
    q = hpdeput32(q, it.v[0]);
    hpdeput32(q, it.v[1]);
    if ((rc = hpdereqsend(c, plat, YOEGRPITEM, 72)) != 0) return rc;
  }
  // 3. The one reply: the rows per result block.
  hpde_rply_t r{};
  if ((rc = hpdereqrecv(c, plat, &r)) != 0) return xfail(rc);
  if ((r.severity & 2) != 0) return hpdereqerr(c, &r, m->lib->level);
  if (c->delivered < 4) {
    c->eos = 1;
    return xfail(HSTRACE(HPDE_RC_FAILED));
  }
  // 4. The group-by state of the member.
  m->grpperblock = hpdeget32(c->recbuf);
  m->grpreclen = desc[3];
  m->grpncols = desc[2];
  m->grpitems = items;
  // 5. The WHERE clause of the member.
  if (where == nullptr) return 0;
  return hpcoewse(m, where);
}

hs_rc_t hpcoeord(hpde_mem_t *m, int32_t flags, int32_t n, const int32_t *keys, int32_t *applied) {
  hpde_conn_t *c = m->conn;
  hs_rc_t rc = hpdereqbegin(c, 0);
  if (rc != 0) return rc;
  *applied = 0;
  if ((flags & 0x1) != 0) return 0;
  if (m->sortflag == 0) return (flags & 0x2) != 0 ? HPDE_RC_NOSORT : 0;
  if (n < 0 || n > 4096 || (n > 0 && keys == nullptr)) return badarg("The key list of the order request is not valid.");
  if ((flags & 0x4) != 0) m->ordhint = 1;
  hpde_rdstate_t &rd = m->rd;
  // A stream that has delivered rows ends: the next read starts one in the new order.
  if (rd.nread != 0) {
    if (m->data != nullptr) {
      hpdeconnfree(m->data);
      m->data = nullptr;
    }
    rd.nread = 0;
    rd.streamon = 0;
    hpdesetread(m, HPDE_HS_READ, reinterpret_cast<hpde_fn_t>(hpcoegtr));
  }
  // Keys that begin the order the open reported: the rows come in that order already.
  if (m->list != nullptr && m->listcount >= n && std::equal(keys, keys + n, m->list)) return 0;
  const int64_t len = 12 + 4 * int64_t{n};
  if ((rc = hpdereqbegin(c, len)) != 0) return rc;
  unsigned char *p = hpdeput32(body(c), m->memid);
  p = hpdeput32(p, n);
  p = hpdeput32(p, 4 * n);
  const bool little = hpdelittle(platform(m->lib));
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t v = little ? static_cast<uint32_t>(keys[i]) : __builtin_bswap32(static_cast<uint32_t>(keys[i]));
    std::memcpy(p, &v, 4);
    p += 4;
  }
  hpde_rply_t r{};
  if ((rc = hpdereqxchg(c, platform(m->lib), YOEORD, len, &r)) != 0) return xfail(rc);
  if ((r.severity & 2) != 0) return hpdereqerr(c, &r, m->lib->level);
  if (hpdereqmsg(c, &r) < 0) {
    c->eos = 1;
    return xfail(HSTRACE(HPDE_RC_FAILED));
  }
  *applied = n;
  rd.ordered = 1;
  return 0;
}
