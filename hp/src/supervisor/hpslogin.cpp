// The login thread of an accepted client: a random nonce, the SERVER_INIT request (bounded, every field
// checked against the decoded body), authentication (password database, or the LDAP or metadata server),
// the login reply with the init packet, the password-change round, and the hand-over by connection kind:
// a data server, an admission at the record-level proxy, or the reply alone. Passwords never reach a log
// line, and every copy of one (the request buffer, local copies) is wiped.
#include "hpslogin.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "hpsldap.h"
#include "hpslog.h"
#include "hpsmeta.h"
#include "hpsspawn.h"
#include "hsenc64.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hssock.h"
#include "hssockown.h"
#include "pwvalid.h"
#include "hsbodyrd.h"

namespace {

constexpr int kBufSize = 2736;

// Wipes a local copy of a secret when it goes out of scope.
struct Secret {
  char s[129] = {};
  ~Secret() { explicit_bzero(s, sizeof s); }
};

// The receive buffer: malloc'd (the thread's clean-up routine frees it from its key), wiped before every
// release since it holds the request with its passwords.
struct Buf {
  uint8_t *p = nullptr;
  int cap = 0;
  bool grow(int n) {
    if (n <= cap) return true;
    auto *q = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(n)));
    if (q == nullptr) return false;
    release();
    p = q;
    cap = n;
    hskeyset(hps_key_buf, p);
    return true;
  }
  void release() {
    if (p != nullptr) {
      explicit_bzero(p, static_cast<size_t>(cap));
      std::free(p);
    }
    p = nullptr;
    cap = 0;
    hskeyset(hps_key_buf, nullptr);
  }
};

void copytext(char *dst, size_t cap, const char *src, int len) {
  size_t n = static_cast<size_t>(len) < cap - 1 ? static_cast<size_t>(len) : cap - 1;
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

// The request of the login as the thread uses it (texts copied and terminated).
struct Request {
  char user[129] = {};
  int32_t flags = 0;
  Secret password;
  int32_t echo = 0;
  int32_t method = 0;
  int32_t nsecho = 0;
  Secret newpw;
  int newpwlen = 0;
  char group[129] = {};
  int grouplen = 0;
  int32_t kind = 0;
  char osuser[9] = {};
  int32_t shared = 0;
  char node[283] = {};
};

bool parse(const uint8_t *body, int len, Request *q) {
  hs_bodyrd_t r{body, len};
  int n = 0;
  const char *t = r.text(&n);
  copytext(q->user, sizeof q->user, t, n);
  q->flags = r.i32() & 0xFFFF;
  t = r.text(&n);
  copytext(q->password.s, sizeof q->password.s, t, n);
  q->echo = r.i32();
  t = r.text(&n);
  copytext(q->node, sizeof q->node, t, n);
  (void)r.i32();
  q->method = r.i32();
  q->nsecho = r.i32();
  t = r.text(&q->newpwlen);
  copytext(q->newpw.s, sizeof q->newpw.s, t, q->newpwlen);
  t = r.text(&q->grouplen);
  copytext(q->group, sizeof q->group, t, q->grouplen);
  q->kind = r.i32();
  t = reinterpret_cast<const char *>(r.bytes(8));
  if (r.ok) {
    int k = 0;
    while (k < 8 && t[k] != ' ' && t[k] != 0) k++;
    copytext(q->osuser, sizeof q->osuser, t, k);
  }
  q->shared = r.i32();
  return r.ok;
}

const char *ipof(const ZORCONN *c, char *out) {
  inet_ntop(AF_INET, &c->client_addr.sin_addr, out, INET_ADDRSTRLEN);
  return out;
}

void timeouts(int sock, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Replies go out as a plain header and an encoded body in two sends: without this the body would wait for
// the client's (delayed) acknowledgement of the header, some 40 ms per login.
void nodelay(int sock) {
  int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Receives a 12-byte header and its encoded body into the buffer and decodes it: the plain length, or -1
// (the connection is then closed). Totals below 12 or announcing more than HPS_LOGIN_BODYMAX plain bytes
// are refused before anything grows.
int readreq(int sock, Buf &buf, int32_t *code, const char *ip, bool first) {
  uint8_t hdr[12];
  if (hpsrecv(sock, hdr, 12) != 0) {
    if (first && hps_verbose) hslog("Error: reading SERVER_INIT header from Ip address: %s\n", ip);
    return -1;
  }
  *code = hpsget32(hdr);
  // The plain length in 64 bits: a total near the smallest word leaves no room below it for the header.
  const int64_t plain = int64_t{hpsget32(hdr + 4)} - 12;
  if ((first && *code != 24) || plain < 0 || plain > HPS_LOGIN_BODYMAX) {
    if (first && hps_verbose) hslog("Error: validating SERVER_INIT header from Ip address: %s\n", ip);
    return -1;
  }
  int enc = static_cast<int>(hsenc64len(plain));
  if (!buf.grow(enc)) return -1;
  if (hpsrecv(sock, buf.p, enc) != 0) {
    if (first && hps_verbose) hslog("Error: Reading SERVER_INIT method from IP address: %s\n", ip);
    return -1;
  }
  if (hsdec64k(buf.p, enc, static_cast<int>(plain)) != 0) {
    if (first && hps_verbose) hslog("Error: decrypting SERVER_INIT method from IP: %s\n", ip);
    return -1;
  }
  return static_cast<int>(plain);
}

int32_t changestatus(hs_rc_t rc) {
  if (rc == 0) return 0;
  if (rc == PW_RC_REUSED) return 1;
  if (rc == PW_RC_LENGTH || rc == PW_RC_NODIGIT) return 4;
  return 2;
}

void upper8(char out[9], const char *in) {
  int i = 0;
  for (; i < 8 && in[i] != 0; i++) out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(in[i])));
  out[i] = 0;
}

std::string myaccount() {
  passwd pw{}, *found = nullptr;
  char b[1024];
  if (getpwuid_r(geteuid(), &pw, b, sizeof b, &found) == 0 && found != nullptr) return found->pw_name;
  return "";
}

void refused(const char *name, hs_rc_t rc, const char *from = nullptr) {
  const std::string shown = hpsshown(name);
  const char *user = shown.c_str();
  if (rc == PW_RC_NOSPECIAL) {
    hslog("User %s denied special login\n", user);
  } else if (rc == PW_RC_LOCKED) {
    // The administrator's cue: which user is locked (until its strikes are cleared) and who tried.
    hslog("User %s is disabled: login from address %s refused\n", user, from != nullptr ? from : "unknown");
  } else {
    hslog("User %s login denied: Reason=%s\n", user, hserrtxt(rc));
  }
}

bool sendreply(int sock, int32_t type, int32_t status, uint8_t *body, int n) {
  uint8_t hdr[20];
  hpsput32(hdr, type);
  hpsput32(hdr + 4, 20 + n);
  std::memcpy(hdr + 8, "REPL", 4);
  hpsput32(hdr + 12, status);
  hpsput32(hdr + 16, 0);
  if (snetsendall(sock, hdr, 20) != 0) return false;
  return hpssndenc(sock, body, n) == 0;
}

// Waits for one byte from the client or the end of its stream (bounded by the socket's receive time-out).
void lastbyte(int sock) {
  char b;
  ssize_t r;
  do {
    r = recv(sock, &b, 1, 0);
  } while (r < 0 && errno == EINTR);
}

// Metadata-server authentication is in use under the server's options.
bool metaon(const hps_gcb_t *gcb) { return gcb->low != nullptr && hpsmetaon(gcb->low) == 1; }

class Login {
 public:
  explicit Login(ZORCONN *c) : c_(c), gcb_(c->gcb) {}
  ZORCONN *run();

 private:
  ZORCONN *close() {
    buf_.release();
    hskeyset(hps_key_conn, nullptr);
    hpsunreserve(c_);
    hpsconnfree(c_);
    std::fflush(stdout);
    return nullptr;
  }
  bool authenticate();
  bool withinlimits();
  bool secondround();
  bool admit();

  ZORCONN *c_;
  hps_gcb_t *gcb_;
  Buf buf_;
  Request q_;
  int32_t nonce_ = 0;
  char ip_[INET_ADDRSTRLEN] = {};
  hp_usertok_t tok_{};
  hp_initpkt_t packet_{};
  char group_[9] = {};
  int32_t levelindex_ = 0;
  int32_t mustchange_ = 0;
  bool dbchecked_ = false;  // a normal login the password database checked itself
};

bool Login::authenticate() {
  const char *user = q_.user;
  hs_rc_t rc = 0;
  if (gcb_->noacl) {
    hpslock(gcb_);
    rc = pwvalid(gcb_->pwdb, "anonymous", "", PW_AUTH_NONE, group_, ip_, &tok_, 0, nullptr);
    hpsunlock(gcb_);
    if (rc < 0) {
      refused("anonymous", rc);
      return false;
    }
    return true;
  }
  if (q_.method == HPS_LOGIN_BACKUP) {
    std::string me = myaccount();
    if (me.empty() || std::strncmp(user, me.c_str(), 50) != 0 || std::strlen(user) != me.size()) {
      hslog("Username does not match for VORNBKUP login\n");
      hslog("VORNBKUP denied access\n");
      return false;
    }
    if (std::strcmp(ip_, hps_myaddr) != 0) {
      hslog("IP address does not match for VORNBKUP login\n");
      hslog("VORNBKUP denied access\n");
      return false;
    }
    // The operating system's word: the client's socket belongs to the supervisor's own account.
    if (!hpspeerok(c_->client_sock, nullptr)) {
      hslog("Username does not match for VORNBKUP login\n");
      hslog("VORNBKUP denied access\n");
      return false;
    }
    if (hptokmkcls("VORNBKUP", "        ", HP_TOKCLS_SPECIAL, &tok_) != 0) {
      hslog("Unable to encrypt token\n");
      return false;
    }
    hslog("User VORNBKUP has been given login access\n");
    return true;
  }
  if (q_.method == HPS_LOGIN_TRUSTED) {
    // Admitted only on the kernel's word that the client's socket belongs to the claimed account (or to
    // the supervisor's own): a claimed name alone proves nothing.
    if (!hpspeerok(c_->client_sock, user)) {
      refused(user, PW_RC_BADPW);
      return false;
    }
    // The kernel vouches for an account, the password database for a user of this server: an account
    // without a row is nobody here.
    if (!hpsknown(gcb_, user)) {
      refused(user, PW_RC_NOUSER);
      return false;
    }
    char u[9] = "        ", g[9] = "        ";
    std::memcpy(u, user, strnlen(user, 8));
    std::memcpy(g, q_.group, strnlen(q_.group, 8));
    int n = static_cast<int>(strnlen(q_.group, 8));
    while (n > 0 && q_.group[n - 1] == ' ') n--;
    // The group is part of the identity the ACLs decide by: it is the claim of the supervisor's own account,
    // or one of the user's groups in the password database.
    if (n > 0 && !hpspeerok(c_->client_sock, nullptr) && !hpsingroup(gcb_, u, g)) {
      refused(user, PW_RC_NOGROUP);
      return false;
    }
    if (hptokmkcls(u, g, 0, &tok_) != 0) {
      hslog("Unable to encrypt token\n");
      return false;
    }
    std::memcpy(group_, q_.group, static_cast<size_t>(n));
    group_[n] = 0;
    return true;
  }
  // A normal login. The verifier is derived before the lock, so logins derive in parallel.
  if (q_.grouplen <= 8) std::memcpy(group_, q_.group, static_cast<size_t>(q_.grouplen));
  const bool anonymous = strcasecmp(user, "anonymous") == 0;
  // The guest (a name of "ANONYMOU" without a row of its own, which would make it password-checked) logs in
  // only where the parameter file turns guest logins on.
  const bool guest = strncasecmp(user, "anonymou", 8) == 0 && !hpsknown(gcb_, user);
  if (guest && !hpsguestok(gcb_)) {
    hslog("Guest logins are off: user %s refused\n", hpsshown(user).c_str());
    refused(user, PW_RC_NOUSER);
    return false;
  }
  const bool ldap = gcb_->ldap != nullptr && !anonymous;
  const bool meta = !ldap && metaon(gcb_) && !anonymous;
  int32_t source = ldap ? PW_AUTH_LDAP : meta ? PW_AUTH_UVX : PW_AUTH_NONE;
  uint8_t v[PW_PWLEN] = {};
  bool derived = source == PW_AUTH_NONE && pwverifier(user, q_.password.s, v) == 0;
  int32_t perf = 1;
  hpslock(gcb_);
  if (ldap) {
    if (hpsldapauth(static_cast<hps_ldapcfg_t *>(gcb_->ldap), user, q_.password.s) != 0) {
      hpsunlock(gcb_);
      hslog("Password failed for user %s\n", hpsshown(user).c_str());
      return false;
    }
  } else if (meta) {
    int mrc = hpsmetaauth(gcb_->low, user, q_.password.s);
    if (mrc != 0) {
      hpsunlock(gcb_);
      hslog("Metadata Server Authentication FAILED: User=%s RC=%d\n", hpsshown(user).c_str(), mrc);
      return false;
    }
    hslog("User=%s Authenticated by Metadata Server.\n", hpsshown(user).c_str());
  }
  rc = pwvalidv(gcb_->pwdb, user, source == PW_AUTH_NONE ? q_.password.s : "", derived ? v : nullptr, source,
                group_, ip_, &tok_, q_.method, &perf);
  if (rc >= 0 && perf >= 1 && perf <= 3 && gcb_->levels[perf - 1] >= 0) {
    levelindex_ = perf - 1;
    c_->level = gcb_->levels[levelindex_];
  }
  hpsunlock(gcb_);
  explicit_bzero(v, sizeof v);
  if (rc < 0) {
    refused(user, rc, ip_);
    return false;
  }
  if (rc > 0) mustchange_ = 1;
  dbchecked_ = source == PW_AUTH_NONE;
  // The guest that GUESTLOGIN lets in reads only, where no ACL grants more: its token's class says so to the
  // data server.
  if (guest && hptokmkcls("ANONYMOU", nullptr, HP_TOKCLS_GUEST, &tok_) != 0) {
    hslog("Unable to encrypt token\n");
    return false;
  }
  return true;
}

// A login that starts a data server takes a place under the limits on data servers first; at a limit it is
// refused with a login reply whose status says which, and a log line.
bool Login::withinlimits() {
  if (q_.kind != 0) return true;
  char name[9] = {};
  if (hptokdec(&tok_, name) != 0) std::snprintf(name, sizeof name, "%.8s", q_.user);
  for (int i = 7; i >= 0 && (name[i] == ' ' || name[i] == 0); i--) name[i] = 0;
  int32_t count = 0, limit = 0;
  const int rc = hpsreserve(gcb_, c_, name, &count, &limit);
  if (rc == HPS_LIMIT_OK) return true;
  const std::string shown = hpsshown(q_.user);
  if (rc == HPS_LIMIT_ALL) {
    hslog("Login of user %s from address %s refused: %d data servers run, MAXSERVERS allows %d\n", shown.c_str(),
          ip_, count, limit);
  } else {
    hslog("Login of user %s from address %s refused: the user runs %d data servers, MAXUSERSERVERS allows %d\n",
          shown.c_str(), ip_, count, limit);
  }
  uint8_t empty[8] = {};
  (void)sendreply(c_->client_sock, HPS_REPLY_LOGIN, rc == HPS_LIMIT_ALL ? HPS_LOGIN_MAXSERVERS : HPS_LOGIN_MAXUSERSERVERS,
                  empty, 0);
  return false;
}

bool Login::admit() {
  uint8_t a[4];
  std::memcpy(a, &c_->client_addr.sin_addr.s_addr, 4);
  if (hpsadmit(gcb_, &packet_, a) != 0) {
    hslog("Record Level Proxy admission failed for user %s\n", hpsshown(c_->user).c_str());
    return false;
  }
  return true;
}

// The password-change round of an expired password: true when the password was changed.
bool Login::secondround() {
  int32_t code = 0;
  int n = readreq(c_->client_sock, buf_, &code, ip_, false);
  if (n < 0) return false;
  hs_bodyrd_t r{buf_.p, n};
  int32_t echo = r.i32();
  int len = 0;
  (void)r.text(&len);  // the user name: the change is always the logged-in user's own
  const char *t = r.text(&len);
  Secret pw;
  copytext(pw.s, sizeof pw.s, t, len);
  explicit_bzero(buf_.p, static_cast<size_t>(buf_.cap));
  if (!r.ok || echo != nonce_) return false;
  int32_t status = 2;
  if (!gcb_->pw_readonly) {
    hpslock(gcb_);
    status = changestatus(pwchange(gcb_->pwdb, q_.user, pw.s));
    hpsunlock(gcb_);
  }
  uint8_t empty[8] = {};
  if (status == 0) {
    mustchange_ = 0;
    if (q_.kind == 1 && !admit()) return false;
  }
  if (!sendreply(c_->client_sock, HPS_REPLY_PWCHANGE, status, empty, 0)) return false;
  return status == 0;
}

ZORCONN *Login::run() {
  hskeyset(hps_key_clean, reinterpret_cast<void *>(hpsthrclean));
  hskeyset(hps_key_conn, c_);
  if (!buf_.grow(kBufSize)) {
    hslog("Unable to allocate memory: Tag=%s Line=%d\n", "init_conn.0", __LINE__);
    return close();
  }
  const int sock = c_->client_sock;
  ipof(c_, ip_);
  timeouts(sock, gcb_->login_silence);
  nodelay(sock);
  // The nonce only has to be unpredictable: peers echo it.
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return close();
  nonce_ = static_cast<int32_t>(r);
  uint8_t nb[4];
  hpsput32(nb, nonce_);
  (void)snetsendall(sock, nb, 4);

  int32_t code = 0;
  int n = readreq(sock, buf_, &code, ip_, true);
  if (n < 0) return close();
  bool ok = parse(buf_.p, n, &q_);
  explicit_bzero(buf_.p, static_cast<size_t>(buf_.cap));
  if (!ok || q_.echo != nonce_) {
    if (hps_verbose) hslog("Error: validating SERVER_INIT method from IP: %s\n", ip_);
    return close();
  }
  if (q_.nsecho != gcb_->nonce) {
    if (hps_verbose) hslog("Error validating SERVER_INIT method from IP: %s\n", ip_);
    return close();
  }
  hslog("ZOR client connection made\n");
  hslog("ZOR Client IP address: %s\n", ip_);
  std::snprintf(c_->user, sizeof c_->user, "%s", q_.user);
  std::snprintf(c_->node, sizeof c_->node, "%s", q_.node);
  std::snprintf(c_->osuser, sizeof c_->osuser, "%s", q_.osuser);

  if (!authenticate()) return close();
  explicit_bzero(q_.password.s, sizeof q_.password.s);
  if (!withinlimits()) {
    explicit_bzero(q_.newpw.s, sizeof q_.newpw.s);
    return close();
  }

  int32_t status = 0;
  if (q_.newpwlen > 0) {
    if (gcb_->ldap != nullptr || metaon(gcb_)) {
      status = 5;
    } else if (!dbchecked_ || gcb_->pw_readonly) {
      status = 2;
    } else {
      hpslock(gcb_);
      status = changestatus(pwchange(gcb_->pwdb, q_.user, q_.newpw.s));
      hpsunlock(gcb_);
      if (status == 0) mustchange_ = 0;
    }
  }
  explicit_bzero(q_.newpw.s, sizeof q_.newpw.s);
  if (q_.kind == 0) {
    int32_t s = q_.shared;
    if (s != 0 && s != 1) {
      int32_t len = 0;
      s = 0;
      if (gcb_->low == nullptr || hsoptget(gcb_->low, "SHRUSRPRXY", &s, &len) != 0) s = 0;
    }
    c_->shared_proxy = s;
  }

  // The init packet: length 44 (host order), the token, the client's account name.
  std::memset(&packet_, 0, sizeof packet_);
  packet_.length = 44;
  std::memcpy(packet_.token, tok_.b, sizeof packet_.token);
  std::memcpy(packet_.osuser, c_->osuser, strnlen(c_->osuser, 8));

  // A record-level client's packet is all it shows the proxy: the proxy admits it only on this record,
  // written before the reply (after the password change when one is still due).
  if (q_.kind == 1 && mustchange_ == 0 && !admit()) return close();

  uint8_t body[512];
  int b = 0;
  auto put = [&](int32_t v) {
    hpsput32(body + b, v);
    b += 4;
  };
  auto text = [&](const char *t, int len) {
    put(len);
    std::memcpy(body + b, t, static_cast<size_t>(len));
    b += len;
  };
  put(0);
  put(gcb_->regA);
  put(0);
  put(0);
  put(gcb_->regB);
  put(mustchange_);
  text(group_, static_cast<int>(strnlen(group_, 8)));
  put(gcb_->rl_port);
  text(reinterpret_cast<const char *>(&packet_), 44);
  char gport[16] = "";
  if (gcb_->gridnode != nullptr) std::snprintf(gport, sizeof gport, "%d", gcb_->gridport);
  text(gcb_->gridnode != nullptr ? gcb_->gridnode : "", gcb_->gridnode != nullptr ? static_cast<int>(strnlen(gcb_->gridnode, 256)) : 0);
  text(gport, static_cast<int>(std::strlen(gport)));
  put(q_.kind == 1 ? 0 : levelindex_);
  put(q_.kind == 0 ? c_->shared_proxy : 0);
  static_assert(sizeof body >= 4 * 13 + 8 + 44 + 256 + 16 + 8 + 60, "login reply body room");
  if (!sendreply(sock, HPS_REPLY_LOGIN, status, body, b)) return close();

  if (mustchange_ == 1 && q_.newpwlen == 0 && !secondround()) return close();

  if (q_.kind == 1 || q_.kind == 2) {
    if (q_.kind == 1) {
      hslog("VORN User %s, OS User %s at node %s has connected to Record Level Proxy\n", hpsshown(c_->user).c_str(),
            hpsshown(c_->osuser).c_str(), hpsshown(c_->node).c_str());
    }
    lastbyte(sock);
    return close();
  }
  // An expired password that was not changed in this login starts nothing.
  if (mustchange_ != 0) return close();
  timeouts(sock, 0);
  buf_.release();
  if (hpsspawn(c_, &packet_, q_.flags, levelindex_) != 0) return close();
  hskeyset(hps_key_conn, nullptr);
  std::fflush(stdout);
  return c_;
}

}  // namespace

bool hpspeerok(int sock, const char *claimed) {
  uid_t uid = 0;
  if (hssockpeeruid(sock, &uid) != 0) return false;
  if (uid == geteuid()) return true;
  if (claimed == nullptr) return false;
  passwd pw{}, *found = nullptr;
  char b[1024];
  if (getpwuid_r(uid, &pw, b, sizeof b, &found) != 0 || found == nullptr) return false;
  // The claim is the account's name, whole or cut to the token's 8 characters, in any letter case: a longer
  // claim that only begins with the account's first 8 characters is another name.
  char a[9], c[9];
  upper8(a, found->pw_name);
  upper8(c, claimed);
  if (c[0] == 0 || std::strcmp(a, c) != 0) return false;
  return std::strlen(claimed) <= 8 || strcasecmp(claimed, found->pw_name) == 0;
}


bool hpsingroup(hps_gcb_t *gcb, const char user[8], const char group[8]) {
  char name[9], X[8];
  std::memcpy(name, user, 8);
  name[8] = 0;
  for (int i = 0; i < 8; i++) X[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(group[i])));
  bool member = false;
  hpslock(gcb);
  pw_db_t *db = gcb->pwdb;
  if (db != nullptr) {
    pwsetname(db, name);
    if (pwfind(db) == 0 && db->lastrows > 0) {
      pw_rec_t rec;
      pwunpack(db, db->rbuf, &rec);
      for (int i = 0; i < pwlayout(db); i++)
        if (std::memcmp(rec.b + PW_GROUPS + 8 * i, X, 8) == 0) member = true;
      explicit_bzero(rec.b, sizeof rec.b);
    }
  }
  hpsunlock(gcb);
  return member;
}

bool hpsknown(hps_gcb_t *gcb, const char *user) {
  if (user == nullptr || user[0] == '\0') return false;
  char name[9] = {};
  std::memcpy(name, user, strnlen(user, 8));
  bool found = false;
  hpslock(gcb);
  pw_db_t *db = gcb->pwdb;
  if (db != nullptr) {
    pwsetname(db, name);
    found = pwfind(db) == 0 && db->lastrows > 0;
  }
  hpsunlock(gcb);
  return found;
}

bool hpsguestok(hps_gcb_t *gcb) { return gcb->low != nullptr && hsoptyes(gcb->low, "GUESTLOGIN") == 1; }

void *init_conn(void *conn) {
  Login l(static_cast<ZORCONN *>(conn));
  ZORCONN *c = l.run();
  hskeyset(hps_key_clean, nullptr);
  return c;
}
