// The user, proxy and operator statements of the procedure: LIST USERS (the user proxies, or with /LOCKING
// the users of the record-level locking proxy), SET USER and SET USER/LOCKING (the current connection), SET
// MODE, OPER (a thread of the locking proxy, or an action on the current connection) and RECORD (a record
// lock of the locking proxy queried or released).
#include <cstring>

#include "hpxoprec.h"
#include "mcnctx.h"
#include "mcutil.h"
#include "vrnorec.h"

namespace {

constexpr int32_t RC_ENGINE = 1012, RC_WARN = 4;
constexpr const char kRule[] = "__________________________________________";  // 42 underscores

using close_fn = int32_t (*)(void *conn);
using open2_fn = int32_t (*)(void *oper, int32_t port, void **out);
using soconn_fn = int32_t (*)(void *oper, char **list, int32_t *length);
using mode_fn = int32_t (*)(void *conn, int32_t mode);
using proxy_fn = int32_t (*)(void *conn, int32_t code, const hpxproxyrec_t *rec, int32_t pid);
using recl_fn = int32_t (*)(void *oper, void **out);
using conns_fn = int32_t (*)(void *lock, hpxconconn_t *out, int32_t first);
using kill_fn = int32_t (*)(void *lock, int32_t thread, int32_t kind);
using unlock_fn = int32_t (*)(void *lock, const char *member, int64_t recno, int32_t mode, hpxconlock_t *out);
using select_fn = int32_t (*)(void *lock, const char *user, int32_t thread);

// Upper-cases a field through the context's translation table.
void xlatup(char *p, size_t n) {
  const uint8_t *t = mcnctx()->upcase;
  if (t == nullptr) return;
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(t[static_cast<uint8_t>(p[i])]);
}

int32_t be32(const char *p) {
  const auto *u = reinterpret_cast<const uint8_t *>(p);
  return static_cast<int32_t>((uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3]);
}

int32_t number(const vrno_stmt_t *stmt, int32_t i, int32_t none) {
  const vrno_opnd_t *o = vrnoopnd(stmt, i);
  return o != nullptr && o->kind == VRNO_OPND_NUM ? static_cast<int32_t>(o->num) : none;
}

bool generic() { return vrnooptbool("GENERIC ") != 0; }

// A name field trimmed and NUL-terminated (at most n characters).
struct zname_t {
  zname_t(const char *p, int64_t n) {
    const int64_t k = mcblen(p, n);
    std::memcpy(text, p, static_cast<size_t>(k));
    text[k] = '\0';
  }
  char text[33];
};

// The locking proxy connection, opened on demand. `refused` is the message for a libref that is not a
// locking-level proxy libname (0: the log line of SET USER/LOCKING). False when the statement ends.
bool lockconn(vrno_state_t *st, int32_t refused) {
  if (st->lockproxy != nullptr) return true;
  const int32_t rc = vrnoslot<recl_fn>(st, 213)(st->oper, &st->lockproxy);
  if (rc == 0 && st->lockproxy != nullptr) return true;
  st->lockproxy = nullptr;
  if (rc == 1) {
    if (refused != 0)
      hstmsg(611, refused);
    else
      vrnolog("%2z Must use a locking level proxy libname.");
    vrnoraise(st, RC_WARN);
  } else {
    vrnorcmsg(rc);
    vrnoraise(st, RC_ENGINE);
  }
  return false;
}

void listusers(vrno_state_t *st) {
  char *list = nullptr;
  int32_t len = 0;
  const int32_t rc = vrnoslot<soconn_fn>(st, 203)(st->oper, &list, &len);
  if (rc != 0) {
    vrnorcmsg(rc);
    vrnoraise(st, RC_ENGINE);
    return;
  }
  if (list == nullptr || len < 16) {
    if (list != nullptr) mcfree(mcnctx()->pool2, list);
    hstmsg(611, 319);
    return;
  }
  const bool names = generic();
  vrnooutctl(-2);
  vrnonewpage();
  vrnoprint("Users Currently Connected to VRN Server ");
  vrnoprint("UserName               Pid      Portno");
  vrnoprint(kRule);
  for (int32_t at = 0; at + 16 <= len; at += 16) {
    char *e = list + at;
    xlatup(e, 8);
    const int32_t pid = be32(e + 8), port = be32(e + 12);
    std::memcpy(e + 8, &pid, 4);
    std::memcpy(e + 12, &port, 4);
    if (names)
      vrnoprint("%8b", e);
    else
      vrnoprint("%8b%8t%t%t%10d%t%10d", e, pid, port);
  }
  vrnooutctl(0);
  if (st->users != nullptr) mcfree(mcnctx()->pool2, st->users);
  st->users = list;
  st->userslen = len;
}

void listlocking(vrno_state_t *st) {
  if (!lockconn(st, 359)) return;
  const bool names = generic();
  hpxconconn_t u{};
  for (int32_t first = 1;; first = 0) {
    const int32_t rc = vrnoslot<conns_fn>(st, 214)(st->lockproxy, &u, first);
    if (rc == 1) {
      if (first != 0) {
        hstmsg(611, 325);
        vrnoraise(st, RC_WARN);
      }
      return;
    }
    if (rc != 0) {
      vrnorcmsg(rc);
      vrnoraise(st, RC_ENGINE);
      return;
    }
    if (first != 0) {
      vrnooutctl(-2);
      vrnonewpage();
      vrnoprint("Users Currently Connected to the Locking Level Proxy");
      vrnoprint("VRN UserName    Client Login   Thread Id");
      vrnoprint(kRule);
    }
    xlatup(u.user, 8);
    xlatup(u.name2, 8);
    if (names)
      vrnoprint("%8b%t%t%8b", u.user, u.name2);
    else
      vrnoprint("%8b%10t%t%t%8b%t%t%d", u.user, u.name2, u.id);
    vrnooutctl(0);
  }
}

void closeproxy(vrno_state_t *st) {
  if (st->userproxy != nullptr) vrnoslot<close_fn>(st, 201)(st->userproxy);
  st->userproxy = nullptr;
  st->proxyport = 0;
  st->proxypid = 0;
}

int32_t setuser(vrno_state_t *st, const vrno_stmt_t *stmt) {
  char name[8];
  const vrno_opnd_t *n = vrnoopnd(stmt, VRNO_SETOP_NAME);
  mcpadcpy(n != nullptr ? n->name : "", n != nullptr ? mcblen(n->name, 32) : 0, name, 8);
  vrnoupcase(name, 8);
  const int32_t port = number(stmt, VRNO_SETOP_PORT, 0);
  st->current = nullptr;
  if (st->users == nullptr) {
    hstmsg(611, 312);
    st->current = st->userproxy;
    return 0;
  }
  const char *found = nullptr;
  for (int64_t at = 0; at + 16 <= st->userslen && found == nullptr; at += 16) {
    const char *e = static_cast<const char *>(st->users) + at;
    char up[8];
    std::memcpy(up, e, 8);
    vrnoupcase(up, 8);
    int32_t eport;
    std::memcpy(&eport, e + 12, 4);
    if (std::memcmp(up, name, 8) == 0 && (port == 0 || eport == port)) found = e;
  }
  if (found == nullptr) {
    hstmsg(611, 204, name, port);
    st->current = st->userproxy;
    return 0;
  }
  int32_t eport, epid;
  std::memcpy(&epid, found + 8, 4);
  std::memcpy(&eport, found + 12, 4);
  if (st->userproxy != nullptr && std::memcmp(st->acluser, name, 8) == 0 && st->proxyport == eport) {
    st->current = st->userproxy;
    return 0;
  }
  closeproxy(st);
  const int32_t rc = vrnoslot<open2_fn>(st, 200)(st->oper, eport, &st->userproxy);
  if (rc != 0) {
    st->userproxy = nullptr;
    std::memset(st->acluser, ' ', 8);
    vrnorcmsg(rc);
    vrnoraise(st, RC_ENGINE);
    return 0;
  }
  std::memcpy(st->acluser, name, 8);
  st->proxyport = eport;
  st->proxypid = epid;
  hstmsg(611, 205, st->acluser, eport, epid);
  st->current = st->userproxy;
  return 0;
}

int32_t setlocking(vrno_state_t *st, const vrno_stmt_t *stmt) {
  const char kSyntax[] = "%2z Syntax SET USER/LOCKING VRNUserName THREADID = threadid.";
  if (const vrno_opnd_t *p = vrnoopnd(stmt, VRNO_SETOP_PORT)) {
    vrnolog(kSyntax);
    vrnolog("%2z SET USER/LOCKING does not accept PORTNO %d.", static_cast<int32_t>(p->num));
    return 0;
  }
  const vrno_opnd_t *t = vrnoopnd(stmt, VRNO_SETOP_THREAD);
  if (t == nullptr) {
    vrnolog(kSyntax);
    vrnolog("%2z SET USER/LOCKING must have THREADID = value.");
    return 0;
  }
  if (!lockconn(st, 0)) return 0;
  char name[8];
  const vrno_opnd_t *n = vrnoopnd(stmt, VRNO_SETOP_NAME);
  mcpadcpy(n != nullptr ? n->name : "", n != nullptr ? mcblen(n->name, 32) : 0, name, 8);
  vrnoupcase(name, 8);
  const auto thread = static_cast<int32_t>(t->num);
  const zname_t user(name, 8);
  const int32_t rc = vrnoslot<select_fn>(st, 229)(st->lockproxy, user.text, thread);
  if (rc != 0) {
    std::memset(st->acluser, ' ', 8);
    st->lockthread = 0;
    st->current = nullptr;
    vrnorcmsg(rc);
    vrnoraise(st, RC_ENGINE);
    return 0;
  }
  std::memcpy(st->acluser, name, 8);
  st->lockthread = thread;
  hstmsg(611, 313, st->acluser, thread);
  st->current = st->lockproxy;
  return 0;
}

int32_t setmode(vrno_state_t *st, const vrno_stmt_t *stmt) {
  if (st->current == nullptr) {
    hstmsg(611, 220);
    return 0;
  }
  const int32_t mode = vrnoopt(stmt, VRNO_SET_OPER) != 0 ? 1 : 0;
  const int32_t rc = vrnoslot<mode_fn>(st, 206)(st->current, mode);
  if (rc != 0) {
    vrnorcmsg(rc);
    vrnoraise(st, RC_ENGINE);
    return 0;
  }
  st->opermode = mode;
  if (st->current == st->lockproxy)
    hstmsg(611, mode != 0 ? 320 : 321, st->acluser, st->lockthread);
  else
    hstmsg(611, mode != 0 ? 213 : 214, st->acluser, st->proxyport);
  return 0;
}

// The request record of slot 207: three numbers and a NUL-terminated text.
struct proxyrec_t {
  explicit proxyrec_t(const vrno_opnd_t *text) {
    std::memset(buf, 0, sizeof buf);
    rec()->first = 0;
    if (text != nullptr && text->text != nullptr) {
      const size_t n = static_cast<size_t>(text->textlen) < kText ? static_cast<size_t>(text->textlen) : kText;
      std::memcpy(rec()->text, text->text, n);
    }
  }
  hpxproxyrec_t *rec() { return reinterpret_cast<hpxproxyrec_t *>(buf); }
  static constexpr size_t kText = 1024;
  alignas(hpxproxyrec_t) char buf[sizeof(hpxproxyrec_t) + kText];
};

int32_t oper(vrno_state_t *st, const vrno_stmt_t *stmt) {
  if (const vrno_opnd_t *t = vrnoopnd(stmt, VRNO_OPEROP_THREAD)) {
    if (!lockconn(st, 368)) return 0;
    const auto thread = static_cast<int32_t>(t->num);
    const int32_t kind = vrnoopt(stmt, VRNO_OPER_INTERRUPT) != 0 ? 1 : 10;
    if (vrnoslot<kill_fn>(st, 215)(st->lockproxy, thread, kind) == 0) hstmsg(611, 369, thread);
    return 0;
  }
  static const int32_t kActs[3] = {VRNO_OPER_INTERRUPT, VRNO_OPER_DISCONNECT, VRNO_OPER_CANCEL};
  static const int32_t kCodes[3] = {16, 32, 2}, kProxyMsg[3] = {314, 315, 218}, kLockMsg[3] = {316, 317, 326};
  for (int32_t k = 0; k < 3; ++k) {
    if (vrnoopt(stmt, kActs[k]) == 0) continue;
    if (st->current == nullptr) {
      hstmsg(611, 220);
      return 0;
    }
    proxyrec_t r(nullptr);
    if (k == 2 && vrnoopt(stmt, VRNO_OPER_KILL) != 0) r.rec()->first = 1;
    const int32_t rc = vrnoslot<proxy_fn>(st, 207)(st->current, kCodes[k], r.rec(), st->proxypid);
    if (rc != 0) {
      vrnorcmsg(rc);
      vrnoraise(st, RC_ENGINE);
    } else if (st->current == st->lockproxy) {
      hstmsg(611, kLockMsg[k], st->acluser, st->lockthread);
    } else {
      hstmsg(611, kProxyMsg[k], st->acluser, st->proxyport);
    }
    return 0;
  }
  const bool halt = vrnoopt(stmt, VRNO_OPER_HALT) != 0, resume = vrnoopt(stmt, VRNO_OPER_RESUME) != 0,
             debug = vrnoopt(stmt, VRNO_OPER_DEBUG) != 0;
  if (!halt && !resume && !debug) return 0;  // the log monitor's words have no action
  if (st->current != nullptr && st->current == st->lockproxy) {
    hstmsg(611, 318);
    return 0;
  }
  if (st->userproxy == nullptr) {
    hstmsg(611, 220);
    return 0;
  }
  proxyrec_t r(debug ? vrnoopnd(stmt, VRNO_OPEROP_TEXT) : nullptr);
  int32_t code = 8;
  if (halt) {
    code = 1;
  } else if (resume) {
    code = 4;
    r.rec()->first = number(stmt, VRNO_OPEROP_ID, -1);
    r.rec()->second = number(stmt, VRNO_OPEROP_N, 0);
  }
  const int32_t rc = vrnoslot<proxy_fn>(st, 207)(st->userproxy, code, r.rec(), st->proxypid);
  if (rc != 0) {
    vrnorcmsg(rc);
    vrnoraise(st, RC_ENGINE);
  } else if (halt) {
    hstmsg(611, 217, st->acluser, st->proxyport);
  } else if (resume) {
    hstmsg(611, 219, st->acluser, st->proxyport);
  }
  return 0;
}

// RECORD QUERY|UNLOCK MEM= RECNO=: the member goes to the engine whole (up to 32 characters), so that a lock
// of another member whose name begins alike is never the one queried or released.
int32_t record(vrno_state_t *st, const vrno_stmt_t *stmt) {
  if (!lockconn(st, 370)) return 0;
  char member[32];
  const vrno_opnd_t *m = vrnoopnd(stmt, VRNO_RECOP_MEM);
  mcpadcpy(m != nullptr ? m->name : "", m != nullptr ? mcblen(m->name, 32) : 0, member, 32);
  const zname_t whole(member, 32);
  const int32_t recno = number(stmt, VRNO_RECOP_RECNO, 0);
  const bool query = vrnoopt(stmt, VRNO_REC_UNLOCK) == 0;
  hpxconlock_t h{};
  const int32_t rc = vrnoslot<unlock_fn>(st, 216)(st->lockproxy, whole.text, recno, query ? 1 : 2, &h);
  if (rc != 0) {
    vrnorcmsg(rc);
    vrnoraise(st, RC_ENGINE);
    return 0;
  }
  if (h.id == 0) {
    vrnolog("%3zLock for mem=%8b, Record #=%d is not held", member, recno);
    return 0;
  }
  if (!query) {
    vrnolog("%3zLock for mem=%8b, Record #=%d held by %d has been unlocked", member, recno, h.id);
    return 0;
  }
  xlatup(h.name1, 8);
  xlatup(h.name2, 8);
  vrnooutctl(-2);
  vrnonewpage();
  vrnoprint(kRule);
  vrnoprint("Lock for Member=%8b, Record #=%d is held by", member, recno);
  vrnoprint("VRN UserName    Client Login      Thread Id");
  vrnoprint(kRule);
  if (generic())
    vrnoprint("%8b%t%t%8b", h.name1, h.name2);
  else
    vrnoprint("%8b%t%t%t%8b%t%t%d", h.name1, h.name2, h.id);
  vrnooutctl(0);
  return 0;
}

}  // namespace

int32_t vrnouserstmt(vrno_state_t *st, const vrno_stmt_t *stmt) {
  if (mckwcmp(stmt->keyword, 8, "LIST", 4) == 0) {
    if (vrnoopt(stmt, VRNO_LIST_LOCKING) != 0)
      listlocking(st);
    else if (vrnoopt(stmt, VRNO_LIST_USERS) != 0)
      listusers(st);
    return 0;
  }
  if (mckwcmp(stmt->keyword, 8, "SET", 3) == 0) {
    if (vrnoopt(stmt, VRNO_SET_USER) != 0)
      return vrnoopt(stmt, VRNO_SET_LOCKING) != 0 ? setlocking(st, stmt) : setuser(st, stmt);
    if (vrnoopt(stmt, VRNO_SET_MODE) != 0) return setmode(st, stmt);
    return 0;
  }
  if (mckwcmp(stmt->keyword, 8, "OPER", 4) == 0) return oper(st, stmt);
  return record(st, stmt);
}
