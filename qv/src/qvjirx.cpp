// The metadata-server client extension "qvjirx": TCP to the server of the record, SCRAM-SHA-256 over the
// length-framed messages of qvjirx.h, each receive bounded in time. Copies of the password and the keys
// derived from it are wiped before the call returns.
#include "qvjirx.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>

#include "qvmkint.h"
#include "qvscram.h"
#include "qvutf.h"

namespace {

constexpr int kWaitMs = 30000;  // the longest wait for a connection or an answer

struct Conn : qv_jirxconn_t {
  int sock = -1;
};

qv_rc_t connrelease(qv_jirxconn_t *c) {
  auto *k = static_cast<Conn *>(c);
  if (k->sock >= 0) close(k->sock);
  delete k;
  return QV_OK;
}
const qv_jirxconn_ops connops = {connrelease};

void note(qv_journal_t *j, const std::string &text) {
  if (j == nullptr) return;
  std::u16string u = qvutf16(text);
  j->ops->write(j, u.data(), u.size());
}

bool utf8(const char16_t *p, int32_t n, std::string *out) {
  if (n < 0 || (n > 0 && p == nullptr)) return false;
  std::u16string u(p != nullptr ? p : u"", static_cast<size_t>(n));
  // Room for the longest result first (a unit gives at most 3 bytes, a pair 4): a text that grew by steps
  // would leave its earlier buffers, a password among them, freed unwiped.
  out->reserve(static_cast<size_t>(n) * 3);
  bool ok = qvutf8(u.c_str(), *out);
  for (char16_t &c : u) c = 0;
  return ok;
}

// A connected socket, or -1; waits at most kWaitMs for the connection.
int dial(const std::string &host, int port) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  std::string p = std::to_string(port);
  if (getaddrinfo(host.c_str(), p.c_str(), &hints, &res) != 0 || res == nullptr) return -1;
  int s = -1;
  for (addrinfo *a = res; a != nullptr && s < 0; a = a->ai_next) {
    s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) continue;
    int r = connect(s, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      pollfd pf{s, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (poll(&pf, 1, kWaitMs) == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) r = 0;
    }
    if (r != 0) {
      close(s);
      s = -1;
    }
  }
  freeaddrinfo(res);
  if (s >= 0) {
    timeval tv{kWaitMs / 1000, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  return s;
}

qv_rc_t jconnect(qv_ext_t *, const qv_jirxinfo_t *info, qv_journal_t *journal, qv_jirxconn_t **out) {
  if (info == nullptr || out == nullptr || info->port <= 0 || info->port > 65535) return QV_E_INVALID;
  *out = nullptr;
  std::string host, user, password;
  // Wiped on every way out, also when the password is refused half converted.
  struct Wipe {
    std::string &s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{password};
  if (!utf8(info->server, info->serverlen, &host) || !utf8(info->principal, info->principallen, &user) ||
      !utf8(info->password, info->passwordlen, &password)) {
    return QV_E_INVALID;
  }
  int s = dial(host, info->port);
  if (s < 0) {
    note(journal, "metadata server " + host + ":" + std::to_string(info->port) + " cannot be reached");
    return QV_JIRX_UNREACHABLE;
  }
  auto fail = [&](qv_rc_t rc, const char *why) {
    note(journal, std::string("metadata server authentication of ") + user + ": " + why);
    close(s);
    return rc;
  };
  unsigned char rnd[18];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return fail(QV_E_FAILED, "no random bytes");
  const std::string cnonce = qvscram::b64(rnd, sizeof rnd);
  const std::string bare = "n=" + qvscram::escname(user) + ",r=" + cnonce;
  std::string first;
  if (!qvscram::sendmsg(s, "n,," + bare) || !qvscram::recvmsg(s, &first, kWaitMs)) {
    return fail(QV_JIRX_PROTOCOL, "no first answer");
  }
  std::string nonce, salt64, salt, iter;
  if (qvscram::attr(first, 'e', &iter)) return fail(QV_JIRX_REFUSED, "refused");
  if (!qvscram::attr(first, 'r', &nonce) || !qvscram::attr(first, 's', &salt64) || !qvscram::attr(first, 'i', &iter) ||
      nonce.compare(0, cnonce.size(), cnonce) != 0 || nonce.size() <= cnonce.size() || !qvscram::unb64(salt64, &salt)) {
    return fail(QV_JIRX_PROTOCOL, "malformed first answer");
  }
  long rounds = std::strtol(iter.c_str(), nullptr, 10);
  if (rounds < 1 || rounds > 10000000) return fail(QV_JIRX_PROTOCOL, "bad round count");
  qvscram::Keys k;
  if (!qvscram::derive(password, salt, static_cast<int>(rounds), &k)) return fail(QV_E_FAILED, "derivation failed");
  const std::string without = "c=biws,r=" + nonce;
  const std::string authmsg = bare + "," + first + "," + without;
  unsigned char sig[qvscram::kHash], proof[qvscram::kHash], ssig[qvscram::kHash];
  qvscram::hmac(k.stored, qvscram::kHash, authmsg, sig);
  for (size_t i = 0; i < qvscram::kHash; i++) proof[i] = k.client[i] ^ sig[i];
  qvscram::hmac(k.server, qvscram::kHash, authmsg, ssig);
  std::string final;
  bool sent = qvscram::sendmsg(s, without + ",p=" + qvscram::b64(proof, sizeof proof));
  OPENSSL_cleanse(proof, sizeof proof);
  if (!sent || !qvscram::recvmsg(s, &final, kWaitMs)) return fail(QV_JIRX_PROTOCOL, "no final answer");
  std::string v, want = qvscram::b64(ssig, sizeof ssig);
  if (qvscram::attr(final, 'e', &v)) return fail(QV_JIRX_REFUSED, "refused");
  // The server proves it knows the verifier too: a false signature is no acceptance.
  if (!qvscram::attr(final, 'v', &v) || v.size() != want.size() || CRYPTO_memcmp(v.data(), want.data(), v.size()) != 0) {
    return fail(QV_JIRX_PROTOCOL, "false server signature");
  }
  auto *c = new (std::nothrow) Conn;
  if (c == nullptr) return fail(QV_E_NOMEM, "no memory");
  c->ops = &connops;
  c->sock = s;
  *out = c;
  return QV_OK;
}

const qv_jirx_ops jirxops = {jconnect};

qv_rc_t make(qvroot *root, qv_pool_t *, qv_ext_t **out) { return qvextplain(root, "qvjirx", &jirxops, out); }

}  // namespace

QV_EXTENSION("qvjirx", make);
