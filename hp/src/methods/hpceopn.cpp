// Utility files (see hpceopn.h). A replaced or created file is written under a temporary name and takes its
// final name only at close or reopen, where the old file moves aside first and is deleted last (hpceplace),
// so the name never stands without a whole file. Reads go straight into the send buffer behind the reply
// header.
#include "hpceopn.h"

#include <algorithm>
#include <cstring>

#include "acstore.h"
#include "damlock.h"
#include "dapub.h"
#include "daio.h"
#include "datemp.h"
#include "hpaccess.h"
#include "hpaudit.h"
#include "hpfryoe.h"
#include "hphdl.h"
#include "hplkmsg.h"
#include "hpmemq.h"
#include "hpmeth.h"
#include "hpmreq.h"
#include "hpsock.h"
#include "hptok.h"
#include "hserrtxt.h"
#include "hsidt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "rllwrap.h"

namespace {

struct uname_t {
  uint16_t len;
  char text[34];
};

// The domain's library object: in the record-level proxy the shared library, whose slots open utility files
// (one storage open per name and type for every connection) and grant their member locks between
// connections; elsewhere table storage's library.
void *libof(const hp_ycehdl_t *f) { return f->lib->lib; }
da_util_t *fileof(const hp_ycehdl_t *f) { return static_cast<da_util_t *>(f->file); }

// A mode chosen from open flags: the right it needs, the status without it, the data-access flags, the
// lock mode, the audit count and whether the file is written under a temporary name or truncated.
struct cemode_t {
  int32_t right;
  hs_rc_t denied;
  uint32_t daflags;
  int32_t lockmode;
  int32_t count;
  bool temp, trunc, mustexist, mustnotexist;
};

// The mode of the first matching flag; false when none of the six mode bits is set.
bool choose(uint32_t flags, bool exists, cemode_t *m) {
  *m = cemode_t{};
  if (flags & HP_CO_READ) {
    *m = {HP_AM_READ, HP_RC_CENOREAD, DAF_RDONLY, 0, HP_AUD_READ, false, false, true, false};
  } else if (flags & HP_CO_UPDMAKE) {
    *m = {HP_AM_WRITE, HP_RC_CENOWRITE, DAF_RDWR | (exists ? 0 : DAF_CREATE), 2, HP_AUD_WRITE, false, false, false, false};
  } else if (flags & HP_CO_UPDATE) {
    *m = {HP_AM_WRITE, HP_RC_CENOWRITE, DAF_RDWR, 2, HP_AUD_WRITE, false, false, true, false};
  } else if (flags & HP_CO_REWRITE) {
    *m = {HP_AM_WRITE, HP_RC_CENOWRITE, DAF_RDWR | (exists ? 0 : DAF_CREATE), 2, HP_AUD_WRITE, false, true, false, false};
  } else if (flags & HP_CO_REPLACE) {
    *m = exists ? cemode_t{HP_AM_ALTER, HP_RC_CENOALTER, DAF_RDWR | DAF_CREATE, 1, HP_AUD_ALTER, true, false, false, false}
                : cemode_t{HP_AM_WRITE, HP_RC_CENEWWRITE, DAF_RDWR | DAF_CREATE, 1, HP_AUD_WRITE, true, false, false, false};
  } else if (flags & HP_CO_CREATE) {
    *m = {HP_AM_ALTER, HP_RC_CENOALTER, DAF_RDWR | DAF_CREATE, 1, HP_AUD_ALTER, true, false, false, true};
  } else {
    return false;
  }
  return true;
}

// Opens the file under its open name (the final name, or empty for a new temporary one).
hs_rc_t open_file(hp_ycehdl_t *f, bool temp, uint32_t daflags) {
  uname_t n{};
  if (!temp) {
    n.len = static_cast<uint16_t>(f->namelen);
    std::memcpy(n.text, f->name, static_cast<size_t>(f->namelen));
  }
  da_owner_t owner;
  std::memcpy(owner.text, f->owner, 28);
  da_util_t *u = nullptr;
  hs_rc_t rc = rloputil(libof(f), &n, f->type, &owner, daflags, &u);
  if (rc < 0) return rc;
  f->file = u;
  if (temp) {
    f->tmplen = std::min<int32_t>(n.len, 32);
    std::memcpy(f->tmpname, n.text, static_cast<size_t>(f->tmplen));
  }
  return rc;
}

// Whether the utility file exists, asked of the utility-file layer itself (whose names the other member
// queries do not share); its owner token when it does. 0, 0x80000225 or another failure.
hs_rc_t util_exists(hp_ycehdl_t *f, char owner[28]) {
  uname_t n{};
  n.len = static_cast<uint16_t>(f->namelen);
  std::memcpy(n.text, f->name, static_cast<size_t>(f->namelen));
  da_owner_t o;
  da_util_t *u = nullptr;
  hs_rc_t rc = rloputil(libof(f), &n, f->type, &o, DAF_RDONLY, &u);
  if (rc < 0) return rc;
  std::memcpy(owner, o.text, 28);
  (void)u->ops.close(u, 0);
  return 0;
}

// An 8-character blank-padded name from a decoded one.
void name8(char *out, hs_rc_t (*dec)(const hp_usertok_t *, char[8]), const hp_usertok_t *t) {
  char n[9] = {};
  std::memset(out, ' ', 8);
  if (dec(t, n) == 0) std::memcpy(out, n, strnlen(n, 8));
}

// The lock owner task of a connection: its own, so no client can take over another connection's locks.
uint32_t lock_task(HPDGCB *gcb) {
  const auto v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(gcb) >> 4);
  return v == 0 || v == 0xFFFFFFFFu ? 2 : v;
}

// The lock operation of a YCELOK state: 0 releases, 1 locks exclusively, 2 shared; other values as given.
uint32_t lock_op(int32_t state) {
  return state == 0 ? 4 : state == 1 ? 2 : state == 2 ? 1 : static_cast<uint32_t>(state);
}

}  // namespace

void hpceopn(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 56, &body); rc != 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  char name[32], type[8];
  body.fixed(name, 32);
  body.fixed(type, 8);
  hptypeup(type);
  uint32_t flags = static_cast<uint32_t>(body.i32());
  const int32_t bufsize = body.i32();
  (void)body.i32();  // the client's lock owner: each connection owns its locks
  hp_yhehdl_t *h = hpyheget(gcb, id, "hp/src/hpceopn", 81);
  if (h == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (bufsize < HP_CEBUF_MIN || bufsize > HP_CEBUF_MAX) {
    call->status = HP_RC_NOBODY;
    return;
  }
  auto *f = static_cast<hp_ycehdl_t *>(hsmemcal(1, sizeof(hp_ycehdl_t)));
  if (f == nullptr) {
    call->status = HP_RC_NOMEMH;
    return;
  }
  f->tag = HP_TAG_YCE;
  if (hs_rc_t rc = hsidtadd(gcb->ids, f, &f->id); rc != 0) {
    hsmemfre(f);
    call->status = rc;
    return;
  }
  hslock(&h->filelock);
  ++h->filecount;
  f->lib = h;
  if (h->files == nullptr) {
    h->files = f;
  } else {
    hp_ycehdl_t *t = h->files;
    while (t->next != nullptr) t = t->next;
    t->next = f;
    f->prev = t;
  }
  f->openflags = flags;
  f->namelen = hptrim(name, 32);
  std::memset(f->name, ' ', 32);
  std::memcpy(f->name, name, static_cast<size_t>(f->namelen));
  std::memcpy(f->type, type, 8);
  f->bufsize = bufsize;
  acpkres(f->name, f->namelen, f->type, f->reskey);
  f->acckind = hpmemtyp(f->type);
  f->locktask = lock_task(gcb);
  bool made = false;
  auto fail = [&](hs_rc_t rc) {
    if (made) f->flags &= ~HP_CE_RENAME;
    (void)hpfryce(f, made ? HP_CE_DISCARD : 0);
    hsunlock(&h->filelock);
    if (rc < 0 || call->status == 0) call->status = rc;
  };

  // An empty name, or one that begins with a blank, names no file: the library would open one under a name
  // of its own making, which nothing renames to the name asked for. Refused as the member lock refuses it.
  if (f->namelen == 0 || f->name[0] == ' ') return fail(DA_RC_INTERNAL);

  // Rights: on the file itself, or for a new file on the library.
  const hp_usertok_t user = hpgcbuser(gcb);
  hp_usertok_t owner{};
  hs_rc_t rc = util_exists(f, owner.b);
  const bool exists = rc >= 0;
  int32_t mask = 0;
  hs_rc_t chk = 0;
  if (rc == HP_RC_NOMEMBER) {
    owner = user;
    hp_usertok_t libowner{};
    std::memcpy(libowner.b, rlstorelib(h->lib)->ownerrec + 12, 28);
    bool none = true;
    for (char c : libowner.b) none = none && c == 0;
    if (none) {
      mask = hpguestcap(&user, HP_AM_FULL);
    } else {
      char libkey[64] = {};
      acpkres("*LIBNAM*", 8, f->type, libkey);
      chk = hpaccess(h, &user, &libowner, f->acckind, libkey, &mask);
    }
  } else if (rc < 0) {
    fail(rc);
    return;
  } else {
    chk = hpaccess(h, &user, &owner, f->acckind, f->reskey, &mask);
  }
  std::memcpy(f->owner, owner.b, 28);
  f->aclstatus = chk;
  f->rights = mask;

  cemode_t m;
  if (!choose(flags, exists, &m)) {
    m = cemode_t{};
    m.daflags = DAF_RDONLY;
  } else {
    hpaudit(h, f->reskey, &user, f->owner, YCEOPN, flags, chk, m.count, mask);
    if (m.mustexist && !exists) return fail(HP_RC_NOMEMBER);
    if (m.mustnotexist && exists) return fail(HP_RC_CEEXISTS);
    if ((mask & m.right) == 0) return fail(m.denied);
  }
  if (m.temp) {
    f->flags |= HP_CE_RENAME;
    flags &= ~HP_CO_NOLOCK;
  }
  if (m.trunc) f->flags |= HP_CE_TRUNC;
  f->openmode = m.daflags;
  f->lockkind = m.lockmode;
  if ((flags & HP_CO_NOLOCK) == 0) {
    struct {
      uint16_t len;
      char text[32];
    } ln{};
    ln.len = static_cast<uint16_t>(f->namelen);
    std::memcpy(ln.text, f->name, static_cast<size_t>(f->namelen));
    void *lk = nullptr;
    int pid = 0;
    if ((rc = rllkmem(libof(f), &ln, f->type, 0, m.lockmode, f->locktask, 0, &lk, &pid, nullptr)) < 0) {
      // The holder's text looks the holder up in the connection list, whose mutex is never taken under the
      // domain's utility-file lock: it is made once the open is undone and that lock let go.
      const hs_rc_t lockrc = rc;
      const int32_t mode = m.lockmode;
      fail(lockrc);
      char *text = nullptr;
      call->status = hplkmsg(h, ln.text, mode, lockrc, pid, &text);
      call->text = text;
      return;
    }
    f->memlock = lk;
  }
  rc = open_file(f, m.temp, m.daflags);
  if (rc < 0) return fail(rc);
  made = m.temp || !exists;
  if (!exists) f->flags |= HP_CE_MADE;
  if ((f->flags & HP_CE_TRUNC) != 0) {
    f->flags &= ~HP_CE_TRUNC;
    if ((rc = fileof(f)->ops.truncate(fileof(f), 0)) < 0) return fail(rc);
  }
  // Reads move whole blocks of the file: the transfer unit is the asked size rounded up to its block size,
  // and the send buffer grows to it once here, not on the first read.
  da_fdinfo_t info{};
  if (da_fd_t *fd = fileof(f)->fd; fd != nullptr && fd->ops.info != nullptr && fd->ops.info(fd, &info) == 0 &&
                                   info.blocksize > 0) {
    const int64_t b = info.blocksize;
    f->bufsize = static_cast<int32_t>(std::min<int64_t>((f->bufsize + b - 1) / b * b, HP_CEBUF_MAX / b * b));
  }
  if ((rc = hpsndneed(gcb, f->bufsize + 28)) != 0) return fail(rc);
  char r[36] = {};
  hpput32(r, static_cast<uint32_t>(f->bufsize));
  hpput32(r + 4, static_cast<uint32_t>(f->id));
  const int64_t size = fileof(f)->bodysize;
  if (size < 0) hslog("Assertion failed: %s/%d\n", "hp/src/hpceopn", 346);
  hpput32(r + 8, static_cast<uint32_t>(static_cast<uint64_t>(size) >> 32));
  hpput32(r + 12, static_cast<uint32_t>(size));
  hp_usertok_t ot;
  std::memcpy(ot.b, f->owner, 28);
  name8(r + 16, hptokdec, &ot);
  name8(r + 24, hptokuser, &ot);
  rc = hprplymsg(gcb, 59, 0, false, r, 32);
  hsunlock(&h->filelock);
  if (rc != 0) call->status = rc;
}

void hpcerop(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 8, &body); rc != 0) {
    call->status = rc;
    return;
  }
  auto *f = static_cast<hp_ycehdl_t *>(hpidget(gcb, body.i32(), HP_TAG_YCE, "hp/src/hpcerop", 81));
  const uint32_t flags = static_cast<uint32_t>(body.i32());
  if (f == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if ((flags & (HP_CO_REPLACE | HP_CO_CREATE)) != 0 ||
      (flags & (HP_CO_READ | HP_CO_UPDMAKE | HP_CO_UPDATE | HP_CO_REWRITE)) == 0) {
    call->status = HP_RC_CEBADMODE;
    return;
  }
  // A handle whose earlier reopen could open its file in neither mode has none left to close and reopen.
  if (fileof(f) == nullptr) {
    call->status = DA_RC_CLOSED;
    return;
  }
  if ((flags & 0x3f) == (f->openflags & 0x3f)) {
    if (hs_rc_t s = hprplymsg(gcb, 61, 0, false, nullptr, 0); s != 0) call->status = s;
    return;
  }
  hp_yhehdl_t *h = f->lib;
  const hp_usertok_t user = hpgcbuser(gcb);
  hp_usertok_t owner;
  std::memcpy(owner.b, f->owner, 28);
  int32_t mask = 0;
  const hs_rc_t chk = hpaccess(h, &user, &owner, f->acckind, f->reskey, &mask);
  // The file is there (the handle has it open, and takes its final name first): every mode opens the
  // existing file, so neither the new open nor the one that goes back asks for a new file.
  cemode_t m;
  (void)choose(flags, true, &m);
  hpaudit(h, f->reskey, &user, f->owner, YCEROP, flags, chk, m.count, mask);
  if ((mask & m.right) == 0) {
    call->status = m.denied;
    return;
  }
  f->aclstatus = chk;
  f->rights = mask;
  const uint32_t oldmode = f->openmode & ~DAF_CREATE;
  // The file takes its final name before it is closed.
  hs_rc_t rc = hpceplace(f);
  if (rc < 0) {
    hslog("hpcerop: Error renaming temp member: %.*s.%.8s Reasib=%s\n", static_cast<int>(f->namelen), f->name, f->type,
          hserrtxt(rc));
    call->status = rc;
    return;
  }
  if ((rc = fileof(f)->ops.close(fileof(f), 0)) < 0) {
    call->status = rc;
    return;
  }
  f->file = nullptr;
  // The close let go of the file's lock: the handle holds none until the new open takes it again.
  const int32_t lockstate = f->lockstate;
  f->lockstate = 0;
  auto reopen_old = [&] {
    if (open_file(f, false, oldmode) < 0)
      hslog("hpcerop: Fatal utility file reopen error: Member=%.*s Error=%s\n", static_cast<int>(f->namelen), f->name,
            hserrtxt(rc));
  };
  if (f->memlock != nullptr && m.lockmode != f->lockkind) {
    int pid = 0;
    if ((rc = rlrelkmem(libof(f), f->memlock, 0, f->lockkind, m.lockmode, f->locktask, 0, &pid)) < 0) {
      char *text = nullptr;
      call->status = hplkmsg(h, f->name, m.lockmode, rc, pid, &text);
      call->text = text;
      reopen_old();
      return;
    }
    f->lockkind = m.lockmode;
  }
  if ((rc = open_file(f, false, m.daflags)) < 0) {
    call->status = rc;
    reopen_old();
    return;
  }
  f->openflags = flags;
  f->openmode = m.daflags;
  if (m.trunc) (void)fileof(f)->ops.truncate(fileof(f), 0);
  // The lock the client set goes on over the reopen, which it cannot see: other processes keep meeting it.
  if (lockstate != 0) {
    if (hs_rc_t lr = fileof(f)->ops.lockctl(fileof(f), lock_op(lockstate), nullptr); lr < 0) rc = lr;
    else f->lockstate = lockstate;
  }
  if (hs_rc_t s = hprplymsg(gcb, 61, rc, false, nullptr, 0); s != 0) call->status = s;
}

void hpceclo(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 8, &body); rc != 0) {
    call->status = rc;
    return;
  }
  auto *f = static_cast<hp_ycehdl_t *>(hpidget(gcb, body.i32(), HP_TAG_YCE, "hp/src/hpceclo", 77));
  const uint32_t flags = static_cast<uint32_t>(body.i32());
  if (f == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  hp_yhehdl_t *h = f->lib;
  // Deleting a file is altering it: a file that was there before the open goes only with the alter right
  // (an open without a mode asks for none). A file the open made, or the new file of a replace (which only
  // discards it), goes with it. Without the right the handle is closed all the same and the file kept.
  uint32_t discard = flags & HP_CE_DISCARD;
  hs_rc_t refused = 0;
  if (discard != 0 && (f->flags & (HP_CE_MADE | HP_CE_RENAME)) == 0 && (f->rights & HP_AM_ALTER) == 0) {
    discard = 0;
    refused = HP_RC_CENOALTER;
  }
  hslock(&h->filelock);
  hs_rc_t rc = hpfryce(f, discard);
  hsunlock(&h->filelock);
  if (refused != 0 && rc >= 0) rc = refused;
  const char zeros[12] = {};
  if (hs_rc_t s = hpsndneed(gcb, 32); s != 0) {
    call->status = s;
    return;
  }
  hprplyhdr(gcb->sndbuf, 60, 32, rc);
  std::memcpy(gcb->sndbuf + 20, zeros, 12);
  hpsnsend(gcb, gcb->sndbuf, 32);
}

void hpcered(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 16, &body); rc != 0) {
    call->status = rc;
    return;
  }
  auto *f = static_cast<hp_ycehdl_t *>(hpidget(gcb, body.i32(), HP_TAG_YCE, "hp/src/hpcered", 77));
  const int32_t count = body.i32();
  int64_t off = body.i64();
  if (f == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (fileof(f) == nullptr) {
    call->status = DA_RC_CLOSED;
    return;
  }
  const int32_t unit = f->bufsize;
  if (hs_rc_t rc = hpsndneed(gcb, unit + 28); rc != 0) {
    call->status = rc;
    return;
  }
  if (count < 1) return;  // clients never ask for nothing; nothing is answered
  // An open that named none of the modes was made without asking for a right: its handle reads only what
  // the user could have opened for reading.
  const bool readable = (f->openflags & 0x3f) != 0 || (f->rights & HP_AM_READ) != 0;
  int64_t left = (static_cast<int64_t>(count) + unit - 1) / unit * unit;
  while (left > 0) {
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(left, unit));
    char *b = gcb->sndbuf;
    int32_t got = 0;
    const hs_rc_t rc = readable ? fileof(f)->ops.read(fileof(f), b + 28, want, off, &got) : HP_RC_CENOREAD;
    if (rc != 0) {
      // The status travels in the reply without data; a negative one with its text.
      const char *msg = rc < 0 ? hserrtxt(rc) : nullptr;
      const int32_t m = msg != nullptr ? static_cast<int32_t>(std::strlen(msg)) + 1 : 0;
      if (hs_rc_t s = hpsndneed(gcb, 28 + m); s != 0) {
        call->status = s;
        return;
      }
      b = gcb->sndbuf;
      hprplyhdr(b, 62, 28 + m, rc);
      hpput32(b + 20, static_cast<uint32_t>(m));
      if (m > 0) std::memcpy(b + 24, msg, static_cast<size_t>(m));
      hpput32(b + 24 + m, 0);
      hpsnsend(gcb, b, 28 + m);
      return;
    }
    got = std::clamp(got, 0, want);
    hprplyhdr(b, 62, 28 + got, 0);
    hpput32(b + 20, 0);
    hpput32(b + 24, static_cast<uint32_t>(got));
    hpsnsendall(gcb, b, 28 + got);
    if (got < want) return;
    off += got;
    left -= got;
  }
}

void hpcewrt(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 16, &body); rc != 0) {
    call->status = rc;
    return;
  }
  auto *f = static_cast<hp_ycehdl_t *>(hpidget(gcb, body.i32(), HP_TAG_YCE, "hp/src/hpcewrt", 76));
  const int64_t off = body.i64();
  const int32_t n = body.i32();
  if (f == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (n > body.len - body.pos) {
    call->status = HP_RC_NOBODY;  // the data would lie beyond the body
    return;
  }
  if (fileof(f) == nullptr) {
    call->status = DA_RC_CLOSED;
    return;
  }
  hs_rc_t rc = 0;
  if (n > 0) rc = fileof(f)->ops.write(fileof(f), body.p + body.pos, n, off);
  char tail[4];
  hpput32(tail, static_cast<uint32_t>(rc == 0 ? 0 : n));
  if (hs_rc_t s = hprplymsg(gcb, 63, rc, rc != 0, tail, 4); s != 0) call->status = s;
}

void hpcefor(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 4, &body); rc != 0) {
    call->status = rc;
    return;
  }
  if (hpidget(gcb, body.i32(), HP_TAG_YCE, "hp/src/hpcefor", 76) == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hs_rc_t s = hprplybare(gcb, 64, 0); s != 0) call->status = s;
}

void hpcetrc(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 12, &body); rc != 0) {
    call->status = rc;
    return;
  }
  auto *f = static_cast<hp_ycehdl_t *>(hpidget(gcb, body.i32(), HP_TAG_YCE, "hp/src/hpcetrc", 76));
  const int64_t len = body.i64();
  if (f == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (fileof(f) == nullptr) {
    call->status = DA_RC_CLOSED;
    return;
  }
  const hs_rc_t rc = fileof(f)->ops.truncate(fileof(f), len);
  if (rc != 0) {
    call->status = rc;
    return;
  }
  if (hs_rc_t s = hprplybare(gcb, 65, 0); s != 0) call->status = s;
}

void hpcelok(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 8, &body); rc != 0) {
    call->status = rc;
    return;
  }
  auto *f = static_cast<hp_ycehdl_t *>(hpidget(gcb, body.i32(), HP_TAG_YCE, "hp/src/hpcelok", 76));
  const int32_t state = body.i32();
  if (f == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  hs_rc_t rc = 0;
  if (state != f->lockstate) {
    if (fileof(f) == nullptr) {
      call->status = DA_RC_CLOSED;
      return;
    }
    rc = fileof(f)->ops.lockctl(fileof(f), lock_op(state), nullptr);
    if (rc < 0) {
      call->status = rc;
      return;
    }
    f->lockstate = state;
  }
  if (hs_rc_t s = hprplybare(gcb, 75, rc); s != 0) call->status = s;
}
