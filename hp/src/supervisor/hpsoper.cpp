// The operator port: each accepted connection gets a block and a thread that sends a random nonce, reads the
// HPSO_INIT handshake (bounded, every field checked against the decoded body), logs the operator in, answers
// with its token and then serves framed requests through the request table until the connection ends. A
// trusted login is admitted only on the kernel's word about the caller's account; passwords are wiped after
// use and never logged.
#include "hpsoper.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

#include "hpacl.h"
#include "hpbufget.h"
#include "hpsoacl.h"
#include "hpsoconn.h"
#include "hpslref.h"
#include "hpsolog.h"
#include "hpsopwd.h"
#include "hpsosys.h"
#include "hpslog.h"
#include "hpslogin.h"
#include "hsenc64.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hssock.h"
#include "pwdb.h"
#include "pwvalid.h"
#include "hsbodyrd.h"

namespace {

constexpr int kUserMax = 8;
constexpr int kPasswordMax = 49;

// Copies up to 8 characters into a blank-padded, NUL-terminated 8-byte field.
void pad8(char out[9], const char *in, int len) {
  std::memset(out, ' ', 8);
  out[8] = 0;
  for (int i = 0; i < len && i < 8 && in[i] != 0; i++) out[i] = in[i];
}

// The name without its padding.
std::string trimmed(const char *field) {
  std::string s(field, strnlen(field, 8));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

class Session {
 public:
  explicit Session(hps_ocb_t *o) : o_(o), gcb_(o->gcb) {
    inet_ntop(AF_INET, &o->peer.sin_addr, ip_, sizeof ip_);
  }
  void run();

 private:
  // A handshake failure: the connection ends without a reply or a disconnect line; the reason is logged
  // only when bad connections are logged.
  void bad(const char *format) {
    o_->quiet = 1;
    if (hps_verbose) hslog(format, ip_);
  }
  bool handshake();
  bool login();
  bool reply();
  bool serve();
  bool readbody(int32_t total);

  hps_ocb_t *o_;
  hps_gcb_t *gcb_;
  char ip_[INET_ADDRSTRLEN] = {};
  char password_[kPasswordMax + 1] = {};
  int32_t trusted_ = 0;
};

// Reads and decodes the body of a request of `total` bytes into the connection buffer.
bool Session::readbody(int32_t total) {
  const int plain = total - 12;
  const int enc = static_cast<int>(((static_cast<int64_t>(total) - 7) / 3) * 4);
  if (enc > o_->bufsize && hpbufget(enc, &o_->buf, &o_->bufsize) != 0) return false;
  if (enc > 0 && hpsrecv(o_->sock, o_->buf, enc) != 0) return false;
  return enc == 0 || hsdec64k(o_->buf, enc, plain) == 0;
}

bool Session::handshake() {
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    o_->quiet = 1;
    return false;
  }
  o_->nonce = static_cast<int32_t>(r);
  uint8_t nb[4];
  hpsput32(nb, o_->nonce);
  if (snetsendall(o_->sock, nb, 4) != 0) {
    bad("Oper: Error writing to client at Ip address: %s\n");
    return false;
  }
  hps_operreq_t h{};
  if (hpsrecv(o_->sock, &h, 12) != 0) {
    bad("Oper: Error reading INIT hdr from Ip address: %s\n");
    return false;
  }
  if (h.code != HPSO_INIT || h.length < 12) {
    bad("Oper: Error Validating INIT hdr from Ip address: %s\n");
    return false;
  }
  const int64_t enc = ((static_cast<int64_t>(h.length) - 7) / 3) * 4;
  if (enc > HPSO_INITMAX) {
    bad("Oper: Error bad INIT hdr from Ip address: %s\n");
    return false;
  }
  if (enc > o_->bufsize && hpbufget(static_cast<int32_t>(enc), &o_->buf, &o_->bufsize) != 0) {
    bad("Oper: Error bad INIT hdr from Ip address: %s\n");
    return false;
  }
  if (enc > 0 && hpsrecv(o_->sock, o_->buf, static_cast<int>(enc)) != 0) {
    bad("Oper: Error reading INIT method from Ip address: %s\n");
    return false;
  }
  const int plain = h.length - 12;
  if (enc > 0 && hsdec64k(o_->buf, static_cast<int>(enc), plain) != 0) {
    bad("Oper: Error decrypting INIT method from Ip address: %s\n");
    return false;
  }
  hs_bodyrd_t rd{reinterpret_cast<const uint8_t *>(o_->buf), plain};
  int ulen = 0, plen = 0, nlen = 0, glen = 0;
  const char *user = rd.text(&ulen);
  (void)rd.i32();
  const char *pw = rd.text(&plen);
  const int32_t echo = rd.i32();
  (void)rd.text(&nlen);
  (void)rd.i32();
  const int32_t special = rd.i32();
  trusted_ = rd.i32();
  const char *grp = rd.text(&glen);
  // The group text counts its NUL; a length of 0 is no group.
  int gname = 0;
  while (gname < glen && grp[gname] != 0) gname++;
  const bool fits = ulen <= kUserMax && plen <= kPasswordMax && gname <= kUserMax;
  if (!rd.ok || echo != o_->nonce || !fits) {
    explicit_bzero(o_->buf, static_cast<size_t>(o_->bufsize));
    bad("Oper: Error validating INIT method from Ip address: %s\n");
    return false;
  }
  hslog("OPER client connection from IP address: %s\n", ip_);
  pad8(o_->user, user, ulen);
  pad8(o_->group, grp, gname);
  o_->special = special != 0 ? 1 : 0;
  std::memcpy(password_, pw, static_cast<size_t>(plen));
  password_[plen] = 0;
  explicit_bzero(o_->buf, static_cast<size_t>(o_->bufsize));
  return true;
}

bool Session::login() {
  const std::string user = trimmed(o_->user);
  const std::string group = trimmed(o_->group);
  if (trusted_ != 0) {
    explicit_bzero(password_, sizeof password_);
    // A claimed name proves nothing: the kernel's socket table must show the caller's socket owned by that
    // account or by the supervisor's own.
    if (!hpspeerok(o_->sock, user.c_str()) || !hpsknown(gcb_, user.c_str())) {
      hslog("Password failed for user %s\n", hpsshown(user.c_str()).c_str());
      return false;
    }
    // The group is part of the identity the ACL handles work under: the claim of the supervisor's own
    // account, or one of the user's groups in the password database.
    if (!group.empty() && !hpspeerok(o_->sock, nullptr) && !hpsingroup(gcb_, o_->user, o_->group)) {
      hslog("Password failed for user %s\n", hpsshown(user.c_str()).c_str());
      return false;
    }
    if (hptokmake(o_->user, o_->group, &o_->token) != 0) {
      hslog("Password failed for user %s\n", hpsshown(user.c_str()).c_str());
      return false;
    }
    bool granted = false;
    if (o_->special != 0 && !gcb_->noacl && gcb_->pwdb != nullptr) {
      hpslock(gcb_);
      pwsetname(gcb_->pwdb, user.c_str());
      if (pwfind(gcb_->pwdb) == 0 && gcb_->pwdb->lastrows > 0) {
        pw_rec_t rec;
        pwunpack(gcb_->pwdb, gcb_->pwdb->rbuf, &rec);
        granted = (rec.b[PW_SPECIAL] & HP_TOKCLS_SPECIAL) != 0;
        explicit_bzero(&rec, sizeof rec);
      }
      hpsunlock(gcb_);
    }
    o_->special = granted ? 1 : 0;
    return true;
  }
  char grp[9] = {};
  std::memcpy(grp, group.c_str(), group.size());
  hs_rc_t rc = 0;
  if (gcb_->noacl) {
    // The administrator's open mode: every password login is the guest, whatever it names.
    explicit_bzero(password_, sizeof password_);
    pad8(o_->user, "anonymou", 8);
    o_->special = 0;
    hpslock(gcb_);
    rc = pwvalid(gcb_->pwdb, "anonymou", "", PW_AUTH_NONE, grp, ip_, &o_->token, 0, nullptr);
    hpsunlock(gcb_);
  } else if (strncasecmp(user.c_str(), "anonymou", 8) == 0 && !hpsguestok(gcb_) && !hpsknown(gcb_, user.c_str())) {
    // The guest logs in only where the parameter file turns guest logins on.
    explicit_bzero(password_, sizeof password_);
    hslog("Guest logins are off: user %s refused\n", hpsshown(user.c_str()).c_str());
    rc = PW_RC_NOUSER;
  } else {
    // The verifier is derived before the lock, as for client logins.
    uint8_t v[PW_PWLEN] = {};
    const bool derived = pwverifier(user.c_str(), password_, v) == 0;
    hpslock(gcb_);
    rc = pwvalidv(gcb_->pwdb, user.c_str(), password_, derived ? v : nullptr, PW_AUTH_NONE, grp, ip_, &o_->token,
                  o_->special, nullptr);
    hpsunlock(gcb_);
    explicit_bzero(v, sizeof v);
    explicit_bzero(password_, sizeof password_);
  }
  if (rc != 0) {
    // The name as the log shows a client's text: a control character in it cannot end the line early.
    const std::string who = hpsshown(trimmed(o_->user).c_str());
    if (rc == PW_RC_LOCKED) {
      hslog("User %s is disabled: login from address %s refused\n", who.c_str(), ip_);
    } else {
      hslog("Password failed for user %s\n", who.c_str());
    }
    return false;
  }
  pad8(o_->group, grp, static_cast<int>(std::strlen(grp)));
  return true;
}

bool Session::reply() {
  uint8_t hdr[20];
  const int32_t type = HPSO_INITREPLY, total = 64, zero = 0;
  std::memcpy(hdr, &type, 4);
  std::memcpy(hdr + 4, &total, 4);
  std::memcpy(hdr + 8, "REPL", 4);
  std::memcpy(hdr + 12, &zero, 4);
  std::memcpy(hdr + 16, &zero, 4);
  uint8_t body[72] = {};
  hpsput32(body, 0);
  hpsput32(body + 4, HP_TOKLEN);
  std::memcpy(body + 8, o_->token.b, HP_TOKLEN);
  hpsput32(body + 36, 0);
  hpsput32(body + 40, gcb_->logger_port);
  return snetsendall(o_->sock, hdr, 20) == 0 && hpssndenc(o_->sock, body, 44) == 0;
}

bool Session::serve() {
  for (;;) {
    hps_operreq_t h{};
    if (hpsrecv(o_->sock, &h, 12) != 0) return false;
    if (h.length < 12 || h.length - 12 > HPSO_BODYMAX) return false;
    if (!readbody(h.length)) return false;
    hps_operfn_t fn = hpsohandler(h.code);
    if (fn == nullptr) {
      hslog("Unsupported method ID: User=%s Method=%d\n", trimmed(o_->user).c_str(), h.code);
      if (hpsoerr(o_, hs_rc(0x80000327)) != 0) return false;
      continue;
    }
    if (fn(o_, &h) != 0) return false;
  }
}

void Session::run() {
  if (hpbufget(HPSO_BUFSIZE, &o_->buf, &o_->bufsize) != 0) {
    o_->quiet = 1;
    return;
  }
  // Replies go out under the command lock ('M', 'Y', 'Z'): an operator that stops taking its reply must not
  // keep every other operator's commands waiting, so a send that makes no progress within the limit fails
  // and ends the connection, whose end releases the lock.
  // VORN_OPER_SEND_LIMIT may shorten the limit (the tests' stalled operator); 0 would mean no limit at all,
  // so it keeps the usual one.
  static const long given = hpsenvnum("VORN_OPER_SEND_LIMIT", HPSO_SEND_LIMIT, 3600);
  static const long seconds = given > 0 ? given : HPSO_SEND_LIMIT;
  const timeval limit{static_cast<time_t>(seconds), 0};
  (void)setsockopt(o_->sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (!handshake()) return;
  if (!login()) return;
  if (!reply()) return;
  serve();
}

struct Entry {
  int32_t code;
  hps_operfn_t fn;
};
// The request table.
const Entry kTable[] = {
    {'&', hpsoconn},
    {':', hpsousr},
    {';', hpsoacladd},
    {'<', hpsolstl},
    {'=', hpsolste},
    {'>', hpsolstr},
    {'?', hpsolstq},
    {'M', hpsosys},
    {'Y', hpsopwd},
    {'Z', hpslref},
    {'c', hpsorecl},
    {'y', hpsolog},
};

}  // namespace

hps_operfn_t hpsohandler(int32_t code) {
  for (const Entry &e : kTable) {
    if (e.code == code) return e.fn;
  }
  return nullptr;
}

int hpsostatus(hs_rc_t status, char *out, int capacity) {
  const char *text = hserrtxt(status);
  const int t = static_cast<int>(std::strlen(text)) + 1;
  const int total = 24 + t;
  if (total > capacity) return -1;
  const uint32_t u = static_cast<uint32_t>(status);
  int32_t severity = 1;
  if (status == 0) {
    severity = 0;
  } else if ((u & 0x80000000u) != 0) {
    severity = 2;
  } else if ((u & 0x20000000u) != 0) {
    severity = 4;
  }
  const int32_t kind = 16, field = status == 773 ? 1502 : status;
  std::memcpy(out, &kind, 4);
  std::memcpy(out + 4, &total, 4);
  std::memcpy(out + 8, "RPLY", 4);
  std::memcpy(out + 12, &field, 4);
  std::memcpy(out + 16, &severity, 4);
  hpsput32(reinterpret_cast<uint8_t *>(out) + 20, t);
  std::memcpy(out + 24, text, static_cast<size_t>(t));
  return total;
}

hs_rc_t hpsoerr(hps_ocb_t *ocb, hs_rc_t status) {
  const int need = static_cast<int>(std::strlen(hserrtxt(status))) + 33;
  if (ocb->bufsize < need && hpbufget(need, &ocb->buf, &ocb->bufsize) != 0) return hs_rc(0x8000034c);
  const int n = hpsostatus(status, ocb->buf, ocb->bufsize);
  if (n < 0 || snetsendall(ocb->sock, ocb->buf, n) != 0) {
    std::fprintf(stderr, "Error in writing error reply to client\n");
    return hs_rc(0x80000359);
  }
  return 0;
}

hs_rc_t hpsononce(const hps_ocb_t *ocb, const hps_operreq_t *req) {
  if (req->length - 12 < 4) return hs_rc(0x80000329);
  return hpsget32(reinterpret_cast<const uint8_t *>(ocb->buf)) == ocb->nonce ? 0 : hs_rc(0x80000329);
}

void hpsoexit(hps_ocb_t *ocb) {
  if (ocb == nullptr) return;
  if (ocb->cmdlock != 0) {
    hsunlock(&ocb->gcb->cmdlock);
    ocb->cmdlock = 0;
  }
  if (ocb->acl != nullptr) {
    hpacclose(ocb->acl);
    ocb->acl = nullptr;
  }
  if (ocb->sock >= 0) close(ocb->sock);
  ocb->sock = -1;
  if (ocb->buf != nullptr) explicit_bzero(ocb->buf, static_cast<size_t>(ocb->bufsize));
  hsmemfre(ocb->buf);
  ocb->buf = nullptr;
  if (ocb->quiet == 0) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &ocb->peer.sin_addr, ip, sizeof ip);
    hslog("VORN OPER client disconnected from IP Addr: %s\n", ip);
  }
  std::fflush(stdout);
  delete ocb;
}

void *Oper(void *arg) {
  auto *o = static_cast<hps_ocb_t *>(arg);
  // The end runs on every way out of the thread, an unwinding thread exit included.
  struct End {
    hps_ocb_t *o;
    ~End() { hpsoexit(o); }
  } end{o};
  Session(o).run();
  return nullptr;
}

hs_rc_t hpsoacc(hps_gcb_t *gcb, int sock, const sockaddr_in *peer) {
  auto *o = new (std::nothrow) hps_ocb_t;
  if (o == nullptr) {
    hslog("ZOR client malloc failed: errno=%d\n", errno);
    close(sock);
    return hs_rc(0x8000034c);
  }
  o->gcb = gcb;
  o->sock = sock;
  if (peer != nullptr) o->peer = *peer;
  hs_thread_t *t = nullptr;
  if (hsthrcreate(nullptr, nullptr, Oper, o, HS_THR_DETACHED, &t) != 0) {
    hslog("Unable to create thread for OPER\n");
    hpsoexit(o);
    return hs_rc(0x8000035e);
  }
  return 0;
}
