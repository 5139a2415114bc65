// Grid cluster methods (see hpgrid.h). Unlike the grid storage they drive, the methods guard what they do
// as the dynamic cluster methods do: the right on the cluster (or the open table), the audit record of a
// change, and the cluster's member lock around the storage call.
#include "hpgrid.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "acstore.h"
#include "dacdf.h"
#include "dacgridapp.h"
#include "dacgridcr.h"
#include "dacgriddel.h"
#include "dariom.h"
#include "hpaccess.h"
#include "hpaudit.h"
#include "hpcrtcl.h"
#include "hphdl.h"
#include "hplkmsg.h"
#include "hpmemq.h"
#include "hpmeth.h"
#include "hpmreq.h"
#include "hpwire.h"
#include "hpoeopn.h"
#include "hpsock.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsmempool.h"
#include "hsutil.h"
#include "rllwrap.h"
#include "xhlib.h"

namespace {

constexpr char kType[8] = {'D', 'A', 'T', 'A', ' ', ' ', ' ', ' '};
constexpr hs_rc_t HP_RC_GRIDNOTAB = hs_rc(0x8000037c);  // the undo of a name that is no table
constexpr hs_rc_t HP_RC_NOMEM = hs_rc(0x8000034c);

hp_clname_t trimmed(const char *field) {
  hp_clname_t n;
  n.len = static_cast<uint16_t>(hptrim(field, 32));
  std::memcpy(n.name, field, n.len);
  return n;
}

// The audit record of a change of cluster `cl` with method id `mid` (the dynamic counterpart's), after the
// CONTROL check that hpclopen made.
void audit(hp_methcall_t *call, hp_yhehdl_t *h, const hp_clname_t &cl, int32_t mid) {
  hp_usertok_t user = hpgcbuser(call->gcb), owner{};
  if (hpdaexs(h->lib, cl.name, cl.len, kType, owner.b) != 0) return;
  char key[64] = {};
  acpkres(cl.name, cl.len, kType, key);
  int32_t mask = 0;
  const hs_rc_t chk = hpaccess(h, &user, &owner, hpmemtyp(kType), key, &mask);
  hpaudit(h, key, &user, owner.b, mid, 4, chk, HP_AUD_CONTROL, mask);
}

// The lock released after a change: a failing release becomes the status (and text) when the change did not
// fail itself.
void unlock(hp_methcall_t *call, hp_yhehdl_t *h, const hp_clname_t &cl, void *lock, hs_rc_t *rc) {
  const hs_rc_t u = rlunlkmem(h->lib, lock, 4, 0xFFFFFFFFu);
  if (u == 0 || *rc != 0) return;
  char *text = nullptr;
  *rc = hplkmsg(h, cl.name, 4, u, 0, &text);
  call->text = text;
}

// The NUL-ended member names of a removal, `len` bytes, read by the cluster methods' name-block parser: each
// at most 32 characters, the last one ended inside the block; an empty name is refused and trailing blanks
// are not part of a name.
hs_rc_t names_of(const char *list, int32_t len, int32_t n, std::vector<hp_clname_t> *out) {
  hp_clname_t *a = nullptr;
  if (hs_rc_t rc = hpclnulnames(list, len, n, &a); rc != 0) return rc;
  hs_rc_t rc = 0;
  for (int32_t i = 0; i < n && rc == 0; ++i) {
    hp_clname_t m = a[i];
    if (m.len < 1) rc = HP_RC_NOBODY;
    m.len = static_cast<uint16_t>(hptrim(m.name, m.len));
    out->push_back(m);
  }
  hsmemfre(a);
  return rc;
}

// The body of a request naming one cluster: the domain handle's number and the cluster's 32-byte name
// as sent, and with trailing blanks cut. False with the call's status set when the body is short.
bool id_and_name(hp_methcall_t *call, int32_t *id, char field[32], hp_clname_t *cl) {
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 36, &body); rc < 0) {
    call->status = rc;
    return false;
  }
  *id = body.i32();
  body.fixed(field, 32);
  if (body.bad) {
    call->status = HP_RC_NOBODY;
    return false;
  }
  *cl = trimmed(field);
  return true;
}

}  // namespace

void hpundoclgrd(hp_methcall_t *call) {
  int32_t id = 0;
  char field[32];
  hp_clname_t cl;
  if (!id_and_name(call, &id, field, &cl)) return;
  hp_yhehdl_t *h = nullptr;
  void *lock = nullptr;
  if (!hpclopen(call, id, cl, "hp/src/hpgrid", __LINE__, HP_AUD_CONTROL, HP_RC_CLNOCTL, 1, 4, &h, &lock)) {
    if (call->status == HP_RC_CLNOCLU) call->status = HP_RC_GRIDNOTAB;
    return;
  }
  audit(call, h, cl, YUNDOCL);
  hs_rc_t rc = dacgridundo(static_cast<da_lib_t *>(h->lib), &cl);
  if (rc < 0) hslog("hpundoclgrd: dacgridundo failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(rc));
  rc = rc < 0 ? rc : 0;
  unlock(call, h, cl, lock, &rc);
  if (rc != 0) {
    call->status = rc;
    return;
  }
  if (hs_rc_t s = hprplybare(call->gcb, 122, 0); s != 0) call->status = s;
}

void hpdelclgrd(hp_methcall_t *call) {
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 44, &body); rc < 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  char field[32];
  body.fixed(field, 32);
  const int32_t n = body.i32(), len = body.i32();
  const char *list = n > 0 && len > 0 ? body.bytes(len) : nullptr;
  if (body.bad || n < 0 || (n > 0 && list == nullptr)) {
    call->status = HP_RC_NOBODY;
    return;
  }
  const hp_clname_t cl = trimmed(field);
  std::vector<hp_clname_t> names;
  if (n > 0) {
    if (hs_rc_t rc = names_of(list, len, n, &names); rc != 0) {
      call->status = rc;
      return;
    }
  }
  hp_yhehdl_t *h = nullptr;
  void *lock = nullptr;
  if (!hpclopen(call, id, cl, "hp/src/hpgrid", __LINE__, HP_AUD_CONTROL, HP_RC_CLNOCTL, 1, 4, &h, &lock)) return;
  audit(call, h, cl, YDELCL);
  auto *lib = static_cast<da_lib_t *>(h->lib);
  hs_rc_t rc;
  if (n > 0) {
    rc = dacgridremovemem(lib, &cl, n, names.data());
    if (rc < 0)
      hslog("hpdelclgrd: dacgridremovemem failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(rc));
  } else {
    rc = dacgriddel(lib, &cl);
    if (rc < 0) hslog("hpdelclgrd: dacgriddel failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(rc));
  }
  rc = rc < 0 ? rc : 0;
  unlock(call, h, cl, lock, &rc);
  if (rc != 0) {
    call->status = rc;
    return;
  }
  if (hs_rc_t s = hprplybare(call->gcb, 125, 0); s != 0) call->status = s;
}

namespace {

// What dacgridlist hands out, freed together; the open it leaves ends with the listing.
struct gridlist_t {
  da_memname_t *names = nullptr;
  int32_t count = 0;
  const char **paths = nullptr, **phys = nullptr;
  uint32_t *pathlens = nullptr, *physlens = nullptr;
  int32_t *npaths = nullptr;
  da_fid_t *fid = nullptr;
  ~gridlist_t() {
    for (void *p : {static_cast<void *>(names), static_cast<void *>(paths), static_cast<void *>(phys),
                    static_cast<void *>(pathlens), static_cast<void *>(physlens), static_cast<void *>(npaths)})
      hsfree(p);
  }
};

// The three blocks of a member's locations: node, service and host names, each NUL-ended, in path order.
hs_rc_t locations(const char *list, uint32_t len, int32_t n, std::string *nodes, std::string *services,
                  std::string *hosts) {
  uint32_t at = 0;
  for (int32_t i = 0; i < n && at < len; ++i) {
    const char *p = list + at;
    const uint32_t l = static_cast<uint32_t>(strnlen(p, len - at));
    xh_conndesc_t d;
    if (hs_rc_t rc = xhllist("VORNENG ", p, static_cast<int32_t>(l), &d); rc != 0) return rc;
    nodes->append(d.node, static_cast<size_t>(d.nodelen)).push_back('\0');
    services->append(d.service, static_cast<size_t>(d.servlen)).push_back('\0');
    hosts->append(d.host, static_cast<size_t>(d.hostlen)).push_back('\0');
    at += l + 1;
  }
  return 0;
}

}  // namespace

void hplistclgrd(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  int32_t id = 0;
  char field[32];
  hp_clname_t cl;
  if (!id_and_name(call, &id, field, &cl)) return;
  hp_yhehdl_t *h = nullptr;
  void *lock = nullptr;
  if (!hpclopen(call, id, cl, "hp/src/hpgrid", __LINE__, HP_AUD_READ, HP_RC_CLNOREAD, 0, 0, &h, &lock)) return;
  gridlist_t l;
  hs_rc_t rc = dacgridlist(static_cast<da_lib_t *>(h->lib), &cl, &l.names, &l.count, &l.paths, &l.pathlens, &l.phys,
                           &l.physlens, &l.npaths, &l.fid);
  if (rc < 0) {
    hslog("hplistclgrd: dacgridlist failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(rc));
    (void)rlunlkmem(h->lib, lock, 0, 0xFFFFFFFFu);
    call->status = rc;
    return;
  }
  if ((rc = hpsndneed(gcb, 72)) == 0) {
    char *b = gcb->sndbuf;
    hprplyhdr(b, 123, 72, 0);
    std::memcpy(b + 20, field, 32);
    hpput32(b + 52, static_cast<uint32_t>(l.count));
    std::memset(b + 56, 0, 16);
    hpsnsend(gcb, b, 72);
  }
  // After the first reply a failure ends the listing: the client reads a status reply in place of the next
  // member's.
  for (int32_t i = 0; rc == 0 && i < l.count; ++i) {
    const int32_t n = l.npaths != nullptr ? l.npaths[i] : 0;
    std::string nodes, services, hosts;
    if (l.paths != nullptr && l.paths[i] != nullptr && (rc = locations(l.paths[i], l.pathlens[i], n, &nodes, &services, &hosts)) != 0)
      break;
    const int32_t n4 = l.phys != nullptr && l.phys[i] != nullptr ? static_cast<int32_t>(l.physlens[i]) : 0;
    const int32_t total = 56 + 16 + static_cast<int32_t>(nodes.size() + services.size() + hosts.size()) + n4 + 8;
    if ((rc = hpsndneed(gcb, total)) != 0) break;
    char *b = gcb->sndbuf;
    hprplyhdr(b, 124, total, 0);
    std::memset(b + 20, ' ', 32);
    std::memcpy(b + 20, l.names[i].name, std::min<size_t>(l.names[i].len, 32));
    hpput32(b + 52, static_cast<uint32_t>(n));
    char *p = b + 56;
    for (const std::string *blk : {&nodes, &services, &hosts}) {
      hpput32(p, static_cast<uint32_t>(blk->size()));
      std::memcpy(p + 4, blk->data(), blk->size());
      p += 4 + blk->size();
    }
    hpput32(p, static_cast<uint32_t>(n4));
    if (n4 > 0) std::memcpy(p + 4, l.phys[i], static_cast<size_t>(n4));
    p += 4 + n4;
    std::memset(p, 0, 8);
    hpsnsend(gcb, b, total);
  }
  if (rc != 0) call->status = rc;
  if (hs_rc_t c = dacgridclose(l.fid); c != 0)
    hslog("hplistclgrd: dacgridclose failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(c));
  if (hs_rc_t u = rlunlkmem(h->lib, lock, 0, 0xFFFFFFFFu); u != 0)
    hslog("hplistclgrd: DAUNLOCKMEM failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(u));
}

void hpgridinfo(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 4, &body); rc < 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  if (body.bad) {
    call->status = HP_RC_NOBODY;
    return;
  }
  hp_yoehdl_t *t = hpyoeget(gcb, id, "hp/src/hpgrid", __LINE__);
  if (t == nullptr || t->table == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  // The values are the table's contents: READ on it, as its open checked.
  if (!(t->aclmask & HP_AUD_READ)) {
    call->status = HP_RC_CLNOREAD;
    return;
  }
  auto *fid = static_cast<da_fid_t *>(t->table);
  int32_t m = 0, k = 0, n1 = 0, n2 = 0;
  da_memname_t *names = nullptr;
  int32_t *cols = nullptr;
  uint8_t *lo = nullptr, *hi = nullptr;
  hs_rc_t rc;
  if (fid->cfcb != nullptr) {
    rc = dacgridinfo(fid, &m, &names, &k, &cols, &lo, &n1, &hi, &n2);
    if (rc < 0) hslog("hpgridinfo: dacgridinfo failed on %.*s: Reason=%s\n", t->namelen, t->name, hserrtxt(rc));
  } else {
    rc = dagridinfo(fid, &k, &cols, &lo, &n1, &hi, &n2);
    if (rc < 0) hslog("hpgridinfo: dagridinfo failed on %.*s: Reason=%s\n", t->namelen, t->name, hserrtxt(rc));
  }
  auto release = [&] {
    hsfree(names);
    hsfree(cols);
    hsfree(lo);
    hsfree(hi);
  };
  if (rc < 0) {
    release();
    call->status = rc;
    return;
  }
  const int32_t M = 32 * m, total = 44 + M + 4 * k + n1 + n2;
  if ((rc = hpsndneed(gcb, total)) != 0) {
    release();
    call->status = rc;
    return;
  }
  char *b = gcb->sndbuf;
  hprplyhdr(b, 133, total, 0);
  char *p = b + 20;
  hpput32(p, static_cast<uint32_t>(m));
  hpput32(p + 4, static_cast<uint32_t>(M));
  p += 8;
  std::memset(p, ' ', static_cast<size_t>(M));
  for (int32_t i = 0; i < m; ++i) std::memcpy(p + 32 * i, names[i].name, std::min<size_t>(names[i].len, 32));
  p += M;
  hpput32(p, static_cast<uint32_t>(k));
  hpput32(p + 4, static_cast<uint32_t>(4 * k));
  p += 8;
  // The column numbers stay in this server's byte order; the client swaps them by platform.
  if (k > 0) std::memcpy(p, cols, static_cast<size_t>(4 * k));
  p += 4 * k;
  hpput32(p, static_cast<uint32_t>(n1));
  if (n1 > 0) std::memcpy(p + 4, lo, static_cast<size_t>(n1));
  p += 4 + n1;
  hpput32(p, static_cast<uint32_t>(n2));
  if (n2 > 0) std::memcpy(p + 4, hi, static_cast<size_t>(n2));
  release();
  hpsnsend(gcb, b, total);
}
