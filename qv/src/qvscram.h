// SCRAM-SHA-256 (RFC 5802 with the hash of RFC 7677) pieces shared by the metadata client "qvjirx" and the
// stand-in metadata server: the salted password and its keys, the proof and the signatures, base64, the
// user-name escaping and the attribute reader, and the 4-byte length framing of the messages on the wire.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace qvscram {

constexpr size_t kHash = 32;
constexpr uint32_t kMaxMessage = 4096;  // the longest message either side accepts
constexpr int kIterations = 4096;       // RFC 7677's minimum

inline std::string b64(const unsigned char *p, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}
inline std::string b64(const std::string &s) { return b64(reinterpret_cast<const unsigned char *>(s.data()), s.size()); }
// Decodes base64 (padding honoured); false for a malformed text.
inline bool unb64(const std::string &in, std::string *out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  std::string o(in.size() / 4 * 3, '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(o.data()), reinterpret_cast<const unsigned char *>(in.data()),
                            static_cast<int>(in.size()));
  if (len < 0) return false;
  size_t pad = in[in.size() - 1] == '=' ? (in[in.size() - 2] == '=' ? 2 : 1) : 0;
  o.resize(static_cast<size_t>(len) - pad);
  *out = std::move(o);
  return true;
}

inline void hmac(const unsigned char *key, size_t keylen, const std::string &msg, unsigned char out[kHash]) {
  unsigned int n = kHash;
  HMAC(EVP_sha256(), key, static_cast<int>(keylen), reinterpret_cast<const unsigned char *>(msg.data()), msg.size(), out, &n);
}

// The keys of a password: StoredKey and ServerKey (and ClientKey, which only the client keeps).
struct Keys {
  unsigned char client[kHash], stored[kHash], server[kHash];
  ~Keys() { OPENSSL_cleanse(this, sizeof *this); }
};
inline bool derive(const std::string &password, const std::string &salt, int iterations, Keys *k) {
  unsigned char salted[kHash];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char *>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), kHash, salted) != 1) {
    return false;
  }
  hmac(salted, kHash, "Client Key", k->client);
  hmac(salted, kHash, "Server Key", k->server);
  SHA256(k->client, kHash, k->stored);
  OPENSSL_cleanse(salted, sizeof salted);
  return true;
}

// A user name in a SCRAM attribute: "=" as "=3D", "," as "=2C".
inline std::string escname(const std::string &n) {
  std::string o;
  for (char c : n) {
    if (c == '=') o += "=3D";
    else if (c == ',') o += "=2C";
    else o += c;
  }
  return o;
}
inline bool unescname(const std::string &n, std::string *out) {
  std::string o;
  for (size_t i = 0; i < n.size(); i++) {
    if (n[i] != '=') {
      o += n[i];
      continue;
    }
    if (n.compare(i, 3, "=3D") == 0) o += '=';
    else if (n.compare(i, 3, "=2C") == 0) o += ',';
    else return false;
    i += 2;
  }
  *out = std::move(o);
  return true;
}

// The value of attribute `a` ("a=value") in a comma-separated message; false when absent.
inline bool attr(const std::string &msg, char a, std::string *value) {
  size_t p = 0;
  while (p <= msg.size()) {
    size_t e = msg.find(',', p);
    if (e == std::string::npos) e = msg.size();
    if (e - p >= 2 && msg[p] == a && msg[p + 1] == '=') {
      *value = msg.substr(p + 2, e - p - 2);
      return true;
    }
    p = e + 1;
  }
  return false;
}

// Framing: a 4-byte big-endian length, then the message. Each receive waits at most `ms` milliseconds.
inline bool sendmsg(int s, const std::string &m) {
  std::string f(4, '\0');
  uint32_t n = static_cast<uint32_t>(m.size());
  f[0] = static_cast<char>(n >> 24);
  f[1] = static_cast<char>(n >> 16);
  f[2] = static_cast<char>(n >> 8);
  f[3] = static_cast<char>(n);
  f += m;
  size_t at = 0;
  while (at < f.size()) {
    ssize_t r = ::send(s, f.data() + at, f.size() - at, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    at += static_cast<size_t>(r);
  }
  return true;
}
inline bool recvn(int s, char *p, size_t n, int ms) {
  while (n > 0) {
    pollfd pf{s, POLLIN, 0};
    int w = poll(&pf, 1, ms);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    ssize_t r = ::recv(s, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
inline bool recvmsg(int s, std::string *m, int ms) {
  unsigned char h[4];
  if (!recvn(s, reinterpret_cast<char *>(h), 4, ms)) return false;
  uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
  if (n > kMaxMessage) return false;
  m->assign(n, '\0');
  return n == 0 || recvn(s, m->data(), n, ms);
}

}  // namespace qvscram
