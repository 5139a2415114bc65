// Table truncate (see hphetrunc.h). Two temporary open-table handles without IDs carry the old member (open
// for input) and the new one (created under a name the library makes, with its index handles); the clean-up
// after a failure runs in a fixed order: new indexes abandoned and dropped, new member closed and deleted while
// it has its temporary name, old member closed, old member renamed back when it was moved aside, lock released.
#include "hphetrunc.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "acstore.h"
#include "daidx.h"
#include "dafidops.h"
#include "daiom.h"
#include "daliom.h"
#include "damdf.h"
#include "damember.h"
#include "damlock.h"
#include "dapub.h"
#include "dariom.h"
#include "dastrpset.h"
#include "hpaccess.h"
#include "hpaside.h"
#include "hpaudit.h"
#include "hpfryoe.h"
#include "hphdl.h"
#include "hphelok.h"
#include "hpixadd.h"
#include "hpixh.h"
#include "hplkmsg.h"
#include "hpmemq.h"
#include "hpmeth.h"
#include "hpmreq.h"
#include "hsutil.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "ixfile.h"
#include "rllwrap.h"

namespace {

const char kData[8] = {'D', 'A', 'T', 'A', ' ', ' ', ' ', ' '};
constexpr int32_t kBody = 80, kAccMax = 40, kSortInfo = 104;

#define TRLOG(fmt, ...) hslog("hphetrunc(%d): " fmt "\n", __LINE__, __VA_ARGS__)

// Old member header flags and the create options they give the new member.
constexpr struct {
  uint32_t flag, option;
} kOptions[] = {{0x1, DA_OPT_COMPRESS}, {0x2, DA_OPT_ENCRYPT}, {0x4, DA_OPT_STOREACC},
                {0x10, DA_OPT_SORT},    {0x200, 0x800000},     {0x800, 0x20000000}};

struct trunc_t {
  HPDGCB *gcb = nullptr;
  hp_yhehdl_t *h = nullptr;
  da_lib_t *lib = nullptr;
  char name[32] = {};
  int32_t n = 0;
  char acc[kAccMax] = {};
  int32_t acclen = 0;
  void *lk = nullptr;  // the member lock, taken through the domain's library object
  hp_yoehdl_t *ot = nullptr;  // the old member, open for input while ot->table is set
  hp_yoehdl_t *nt = nullptr;  // the new member with its index handles, open while nt->table is set
  char tmp[32] = {};          // the new member's temporary name while `named` holds
  int32_t tmplen = 0;
  bool named = false;
  char aside[8] = {};         // the old member's "$" name while `moved` holds
  bool moved = false;
  bool putback = false;       // a failure after the move: the old member goes back to its name
  hs_rc_t warn = 0;           // positive status of the create, else of the old member's open
};

da_fid_t *fid(hp_yoehdl_t *t) { return t != nullptr ? static_cast<da_fid_t *>(t->table) : nullptr; }

hp_yoehdl_t *temp_handle(const trunc_t &s) {
  auto *t = static_cast<hp_yoehdl_t *>(hsmemcal(1, sizeof(hp_yoehdl_t)));
  if (t == nullptr) return nullptr;
  t->gcb = s.gcb;
  t->lib = s.h;
  t->namelen = s.n;
  std::memcpy(t->name, s.name, static_cast<size_t>(s.n));
  std::memcpy(t->memtype, kData, 8);
  return t;
}

void link_tail(hp_yoehdl_t *t, hp_ixhdl_t *h) {
  hp_ixhdl_t **p = &t->indexes;
  hp_ixhdl_t *last = nullptr;
  while (*p != nullptr) {
    last = *p;
    p = &(*p)->next;
  }
  h->prev = last;
  h->next = nullptr;
  *p = h;
}

hs_rc_t move_member(trunc_t &s, const char *from, int32_t fromlen, const char *to, int32_t tolen) {
  mdf_encparms none;
  const hs_rc_t rc = hp_daops.ren(s.h->lib, from, fromlen, kData, to, tolen, &none);
  if (rc != 0)
    TRLOG("DARENAME failed: From=%.*s To=%.*s Reason=%s", static_cast<int>(fromlen), from, static_cast<int>(tolen), to,
          hserrtxt(rc));
  return rc;
}

hs_rc_t delete_member(trunc_t &s, const char *name, int32_t len) {
  mdf_encparms none;
  const hs_rc_t rc = hp_daops.del(s.h->lib, name, len, kData, &none);
  if (rc != 0) TRLOG("DADELETE failed: Member=%.*s Reason=%s", static_cast<int>(len), name, hserrtxt(rc));
  return rc;
}

hs_rc_t close_table(trunc_t &s, hp_yoehdl_t *t) {
  da_fid_t *f = fid(t);
  if (f == nullptr) return 0;
  t->table = nullptr;
  const hs_rc_t rc = DACLOSE(f);
  if (rc < 0) TRLOG("DACLOSE failed: Member=%.*s Reason=%s", static_cast<int>(s.n), s.name, hserrtxt(rc));
  return rc < 0 ? rc : 0;
}

// The create request of the new member: the old member's header with a fresh creation time and the creating
// server's stamp; the library names the member.
da_openreq_t create_request(const trunc_t &s, const da_fid_t *old) {
  const da_dshdr_t &o = *old->hdr;
  da_openreq_t q;
  q.namelen = 0;
  std::memset(q.name, ' ', sizeof q.name);
  std::memcpy(q.memtype, kData, 8);
  q.mode = 1;
  q.dmrows = o.dmrows;
  q.valA = o.valA;
  q.valB = o.valB;
  std::memcpy(q.conv, o.conv, 8);
  q.org = static_cast<int32_t>(o.org);
  const double now = hsdatetime();
  std::memcpy(q.crdt, &now, 8);
  std::memcpy(q.moddt, &now, 8);
  q.valD = o.valD;
  q.valE = o.valE;
  std::memcpy(q.encname, o.encname, 32);
  q.encnum = static_cast<int32_t>(o.encnum);
  q.valF = o.valF;
  q.valG = o.valG;
  q.valH = o.valH;
  static const char kStamp[16] = {'5', '.', '2', ' ', 0, 0, 0, 0, ' ', '0', '5', 'J', 'U', 'L', '0', '6'};
  std::memcpy(q.valI, kStamp, 16);
  std::memcpy(q.valI + 16, o.valI + 16, 16);
  q.labellen = std::min<uint16_t>(o.labellen, 256);
  std::memcpy(q.label, o.label, q.labellen);
  if (old->owner != nullptr) std::memcpy(q.owner, old->owner, sizeof q.owner);
  for (const auto &m : kOptions)
    if (o.flags & m.flag) q.options |= m.option;
  if (o.flags & 0x1000) {
    q.valJ = o.valJ;
    q.valK = o.valK;
  }
  if (o.flags & (DA_HF_ENCRYPT | DA_HF_ACCESS)) {
    q.acclen = s.acclen;
    std::memcpy(q.access, s.acc, static_cast<size_t>(s.acclen));
  }
  return q;
}

// Steps 5 to 9: the new member with the old one's definition. 0 or the failing status (logged).
hs_rc_t build_new(trunc_t &s) {
  da_fid_t *old = fid(s.ot);
  if ((s.nt = temp_handle(s)) == nullptr) return HP_RC_NOMEMH;
  s.nt->wh_threads = s.nt->wh_threads_open = s.gcb->maxwhthreads > 0 ? s.gcb->maxwhthreads : 1;
  da_openreq_t q = create_request(s, old);
  da_fid_t *nf = nullptr;
  hs_rc_t rc = DAOPEN(s.lib, &q, nullptr, &nf);
  std::memset(q.access, 0, sizeof q.access);
  if (rc < 0) {
    TRLOG("DAOPEN create failed: Member=%.*s Reason=%s", static_cast<int>(s.n), s.name, hserrtxt(rc));
    return rc;
  }
  if (rc > 0) s.warn = rc;
  s.nt->table = nf;
  s.tmplen = std::min<int32_t>(q.namelen, 32);
  std::memcpy(s.tmp, q.name, static_cast<size_t>(s.tmplen));
  s.named = true;

  // Columns: the old descriptors with their pool handles cleared, so the new member's pool takes the texts.
  if (old->ncols > 0 && old->vars != nullptr) {
    std::vector<da_namestr_t> cols(old->vars, old->vars + old->ncols);
    for (da_namestr_t &c : cols) {
      c.hname = c.hlabel = c.hform = c.hiform = c.hmm = -1;
      c.min = c.max = nullptr;
    }
    if ((rc = DADEFVARS(nf, old->ncols, cols.data())) < 0) {
      TRLOG("DADEFVARS failed: Member=%.*s Reason=%s", static_cast<int>(s.n), s.name, hserrtxt(rc));
      return rc;
    }
  }
  if (old->sortinfo != nullptr && (rc = DASETSORTINFO(nf, old->sortinfo, kSortInfo)) < 0) {
    TRLOG("DASETSORTINFO failed: Member=%.*s Reason=%s", static_cast<int>(s.n), s.name, hserrtxt(rc));
    return rc;
  }
  // Indexes, in the old member's order, each with an update handle on the new member's list until finished.
  for (const da_idxname_t &x : hpixnames(s.ot)) {
    da_icbpub_t *pub = nullptr;
    if ((rc = DAQUERYICB(old, x.name, x.len, &pub)) != 0 || pub == nullptr) {
      if (rc == 0) rc = HSTRACE(hs_rc(0x80000220));
      TRLOG("TransferIndex failed: Member=%.*s Index=%.*s Reason=%s", static_cast<int>(s.n), s.name,
            static_cast<int>(x.len), x.name, hserrtxt(rc));
      return rc;
    }
    const uint32_t flags = pub->flags & HP_TR_IXFLAGS;
    const int32_t threads = (flags & IX_CR_HYBRID) ? s.nt->wh_threads_open : 1;
    ix_upd_t *upd = nullptr;
    rc = ixcreat(nf, &x, flags, pub->ncols, pub->colnums, nullptr, &s.gcb->ixcancel, threads, &upd);
    if (rc != 0) {
      TRLOG("ixcreat failed: Member=%.*s Index=%.*s Reason=%s", static_cast<int>(s.n), s.name,
            static_cast<int>(x.len), x.name, hserrtxt(rc));
      return rc < 0 ? rc : HSTRACE(rc);
    }
    hp_ixhdl_t *ih = nullptr;
    if ((rc = hpnewixh(s.nt, x.name, x.len, &ih)) != 0) {
      upd->IXABORT(upd);
      (void)DADROPIDX(nf, x.name, x.len, 0x260);
      return rc;
    }
    ih->upd = upd;
    ih->flags |= HP_IXH_DEFINING;
    link_tail(s.nt, ih);
  }
  if (old->hdr->flags & DA_HF_STEXT) {
    if ((rc = daxferconstraint(old, nf)) != 0) {
      TRLOG("daxferconstraint failed: Member=%.*s Reason=%s", static_cast<int>(s.n), s.name, hserrtxt(rc));
      return rc;
    }
  }
  return 0;
}

// Steps 10 to 15 once the new member is defined: 0 or the failing status (logged).
hs_rc_t swap_in(trunc_t &s) {
  hs_rc_t rc = close_table(s, s.ot);
  if (rc != 0) return rc;
  if ((rc = hpasidenm(s.lib, kData, s.aside)) != 0) {
    TRLOG("DAEXISTSEX3 failed: Member=%.*s Reason=%s", static_cast<int>(s.n), s.name, hserrtxt(rc));
    return rc;
  }
  if ((rc = move_member(s, s.name, s.n, s.aside, 8)) != 0) {
    // A rename that failed part way may have moved the member (its metadata file first): it goes back.
    if (hp_daops.exists(s.h->lib, s.aside, 8, kData) == 0) s.moved = s.putback = true;
    return rc;
  }
  s.moved = true;
  s.putback = true;
  while (hp_ixhdl_t *ih = s.nt->indexes) {
    rc = hpixfinish(s.nt, ih, "hphetrunc", false);
    (void)hpdelixh(s.nt, ih->name, ih->namelen);
    if (rc != 0) return rc;
  }
  if ((rc = close_table(s, s.nt)) != 0) return rc;
  if ((rc = move_member(s, s.tmp, s.tmplen, s.name, s.n)) != 0) return rc;
  s.named = false;
  s.putback = false;
  // The new member holds the name: a failing delete leaves the old one under its "$" name.
  if ((rc = delete_member(s, s.aside, 8)) != 0) return rc;
  s.moved = false;
  return 0;
}

void cleanup(trunc_t &s) {
  if (s.nt != nullptr && s.nt->table != nullptr) {
    hs_rc_t rc = hpfrixs(s.nt, 1);
    (void)rc;
    (void)close_table(s, s.nt);
  }
  if (s.named) (void)delete_member(s, s.tmp, s.tmplen);
  (void)close_table(s, s.ot);
  if (s.moved && s.putback && move_member(s, s.aside, 8, s.name, s.n) == 0) s.moved = false;
}

void release(trunc_t &s) {
  if (s.lk != nullptr) {
    if (hs_rc_t rc = rlunlkmem(s.h->lib, s.lk, 1, 0xFFFFFFFFu); rc < 0)
      TRLOG("DAUNLOCKMEM failed: Member=%.*s Reason=%s", static_cast<int>(s.n), s.name, hserrtxt(rc));
    s.lk = nullptr;
  }
  hsmemfre(s.nt);
  hsmemfre(s.ot);
  s.nt = s.ot = nullptr;
}

// A lock conflict as the server's lock status with the holder in the call record.
void conflict(hp_methcall_t *call, trunc_t &s, hs_rc_t rc, int32_t holder) {
  char *text = nullptr;
  call->status = hplkmsg(s.h, s.name, 1, rc, holder, &text);
  call->text = text;
}

}  // namespace

void hphetrunc(hp_methcall_t *call) {
  trunc_t s;
  s.gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, kBody, &body); rc < 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  body.fixed(s.name, 32);
  const int32_t acclen = body.i32();
  char acc[kAccMax];
  body.fixed(acc, kAccMax);
  if (body.bad || acclen < 0 || acclen > kAccMax) {
    call->status = HP_RC_NOBODY;
    return;
  }
  s.acclen = acclen;
  std::memcpy(s.acc, acc, static_cast<size_t>(acclen));
  std::memset(acc, 0, sizeof acc);
  if ((s.h = hpyheget(s.gcb, id, "hp/src/hphetrunc", __LINE__)) == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  s.lib = rlstorelib(s.h->lib);
  s.n = hptrim(s.name, 32);

  // The member, the alter right (audited), another connection's explicit lock, then the member lock.
  hp_usertok_t owner{};
  uint32_t mflags = 0;
  hs_rc_t rc = hpdaexs3(s.h->lib, s.name, s.n, kData, owner.b, &mflags);
  if (rc != 0) {
    call->status = rc;
    return;
  }
  if (mflags & DA_MI_CLUSTER) {
    call->status = HP_RC_TRCLUSTER;
    return;
  }
  const hp_usertok_t user = hpgcbuser(s.gcb);
  char key[64] = {};
  acpkres(s.name, s.n, kData, key);
  int32_t mask = 0;
  const hs_rc_t chk = hpaccess(s.h, &user, &owner, hpmemtyp(kData), key, &mask);
  hpaudit(s.h, key, &user, owner.b, YHETRUNC, 0, chk, HP_AUD_ALTER, mask);
  if ((mask & HP_AM_ALTER) == 0) {
    call->status = HP_RC_TRNOALTER;
    return;
  }
  int32_t holder = 0;
  hp_mbrlock_t *own = nullptr;
  if ((rc = hplkchk(s.h, s.name, s.n, kData, &holder, &own)) != 0) {
    conflict(call, s, rc, holder);
    return;
  }
  struct {
    uint16_t len;
    char text[32];
  } ln{};
  ln.len = static_cast<uint16_t>(s.n);
  std::memcpy(ln.text, s.name, static_cast<size_t>(s.n));
  int pid = 0;
  if ((rc = rllkmem(s.h->lib, &ln, kData, 1, 1, 0xFFFFFFFFu, 0, &s.lk, &pid, nullptr)) < 0) {
    s.lk = nullptr;
    conflict(call, s, rc, pid);
    return;
  }

  // The old member for input.
  if ((s.ot = temp_handle(s)) == nullptr) {
    release(s);
    call->status = HP_RC_NOMEMH;
    return;
  }
  da_openreq_t q;
  q.namelen = static_cast<uint16_t>(s.n);
  std::memcpy(q.name, s.name, static_cast<size_t>(s.n));
  std::memcpy(q.memtype, kData, 8);
  q.mode = 0;
  q.options = DA_OPT_NOREV;
  q.acclen = s.acclen;
  std::memcpy(q.access, s.acc, static_cast<size_t>(s.acclen));
  da_fid_t *of = nullptr;
  rc = DAOPEN(s.lib, &q, nullptr, &of);
  if (rc < 0) {
    TRLOG("DAOPEN failed: Member=%.*s Reason=%s", static_cast<int>(s.n), s.name, hserrtxt(rc));
  } else {
    if (rc > 0) s.warn = rc;
    s.ot->table = of;
    rc = 0;
    // The new member takes the old one's protection, so the text given must be the old one's: an
    // enciphered member checks it, a member with a stored access text needs one, and a member under a binary
    // key is not recreated here.
    const uint32_t hf = of->hdr->flags;
    if (hf & DA_HF_STRONG) rc = HP_RC_TRSTRONG;
    else if (hf & DA_HF_ENCRYPT) rc = DACHKKEY(of, &q, nullptr);
    else if ((hf & DA_HF_ACCESS) && s.acclen == 0) rc = DA_RC_BADACCESS;
  }
  std::memset(q.access, 0, sizeof q.access);
  if (rc == 0 && (rc = build_new(s)) == 0) rc = swap_in(s);
  std::memset(s.acc, 0, sizeof s.acc);
  if (rc != 0) {
    cleanup(s);
    release(s);
    call->status = rc;
    return;
  }
  release(s);
  if (hs_rc_t r = hprplymsg(s.gcb, 110, s.warn, false, nullptr, 0); r != 0) call->status = r;
}
