// The supervisor's login handshake: the fuzzer's bytes are what a client sends to an accepted client
// connection, read and answered by the supervisor's own login thread (init_conn) on its connection block, as
// the listener starts it. The connection is a socket pair or a real loopback TCP connection (whose far end
// the kernel's socket table names as this process's own account, so trusted and backup logins are decided
// too). With bit 6 of the first byte the bytes are an operator's instead, read by the operator port's
// connection thread (Oper): its handshake, login (password, guest or trusted) and reply. Only the operator's
// first frame is sent, since the requests after a login include running shell commands.
//
// The password database is a scratch one with a few users (one expired, one ACL-special, one tied to another
// address); rows a login changed (stamps, strikes, passwords) are put back after each input, so every input
// meets the same database. A login that would start a data server fails at its control connection (the
// block has no control listener), so no process is started.
//
// Every login the supervisor answers is checked against what the input could prove: without the kernel's
// word on the caller (a socket pair has none) an admitted token must name a user of the database whose
// password the input carries, or the guest (the only identity of a -noacl server), with the ACL-special
// class only for a user holding the right and a group among the user's own (or none). An admission the
// input does not justify aborts as a crash does.
//
// Input: byte 0 chooses the world (bit 0 -noacl, bit 1 TCP, bit 2 password database read-only, bit 3 a
// record-level proxy to admit to, bit 4 a grid server, bit 5 option levels, bit 6 the operator port). The
// rest is frames:
//   op & 0x80: raw bytes, a length byte and that many bytes sent as they are;
//   otherwise a request: op bit 0 takes the code from 4 more bytes (else 24, or 45 for the operator port),
//   bit 1 the header's total from 4 more bytes (else 12 + the plain length), then a 2-byte big-endian plain
//   length and the plain body, sent encoded as a client would (the operator port's header words in host
//   order). In a plain body every "NONC" becomes the supervisor's nonce (random per connection); the name
//   server's nonce is "NSNC" itself.
//
// With HPLOGIN_SEEDS=<dir> in the environment the target writes a seed corpus of well-formed logins of every
// kind into <dir> and exits, e.g.
//   HPLOGIN_SEEDS=seeds build-fuzz/bin/fuzz_hplogin; build-fuzz/bin/fuzz_hplogin -close_fd_mask=1 corpus seeds
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dapub.h"
#include "hpsgcb.h"
#include "hpslogin.h"
#include "hpsoper.h"
#include "hsenc64.h"
#include "hsglobal.h"
#include "hptok.h"
#include "hsthread.h"
#include "pwvalid.h"

namespace {

constexpr int32_t kNsNonce = 0x4E534E43;  // "NSNC"

[[noreturn]] void fuzz_fail(const char *what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

struct User {
  const char *name, *password;
  bool expired;
  uint8_t rights;
  const char *ip;
};
const User kUsers[] = {
    {"fuzz", "Fuzz1234", false, 0x01, ""},
    {"old", "Old12345", true, 0x41, ""},
    {"spec", "Spec1234", false, 0x85, ""},
    {"far", "Far12345", false, 0x01, "10.9.8.7"},
};
// The identities an admitted token may carry without the kernel's word: name, password, ACL-special right,
// groups. The guest has no password.
struct Identity {
  const char *user, *password;
  bool special;
  const char *groups[3];
};
const Identity kIdentities[] = {
    {"ROOT    ", "R00tpass", true, {"WHEEL   ", nullptr, nullptr}},
    {"FUZZ    ", "Fuzz1234", false, {"STAFF   ", "DEV     ", nullptr}},
    {"OLD     ", "Old12345", false, {"STAFF   ", "DEV     ", nullptr}},
    {"SPEC    ", "Spec1234", true, {"STAFF   ", "DEV     ", nullptr}},
    {"ANONYMOU", nullptr, false, {nullptr, nullptr, nullptr}},
};
const char *const kNames[] = {"root", "fuzz", "old", "spec", "far"};

// The password verifier's derivation runs in the crypto library, whose allocations (several per round, a
// hundred thousand rounds) would all go through the sanitizer's allocator and make one login take half a
// second. The library is not what is fuzzed here, so its heap is the C library's own.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);
void *cmalloc(size_t n, const char *, int) { return __libc_malloc(n); }
void *crealloc(void *p, size_t n, const char *, int) { return __libc_realloc(p, n); }
void cfree(void *p, const char *, int) { __libc_free(p); }
void nativecrypto() {
  void *lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_GLOBAL);
  using setfn = int (*)(void *(*)(size_t, const char *, int), void *(*)(void *, size_t, const char *, int),
                        void (*)(void *, const char *, int));
  auto set = lib != nullptr ? reinterpret_cast<setfn>(dlsym(lib, "CRYPTO_set_mem_functions")) : nullptr;
  if (set == nullptr || set(cmalloc, crealloc, cfree) != 1)
    std::fprintf(stderr, "fuzz: the crypto library keeps its allocator (logins are slow)\n");
}

struct World {
  hps_gcb_t *gcb = nullptr;
  std::vector<std::vector<uint8_t>> rows;  // each name's row as made, put back after every input
  int listener = -1;
  sockaddr_in at{};
  int closedport = -1;    // bound, never listening: a connection to it is refused
  sockaddr_in refusing{};
  int proxy[2] = {-1, -1};
  ZORCONN *recl = nullptr;
};

World *world() {
  static World *w = []() -> World * {
    nativecrypto();
    if (hsgblinit() != 0 || dainit() != 0) return nullptr;
    auto *v = new World;
    auto *gcb = new hps_gcb_t;
    std::memcpy(gcb->tag, "SGCB", 4);
    hsmutexinit(&gcb->lock, nullptr, "hps_gcb");
    hsmutexinit(&gcb->cmdlock, nullptr, "hps_cmd");
    gcb->nonce = kNsNonce;
    gcb->regA = 7;
    gcb->regB = 9;
    gcb->rl_port = 4321;
    gcb->login_silence = 5;
    hps_gcb = gcb;
    if (hs_abort_routine_key == nullptr && hskeycreate(&hs_abort_routine_key, nullptr) != 0) return nullptr;
    hps_key_clean = hs_abort_routine_key;
    if (hskeycreate(&hps_key_conn, nullptr) != 0 || hskeycreate(&hps_key_buf, nullptr) != 0) return nullptr;
    std::snprintf(hps_myaddr, sizeof hps_myaddr, "%s", "127.0.0.1");

    char tmpl[] = "/tmp/hplogin_fuzz.XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (dir == nullptr) return nullptr;
    static std::string acldir = dir;
    gcb->acldir = acldir.c_str();
    std::atexit([] { std::filesystem::remove_all(acldir); });
    pw_db_t *db = nullptr;
    if (pwopen(&db, dir, AC_UPDATE) != PW_RC_NOTABLE) return nullptr;
    if (pwsetrec(db, "root", "R00tpass", "", 0x84, 86400, "wheel", 0x7FFFFFFF, nullptr) != 0) return nullptr;
    if (pwcreatelabel(db, "Ver 3.01") != 0) return nullptr;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const std::string last = std::to_string(now - 10);
    for (const User &u : kUsers) {
      uint8_t ver[PW_PWLEN];
      if (pwverifier(u.name, u.password, ver) != 0) return nullptr;
      const std::string stamp = std::to_string(u.expired ? 0 : now - 100);
      // No limit of failed logins: a locked user would change what later inputs meet.
      if (pwadduser(db, u.name, stamp.c_str(), ver, u.ip, u.rights, 86400, "staff dev", nullptr, 0, 0x7FFFFFFF,
                    last.c_str(), 0, nullptr, 0x7FFFFFFF) != 0)
        return nullptr;
    }
    for (const char *name : kNames) {
      pwsetname(db, name);
      if (pwfind(db) != 0 || db->lastrows != 1) return nullptr;
      v->rows.emplace_back(db->rbuf, db->rbuf + pwrowlen(db));
    }
    gcb->pwdb = db;

    v->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    v->at.sin_family = AF_INET;
    v->at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof v->at;
    if (bind(v->listener, reinterpret_cast<sockaddr *>(&v->at), sizeof v->at) != 0 ||
        getsockname(v->listener, reinterpret_cast<sockaddr *>(&v->at), &n) != 0 || listen(v->listener, 16) != 0)
      return nullptr;
    v->closedport = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    v->refusing = v->at;
    v->refusing.sin_port = 0;
    n = sizeof v->refusing;
    if (bind(v->closedport, reinterpret_cast<sockaddr *>(&v->refusing), sizeof v->refusing) != 0 ||
        getsockname(v->closedport, reinterpret_cast<sockaddr *>(&v->refusing), &n) != 0)
      return nullptr;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, v->proxy) != 0) return nullptr;
    v->recl = hpsconnnew(gcb, "RECL");
    v->recl->ctl = v->proxy[0];
    v->gcb = gcb;
    return v;
  }();
  return w;
}

// Puts back every row a login changed.
void restore(World *w) {
  pw_db_t *db = w->gcb->pwdb;
  for (size_t i = 0; i < w->rows.size(); ++i) {
    pwsetname(db, kNames[i]);
    if (pwfind(db) != 0 || db->lastrows != 1) std::abort();
    if (std::memcmp(db->rbuf, w->rows[i].data(), w->rows[i].size()) == 0) continue;
    std::memcpy(db->rbuf, w->rows[i].data(), w->rows[i].size());
    if (pwupdate(db) != 0) std::abort();
  }
}

void put32(std::vector<uint8_t> &b, uint32_t v, bool host = false) {
  if (host) {
    const auto *q = reinterpret_cast<const uint8_t *>(&v);
    b.insert(b.end(), q, q + 4);
    return;
  }
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// The client's bytes of the frames (at most `most`), with the nonce put in; `host`: header words in host order.
std::vector<uint8_t> frames(const uint8_t *p, size_t n, uint32_t nonce, bool host, int most) {
  std::vector<uint8_t> out;
  size_t i = 0;
  auto take32 = [&](uint32_t *v) {
    if (i + 4 > n) return false;
    *v = static_cast<uint32_t>(p[i]) << 24 | static_cast<uint32_t>(p[i + 1]) << 16 |
         static_cast<uint32_t>(p[i + 2]) << 8 | p[i + 3];
    i += 4;
    return true;
  };
  for (int f = 0; i < n && f < most; ++f) {
    const uint8_t op = p[i++];
    if (op & 0x80) {
      if (i >= n) break;
      size_t len = p[i++];
      if (len > n - i) len = n - i;
      out.insert(out.end(), p + i, p + i + len);
      i += len;
      continue;
    }
    uint32_t code = host ? HPSO_INIT : 24, total = 0;
    if ((op & 1) && !take32(&code)) break;
    const bool settotal = (op & 2) != 0;
    if (settotal && !take32(&total)) break;
    if (i + 2 > n) break;
    size_t len = static_cast<size_t>(p[i]) << 8 | p[i + 1];
    i += 2;
    if (len > n - i) len = n - i;
    std::vector<uint8_t> body(p + i, p + i + len);
    i += len;
    for (size_t k = 0; k + 4 <= body.size(); ++k) {
      if (std::memcmp(body.data() + k, "NONC", 4) == 0) {
        for (int s = 0; s < 4; ++s) body[k + static_cast<size_t>(s)] = static_cast<uint8_t>(nonce >> (24 - 8 * s));
        k += 3;
      }
    }
    const size_t enc = static_cast<size_t>(hsenc64len(static_cast<int64_t>(len)));
    body.resize(enc + 8);
    if (hsenc64k(body.data(), static_cast<int>(len), static_cast<int>(enc)) != 0) break;
    put32(out, code, host);
    put32(out, settotal ? total : static_cast<uint32_t>(12 + len), host);
    out.insert(out.end(), {'M', 'E', 'T', 'H'});
    out.insert(out.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(enc));
  }
  return out;
}

int32_t be32(const uint8_t *p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                              static_cast<uint32_t>(p[2]) << 8 | p[3]);
}

// The token of the first reply the client received, when it holds one: a login reply's init packet, or
// the operator port's INIT reply.
bool replytoken(const std::vector<uint8_t> &in, bool oper, uint8_t plain[HP_TOKPLAIN]) {
  if (in.size() < 20 || std::memcmp(in.data() + 8, "REPL", 4) != 0) return false;
  int32_t type = 0, total = 0;
  if (oper) {
    std::memcpy(&type, in.data(), 4);
    std::memcpy(&total, in.data() + 4, 4);
    if (type != HPSO_INITREPLY) return false;
  } else {
    type = be32(in.data());
    total = be32(in.data() + 4);
    if (type != HPS_REPLY_LOGIN) return false;
  }
  const int n = oper ? 44 : total - 20;
  if (n < 0 || n > 4096) return false;
  const size_t enc = static_cast<size_t>(hsenc64len(n));
  if (in.size() < 20 + enc) return false;
  std::vector<uint8_t> b(in.begin() + 20, in.begin() + 20 + static_cast<std::ptrdiff_t>(enc));
  if (hsdec64k(b.data(), static_cast<int>(enc), n) != 0) fuzz_fail("a reply body that does not decode");
  b.resize(static_cast<size_t>(n));
  hp_usertok_t t;
  if (oper) {
    std::memcpy(t.b, b.data() + 8, HP_TOKLEN);
  } else {
    // Six words, the group text, the proxy port, then the init packet's text: its length word, the token.
    size_t at = 24;
    if (at + 4 > b.size()) fuzz_fail("a login reply cut short");
    at += 4 + static_cast<size_t>(be32(b.data() + at)) + 4;
    if (at + 4 + 44 > b.size() || be32(b.data() + at) != 44) fuzz_fail("a login reply without its init packet");
    std::memcpy(t.b, b.data() + at + 4 + 4, HP_TOKLEN);
  }
  if (hptokplain(&t, plain) != 0) fuzz_fail("a reply token that does not decode");
  return true;
}

// Whether the input justifies the admitted token (see the head of the file).
void judge(const uint8_t plain[HP_TOKPLAIN], const uint8_t *data, size_t size, bool noacl) {
  for (const Identity &id : kIdentities) {
    if (std::memcmp(plain, id.user, 8) != 0) continue;
    if (noacl && id.password != nullptr) fuzz_fail("a -noacl server admitted someone other than the guest");
    if (id.password != nullptr && memmem(data, size, id.password, std::strlen(id.password)) == nullptr)
      fuzz_fail("a login admitted without its password");
    if ((plain[16] & HP_TOKCLS_SPECIAL) != 0 && !id.special) fuzz_fail("ACL-special rights the user lacks");
    if (std::memcmp(plain + 8, "        ", 8) == 0) return;
    for (const char *g : id.groups)
      if (g != nullptr && std::memcmp(plain + 8, g, 8) == 0) return;
    fuzz_fail("a group the user is not in");
  }
  fuzz_fail("a token of no identity the input could prove");
}

// The descriptors the process has open.
size_t openfds() {
  size_t n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

bool readn(int s, void *p, size_t n) {
  auto *c = static_cast<char *>(p);
  while (n > 0) {
    ssize_t r = recv(s, c, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The seed corpus: a login request of each method and kind, the password-change round, operator logins.
using Bytes = std::vector<uint8_t>;
void text(Bytes &b, const std::string &t) {
  put32(b, static_cast<uint32_t>(t.size()));
  b.insert(b.end(), t.begin(), t.end());
}
Bytes frame(const Bytes &body, int32_t code = 0) {
  Bytes f{static_cast<uint8_t>(code != 0 ? 1 : 0)};
  if (code != 0) put32(f, static_cast<uint32_t>(code));
  f.push_back(static_cast<uint8_t>(body.size() >> 8));
  f.push_back(static_cast<uint8_t>(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}
struct Init {
  std::string user, password, newpw, group;
  int32_t method = 0, kind = 2, shared = 0;
};
Bytes login(const Init &i) {
  Bytes b;
  text(b, i.user);
  put32(b, 0);
  text(b, i.password);
  b.insert(b.end(), {'N', 'O', 'N', 'C'});
  text(b, "testnode");
  b.insert(b.end(), {'N', 'O', 'N', 'C'});
  put32(b, static_cast<uint32_t>(i.method));
  b.insert(b.end(), {'N', 'S', 'N', 'C'});
  text(b, i.newpw);
  text(b, i.group);
  put32(b, static_cast<uint32_t>(i.kind));
  const std::string os = "tester  ";
  b.insert(b.end(), os.begin(), os.end());
  put32(b, static_cast<uint32_t>(i.shared));
  return frame(b);
}
Bytes change(const std::string &user, const std::string &pw) {
  Bytes b{'N', 'O', 'N', 'C'};
  text(b, user);
  text(b, pw);
  return frame(b, 50);
}
Bytes operinit(const std::string &user, const std::string &pw, int32_t special, int32_t trusted,
               const std::string &group) {
  Bytes b;
  text(b, user);
  put32(b, 0);
  text(b, pw);
  b.insert(b.end(), {'N', 'O', 'N', 'C'});
  text(b, "opnode");
  put32(b, 0);
  put32(b, static_cast<uint32_t>(special));
  put32(b, static_cast<uint32_t>(trusted));
  text(b, group.empty() ? group : group + std::string(1, '\0'));
  return frame(b);
}
void seeds(const char *dir) {
  auto cat = [](uint8_t mode, std::initializer_list<Bytes> parts) {
    Bytes out{mode};
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::pair<const char *, Bytes> all[] = {
      {"normal", cat(0, {login({.user = "fuzz", .password = "Fuzz1234"})})},
      {"kind0", cat(0, {login({.user = "fuzz", .password = "Fuzz1234", .kind = 0, .shared = 5})})},
      {"trusted", cat(2, {login({.user = "someone", .group = "grp", .method = -2})})},
      {"trusted_pair", cat(0, {login({.user = "fuzz", .group = "dev", .method = -2})})},
      {"backup", cat(2, {login({.user = "root", .method = -1})})},
      {"expired", cat(0, {login({.user = "old", .password = "Old12345"}), change("old", "New12345")})},
      {"expired_ro", cat(4, {login({.user = "old", .password = "Old12345"}), change("x", "New12345")})},
      {"expired_rl", cat(8, {login({.user = "old", .password = "Old12345", .kind = 1}), change("old", "New12345")})},
      {"proxy", cat(8, {login({.user = "fuzz", .password = "Fuzz1234", .kind = 1}), Bytes{0x80, 1, 'A'}})},
      {"noacl", cat(1, {login({.user = "anybody", .password = "x"})})},
      {"inrequest", cat(0, {login({.user = "fuzz", .password = "Fuzz1234", .newpw = "Fuzz9876"})})},
      {"inrequest_same", cat(0, {login({.user = "old", .password = "Old12345", .newpw = "Old12345"})})},
      {"special", cat(48, {login({.user = "spec", .password = "Spec1234", .group = "staff", .method = 1})})},
      {"address", cat(0, {login({.user = "far", .password = "Far12345"})})},
      {"group9", cat(0, {login({.user = "fuzz", .password = "Fuzz1234", .group = "staffstaf"})})},
      {"guest", cat(0, {login({.user = "anonymous"})})},
      {"wrongpw", cat(0, {login({.user = "fuzz", .password = "Wrong123"})})},
      {"raw", Bytes{0, 0x80, 12, 0, 0, 0, 24, 0, 0, 0, 40, 'M', 'E', 'T', 'H'}},
      {"op_password", cat(64, {operinit("fuzz", "Fuzz1234", 0, 0, "")})},
      {"op_special", cat(64, {operinit("spec", "Spec1234", 1, 0, "staff")})},
      {"op_trusted", cat(66, {operinit("root", "", 1, 1, "")})},
      {"op_trusted_group", cat(66, {operinit("fuzz", "", 0, 1, "dev")})},
      {"op_noacl", cat(65, {operinit("x", "y", 0, 0, "")})},
      {"op_expired", cat(64, {operinit("old", "Old12345", 0, 0, "")})},
  };
  for (const auto &[name, bytes] : all) {
    std::ofstream f(std::filesystem::path(dir) / name, std::ios::binary);
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (const char *dir = std::getenv("HPLOGIN_SEEDS")) {
    std::filesystem::create_directories(dir);
    seeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  World *w = world();
  if (w == nullptr) {
    std::fprintf(stderr, "fuzz: the login world could not be made\n");
    std::abort();
  }
  if (size == 0) return 0;
  const size_t fds = openfds();
  const uint8_t mode = data[0];
  hps_gcb_t *gcb = w->gcb;
  gcb->noacl = mode & 1;
  gcb->pw_readonly = (mode >> 2) & 1;
  gcb->children = (mode & 8) ? w->recl : nullptr;
  static char gridnode[] = "gridhost";
  gcb->gridnode = (mode & 16) ? gridnode : nullptr;
  gcb->gridport = 7777;
  for (int k = 0; k < 3; ++k) gcb->levels[k] = (mode & 32) ? 10 + k : -1;

  int client = -1, server = -1;
  sockaddr_in peer{};
  if (mode & 2) {
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client, reinterpret_cast<sockaddr *>(&w->at), sizeof w->at) != 0) std::abort();
    socklen_t n = sizeof peer;
    server = accept4(w->listener, reinterpret_cast<sockaddr *>(&peer), &n, SOCK_CLOEXEC);
    if (server < 0) std::abort();
  } else {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    server = sv[0];
    client = sv[1];
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  const bool oper = (mode & 64) != 0;

  std::vector<uint8_t> received;
  std::thread writer([&] {
    uint8_t nb[4];
    if (readn(client, nb, 4)) {
      const uint32_t nonce = static_cast<uint32_t>(nb[0]) << 24 | static_cast<uint32_t>(nb[1]) << 16 |
                             static_cast<uint32_t>(nb[2]) << 8 | nb[3];
      const std::vector<uint8_t> out = frames(data + 1, size - 1, nonce, oper, oper ? 1 : 1 << 30);
      size_t off = 0;
      while (off < out.size()) {
        ssize_t r = send(client, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (r <= 0) break;
        off += static_cast<size_t>(r);
      }
    }
    shutdown(client, SHUT_WR);
    char buf[4096];
    ssize_t r;
    while ((r = recv(client, buf, sizeof buf, 0)) > 0) received.insert(received.end(), buf, buf + r);
  });
  hs_thread_t *t = nullptr;
  void *result = nullptr;
  if (oper) {
    auto *o = new hps_ocb_t;
    o->gcb = gcb;
    o->sock = server;
    o->peer = peer;
    if (hsthrcreate(nullptr, nullptr, Oper, o, 0, &t) != 0) std::abort();
    hsthrjoin(t, &t, &result);
  } else {
    ZORCONN *c = hpsconnnew(gcb, "SCON");
    c->client_sock = server;
    c->client_addr = peer;
    c->level = 3;
    // No control listener: a login that gets as far as a data server start fails at its control connection.
    c->ctl_addr = w->refusing;
    if (hsthrcreate(nullptr, nullptr, init_conn, c, 0, &t) != 0) std::abort();
    hsthrjoin(t, &t, &result);
    if (result != nullptr) {
      std::fprintf(stderr, "fuzz: a login started a data server\n");
      std::abort();
    }
  }
  shutdown(client, SHUT_RDWR);
  writer.join();
  // An abortive close, so that no connection of the run waits in TIME_WAIT.
  linger lg{1, 0};
  setsockopt(client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(client);
  // A connection without the kernel's word proves only what its bytes carry.
  uint8_t plain[HP_TOKPLAIN];
  if ((mode & 2) == 0 && replytoken(received, oper, plain)) judge(plain, data, size, gcb->noacl != 0);
  char drain[512];
  while (recv(w->proxy[1], drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  restore(w);
  // A connection's end closes every descriptor it had (the client's socket, its control listener).
  if (openfds() > fds) fuzz_fail("a descriptor left open");
  return 0;
}
