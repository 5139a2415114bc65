// Explicit member locks (see hphelok.h). The list is read and changed only under its own mutex
// (hp_mlkmutex), which the table open takes while it holds its domain's table-list lock; a holder's records
// are dropped with its domain handle, so a holder found in the list cannot go away while it is listed.
// YHELOK takes the connection list's mutex first, for the names of a holder found by its identifier. The
// library's member lock is taken only as a probe and released before the mutex.
#include "hphelok.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "damlock.h"
#include "dapub.h"
#include "hphdl.h"
#include "hplkmsg.h"
#include "hpmeth.h"
#include "hpmreq.h"
#include "hpsock.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "rllwrap.h"

namespace {

// The library's directory by its real path, so that domains that spell it differently meet in the list.
const char *libpath(const hp_yhehdl_t *h) { return rllibident(h->lib); }

bool matches(const hp_mbrlock_t *e, const char *path, const char *name, int32_t n, const char type[8]) {
  return e->libpath != nullptr && std::strcmp(path, e->libpath) == 0 && e->namelen == n &&
         strncasecmp(e->name, name, static_cast<size_t>(n)) == 0 && std::memcmp(e->type, type, 8) == 0;
}

hp_mbrlock_t *find(const hp_yhehdl_t *h, const char *name, int32_t n, const char type[8]) {
  const char *path = libpath(h);
  for (hp_mbrlock_t *e = hp_mlklist; e != nullptr; e = e->next)
    if (matches(e, path, name, n, type)) return e;
  return nullptr;
}

// The library's member lock taken and released at once: 0, or its status and the holder's identifier. The
// proxy's shared library grants it between its connections (a refusal names the holder's connection).
hs_rc_t probe(hp_yhehdl_t *h, const char *name, int32_t n, const char type[8], int32_t *holder) {
  struct {
    uint16_t len;
    char text[32];
  } mn{};
  mn.len = static_cast<uint16_t>(n);
  std::memcpy(mn.text, name, static_cast<size_t>(n));
  void *rec = nullptr;
  int pid = 0;
  hs_rc_t rc = rllkmem(h->lib, &mn, type, 1, 4, 0xFFFFFFFFu, 0, &rec, &pid, nullptr);
  *holder = pid;
  if (rc < 0) return rc;
  if (hs_rc_t u = rlunlkmem(h->lib, rec, 4, 0xFFFFFFFFu); u < 0)
    hslog("AddLock: DAUNLOCKMEM failed: Member=%.*s.%.8s Reason=%s\n", static_cast<int>(n), name, type, hserrtxt(u));
  return 0;
}

// A new record of this connection, appended at the tail; null without memory.
hp_mbrlock_t *make(hp_yhehdl_t *h, const char *name, int32_t n, const char type[8]) {
  auto *e = static_cast<hp_mbrlock_t *>(hsmemcal(1, sizeof(hp_mbrlock_t)));
  if (e == nullptr) return nullptr;
  const char *path = libpath(h);
  const size_t plen = std::strlen(path);
  e->libpath = static_cast<char *>(hsmemget(plen + 1));
  if (e->libpath == nullptr) {
    hsmemfre(e);
    return nullptr;
  }
  std::memcpy(e->libpath, path, plen + 1);
  e->dalib = h->lib;
  e->gcb = h->gcb;
  e->namelen = static_cast<int16_t>(n);
  std::memset(e->name, ' ', 32);
  std::memcpy(e->name, name, static_cast<size_t>(n));
  std::memcpy(e->type, type, 8);
  std::memcpy(e->clientid, h->gcb->clientid, 8);
  return e;
}

void append(hp_mbrlock_t *e) {
  hp_mbrlock_t **p = &hp_mlklist;
  while (*p != nullptr) p = &(*p)->next;
  *p = e;
}

void unlink_rec(hp_mbrlock_t *rec) {
  for (hp_mbrlock_t **p = &hp_mlklist; *p != nullptr; p = &(*p)->next) {
    if (*p == rec) {
      *p = rec->next;
      break;
    }
  }
  hsmemfre(rec->libpath);
  hsmemfre(rec);
}

// The holder's user name and client identifier (8 bytes each) of a connection of this process.
bool holder_names(int32_t connid, char user[8], char client[8]) {
  for (HPDGCB *g = hpgcblist.head.next; g != nullptr && g != &hpgcblist.head; g = g->next) {
    if (hpconid(g) != connid) continue;
    std::memcpy(user, g->user, 8);
    std::memcpy(client, g->clientid, 8);
    return true;
  }
  return false;
}

}  // namespace

hs_rc_t hplkchk(hp_yhehdl_t *h, const char *name, int32_t namelen, const char type[8], int32_t *holder,
                hp_mbrlock_t **own) {
  std::lock_guard<std::mutex> hold(hp_mlkmutex);
  return hplkfind(h, name, namelen, type, holder, own);
}

hs_rc_t hplkfind(hp_yhehdl_t *h, const char *name, int32_t namelen, const char type[8], int32_t *holder,
                 hp_mbrlock_t **own) {
  if (own != nullptr) *own = nullptr;
  if (holder != nullptr) *holder = 0;
  if (hpgcblist.mode != HP_MODE_RLS || h->lib == nullptr) return 0;
  hs_rc_t rc = 0;
  if (hp_mbrlock_t *e = find(h, name, namelen, type); e != nullptr) {
    if (e->gcb == h->gcb) {
      if (own != nullptr) *own = e;
    } else {
      if (holder != nullptr) *holder = hpconid(e->gcb);
      rc = HP_RC_LKOTHER;
    }
  }
  return rc;
}

hs_rc_t AddLock(hp_yhehdl_t *h, const char *name, int32_t namelen, const char type[8], int32_t *holder,
                hp_mbrlock_t **out) {
  *out = nullptr;
  *holder = 0;
  std::lock_guard<std::mutex> hold(hp_mlkmutex);
  hs_rc_t rc = 0;
  if (hp_mbrlock_t *e = find(h, name, namelen, type); e != nullptr) {
    *holder = hpconid(e->gcb);
    if (e->gcb == h->gcb) *out = e;
    else rc = HP_RC_LKOTHER;
  } else if (hp_mbrlock_t *n = make(h, name, namelen, type); n == nullptr) {
    rc = HP_RC_NOMEMH;
  } else if ((rc = probe(h, name, namelen, type, holder)) < 0) {
    hsmemfre(n->libpath);
    hsmemfre(n);
  } else {
    append(n);
    *out = n;
    *holder = hpconid(h->gcb);
  }
  return rc;
}

bool hplkother(const HPDGCB *gcb, const char *ident, const char *name, int32_t namelen, const char type[8]) {
  if (hpgcblist.mode != HP_MODE_RLS) return false;
  for (hp_mbrlock_t *e = hp_mlklist; e != nullptr; e = e->next)
    if (e->gcb != gcb && matches(e, ident, name, namelen, type)) return true;
  return false;
}

void hplkdrop(hp_mbrlock_t *rec) {
  if (rec == nullptr) return;
  std::lock_guard<std::mutex> hold(hp_mlkmutex);
  unlink_rec(rec);
}

void hphelok(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 48, &body); rc != 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  char name[32], type[8];
  body.fixed(name, 32);
  body.fixed(type, 8);
  const int32_t action = body.i32();
  hp_yhehdl_t *h = hpyheget(gcb, id, "hp/src/hphelok", 462);
  if (h == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpgcblist.mode != HP_MODE_RLS) {
    call->status = HP_RC_LKNOTRLS;
    return;
  }
  if (std::memcmp(type, "        ", 8) == 0) std::memcpy(type, "DATA    ", 8);
  if (std::memcmp(type, "DATA    ", 8) != 0) {
    call->status = HP_RC_LKBADTYPE;
    return;
  }
  const int32_t n = hptrim(name, 32);
  int32_t flags = 0;
  char user[8] = {}, client[8] = {};
  hslock(&hpgcblist.mutex);
  hp_mlkmutex.lock();
  hp_mbrlock_t *e = find(h, name, n, type);
  auto other = [&](HPDGCB *g) {
    flags = HP_LK_OTHER;
    std::memcpy(user, g->user, 8);
    std::memcpy(client, g->clientid, 8);
  };
  hs_rc_t status = 0;
  switch (action) {
    case 0:
      if (e != nullptr) {
        if (e->gcb == gcb) flags = HP_LK_MINE;
        else other(e->gcb);
      } else if (hp_mbrlock_t *rec = make(h, name, n, type); rec == nullptr) {
        status = HP_RC_NOMEMH;
      } else {
        int32_t holder = 0;
        if (hs_rc_t rc = probe(h, name, n, type, &holder); rc == 0) {
          append(rec);
        } else {
          hsmemfre(rec->libpath);
          hsmemfre(rec);
          // A member this connection itself has open is not another connection's lock: the probe's
          // status answers.
          if (holder != hpconid(gcb) && holder_names(holder, user, client)) flags = HP_LK_OTHER;
          else status = rc;
        }
      }
      break;
    case 1:
      if (e == nullptr) flags = HP_LK_NONE;
      else if (e->gcb == gcb) unlink_rec(e);
      else other(e->gcb);
      break;
    case 2:
      if (e != nullptr) {
        if (e->gcb == gcb) flags = HP_LK_MINE;
        else other(e->gcb);
      } else {
        int32_t holder = 0;
        hs_rc_t rc = probe(h, name, n, type, &holder);
        if (rc == 0) {
          flags = HP_LK_NONE;
        } else if (rc == hs_rc(0x8000023d) || rc == hs_rc(0x8000023e) || rc == HPE_SHROTHER) {
          // Storage's two conflicts, and the shared library's refusal by another connection.
          flags = HP_LK_OTHER;
          if (!holder_names(holder, user, client)) {
            std::memset(user, ' ', 8);
            std::memset(client, ' ', 8);
          }
        } else {
          status = rc;
        }
      }
      break;
    default:
      break;
  }
  hp_mlkmutex.unlock();
  hsunlock(&hpgcblist.mutex);
  if (status != 0) {
    call->status = status;
    return;
  }
  if (hs_rc_t rc = hpsndneed(gcb, 40); rc != 0) {
    call->status = rc;
    return;
  }
  char *b = gcb->sndbuf;
  hprplyhdr(b, 94, 40, 0);
  hpput32(b + 20, static_cast<uint32_t>(flags));
  std::memcpy(b + 24, user, 8);
  std::memcpy(b + 32, client, 8);
  hpsnsend(gcb, b, 40);
}
