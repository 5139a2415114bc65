// Operator control commands: selecting a record-level connection ('b'), operator mode ('@'), server
// control ('A': halt, resume, interrupt, cancel, abort, shut down, debug), the connected users ('T'),
// reporting and releasing a record lock ('U') and cancelling or killing a connection ('V'). Every command
// reads only fields inside the body it received.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "acstore.h"
#include "hpaccess.h"
#include "hphdl.h"
#include "hpmemq.h"
#include "hpmreq.h"
#include "hpop.h"
#include "hpsock.h"
#include "hptok.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hsstr.h"
#include "plmlib.h"
#include "rllwrap.h"

namespace {

// A bare 20-byte reply of a kind, status 0.
hs_rc_t bare(hp_ocb_t *ocb, int32_t kind) {
  hs_rc_t rc = hpopbuf(ocb, 20);
  if (rc != 0) return rc;
  hpophdr(ocb->buf, kind, 20, 0, 0);
  return hpopsend(ocb, ocb->buf, 20);
}

int32_t body32(const hp_ocb_t *ocb, int32_t at) { return static_cast<int32_t>(hpget32(hpopbody(ocb) + at)); }

void trimname(const char *p, int32_t n, char *out, size_t size) {
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == 0)) --n;
  std::snprintf(out, size, "%.*s", n, p);
}

void clientip(const HPDGCB *g, char *buf, size_t size) {
  if (inet_ntop(AF_INET, &g->clientaddr.sin_addr, buf, static_cast<socklen_t>(size)) == nullptr) buf[0] = 0;
}

// Sets the interrupt flag of every open table of one connection (caller holds the list mutex).
void interrupt(HPDGCB *g) {
  hslock(&g->libmutex);
  for (hp_yhehdl_t *l = g->libs; l != nullptr; l = l->next) {
    hslock(&l->tablock);
    for (hp_yoehdl_t *t = l->tables; t != nullptr; t = t->next) t->interrupt = 1;
    hsunlock(&l->tablock);
  }
  hsunlock(&g->libmutex);
}

}  // namespace

hs_rc_t hpopsetul(hp_ocb_t *ocb) {
  if (!hpopisrls()) return HP_RC_OPRLSONLY;
  if (hpopbodylen(ocb) < 8) return HP_RC_OPNOSEL;
  int32_t len = body32(ocb, 4);
  ocb->selgcb = nullptr;
  ocb->selthrid = 0;
  std::memset(ocb->seluser, ' ', 8);
  // The name field holds 32 bytes; a longer name, or one (with its thread id) beyond the body, selects
  // nothing and is not copied.
  if (len < 0 || len > 32 || 8 + len + 4 > hpopbodylen(ocb)) return HP_RC_OPNOSEL;
  char name[32];
  std::memset(name, ' ', sizeof name);
  std::memcpy(name, hpopbody(ocb) + 8, static_cast<size_t>(len));
  int32_t id = body32(ocb, 8 + len);
  hslock(&hpgcblist.mutex);
  for (HPDGCB *g = hpgcblist.head.next; g != nullptr && g != &hpgcblist.head; g = g->next) {
    if (g->user[0] == 0) continue;
    bool taken = hpoplockop(g);
    if (g->opmode == ocb) g->opmode = nullptr;
    hpopunlockop(g, taken);
    if (static_cast<int32_t>(g->clthrid) == id && std::memcmp(g->user, name, 8) == 0) {
      ocb->selgcb = g;
      ocb->selthrid = g->clthrid;
      std::memcpy(ocb->seluser, g->user, 8);
      break;
    }
  }
  hsunlock(&hpgcblist.mutex);
  if (ocb->selgcb == nullptr) return HP_RC_OPNOSEL;
  return bare(ocb, 111);
}

namespace {

// '@' on the target (under the connection-list mutex).
hs_rc_t mode_on(hp_ocb_t *ocb, HPDGCB *t, void *data) {
  const int32_t grant = *static_cast<const int32_t *>(data);
  const bool rls = hpopisrls();
  hs_rc_t rc = 0;
  char ip[INET_ADDRSTRLEN];
  hpopip(ocb, ip, sizeof ip);
  bool taken = hpoplockop(t);
  if (grant != 0) {
    if (t->opmode != nullptr && t->opmode != ocb) {
      rc = HP_RC_OPOTHERHOLDER;
    } else if (ocb->rights == 0) {
      rc = HP_RC_OPNORIGHTS;
    } else {
      t->opmode = ocb;
      if (rls) {
        hpopreply(ocb, "Operator from IP address %s granted operator mode on RLL proxy (threadid=%d)", ip,
                  static_cast<int32_t>(t->clthrid));
      } else {
        hpopreply(ocb, "Operator from IP address %s granted operator mode on proxy", ip);
      }
    }
  } else if (t->opmode != ocb) {
    rc = HP_RC_OPNOTHOLDER;
  } else if (t->halted) {
    rc = HP_RC_OPHALTEDREL;
  } else {
    t->opmode = nullptr;
    if (rls) {
      hpopreply(ocb, "Operator from IP address %s released operator mode on RLL proxy (threadid=%d)", ip,
                static_cast<int32_t>(t->clthrid));
    } else {
      hpopreply(ocb, "Operator from IP address %s released operator mode on proxy", ip);
    }
  }
  hpopunlockop(t, taken);
  return rc;
}

// The per-user server's part of 'A' on its owning connection (under the connection-list mutex).
struct proxyreq_t {
  int32_t sub, v1, v2, tlen;
  const char *text;
  const char *ip;
};

hs_rc_t proxy_on(hp_ocb_t *ocb, HPDGCB *t, void *data) {
  const auto *q = static_cast<const proxyreq_t *>(data);
  {
    bool taken = hpoplockop(t);
    bool holder = t->opmode == ocb;
    hpopunlockop(t, taken);
    if (!holder) return HP_RC_OPNOTHOLDER;
  }
  hs_rc_t rc = 0;
  switch (q->sub) {
    case 1: {
      bool taken = hpoplockop(t);
      if (t->halted) {
        rc = HP_RC_OPHALTED;
      } else if (t->operreq & 1) {
        rc = HP_RC_OPHALTPEND;
      } else {
        int32_t before = t->operreq;
        t->operreq = 1;
        __atomic_store_n(&t->resumecount, -1, __ATOMIC_RELEASE);
        __atomic_store_n(&t->resumemeth, -1, __ATOMIC_RELEASE);
        if (before == 0) hpopwake(t);
        hpopreply(ocb, "Operator from IP address %s halted proxy", q->ip);
      }
      hpopunlockop(t, taken);
      break;
    }
    case 4:
      rc = hpopresume(ocb, q->v1, q->v2);
      break;
    case 8: {
      bool taken = hpoplockop(t);
      bool halted = t->halted != 0;
      hpopunlockop(t, taken);
      rc = halted ? hpopdebug(ocb, t, q->text, q->tlen) : HP_RC_OPDBGRUN;
      break;
    }
    case 16:
      for (HPDGCB *g = hpgcblist.head.next; g != nullptr && g != &hpgcblist.head; g = g->next) interrupt(g);
      hpopreply(ocb, "Operator from IP address %s interrupted proxy", q->ip);
      break;
    case 2:
    case 32:
      break;
    default:
      rc = HP_RC_NOMETHOD;
  }
  return rc;
}

}  // namespace

hs_rc_t hpopmode(hp_ocb_t *ocb) {
  if (hpopbodylen(ocb) < 4) return HP_RC_OPNOTHOLDER;
  int32_t grant = body32(ocb, 0);
  // The target is used only under the connection-list mutex, found in the list (it may be gone).
  hs_rc_t rc = hpopontarget(ocb, mode_on, &grant);
  if (rc != 0) return rc;
  return bare(ocb, 73);
}

hs_rc_t hpopresume(hp_ocb_t *ocb, int32_t count, int32_t method) {
  // The caller holds the connection-list mutex: the owner is used only while it is found there.
  HPDGCB *t = hpoptarget(ocb);
  if (t == nullptr) return HP_RC_OPSELGONE;
  bool taken = hpoplockop(t);
  hs_rc_t rc = 0;
  if (!t->halted) {
    rc = HP_RC_OPNOTHALTED;
  } else if (t->operreq & 2) {
    rc = HP_RC_OPRESPEND;
  } else {
    int32_t before = t->operreq;
    t->operreq = 2;
    // The client thread takes a first look at the condition without the mutex.
    __atomic_store_n(&t->resumecount, count, __ATOMIC_RELEASE);
    __atomic_store_n(&t->resumemeth, method, __ATOMIC_RELEASE);
    if (before == 0) hpopwake(t);
    char ip[INET_ADDRSTRLEN];
    hpopreply(ocb, "Operator from IP address %s resumed proxy", hpopip(ocb, ip, sizeof ip));
  }
  hpopunlockop(t, taken);
  return rc;
}

hs_rc_t hpopproxy(hp_ocb_t *ocb) {
  int32_t blen = hpopbodylen(ocb);
  if (blen < 20) return HP_RC_NOMETHOD;
  int32_t sub = body32(ocb, 0), v1 = body32(ocb, 4), v2 = body32(ocb, 8), abortflag = body32(ocb, 12);
  int32_t tlen = body32(ocb, 16);
  // The text is read only inside the body.
  if (tlen < 0 || tlen > blen - 20) tlen = blen - 20;
  const char *text = hpopbody(ocb) + 20;
  bool rls = hpopisrls();
  char ip[INET_ADDRSTRLEN];
  hpopip(ocb, ip, sizeof ip);
  hs_rc_t rc = 0;
  if (rls) {
    hslock(&hpgcblist.mutex);
    HPDGCB *t = hpopselected(ocb);
    if (t == nullptr) {
      rc = HP_RC_OPSELGONE;
    } else {
      bool taken = hpoplockop(t);
      bool holder = t->opmode == ocb;
      hpopunlockop(t, taken);
      char cip[INET_ADDRSTRLEN];
      clientip(t, cip, sizeof cip);
      char user[9];
      trimname(t->user, 8, user, sizeof user);
      if (!holder) {
        rc = HP_RC_OPNOTHOLDER;
      } else if (sub == 2 || sub == 32) {
        hslog(sub == 2 ? "Cancel user request for RLL user %s @ %s (threadid=%d)\n"
                       : "Disconnect user request for RLL user %s @ %s (threadid=%d)\n",
              user, cip, static_cast<int32_t>(ocb->selthrid));
        if (t->sock < 0 || shutdown(t->sock, SHUT_RDWR) != 0) {
          hslog("Unable to disconnect client socket: errno=%d\n", errno);
          rc = HP_RC_OPSHUT;
        }
      } else if (sub == 16) {
        interrupt(t);
        hslog("Interrupt user request for RLL user %s @ %s (threadid=%d)\n", user, cip,
              static_cast<int32_t>(ocb->selthrid));
      } else {
        rc = HP_RC_NOMETHOD;
      }
    }
    hsunlock(&hpgcblist.mutex);
    if (rc != 0) return rc;
    hs_rc_t s = bare(ocb, 74);
    return s;
  }

  proxyreq_t q{sub, v1, v2, tlen, text, ip};
  rc = hpopontarget(ocb, proxy_on, &q);
  if (rc != 0) return rc;
  rc = bare(ocb, 74);
  if (rc != 0) return rc;  // not sent: cancel, abort and shutdown do not act
  if (sub == 2) {
    if (abortflag != 0) {
      hpopreply(ocb, "Operator from IP address %s aborted proxy", ip);
      std::fflush(stdout);
      std::abort();
    }
    hpopreply(ocb, "Operator from IP address %s cancelled proxy", ip);
    std::fflush(stdout);
    std::_Exit(255);
  }
  if (sub == 32) {
    hpopreply(ocb, "Operator from IP address %s shutdown proxy", ip);
    hslock(&hpgcblist.mutex);
    HPDGCB *t = hpoptarget(ocb);
    for (HPDGCB *g = hpgcblist.head.next; g != nullptr && g != &hpgcblist.head; g = g->next) {
      if (g != t && g->async && g->sock >= 0) shutdown(g->sock, SHUT_RDWR);
    }
    if (t != nullptr && t->sock >= 0) shutdown(t->sock, SHUT_RDWR);
    hsunlock(&hpgcblist.mutex);
  }
  return 0;
}

hs_rc_t hpopusers(hp_ocb_t *ocb) {
  bool rls = hpopisrls();
  // The records are built under the list mutex and sent after it is released, so that an operator that
  // stops reading never holds up the connections.
  int32_t cap = 0, n = 0;
  char *recs = nullptr;
  hs_rc_t rc = 0;
  hslock(&hpgcblist.mutex);
  for (HPDGCB *g = hpgcblist.head.next; g != nullptr && g != &hpgcblist.head; g = g->next) {
    if (rls ? g->user[0] == 0 : g->owner == g) continue;
    if (!ocb->rights && hsstrnicmp(g->user, "anonymou", 8) != 0 && hsstrnicmp(g->user, ocb->user, 8) != 0) continue;
    bool seen = false;
    for (int32_t i = 0; !rls && i < n && !seen; ++i) seen = std::memcmp(recs + 40 * i + 24, g->user, 8) == 0;
    if (seen) continue;
    if (n == cap) {
      auto *grown = static_cast<char *>(hsmemget(static_cast<size_t>(cap + 100) * 40));
      if (grown == nullptr) {
        rc = HS_RC_NOMEM;
        break;
      }
      if (recs != nullptr) std::memcpy(grown, recs, static_cast<size_t>(n) * 40);
      hsmemfre(recs);
      recs = grown;
      cap += 100;
    }
    char *r = recs + 40 * n++;
    hpophdr(r, 95, 40, 0, 0);
    hpput32(r + 20, static_cast<uint32_t>(g->clthrid));
    std::memset(r + 24, ' ', 16);
    std::memcpy(r + 24, g->user, strnlen(g->user, 8));
    std::memcpy(r + 32, g->osuser, strnlen(g->osuser, 8));
  }
  hsunlock(&hpgcblist.mutex);
  for (int32_t i = 0; rc == 0 && i < n; ++i) rc = hpopsend(ocb, recs + 40 * i, 40);
  hsmemfre(recs);
  if (rc != 0) return rc;
  char end[20];
  hpophdr(end, 95, 20, 773, 1);
  return hpopsend(ocb, end, 20);
}

hs_rc_t hpopkill(hp_ocb_t *ocb) {
  if (!hpopisrls()) return HP_RC_OPRLSONLY;
  if (!ocb->rights) return HP_RC_OPNORIGHTS;
  if (hpopbodylen(ocb) < 8) return HP_RC_OPNOSEL;
  int32_t id = body32(ocb, 0), flags = body32(ocb, 4);
  hs_rc_t rc = 0;
  hslock(&hpgcblist.mutex);
  for (HPDGCB *g = hpgcblist.head.next; g != nullptr && g != &hpgcblist.head; g = g->next) {
    if (g->clthrid != static_cast<int64_t>(id)) continue;
    if (flags & 3) {
      char user[9], cip[INET_ADDRSTRLEN];
      trimname(g->user, 8, user, sizeof user);
      clientip(g, cip, sizeof cip);
      hslog((flags & 1) ? "Cancel user request for %s @ %s\n" : "Kill user request for %s @ %s\n", user, cip);
      if (g->sock < 0 || shutdown(g->sock, SHUT_RDWR) != 0) {
        hslog("Unable to shutdown client socket: errno=%d\n", errno);
        rc = HP_RC_OPSHUT;
      }
    }
    break;
  }
  hsunlock(&hpgcblist.mutex);
  if (rc != 0) return rc;
  return bare(ocb, 97);
}

hs_rc_t hpopunlock(hp_ocb_t *ocb) {
  if (!hpopisrls()) return HP_RC_OPRLSONLY;
  if (hpopbodylen(ocb) < 48) return HP_RC_OPNOLIB;
  int32_t libid = body32(ocb, 0);
  char member[32];
  std::memcpy(member, hpopbody(ocb) + 4, 32);
  int32_t flags = body32(ocb, 36);
  int64_t record = static_cast<int64_t>((static_cast<uint64_t>(hpget32(hpopbody(ocb) + 40)) << 32) |
                                        hpget32(hpopbody(ocb) + 44));
  // The name field is blank-padded or zero-filled: both end the name.
  int32_t mlen = 32;
  while (mlen > 0 && (member[mlen - 1] == ' ' || member[mlen - 1] == '\0')) --mlen;

  // The library identifier is the handle ID under which a connection holds a library: every connection's
  // ID table is searched under the list mutex and only an entry that is a library handle is taken. The
  // lookups that follow run while the mutex is held, so the library cannot go meanwhile.
  char rec[40];
  hpophdr(rec, 96, 40, 0, 0);
  hpput32(rec + 20, 0);
  std::memset(rec + 24, ' ', 16);
  hs_rc_t rc = 0;
  hslock(&hpgcblist.mutex);
  hp_yhehdl_t *lib = nullptr;
  for (HPDGCB *g = hpgcblist.head.next; g != nullptr && g != &hpgcblist.head && lib == nullptr; g = g->next) {
    if (g->ids == nullptr || libid <= 0) continue;
    hslock(&g->libmutex);
    void *e = hsidtget(g->ids, libid);
    for (hp_yhehdl_t *l = g->libs; l != nullptr && e != nullptr; l = l->next) {
      if (l == e && l->tag == HP_TAG_YHE) lib = l;
    }
    hsunlock(&g->libmutex);
  }
  if (lib == nullptr) {
    rc = HP_RC_OPNOLIB;
  } else {
    char owner[28];
    static const char data[8] = {'D', 'A', 'T', 'A', ' ', ' ', ' ', ' '};
    rc = hpdaexs(lib->lib, member, mlen, data, owner);
    if (rc == hs_rc(0x80000225)) {
      rc = HP_RC_OPNOMBR;
    } else if (rc >= 0) {
      rc = 0;
      bool release = (flags & 2) != 0;
      if (!ocb->rights) {
        hp_usertok_t user, own;
        std::memcpy(user.b, ocb->token, 28);
        std::memcpy(own.b, owner, 28);
        char key[200];
        acpkres(member, mlen, data, key);
        int32_t mask = 0;
        // The library's ACL store is its connection's thread's: the console checks through its own.
        hp_peeracl_t acls;
        (void)acls.access(lib, &user, &own, HP_MT_TABLE, key, &mask);
        if (release && !(mask & 8)) rc = HP_RC_OPNOCTL;
        if (!release && !(mask & 1)) rc = HP_RC_OPNOREAD;
      }
      if (rc == 0) {
        plm_openblk_t ob{};
        ob.lib = rlstorelib(lib->lib);
        ob.namelen = static_cast<uint16_t>(mlen);
        std::memset(ob.name, ' ', sizeof ob.name);
        std::memcpy(ob.name, member, static_cast<size_t>(mlen));
        std::memcpy(ob.type, data, 8);
        ob.flags = 24;
        ob.zero = 0;
        ob.userword = -1;
        ob.connid = static_cast<int32_t>(lib->gcb->clthrid);
        std::memcpy(ob.user, lib->gcb->user, 8);
        plm_handle_t *h = nullptr;
        hs_rc_t orc = plmopen(&ob, &h);
        if (orc == PLM_RC_NOTOPEN) {
          // Nobody has the member open with record locks: nothing is locked.
        } else if (orc != 0) {
          rc = orc;
        } else {
          plmgbllock(h, 1);
          int64_t word = 0;
          hs_rc_t q = plmquery(h, record, &word);
          if (q == 0 && word != 0 && word != -1) {
            auto *holder = reinterpret_cast<hp_yoehdl_t *>(word);
            HPDGCB *hg = holder->gcb;
            if (hg != nullptr) {
              hpput32(rec + 20, static_cast<uint32_t>(hg->clthrid));
              std::memcpy(rec + 24, hg->user, strnlen(hg->user, 8));
              std::memcpy(rec + 32, hg->osuser, strnlen(hg->osuser, 8));
            }
            if (release) {
              hs_rc_t u = plmunlock(h, record, 1);
              if (u != 0) {
                hslog("Unlock command failed: Member=%.*s Reason=%s\n", mlen, member, hserrtxt(u));
                rc = u;
              }
            }
          } else if (q != 0) {
            rc = q;
          }
          plmgbllock(h, 0);
          plmclose(h);
        }
      }
    }
  }
  hsunlock(&hpgcblist.mutex);
  if (rc != 0) return rc;
  return hpopsend(ocb, rec, 40);
}
