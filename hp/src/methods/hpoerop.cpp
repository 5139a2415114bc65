// Reopen (see hpoerop.h). A change of the access mode closes the table object and opens it again in the new
// mode, the member lock moved first; an open that fails puts the old open back, and when even that is not
// possible the handle is left without a table object and marked, so that every later change is refused with
// 0x80000345. A table written as an output over an existing member takes the member's place before it is
// opened again: the old member moves aside under a "$" name, the new one takes the name, the old one goes;
// a failure puts the old member back and deletes the new one, as the close would.
#include "hpoerop.h"

#include <algorithm>
#include <cstring>

#include "acstore.h"
#include "dafidops.h"
#include "daiom.h"
#include "damlock.h"
#include "dapub.h"
#include "dariom.h"
#include "hpaccess.h"
#include "hpaudit.h"
#include "hpfrhdp.h"
#include "hpfryoe.h"
#include "hphdl.h"
#include "hphelok.h"
#include "hpixh.h"
#include "hplkmsg.h"
#include "hplmt.h"
#include "hpmeth.h"
#include "hpmreq.h"
#include "hpobs.h"
#include "hpsock.h"
#include "hpmemq.h"
#include "hpoeopn.h"
#include "hpoegrp.h"
#include "hpoeupd.h"
#include "hprdfree.h"
#include "hpwire.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "ixfault.h"
#include "rllwrap.h"

namespace {

constexpr uint32_t kModeBits = HP_OE_INPUT | HP_OE_UPDATE | HP_OE_EXCL;
constexpr uint32_t kDynLock = 0x40000000;         // da_options: dynamic locking
constexpr uint32_t kKeptOptions = 0x40600000;     // da_options a reopen keeps: dynamic locking, generations
constexpr int32_t kReplyLen = 28;

da_lib_t *libof(const hp_yoehdl_t *t) { return rlstorelib(t->lib->lib); }
da_fid_t *fidof(const hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

// The open mode of a flags word, as the open chooses it: utility before update before input.
int32_t modeof(uint32_t flags) { return (flags & HP_OE_EXCL) ? 4 : (flags & HP_OE_UPDATE) ? 2 : 0; }

// The storage open options of a flags word: the kept options of the handle's open, the share bits as the
// open completes them, memory-mapped reading left at its default, and the stored clause loaded for update
// and exclusive opens as the open loads it.
uint32_t optionsof(const hp_yoehdl_t *t, uint32_t flags) {
  if (flags & HP_OE_UPDATE) flags |= HP_OF_SHARE20;
  else if ((flags & (HP_OF_SHARE20 | HP_OF_SHARE40)) == 0) flags |= HP_OF_SHARE40;
  uint32_t o = t->da_options & kKeptOptions;
  if (flags & HP_OF_SHARE20) o |= 0x4;
  if (flags & HP_OF_SHARE40) o |= 0x8;
  if (flags & HP_OF_SHARE80) o |= 0x1;
  if (t->mmap_mode == -1) o |= 0x1000;
  if (modeof(flags) != 0) o |= DA_OPT_STEXT;  // the stored clause, loaded as the open loads it
  return o;
}

// The user the handle's checks run as.
hp_usertok_t userof(const hp_yoehdl_t *t) {
  hp_usertok_t u = hpgcbuser(t->gcb);
  if (t->substituted) std::memcpy(u.b, t->alt_token, 28);
  return u;
}

// Moves the member lock to `kind`. With the share kind unchanged the lock changes its mode in place; else it
// is let go and taken again with the new share kind, and when that fails taken again as it was. A lock that
// cannot be had again at all leaves the handle marked. 0 or the first failure (*pid: the holder).
hs_rc_t movelock(hp_yoehdl_t *t, int32_t kind, bool sharechg, int32_t share, int *pid, uint32_t oldopts) {
  *pid = 0;
  const int32_t from = t->lockkind;
  if (!sharechg) {
    if (da_lock_t *st = rlstorelock(t->lib->lib, t->memlock);
        t->table == nullptr && (t->da_options & kDynLock) && st != nullptr)
      st->flags |= DA_LKS_REOPEN;
    if (from == kind || t->memlock == nullptr) return 0;
    const uint32_t lkflags = (t->da_options & kDynLock) != 0 ? DA_LKF_SHARE : 0;
    const hs_rc_t rc = rlrelkmem(t->lib->lib, t->memlock, 0, from, kind, t->locktask, lkflags, pid);
    if (rc == 0) t->lockkind = kind;
    return rc;
  }
  const int32_t oldshare = t->share_flag;
  if (t->memlock != nullptr) (void)rlunlkmem(t->lib->lib, t->memlock, from, t->locktask);
  t->memlock = nullptr;
  t->share_flag = share;
  hs_rc_t rc = hpyoelock(t, kind, pid);
  if (rc >= 0) return 0;
  t->share_flag = oldshare;
  const uint32_t newopts = t->da_options;
  t->da_options = oldopts;  // the old lock is taken again as it was held
  int other = 0;
  const hs_rc_t back = hpyoelock(t, from, &other);
  t->da_options = newopts;
  if (back < 0) {
    hslog("hpoerop: Unable to reacquire old lock mode: Member=%.*s Reason=%s\n", static_cast<int>(t->namelen), t->name,
          hserrtxt(back));
    t->memlock = nullptr;
    t->state |= HP_OS_DAMAGED;
    t->msg_arg = back;
  }
  return rc;
}

// Opens the member of the handle in `mode` with `options` and the handle's stored request fields. The
// request is checked by the fault hook of tests first ("DAOPEN").
hs_rc_t reopen(hp_yoehdl_t *t, int32_t mode, uint32_t options, da_fid_t **out) {
  *out = nullptr;
  if (hs_rc_t frc = 0; ixfaultchk("DAOPEN", t->name, t->namelen, &frc)) return frc;
  da_openreq_t q;
  q.namelen = static_cast<uint16_t>(std::clamp<int32_t>(t->namelen, 0, 32));
  std::memcpy(q.name, t->name, q.namelen);
  std::memcpy(q.memtype, t->memtype, 8);
  q.mode = mode;
  q.options = options;
  q.bufsize = static_cast<int32_t>(std::clamp<int64_t>(t->io_blocksize, 32, 0x7fffffff));
  std::memcpy(q.owner, t->owner, 28);
  q.memnum = t->gen_value;
  if (t->gen_time >= 0) q.valE = t->gen_time;
  if (options & kDynLock) q.memlock = rlstorelock(t->lib->lib, t->memlock);
  da_fid_t *fid = nullptr;
  const hs_rc_t rc = DAOPEN(libof(t), &q, nullptr, &fid);
  if (rc < 0) return rc;
  t->da_ret1 = static_cast<uint16_t>(q.level[0]);
  t->da_ret2 = static_cast<uint16_t>(q.level[1]);
  *out = fid;
  return rc;
}

// What the handle derives from its table object, made again for a table opened in place: the row blocks,
// the index use ratio, the append mark and the column ACLs (hidden and masked columns are handed to each
// new table object). 0, or the column check's refusal.
hs_rc_t adopt(hp_yoehdl_t *t, da_fid_t *fid) {
  t->table = fid;
  if (fid->hdr->rowlen > 0) hpsetblk(t);
  if (t->openflags & HP_OF_APPEND) fid->flags |= 0x2;
  if (t->ix_ratio >= 0) fid->segratio = std::min(t->ix_ratio, 100);
  (void)hpfrmask(t);
  auto *acl = static_cast<acl_handle *>(t->lib->acl);
  if (fid->hdr->ncols > 0 && acl != nullptr && acison(acl)) {
    const hp_usertok_t user = userof(t);
    return hpacchk(t, &user);
  }
  return 0;
}

// Releases what depends on the table object and closes it. The handle has no table object afterwards.
hs_rc_t release(hp_yoehdl_t *t) {
  if (t->indexes != nullptr) {
    if (hs_rc_t rc = hpfrixs(t, 0); rc != 0) return rc;
  }
  if (t->reader != nullptr) {
    (void)hprdclose(t->reader);
    hsmemfre(t->reader);
    t->reader = nullptr;
  }
  for (hp_rdpair_t *&p : t->rdpair) {
    hprdfree(p);
    p = nullptr;
  }
  (void)hpclsbyc(t);
  if (t->lib->hadoop != nullptr) (void)hpfrhdp(t);
  (void)hpfrwhc(t);
  (void)hpfrgrp(t);
  hpfrrnge(t);
  (void)hpfrixc(t);
  if (t->colxfer != nullptr && t->colxfer->release != nullptr) t->colxfer->release(t->colxfer);
  t->colxfer = nullptr;
  (void)hpobsclose(t);
  da_fid_t *fid = fidof(t);
  t->table = nullptr;
  return fid != nullptr ? DACLOSE(fid) : 0;
}

// Output completion: the table written under a scratch name over an existing member takes the member's
// place. 0, or the failure, after which the old member is back under its name and the new table deleted.
// The renames and deletes go through the domain's library object, as the close's do: the proxy's shared
// library runs them under its library lock and refuses to delete a member another connection has open
// (for a library of its own the object is table storage's).
hs_rc_t complete_output(hp_yoehdl_t *t) {
  if ((t->replflags & HP_RP_REPLACE) != 0 && t->physname != nullptr && t->physlen > 0) {
    mdf_encparms none;
    void *enc = (t->encflags & HP_ENC_ANY) != 0 && t->enc != nullptr ? static_cast<void *>(t->enc) : &none;
    void *domlib = t->lib->lib;
    bool placed = false;
    const hs_rc_t rc = hpmbrplace(domlib, t->name, t->namelen, t->memtype, t->physname, t->physlen, enc, &placed);
    if (!placed) {
      hslog("hpoerop: Unable to complete output: Member=%.*s Reason=%s\n", static_cast<int>(t->namelen), t->name,
            hserrtxt(rc));
      if (hs_rc_t d = hp_daops.del(domlib, t->physname, t->physlen, t->memtype, enc); d < 0)
        hslog("hpoerop: Unable to delete %.*s: Reason=%s\n", static_cast<int>(t->physlen), t->physname, hserrtxt(d));
      return rc;
    }
    hsmemfre(t->physname);
    t->physname = nullptr;
    t->physlen = 0;
  }
  t->replflags &= ~(HP_RP_REPLACE | HP_RP_OWNACL);
  t->state &= ~(HP_OS_CREATED | HP_OS_OUTPUT | HP_OS_NEWMEMBER);
  t->openflags &= ~HP_OE_OUTPUT;
  return 0;
}

// Formats a lock failure with its holder into the call's status and text.
void lockfail(hp_methcall_t *call, hp_yoehdl_t *t, int32_t mode, hs_rc_t rc, int pid) {
  char *text = nullptr;
  call->status = hplkmsg(t->lib, t->name, mode, rc, pid, &text);
  if (text != nullptr) call->text = text;
}

}  // namespace

const char *hpopmode(int32_t open_mode) {
  switch (open_mode) {
    case 0: return "INPUT";
    case 2: return "UPDATE";
    case 4: return "UTILITY";
    default: return "?????";
  }
}

void hpoerop(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 1, &body); rc < 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  uint32_t flags = static_cast<uint32_t>(body.i32());
  (void)body.i32();
  const uint32_t ropts = static_cast<uint32_t>(body.i32());
  hp_yoehdl_t *t = hpyoeget(gcb, id, "hp/src/hpoerop", __LINE__);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (body.bad) {
    call->status = HP_RC_NOBODY;
    return;
  }
  // A handle left without its table object by an earlier failure is not opened again.
  if (t->table == nullptr) {
    call->status = HP_RC_HDLDAMAGED;
    call->status2 = t->msg_arg;
    return;
  }
  // 2, 3: delivery stopped; an access mode is needed. The new word never makes the table an output.
  (void)hpstopdp(t, (ropts & 1) != 0 && t->datasock >= 0 ? (HP_SD_CLOSESOCK | HP_SD_RAISE) : 0);
  flags &= ~HP_OE_OUTPUT;
  if ((flags & kModeBits) == 0) {
    call->status = HP_RC_OEMODE;
    return;
  }
  // 4: record-level locking only for an update without shared access in the record-level proxy.
  const bool proxy = hpgcblist.mode == HP_MODE_RLS;
  if (proxy && (flags & HP_OE_UPDATE) && (flags & HP_OF_NOSHARE)) {
    if ((flags & HP_OE_RECLOCK) == 0) flags |= 0x10000;
  } else {
    flags &= ~HP_OE_RECLOCK;
  }
  const uint32_t old = t->openflags;
  const int32_t oldmode = t->open_mode, oldshare = t->share_flag;
  const uint32_t oldopts = t->da_options;
  const bool sharechg = ((old ^ flags) & HP_OF_NOSHARE) != 0;
  const int32_t newshare = (flags & HP_OF_NOSHARE) ? 0 : 1;
  hs_rc_t warning = 0;
  int pid = 0;

  if ((old & kModeBits) == (flags & kModeBits)) {
    // 5: the same access mode: only the member lock moves.
    if (!((t->da_options & kDynLock) && !(flags & HP_OF_NOSHARE))) {
      if (hs_rc_t rc = movelock(t, t->lockkind, sharechg, newshare, &pid, t->da_options); rc < 0) {
        lockfail(call, t, oldmode, rc, pid);
        return;
      }
    }
  } else {
    // 6: the right for the new mode, and the proxy's refusal of a member-level update.
    const int32_t mode = modeof(flags);
    const hp_usertok_t user = userof(t);
    hp_usertok_t owner;
    std::memcpy(owner.b, t->owner, 28);
    char key[64] = {};
    acpkres(t->name, t->namelen, t->memtype, key);
    int32_t mask = 0;
    const hs_rc_t chk = hpaccess(t->lib, &user, &owner, hpmemtyp(t->memtype), key, &mask);
    const int32_t need = mode == 4 ? HP_AM_ALTER : mode == 2 ? HP_AM_WRITE : HP_AM_READ;
    hpaudit(t->lib, key, &user, t->owner, YOEROP, flags, chk, need, mask);
    if ((mask & need) == 0) {
      call->status = mode == 4 ? HP_RC_OENOALTER8 : mode == 2 ? HP_RC_OENOWRITE : HP_RC_OENOREAD;
      return;
    }
    if (proxy && mode == 2 && !(flags & HP_OF_NOSHARE)) {
      lockfail(call, t, mode, HP_RC_OEPROXY, 0);
      return;
    }
    t->aclmask = t->acl_rights = mask;
    // 7: everything that depends on the table object, then the table object itself.
    if (hs_rc_t rc = release(t); rc != 0) {
      call->status = rc;
      call->status2 = t->msg_arg;
      if (t->table == nullptr) {
        t->state |= HP_OS_DAMAGED;
        t->msg_arg = rc;
      }
      return;
    }
    // 8: a completed output takes its member's place; then the open in the new mode.
    if (old & HP_OE_OUTPUT) {
      if (hs_rc_t rc = complete_output(t); rc != 0) {
        hslog("hpoerop: Fatal reopen error: Restore to OUTPUT mode not permitted Member=%.*s\n",
              static_cast<int>(t->namelen), t->name);
        t->state |= HP_OS_DAMAGED;
        t->msg_arg = rc;
        t->openflags = 0;
        call->status = rc;
        return;
      }
    }
    uint32_t opts = optionsof(t, flags);
    // In the proxy a record-level update shares the member as its open does (the member lock shared, the
    // record locks deciding between connections), and no other mode of a proxy client locks dynamically.
    if (proxy) opts = (opts & ~kDynLock) | (mode == 2 && (flags & HP_OE_RECLOCK) != 0 ? kDynLock : 0);
    const int32_t oldkind = t->lockkind;
    t->da_options = opts;  // the new lock is taken with the new open's sharing
    hs_rc_t rc = movelock(t, mode, sharechg, newshare, &pid, oldopts);
    t->da_options = oldopts;
    const bool moved = rc >= 0;
    da_fid_t *fid = nullptr;
    if (moved) {
      t->open_mode = mode;
      t->da_options = opts;
      rc = reopen(t, mode, opts, &fid);
      if (rc != 0)
        hslog("hpoerop: DAOPEN produced %s: Member=%.*s Status=%s\n", rc > 0 ? "WARNING" : "ERROR",
              static_cast<int>(t->namelen), t->name, hserrtxt(rc));
      if (rc >= 0) {
        const uint32_t keep = t->openflags;
        t->openflags = flags;
        if (hs_rc_t a = adopt(t, fid); a != 0) {
          t->openflags = keep;
          t->table = nullptr;
          (void)DACLOSE(fid);
          rc = a;
        } else {
          warning = rc;
        }
      }
    }
    if (rc < 0) {
      // 8.4: the old open back, or the handle left without a table object.
      if (moved) lockfail(call, t, mode, rc, 0);
      else lockfail(call, t, mode, rc, pid);
      t->open_mode = oldmode;
      t->da_options = oldopts;
      hs_rc_t fatal = 0;
      if (oldmode == 1) {
        hslog("hpoerop: Fatal reopen error: Restore to OUTPUT mode not permitted Member=%.*s\n",
              static_cast<int>(t->namelen), t->name);
        fatal = rc;
      } else {
        if (moved && t->lockkind != oldkind) (void)movelock(t, oldkind, sharechg, oldshare, &pid, oldopts);
        hs_rc_t back = reopen(t, oldmode, oldopts, &fid);
        if (back >= 0 && (back = adopt(t, fid)) != 0) {
          t->table = nullptr;
          (void)DACLOSE(fid);
        }
        if (back < 0) {
          hslog("hpoerop: Fatal reopen error: Unable to restore open: Member=%.*s Old mode=%s Error=%s\n",
                static_cast<int>(t->namelen), t->name, hpopmode(oldmode), hserrtxt(back));
          fatal = back;
        }
      }
      if (fatal != 0) {
        t->table = nullptr;
        t->state |= HP_OS_DAMAGED;
        t->msg_arg = fatal;
      }
      return;
    }
  }
  // 9: the new word; the lock member table follows the record-level bits.
  t->openflags = flags;
  t->share_flag = newshare;
  if ((old & HP_OE_RECLOCK) != (flags & HP_OE_RECLOCK)) {
    if (t->lmt.plm != nullptr) {
      if (hs_rc_t rc = hpcllmt(t); rc != 0) {
        hslog("hpoerop: Failure to close LMT on reopen: Member=%.*s Reason=%s\n", static_cast<int>(t->namelen),
              t->name, hserrtxt(rc));
        call->status = rc;
        return;
      }
    }
    if ((flags & HP_OE_RECLOCK) != 0) {
      if (hs_rc_t rc = hpoplmt(t); rc != 0) {
        hslog("hpoerop: Failure to create LMT on reopen: Member=%.*s Reason=%s\n", static_cast<int>(t->namelen),
              t->name, hserrtxt(rc));
        call->status = rc;
        return;
      }
    }
  }
  // 10: the reply.
  if (hs_rc_t rc = hpsndneed(gcb, kReplyLen); rc != 0) {
    call->status = rc;
    return;
  }
  char *b = gcb->sndbuf;
  hprplyhdr(b, 27, kReplyLen, warning);
  hpput32(b + 20, 0);
  hpput32(b + 24, static_cast<uint32_t>(t->xferrows));
  hpsnsend(gcb, b, kReplyLen);
  call->status = 0;
}
