// The operator console's listener and sessions: accepting operator connections, admitting a session's
// token, reading whole messages (refusing a length the buffer cannot hold before reading its body),
// dispatching commands, status replies, the operator log line, the library walk and the session clean-up.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hpadmit.h"
#include "hpbufget.h"
#include "hpdbase.h"
#include "hphdl.h"
#include "hpmain.h"
#include "hpop.h"
#include "hpsock.h"
#include "hptok.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hssock.h"
#include "hssockown.h"

uid_t hp_opaccount = geteuid();
int32_t hp_opadmitms = 10000;

namespace {

// The connection whose operator mutex this thread holds (the holder rule: never lock it twice).
thread_local HPDGCB *t_opheld = nullptr;

void freeocb(hp_ocb_t *ocb) {
  if (ocb->sock >= 0) hssockclose(ocb->sock);
  ocb->sock = -1;
  hsmemfre(ocb->buf);
  hsmemfre(ocb->pending);
  hsmemfre(ocb);
}

// The address a connection's client speaks from: the one its accept gave, else its socket's peer.
bool clientip(const HPDGCB *g, in_addr *out) {
  if (g->clientaddr.sin_family == AF_INET) {
    *out = g->clientaddr.sin_addr;
    return true;
  }
  if (g->sock < 0) return false;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getpeername(g->sock, reinterpret_cast<sockaddr *>(&a), &len) != 0 || a.sin_family != AF_INET) return false;
  *out = a.sin_addr;
  return true;
}

using handler_t = hs_rc_t (*)(hp_ocb_t *);
handler_t lookup(int32_t cmd) {
  switch (cmd) {
    case 'b': return hpopsetul;
    case '@': return hpopmode;
    case 'A': return hpopproxy;
    case 'T': return hpopusers;
    case 'U': return hpopunlock;
    case 'V': return hpopkill;
    case '(': return hpopuserlibs;
    case ')': return hpoplib;
    case '*': return hpopopnall;
    case '+': return hpopopnlib;
    case ',': return hpopopn;
    case '.': return hpopmem;
    case '/': return hpopds;
    default: return nullptr;
  }
}

// The command loop of an admitted session; returns when the session ends.
void serve(hp_ocb_t *ocb) {
  for (;;) {
    if (hpsnrecvs(ocb->sock, ocb->buf, 12) != 12) {
      hpopreply(ocb, "Operator disconnected");
      return;
    }
    hp_operhdr_t hdr;
    std::memcpy(&hdr, ocb->buf, sizeof hdr);
    // A length that cannot be a message, or one the buffer cannot hold, is refused before any body byte
    // is read: the session ends as for a partial message.
    if (hdr.length < 12 || hdr.length > ocb->bufsize ||
        hpsnrecvs(ocb->sock, ocb->buf + 12, hdr.length - 12) != hdr.length - 12) {
      hpopreply(ocb, "Partial operator message received");
      hpopreply(ocb, "Operator disconnected");
      return;
    }
    ocb->msglen = hdr.length;
    handler_t fn = lookup(hdr.cmd);
    if (fn == nullptr) {
      hpopreply(ocb, "Unknown operator command: ID=%d", hdr.cmd);
      return;
    }
    hs_rc_t rc = fn(ocb);
    if (rc != 0 && hpopser(ocb, rc) != 0) return;
  }
}

}  // namespace

const char *hpopip(const hp_ocb_t *ocb, char *buf, size_t size) {
  if (inet_ntop(AF_INET, &ocb->peer.sin_addr, buf, static_cast<socklen_t>(size)) == nullptr && size > 0) buf[0] = 0;
  return buf;
}

bool hpopisrls(void) { return hpgcblist.mode == HP_MODE_RLS; }

void hpophdr(char *p, int32_t kind, int32_t length, int32_t status, int32_t severity) {
  hp_rplyhdr_t h{kind, length, {'R', 'P', 'L', 'Y'}, status, severity};
  std::memcpy(p, &h, sizeof h);
}

hs_rc_t hpopbuf(hp_ocb_t *ocb, int32_t n) {
  if (ocb->bufsize >= n && ocb->buf != nullptr) return 0;
  return hpbufget(n, &ocb->buf, &ocb->bufsize);
}

hs_rc_t hpopsend(hp_ocb_t *ocb, const void *p, int32_t n) {
  return hpsnsends(ocb->sock, 0, p, n) == n ? 0 : HP_RC_OPSEND;
}

void hpopreply(hp_ocb_t *ocb, const char *format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);  // cut at 1023 characters
  va_end(ap);
  hslog("OPID=%s: %s\n", ocb->user, text);
}

int hpopser(hp_ocb_t *ocb, hs_rc_t status) {
  const char *text = ocb->pending != nullptr ? ocb->pending : hserrtxt(status);
  if (text == nullptr) text = "";
  size_t tl = std::strlen(text);
  if (tl > 65536) tl = 65536;
  int32_t total = static_cast<int32_t>(24 + tl + 1);
  int rc = 0;
  // The text may live in the old buffer's place only when it is the pending message (its own allocation).
  if (hpopbuf(ocb, total + 8) != 0) {
    rc = -1;
  } else {
    hpophdr(ocb->buf, HP_RPLY_STATUS, total, hpwirestat(status), hpseverity(status));
    hpput32(ocb->buf + 20, static_cast<uint32_t>(tl + 1));
    std::memcpy(ocb->buf + 24, text, tl);
    ocb->buf[24 + tl] = 0;
    if (hpsnsends(ocb->sock, 0, ocb->buf, total) != total) rc = -1;
  }
  if (rc != 0) hpopreply(ocb, "Fatal operator send error in hpopser");
  hsmemfre(ocb->pending);
  ocb->pending = nullptr;
  return rc;
}

int hpopadmit(hp_ocb_t *ocb) {
  // (a) The supervisor: a socket of this host owned by this server's account.
  uid_t uid = 0;
  if (hssockpeeruid(ocb->sock, &uid) == 0 && uid == __atomic_load_n(&hp_opaccount, __ATOMIC_ACQUIRE)) return 1;
  // (b) The token of a client this process serves, from that client's address.
  int found = 0;
  if (hpgcblist.mutex != nullptr) {
    hslock(&hpgcblist.mutex);
    for (HPDGCB *g = hpgcblist.head.next; g != nullptr && g != &hpgcblist.head && !found; g = g->next) {
      in_addr a{};
      if (g->user[0] != 0 && g->user[0] != ' ' && std::memcmp(g->token, ocb->token, 28) == 0 && clientip(g, &a) &&
          a.s_addr == ocb->peer.sin_addr.s_addr) {
        found = 1;
      }
    }
    hsunlock(&hpgcblist.mutex);
  }
  if (found) return 1;
  // (c) The supervisor's word: it started a data server for a login from that address with this token.
  return hpadmquery(ocb->token, reinterpret_cast<const uint8_t *>(&ocb->peer.sin_addr), hp_opadmitms);
}

void *Operthread(void *argument) {
  auto *ocb = static_cast<hp_ocb_t *>(argument);
  if (hskeyset(hp_operkey, ocb) != 0) {
    hslog("Unable to register OCB\n");
    hpopclean(ocb);
    return nullptr;
  }
  ocb->bufsize = HP_OPBUF;
  ocb->buf = static_cast<char *>(hsmemget(HP_OPBUF));
  if (ocb->buf == nullptr) {
    ocb->bufsize = 0;
    hslog("Unable to allocate operator com buffer\n");
    return nullptr;
  }
  char ip[INET_ADDRSTRLEN];
  hpopip(ocb, ip, sizeof ip);
  if (hpsnrecvs(ocb->sock, ocb->token, 28) != 28) {
    if (hp_logbadconnect) hslog("Operthread: Error reading user token from Ip address: %s\n", ip);
    return nullptr;
  }
  hp_usertok_t tok;
  std::memcpy(tok.b, ocb->token, sizeof tok.b);
  char name[8];
  uint8_t cls = 0;
  if (hptokdec(&tok, name) != 0 || hptokcls(&tok, &cls) != 0 || !hpopadmit(ocb)) {
    if (hp_logbadconnect) hslog("Operthread: Error validating user token from Ip address: %s\n", ip);
    return nullptr;
  }
  std::memcpy(ocb->user, name, 8);
  ocb->user[8] = 0;
  ocb->rights = cls & 4;
  if (hpsnsends(ocb->sock, 0, "ACK", 3) != 3) {
    if (hp_logbadconnect) hslog("Operthread: Error sending ACK to Ip address: %s\n", ip);
    return nullptr;
  }
  hpopreply(ocb, "Operator connected from IP address %s", ip);
  serve(ocb);
  return nullptr;
}

void *hpdoper(void *argument) {
  auto *gcb = static_cast<HPDGCB *>(argument);
  if (gcb->opset1 != nullptr && !SocketFDIsSet(gcb->opersock, gcb->opset1)) SocketFDSet(gcb->opersock, gcb->opset1);
  // The listener outlives the block it was started with (a per-user server frees its first block when the
  // client ends, before the process exits): it keeps the listen socket, and sessions get the block only as
  // their owner's identity, which every command looks up in the connection list (hpoptarget).
  const int32_t listensock = gcb->opersock;
  int selfail = 0, accfail = 0;
  for (;;) {
    pollfd pf{listensock, POLLIN, 0};
    int r = poll(&pf, 1, -1);
    if (r < 0) {
      if (errno == EINTR) {
        selfail = 0;
        continue;
      }
      hslog("hpdoper: unexpected select failure: errno=%d\n", errno);
      if (++selfail >= 5) {
        hslog("hpdoper: FATAL ERROR: SELECT RETRY LIMIT %d EXCEEDED!\n", 5);
        std::fflush(stdout);
        std::_Exit(1);
      }
      continue;
    }
    selfail = 0;
    if ((pf.revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int s = snetaccept(listensock, reinterpret_cast<sockaddr *>(&peer), &len);
    if (s < 0) {
      int e = errno;
      if ((e != EAGAIN && e != EINTR) || hp_logbadconnect) hslog("hpdoper: Accept failed, errno=%d\n", e);
      if (++accfail >= 5) {
        hslog("hpdoper: FATAL ERROR: SELECT RETRY LIMIT %d EXCEEDED!!!\n", accfail);
        std::fflush(stdout);
        std::_Exit(1);
      }
      continue;
    }
    accfail = 0;
    auto *ocb = static_cast<hp_ocb_t *>(hsmemget(sizeof(hp_ocb_t)));
    if (ocb == nullptr) {
      hslog("hpdoper: Unable to allocate operator control block\n");
      hssockclose(s);
      continue;
    }
    std::memset(ocb, 0, sizeof *ocb);
    ocb->peer = peer;
    ocb->sock = s;
    ocb->owner = gcb;
    if (hsthrcreate(nullptr, nullptr, Operthread, ocb, HS_THR_DETACHED, &ocb->thread) != 0) {
      hslog("hpdoper: Operator thread create failed: errno=%d\n", errno);
      freeocb(ocb);
    }
  }
}

HPDGCB *hpopselected(hp_ocb_t *ocb) {
  if (ocb->selgcb == nullptr) return nullptr;
  for (HPDGCB *g = hpgcblist.head.next; g != nullptr && g != &hpgcblist.head; g = g->next) {
    if (g == ocb->selgcb && g->clthrid == ocb->selthrid && std::memcmp(g->user, ocb->seluser, 8) == 0) return g;
  }
  return nullptr;
}

bool hpoplockop(HPDGCB *gcb) {
  if (t_opheld == gcb) return false;
  hslock(&gcb->opermutex);
  gcb->operholder = hsthrid();
  t_opheld = gcb;
  return true;
}

void hpopunlockop(HPDGCB *gcb, bool taken) {
  if (!taken) return;
  gcb->operholder = nullptr;
  t_opheld = nullptr;
  hsunlock(&gcb->opermutex);
}

void hpopwake(HPDGCB *gcb) {
  if (gcb->operpipewr < 0) return;
  char zero = 0;
  while (send(gcb->operpipewr, &zero, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

HPDGCB *hpoptarget(hp_ocb_t *ocb) {
  if (hpopisrls()) return hpopselected(ocb);
  // The owner is the block hpdoper was started with, the process's first: the list forgets it as first when
  // it leaves (and never names another block so), so a freed block's address reused by a later block is
  // never taken for it.
  HPDGCB *first = hpgcblist.first;
  if (first == nullptr || first != ocb->owner) return nullptr;
  for (HPDGCB *g = hpgcblist.head.next; g != nullptr && g != &hpgcblist.head; g = g->next) {
    if (g == first) return g;
  }
  return nullptr;
}

hs_rc_t hpopontarget(hp_ocb_t *ocb, hp_optargetfn_t fn, void *data) {
  hslock(&hpgcblist.mutex);
  HPDGCB *t = hpoptarget(ocb);
  hs_rc_t rc = t != nullptr ? fn(ocb, t, data) : HP_RC_OPSELGONE;
  hsunlock(&hpgcblist.mutex);
  return rc;
}

void hpopclean(void *argument) {
  auto *ocb = static_cast<hp_ocb_t *>(argument);
  if (ocb == nullptr) return;
  // The target is looked up in the connection list and used under the list's mutex in either mode: a
  // per-user server's owning connection may be torn down at the same time (its free unlinks it first), and
  // is then left alone.
  hslock(&hpgcblist.mutex);
  HPDGCB *target = hpoptarget(ocb);
  if (target != nullptr && target->opermutex != nullptr) {
    bool taken = hpoplockop(target);
    if (target->opmode == ocb) {
      if (target->halted) hpopresume(ocb, -1, -1);
      target->opmode = nullptr;
    }
    hpopunlockop(target, taken);
  }
  hsunlock(&hpgcblist.mutex);
  freeocb(ocb);
}

hs_rc_t hpopwalk(hp_ocb_t *ocb, const char libref[8], hp_opwalkfn_t fn, void *data) {
  bool rls = hpopisrls();
  hs_rc_t rc = HP_RC_OPNOLIB;
  bool matched = false, selfound = false;
  hslock(&hpgcblist.mutex);
  HPDGCB *sel = rls ? hpopselected(ocb) : nullptr;
  for (HPDGCB *g = hpgcblist.head.next; g != nullptr && g != &hpgcblist.head && !matched; g = g->next) {
    if (rls && g != sel) continue;
    if (rls) selfound = true;
    hslock(&g->libmutex);
    for (hp_yhehdl_t *l = g->libs; l != nullptr; l = l->next) {
      if (std::memcmp(l->libref, libref, 8) == 0) {
        rc = fn(ocb, g, l, data);
        matched = true;
        break;
      }
    }
    hsunlock(&g->libmutex);
    if (rls) break;
  }
  hsunlock(&hpgcblist.mutex);
  if (rls && !selfound) return HP_RC_OPSELGONE;
  return rc;
}
