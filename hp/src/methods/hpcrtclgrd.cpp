// The grid cluster create conversation (YCRTCLGRD). The client sends one request per member: its name and
// its paths, each a library of the storage engine reached as a grid library. The handler opens the member on
// the first path that answers (the others are skipped with a log line), keeps the open handle and the path
// block, answers every member but the last with an intermediate reply, and after the last one runs the
// operation: create, load into the open table of the second handle, append to it, or add to an existing
// grid cluster. Creating or loading needs CONTROL on the library resource "*LIBNAM*", adding or appending
// CONTROL on the cluster, and each is audited like its dynamic counterpart (CREATE, ADDCL).
#include "hpcrtclgrd.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "acstore.h"
#include "dacdf.h"
#include "dacdfgrid.h"
#include "dacgrid.h"
#include "dacgridapp.h"
#include "dacgridcr.h"
#include "daiom.h"
#include "hpaccess.h"
#include "hpaudit.h"
#include "hpbufget.h"
#include "hpcrtcl.h"
#include "hphdl.h"
#include "hpmemq.h"
#include "hpmeth.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hpsock.h"
#include "hpwire.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "rllwrap.h"
#include "xomem.h"

namespace {

constexpr uint32_t kAdd = 0x2, kLoad = 0x4, kAppend = 0x8, kLabel = 0x20;
constexpr hs_rc_t kNoPath = hs_rc(0x8000037c);    // a member none of whose paths opens; a found cluster
const char kType[8] = {'D', 'A', 'T', 'A', ' ', ' ', ' ', ' '};

// One member request as the client sends it.
struct memreq_t {
  int32_t id = 0, id2 = 0;
  uint32_t ops = 0;
  char cluster[32] = {};
  int32_t n = 0;
  hp_clname_t member;
  int32_t npaths = 0;
  const char *paths = nullptr;
  int32_t pathlen = 0;
  char label[32] = {};
  bool haslabel = false;
};

hs_rc_t parse(const hp_body_t &in, memreq_t *r) {
  hp_body_t b = in;
  r->id = b.i32();
  r->id2 = b.i32();
  r->ops = static_cast<uint32_t>(b.i32());
  b.fixed(r->cluster, 32);
  r->n = b.i32();
  char m[32];
  b.fixed(m, 32);
  int32_t k = 0;
  while (k < 32 && m[k] != ' ' && m[k] != '\0') ++k;
  r->member.len = static_cast<uint16_t>(k);
  std::memcpy(r->member.name, m, static_cast<size_t>(k));
  r->npaths = b.i32();
  r->pathlen = b.i32();
  if (b.bad || r->pathlen < 0) return HP_RC_NOBODY;
  r->paths = r->pathlen > 0 ? b.bytes(r->pathlen) : nullptr;
  if (b.bad) return HP_RC_NOBODY;
  if (b.len - b.pos >= 32) {
    b.fixed(r->label, 32);
    r->haslabel = true;
  }
  return 0;
}

// The attributes the cluster takes from its first member through the engine.
struct firstattrs_t {
  int32_t bufsize = 0, valH = 0, valG = 0, storw = 0;
  int64_t dmrows = 0, partsize = 0;
  char codec[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  bool compressed = false, password = false;
};

int32_t info32(xo_member_t *m, int32_t code) {
  int64_t v = 0;
  if (xoinfo(m, code, &v) != 0) return 0;
  int32_t w;
  std::memcpy(&w, &v, 4);
  return w;
}
int64_t info64(xo_member_t *m, int32_t code) {
  int64_t v = 0;
  return xoinfo(m, code, &v) == 0 ? v : 0;
}

void takeattrs(xo_member_t *m, firstattrs_t *a) {
  a->bufsize = info32(m, 73);
  a->dmrows = info64(m, 74);
  a->partsize = info64(m, 75);
  a->valH = info32(m, 76);
  a->valG = info32(m, 77);
  char c[8];
  std::memset(c, ' ', 8);
  if (xoinfo(m, 49, c) != 0) std::memset(c, ' ', 8);
  static const char blank[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, zero[8] = {};
  if (std::memcmp(c, "NO      ", 8) == 0 || std::memcmp(c, blank, 8) == 0 || std::memcmp(c, zero, 8) == 0) {
    std::memset(a->codec, ' ', 8);
  } else if (std::memcmp(c, "YES     ", 8) == 0) {
    std::memcpy(a->codec, "VORNRLC2", 8);
    a->compressed = true;
  } else {
    std::memcpy(a->codec, c, 8);
    a->compressed = true;
  }
  a->password = info32(m, 64) != 0;
  a->storw = info32(m, 80);
}

// The conversation's state: the member entries with their path copies, the lock, the operation.
struct conv_t {
  std::vector<da_gridmem_t> mems;
  std::vector<std::string> paths;
  int32_t got = 0;
  firstattrs_t first;
  void *lock = nullptr;
  int lockmode = 0;
  hp_yhehdl_t *h = nullptr;
};

// Opens member request `r` into entry `e` on the first of its paths that answers; 0 or the request's status.
hs_rc_t validate_member(const memreq_t &r, da_gridmem_t *e, std::string *copy) {
  std::vector<std::string> list;
  if (r.npaths < 1) return kNoPath;
  if (r.paths == nullptr || !dacgridsplit(r.paths, static_cast<uint32_t>(r.pathlen), r.npaths, &list))
    return HP_RC_NOBODY;
  for (int32_t i = 0; i < r.npaths; ++i) {
    const std::string &p = list[static_cast<size_t>(i)];
    const int32_t len = static_cast<int32_t>(p.size() + 1);
    char libref[8];
    bool assigned = false;
    if (dacgridlibfind(p.c_str(), len, libref) != 0) {
      if (dacgridlibasgn(p.c_str(), len, libref) != 0) {
        // The location may carry a password: the log names the path by its place only.
        hslog("hpcrtclgrd: validate_member dacgridlibasgn failed on path %d of %.*s\n", i + 1,
              static_cast<int>(r.member.len), r.member.name);
        continue;
      }
      assigned = true;
    }
    xo_openreq_t q{};
    dacgridnameblk(&q.nb, libref, r.member);
    q.flags = 0x401;
    q.one = 1;
    xo_member_t *m = nullptr;
    if (xoopen(&m, &q) != 0 || m == nullptr) {
      hslog("hpcrtclgrd: validate_member xoopen failed on %.*s\n", static_cast<int>(r.member.len), r.member.name);
      // A library assigned for a path that does not answer is not kept.
      if (assigned) (void)dacgridlibdel(libref);
      else (void)dacgridfreelib(libref);
      continue;
    }
    if (e->mem != nullptr) {
      // The member is open already: a further path that answers is only closed again.
      (void)xoclose(m, 0);
      (void)dacgridfreelib(libref);
      continue;
    }
    try {
      copy->assign(r.paths, static_cast<size_t>(r.pathlen));
    } catch (const std::bad_alloc &) {
      (void)xoclose(m, 0);
      if (assigned) (void)dacgridlibdel(libref);
      else (void)dacgridfreelib(libref);
      return kNoPath;
    }
    e->mem = m;
    e->name = r.member;
    std::memcpy(e->libref, libref, 8);
    e->assigned = assigned;
    e->paths = copy->data();
    e->pathlen = static_cast<uint32_t>(copy->size());
    e->npaths = r.npaths;
    e->own = i;
  }
  return e->mem != nullptr ? 0 : kNoPath;
}

// The create request of a grid cluster (create and load): the dynamic cluster's, with the attributes of the
// first member as the engine gives them.
void gridreq(HPDGCB *gcb, hp_yhehdl_t *h, const hp_clname_t &cl, int32_t n, const firstattrs_t &a, da_openreq_t *req) {
  const int32_t slots = n <= 100 ? 100 : (n + 99) / 100 * 100;
  hpclcrreq(gcb, h, cl, slots, 0x310A0008, req);
  std::memcpy(req->valI + 24, "NT      ", 8);
  req->bufsize = a.bufsize;
  req->dmrows = a.dmrows;
  req->partsize = a.partsize;
  req->valH = a.valH;
  req->valG = a.valG;
  req->stor.w = a.storw;
  if (a.compressed) {
    req->options |= 0x2000;
    std::memcpy(req->conv, a.codec, 8);
    req->valB = 3;
  }
  if (a.password) {
    req->options |= 0x8000;
    req->acclen = 12;
  }
}

// Reads the next member request of the conversation into the receive buffer (grown to its size, up to the
// request limit); 0 with its body, or the status that ends the conversation.
hs_rc_t nextrequest(hp_methcall_t *call, hp_methhdr_t *hdr, hp_body_t *body) {
  HPDGCB *gcb = call->gcb;
  if (hpsnrecv(gcb, hdr, sizeof *hdr) != static_cast<int64_t>(sizeof *hdr)) return HP_RC_NOBODY;
  if (hdr->id != YCRTCLGRD || std::memcmp(hdr->tag, "METH", 4) != 0) return HP_RC_NOBODY;
  const int64_t n = static_cast<int64_t>(hdr->length) - 12;
  if (n < 1 || hdr->length > HP_REQ_MAX) return HP_RC_NOBODY;
  if (n > gcb->rcvsize && hpbufget(static_cast<int32_t>(n), &gcb->rcvbuf, &gcb->rcvsize) != 0) return HP_RC_NOBODY;
  hp_methcall_t c = *call;
  c.hdr = hdr;
  return hpgetbody(&c, 88, body);
}

}  // namespace

void hpcrtclgrd(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  hs_rc_t rc = hpgetbody(call, 88, &body);
  memreq_t first;
  if (rc == 0) rc = parse(body, &first);
  if (rc != 0) {
    call->status = rc;
    return;
  }
  const uint32_t ops = first.ops;
  const bool add = ops & kAdd, load = !add && (ops & kLoad), append = !add && !load && (ops & kAppend);
  const bool create = !add && !load && !append;
  hp_yhehdl_t *h = hpyheget(gcb, first.id, "hp/src/hpgrid", __LINE__);
  if (h == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  hp_yoehdl_t *t = nullptr;
  if (load || append) {
    if ((t = hpyoeget(gcb, first.id2, "hp/src/hpgrid", __LINE__)) == nullptr) {
      call->status = HP_RC_BADID;
      return;
    }
  }
  if (hpgcblist.mode == HP_MODE_RLS) {
    call->status = HP_RC_CLPROXY;
    return;
  }
  if (first.n < 1) {
    call->status = HP_RC_CLNOLIST;
    return;
  }
  hp_clname_t cl;
  cl.len = static_cast<uint16_t>(hptrim(first.cluster, 32));
  std::memcpy(cl.name, first.cluster, cl.len);
  da_gridlabel_t label;
  if ((ops & kLabel) && first.haslabel) {
    label.len = static_cast<uint16_t>(hptrim(first.label, 32));
    std::memcpy(label.text, first.label, label.len);
  }
  // The target: for load and append the open table's name.
  hp_clname_t target = cl;
  if (t != nullptr) {
    target.len = static_cast<uint16_t>(std::min<int32_t>(hptrim(t->name, 32), 32));
    std::memcpy(target.name, t->name, target.len);
  }
  hp_usertok_t user = hpgcbuser(gcb), owner{};
  rc = hpdaexs(h->lib, cl.name, cl.len, kType, owner.b);
  if (create) {
    if (rc == 0) rc = kNoPath;
    else if (rc == HP_RC_NOMEMBER) rc = 0;
  } else if (load) {
    rc = 0;
  }
  if (rc != 0) {
    call->status = rc;
    return;
  }
  // The rights: CONTROL on the library to make a cluster, on the cluster to grow one.
  char key[64] = {};
  hs_rc_t chk = 0;
  int32_t mask = 0;
  if (create || load) {
    if (!hpcllibright(h, user, &chk, &mask)) {
      call->status = HP_RC_CLNOCTL;
      return;
    }
    acpkres(target.name, target.len, kType, key);
    hpaudit(h, key, &user, user.b, YCRTCL, 2, chk, HP_AUD_CONTROL, mask);
  } else {
    if ((rc = hpclright(h, user, target, HP_AUD_CONTROL, HP_RC_CLNOCLU, HP_RC_CLNOCTL, &chk, &mask)) != 0) {
      call->status = rc;
      return;
    }
    hp_usertok_t town{};
    (void)hpdaexs(h->lib, target.name, target.len, kType, town.b);
    acpkres(target.name, target.len, kType, key);
    hpaudit(h, key, &user, town.b, YADDCL, 4, chk, HP_AUD_CONTROL, mask);
  }
  conv_t cv;
  try {
    cv.mems.resize(static_cast<size_t>(first.n));
    cv.paths.resize(static_cast<size_t>(first.n));
  } catch (const std::bad_alloc &) {
    call->status = HP_RC_NOMEMH;
    return;
  }
  memreq_t r = first;
  hp_methhdr_t hdr;
  for (int32_t k = 0; rc == 0 && k < first.n; ++k) {
    if (k > 0) {
      if ((rc = nextrequest(call, &hdr, &body)) != 0 || (rc = parse(body, &r)) != 0) break;
      hp_yhehdl_t *hk = hpyheget(gcb, r.id, "hp/src/hpgrid", __LINE__);
      if (hk == nullptr) rc = HP_RC_BADID;
      else if (hk != h) rc = HP_RC_NOBODY;  // one conversation, one domain
      if (rc != 0) break;
    }
    da_gridmem_t &e = cv.mems[static_cast<size_t>(k)];
    if ((rc = validate_member(r, &e, &cv.paths[static_cast<size_t>(k)])) != 0) break;
    cv.got = k + 1;
    if (k == 0 && (create || load)) takeattrs(e.mem, &cv.first);
    if (k + 1 < first.n && (rc = hprplymsg(gcb, 121, 0, false, nullptr, 0)) != 0) break;
  }
  da_lib_t *lib = static_cast<da_lib_t *>(h->lib);
  if (rc == 0 && (create || add)) {
    const int kind = create ? 1 : 3, mode = create ? 4 : 0;
    if (hpcllock(call, h, cl, kind, mode, 0xFFFFFFFFu, &cv.lock)) cv.lockmode = mode;
    else rc = call->status;
  }
  bool owned = false;
  if (rc == 0) {
    da_openreq_t req;
    if (add) {
      rc = dacgridadd(lib, &cl, cv.mems.data(), first.n);
      if (rc != 0)
        hslog("hpcrtclgrd: dacgridadd failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(rc));
    } else if (append) {
      rc = dacgridappend(static_cast<da_fid_t *>(t->table), cv.mems.data(), first.n);
      if (rc != 0)
        hslog("hpcrtclgrd: dacgridappend failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name,
              hserrtxt(rc));
    } else if (load) {
      gridreq(gcb, h, cl, first.n, cv.first, &req);
      rc = dacgridload(static_cast<da_fid_t *>(t->table), &req, cv.mems.data(), first.n, &label);
      if (rc != 0)
        hslog("hpcrtclgrd: dacgridload failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(rc));
      else owned = true;
    } else {
      gridreq(gcb, h, cl, first.n, cv.first, &req);
      da_fid_t *fid = nullptr;
      rc = dacgridcreate(lib, &req, cv.mems.data(), first.n, &label, &fid);
      if (rc != 0) {
        hslog("hpcrtclgrd: dacgridcreate failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name,
              hserrtxt(rc));
      } else {
        owned = true;
        if ((rc = dacgridclose(fid)) != 0)
          hslog("hpcrtclgrd: dacgridclose failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name,
                hserrtxt(rc));
      }
    }
  }
  if (owned) {
    // The grid cluster owns the members' handles and their grid libraries now.
    for (da_gridmem_t &e : cv.mems) {
      e.mem = nullptr;
      std::memset(e.libref, 0, 8);
    }
  }
  if (rc == 0 && (rc = hprplymsg(gcb, 121, 0, false, nullptr, 0)) != 0) call->status = rc;
  if (cv.lock != nullptr)
    if (hs_rc_t u = rlunlkmem(h->lib, cv.lock, cv.lockmode, 0xFFFFFFFFu); u != 0)
      hslog("hpcrtclgrd: DAUNLOCKMEM failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(u));
  // The handles still the conversation's close; their libraries are given back, and deleted after a failure
  // when this request assigned them.
  for (int32_t i = 0; i < cv.got; ++i) {
    da_gridmem_t &e = cv.mems[static_cast<size_t>(i)];
    if (e.mem != nullptr) (void)xoclose(e.mem, 0);
    e.mem = nullptr;
    if (e.libref[0] == 0) continue;
    if (rc != 0 && e.assigned) (void)dacgridlibdel(e.libref);
    else (void)dacgridfreelib(e.libref);
  }
  if (rc != 0 && call->status == 0) call->status = rc;
}
