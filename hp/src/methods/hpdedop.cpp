// Member methods of a domain (see hpdedop.h). A listing belongs to its domain and is closed with it; a read
// asks for at most HP_LIST_MAX entries and gives up after HP_LIST_FAILMAX failing members in a row.
#include "hpdedop.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "acstore.h"
#include "dacgriddel.h"
#include "damember.h"
#include "damlock.h"
#include "dapub.h"
#include "hpaccess.h"
#include "hpaudit.h"
#include "hphdl.h"
#include "hphelok.h"
#include "hplkmsg.h"
#include "hpmemq.h"
#include "hpmeth.h"
#include "hpmreq.h"
#include "hpsock.h"
#include "hsidt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "rllwrap.h"

namespace {

// The domain's library object: the shared library in the record-level proxy, whose slots take the
// member queries and locks.
void *libof(hp_yhehdl_t *h) { return h->lib; }

struct lockname_t {
  uint16_t len;
  char text[32];
};
lockname_t lockname(const char *name, int32_t n) {
  lockname_t m{};
  m.len = static_cast<uint16_t>(n);
  std::memcpy(m.text, name, static_cast<size_t>(n));
  return m;
}

da_memname_t memname(const char *name, int32_t n) {
  da_memname_t m;
  m.len = static_cast<uint16_t>(n);
  std::memcpy(m.name, name, static_cast<size_t>(n));
  return m;
}

// A lock conflict as the server's lock status with the holder's text in the call record.
void conflict(hp_methcall_t *call, hp_yhehdl_t *h, const char *name, hs_rc_t rc, int32_t holder) {
  char *text = nullptr;
  call->status = hplkmsg(h, name, 0, rc, holder, &text);
  call->text = text;
}

// The start both a member delete and a member rename make: the member must exist (else the reply of
// kind `kind` with "no such member"), the caller needs the alter right (checked and audited), no other
// connection may hold the member, and the member is then locked for the change. Returns false when the
// request is already answered or failed; on true, the caller unlocks `lk` when done.
struct alter_t {
  void *lib = nullptr;
  hp_usertok_t user{}, owner{};
  uint32_t mflags = 0;
  int32_t mask = 0, kind = 0;
  char key[64] = {};
  int32_t holder = 0;
  hp_mbrlock_t *own = nullptr;
  void *lk = nullptr;
};
bool alterbegin(hp_methcall_t *call, hp_yhehdl_t *h, const char *name, int32_t n, const char *type, int32_t replykind,
                int32_t methid, hs_rc_t denied, alter_t *a) {
  HPDGCB *gcb = call->gcb;
  a->lib = libof(h);
  hs_rc_t rc = hpdaexs3(a->lib, name, n, type, a->owner.b, &a->mflags);
  if (rc == HP_RC_NOMEMBER) {
    if (hs_rc_t s = hprplybare(gcb, replykind, HP_RC_NOSUCHMEM); s != 0) call->status = s;
    return false;
  }
  if (rc < 0) {
    call->status = rc;
    return false;
  }
  a->user = hpgcbuser(gcb);
  acpkres(name, n, type, a->key);
  a->kind = hpmemtyp(type);
  const hs_rc_t chk = hpaccess(h, &a->user, &a->owner, a->kind, a->key, &a->mask);
  hpaudit(h, a->key, &a->user, a->owner.b, methid, 0, chk, HP_AUD_ALTER, a->mask);
  if ((a->mask & HP_AM_ALTER) == 0) {
    call->status = denied;
    return false;
  }
  // The explicit lock list stays held until the member lock is taken, as a table open holds it: a YHELOK
  // lock made meanwhile is either seen here or meets this member lock (explicit locks hold no storage lock,
  // so one made between the look and the member lock would not stop the delete or rename). The holder's text
  // is made once the list is given back.
  std::unique_lock<std::mutex> lkhold(hp_mlkmutex);
  if ((rc = hplkfind(h, name, n, type, &a->holder, &a->own)) != 0) {
    lkhold.unlock();
    conflict(call, h, name, rc, a->holder);
    return false;
  }
  const lockname_t ln = lockname(name, n);
  int pid = 0;
  rc = rllkmem(a->lib, &ln, type, 1, 4, 0xFFFFFFFFu, 0, &a->lk, &pid, nullptr);
  lkhold.unlock();
  if (rc < 0) {
    conflict(call, h, name, rc, pid);
    return false;
  }
  return true;
}

void unlink_dir(hp_ydehdl_t *d) {
  hp_yhehdl_t *h = d->lib;
  if (d->prev != nullptr) d->prev->next = d->next;
  else if (h != nullptr && h->listings == d) h->listings = d->next;
  if (d->next != nullptr) d->next->prev = d->prev;
  d->next = d->prev = nullptr;
}

}  // namespace

hs_rc_t hpfrdir(hp_ydehdl_t *d) {
  hp_yhehdl_t *h = d->lib;
  hs_rc_t rc = 0;
  if (d->dirlist != nullptr && h != nullptr && h->lib != nullptr)
    rc = rldirclose(h->lib, static_cast<da_dirlist_t *>(d->dirlist));
  d->dirlist = nullptr;
  unlink_dir(d);
  if (h != nullptr && h->gcb != nullptr && h->gcb->ids != nullptr && d->id > 0) (void)hsidtdel(h->gcb->ids, d->id);
  hsmemfre(d->entries);
  hsmemfre(d);
  return rc;
}

void hpdexis(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 44, &body); rc != 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  char name[32], type[8];
  body.fixed(name, 32);
  body.fixed(type, 8);
  hp_yhehdl_t *h = hpyheget(gcb, id, "hp/src/hpdexis", 77);
  if (h == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  const hs_rc_t rc = hpdaexs(libof(h), name, hptrim(name, 32), type, nullptr);
  if (rc < 0) {
    call->status = rc;
    return;
  }
  if (hs_rc_t s = hprplymsg(gcb, 2, rc, rc > 0, nullptr, 0); s != 0) call->status = s;
}

void hpdedop(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 4, &body); rc != 0) {
    call->status = rc;
    return;
  }
  hp_yhehdl_t *h = hpyheget(gcb, body.i32(), "hp/src/hpdedop", 77);
  if (h == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  auto *d = static_cast<hp_ydehdl_t *>(hsmemcal(1, sizeof(hp_ydehdl_t)));
  if (d == nullptr) {
    call->status = HP_RC_NOMEMH;
    return;
  }
  d->tag = HP_TAG_YDE;
  d->lib = h;
  if (hs_rc_t rc = hsidtadd(gcb->ids, d, &d->id); rc != 0) {
    hsmemfre(d);
    call->status = rc;
    return;
  }
  // Linked to its domain, so the domain's end closes it.
  d->next = h->listings;
  if (h->listings != nullptr) h->listings->prev = d;
  h->listings = d;
  da_dirlist_t *list = nullptr;
  const hs_rc_t rc = rldiropen(h->lib, 0, &list);
  d->dirlist = list;
  if (rc < 0) {
    (void)hpfrdir(d);
    call->status = rc;
    return;
  }
  char idw[4];
  hpput32(idw, static_cast<uint32_t>(d->id));
  if (hs_rc_t s = hprplymsg(gcb, 3, rc, rc > 0, idw, 4); s != 0) {
    (void)hpfrdir(d);
    call->status = s;
  }
}

void hpdedrd(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 8, &body); rc != 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  const int32_t n = std::clamp(body.i32(), 1, HP_LIST_MAX);
  auto *d = static_cast<hp_ydehdl_t *>(hpidget(gcb, id, HP_TAG_YDE, "hp/src/hpdedrd", 78));
  if (d == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (n > d->capacity) {
    hsmemfre(d->entries);
    d->capacity = 0;
    d->entries = static_cast<char *>(hsmemget(static_cast<size_t>(n) * 40));
    if (d->entries == nullptr) {
      call->status = HP_RC_NOMEMH;
      return;
    }
    d->capacity = n;
  }
  hp_yhehdl_t *h = d->lib;
  int32_t filled = 0;
  auto add = [&](const char *name, const char *type) {
    char *e = d->entries + static_cast<size_t>(filled) * 40;
    std::memset(e, ' ', 32);
    std::memcpy(e, name, static_cast<size_t>(std::clamp<int16_t>(d->namelen, 0, 32)));
    std::memcpy(e + 32, type, 8);
    ++filled;
  };
  if ((d->pending & 0x1) != 0) {
    add(d->name, "INDEX   ");
    d->pending &= ~0x1u;
  }
  hs_rc_t status = 0;
  int32_t fails = 0;
  const hp_usertok_t user = hpgcbuser(gcb);
  while (filled < n) {
    if (d->done != 0) {
      status = HP_RC_LISTEND;
      break;
    }
    da_memname_t m;
    char type[8];
    uint32_t info = 0;
    status = rldirnext(h->lib, static_cast<da_dirlist_t *>(d->dirlist), &m, type, nullptr, nullptr, &info, nullptr);
    if (status == HP_RC_LISTEND) {
      d->done = 1;
      break;
    }
    if (status != 0) {
      if (++fails >= HP_LIST_FAILMAX) break;
      continue;
    }
    fails = 0;
    if (m.len == 8 && (std::memcmp(m.name, ".VNRES11", 8) == 0 || std::memcmp(m.name, ".VNPRO11", 8) == 0 ||
                       std::memcmp(m.name, ".VNPWD11", 8) == 0))
      continue;
    hp_usertok_t owner{};
    if (hpdaown(libof(h), m.name, m.len, type, owner.b) < 0) continue;
    char key[64] = {};
    acpkres(m.name, m.len, type, key);
    int32_t mask = 0;
    (void)hpaccess(h, &user, &owner, hpmemtyp(type), key, &mask);
    if ((mask & HP_AM_READ) == 0) continue;
    d->namelen = static_cast<int16_t>(m.len);
    std::memcpy(d->name, m.name, m.len);
    std::memcpy(d->type, type, 8);
    add(d->name, type);
    if ((info & DA_MI_INDEX) != 0) {
      if (filled < n) add(d->name, "INDEX   ");
      else d->pending |= 0x1;
    }
  }
  if (status < 0 && filled == 0) {
    call->status = status;
    return;
  }
  if (status < 0) status = 0;  // the entries go out; the failure shows at the next read
  const int32_t e = filled * 40;
  if (hs_rc_t rc = hpsndneed(gcb, 28 + e); rc != 0) {
    call->status = rc;
    return;
  }
  char *b = gcb->sndbuf;
  hprplyhdr(b, 4, 28 + e, status);
  hpput32(b + 20, 0);
  hpput32(b + 24, static_cast<uint32_t>(e));
  std::memcpy(b + 28, d->entries, static_cast<size_t>(e));
  hpsnsend(gcb, b, 28 + e);
}

void hpdecls(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 4, &body); rc != 0) {
    call->status = rc;
    return;
  }
  auto *d = static_cast<hp_ydehdl_t *>(hpidget(gcb, body.i32(), HP_TAG_YDE, "hp/src/hpdecls", 75));
  if (d == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  hs_rc_t rc = rldirclose(d->lib->lib, static_cast<da_dirlist_t *>(d->dirlist));
  if (rc < 0) {
    call->status = rc;
    return;
  }
  d->dirlist = nullptr;
  (void)hpfrdir(d);
  if (hs_rc_t s = hprplymsg(gcb, 5, rc, rc > 0, nullptr, 0); s != 0) call->status = s;
}

void hpdedel(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 44, &body); rc != 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  char name[32], type[8];
  body.fixed(name, 32);
  body.fixed(type, 8);
  hptypeup(type);
  hp_yhehdl_t *h = hpyheget(gcb, id, "hp/src/hpdedel", 89);
  if (h == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  const int32_t n = hptrim(name, 32);
  alter_t alt;
  if (!alterbegin(call, h, name, n, type, 14, YDEDEL, HP_RC_DELNOALTER, &alt)) return;
  void *lib = alt.lib;
  void *lk = alt.lk;
  hp_mbrlock_t *own = alt.own;
  hs_rc_t rc = 0;
  // The member goes first and its ACLs only after it: a member left by a failed delete, or by a server
  // that ended between the two steps, keeps the ACL that decides who may use it (without it the owner
  // rules, generic names and the library's ACL would decide instead). An ACL left behind a member that is
  // gone guards nothing.
  if ((alt.mflags & 0x50) != 0) {
    // A cluster table goes with the cluster delete of table storage (a grid cluster with every copy of its
    // members); one that is not deletable as a whole, or a library of the proxy, is refused.
    rc = HP_RC_CLUSTERDEL;
    if (hpgcblist.mode != HP_MODE_RLS) {
      const da_memname_t m = memname(name, n);
      rc = dacgriddel(static_cast<da_lib_t *>(h->lib), &m);
      if (rc == DA_RC_UNSUPP) rc = HP_RC_CLUSTERDEL;
    }
  } else {
    const da_memname_t m = memname(name, n);
    mdf_encparms none;
    rc = rlmdfdel(h->lib, &m, type, &none);
  }
  const bool deleted = rc >= 0;
  if (deleted && (alt.mask & HP_AM_ACLTAB) == 0) {
    const hs_rc_t arc = hpacdel(h, &alt.user, &alt.owner, alt.kind, alt.key);
    if (arc < 0 && arc != HP_RC_NOACL) rc = arc;
  }
  (void)rlunlkmem(lib, lk, 4, 0xFFFFFFFFu);
  if (deleted && own != nullptr) hplkdrop(own);
  if (rc < 0) {
    call->status = rc;
    return;
  }
  if (hs_rc_t s = hprplybare(gcb, 14, rc); s != 0) call->status = s;
}

void hpdernm(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 84, &body); rc != 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  char name[32], type[8], nname[32], ntype[8];
  body.fixed(name, 32);
  body.fixed(type, 8);
  body.fixed(nname, 32);
  body.fixed(ntype, 8);
  hptypeup(type);
  hptypeup(ntype);
  hp_yhehdl_t *h = hpyheget(gcb, id, "hp/src/hpdernm", 90);
  if (h == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  const int32_t n = hptrim(name, 32), nn = hptrim(nname, 32);
  alter_t alt;
  if (!alterbegin(call, h, name, n, type, 15, YDERNM, HP_RC_RENNOALTER, &alt)) return;
  char nkey[64] = {};
  acpkres(nname, nn, ntype, nkey);
  void *lib = alt.lib;
  void *lk = alt.lk;
  hp_mbrlock_t *own = alt.own;
  int32_t holder = alt.holder;
  hs_rc_t rc = 0;
  // The new name may be held by another connection's explicit lock: a member renamed onto it would slip
  // under a lock its holder never took on this member. A lock this connection already holds on the new
  // name is its own to keep whatever the rename does; only a lock made here for the carried-over one (`made`)
  // goes again when the rename fails.
  hp_mbrlock_t *added = nullptr;
  if ((rc = hplkchk(h, nname, nn, ntype, &holder, &added)) != 0) {
    (void)rlunlkmem(lib, lk, 4, 0xFFFFFFFFu);
    conflict(call, h, nname, rc, holder);
    return;
  }
  hp_mbrlock_t *made = nullptr;
  if (own != nullptr && added == nullptr) {
    if ((rc = AddLock(h, nname, nn, ntype, &holder, &added)) < 0) {
      (void)rlunlkmem(lib, lk, 4, 0xFFFFFFFFu);
      conflict(call, h, nname, rc, holder);
      return;
    }
    made = added;
  }
  // The ACLs are copied to the new name before the member takes it and leave the old name only after it
  // did, so that the member has its ACLs under whichever name it has, after a rename that fails as after a
  // server that ended between the steps (without them the owner rules, generic names and the library's
  // ACL would decide who may use it). A failed rename takes the copies back.
  const bool acls = (alt.mask & HP_AM_ACLTAB) == 0;
  bool copied = false;
  if (acls && (rc = hpaccopy(h, &alt.user, &alt.owner, alt.kind, alt.key, nkey, &copied)) < 0 && rc != HP_RC_NOACL) {
    (void)rlunlkmem(lib, lk, 4, 0xFFFFFFFFu);
    hplkdrop(made);
    call->status = rc;
    return;
  }
  const da_memname_t a = memname(name, n), b = memname(nname, nn);
  mdf_encparms none;
  rc = rlmdfren(h->lib, &a, type, &b, ntype, &none);
  const bool renamed = rc >= 0;
  if (acls && !renamed) {
    (void)hpacdrop(h, &alt.user, &alt.owner, alt.kind, alt.key, nkey, copied);
  } else if (acls) {
    const hs_rc_t arc = hpacdrop(h, &alt.user, &alt.owner, alt.kind, alt.key, alt.key, true);
    if (arc < 0) rc = arc;
  }
  (void)rlunlkmem(lib, lk, 4, 0xFFFFFFFFu);
  if (!renamed) hplkdrop(made);
  else if (own != nullptr && added != own) hplkdrop(own);
  if (rc < 0) {
    call->status = rc;
    return;
  }
  if (hs_rc_t s = hprplybare(gcb, 15, rc); s != 0) call->status = s;
}
