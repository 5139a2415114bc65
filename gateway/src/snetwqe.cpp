// The opening exchange of a client connection: the greeting, the challenge and its answer with the
// credentials, the layout and alignment settings, and the client initialisation with its reply.
#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hsenc64.h"
#include "hslog.h"
#include "hssock.h"
#include "snetclnt.h"

namespace {

// The built-in key pair: the public modulus and the decoding exponent of the clients' encoding exponent
// 0x10001. It is built into every client, so the exchange it protects hides nothing from a listener; the
// setting VORNSNETKEY replaces it.
constexpr uint32_t kModulus = 0xFFE000FFu;
constexpr uint32_t kExponent = 0x57EDF941u;

// The bytes 32..55 of the tcpxvec reply.
constexpr unsigned char kXvecTail[24] = {0x18, 0x1F, 0x1F, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0x01, 0x07, 0xF3,
                                         0x1F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x03};

constexpr int kBlockMax = 256;  // bytes of an encoded answer or credentials block

bool verbose() {
  const char *v = std::getenv("VORNLOGBADCONNECT");
  return v != nullptr && (v[0] == 'y' || v[0] == 'Y');
}

int refuse(const snetclnt_t *c, const char *format) {
  if (verbose()) {
    char ip[16];
    hslog(format, snetpeer(c, ip));
  }
  return -1;
}

int sendverdict(const snetclnt_t *c, bool accepted) {
  const unsigned char v[4] = {static_cast<unsigned char>(accepted ? 0 : 1), 0, 0, 0};
  return snetsendall(c->sock, v, 4) == 0 ? 0 : -1;
}

// A length-prefixed block of at most kBlockMax bytes: its length, or -1 when the connection fails, -2 when
// the length is out of range.
int recvblock(int sock, unsigned char *buf) {
  unsigned char lb[4];
  if (snetrecvall(sock, lb, 4) != 0) return -1;
  const int32_t len = static_cast<int32_t>(snetget32(lb));
  if (len < 0 || len > kBlockMax) return -2;
  return snetrecvall(sock, buf, len) == 0 ? len : -1;
}

// A uniform value in [0, 1) from the system's random source: the challenge. false when none is available.
bool challenge(double *out) {
  uint64_t r = 0;
  size_t got = 0;
  while (got < sizeof r) {
    const ssize_t n = getrandom(reinterpret_cast<unsigned char *>(&r) + got, sizeof r - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  *out = static_cast<double>(r >> 11) * 0x1.0p-53;
  return true;
}

}  // namespace

const char *snetpeer(const snetclnt_t *c, char out[16]) {
  if (inet_ntop(AF_INET, &c->addr.sin_addr, out, 16) == nullptr) std::strcpy(out, "?");
  return out;
}

bool snetkeypair(uint32_t *modulus, uint32_t *exponent) {
  const char *v = std::getenv("VORNSNETKEY");
  if (v == nullptr || v[0] == '\0') {
    *modulus = kModulus;
    *exponent = kExponent;
    return true;
  }
  char *end = nullptr;
  errno = 0;
  const unsigned long long m = std::strtoull(v, &end, 16);
  if (end == v || errno != 0 || m > 0xFFFFFFFFull) return false;
  const char *p = end;
  const unsigned long long e = std::strtoull(p, &end, 16);
  if (end == p || errno != 0 || e > 0xFFFFFFFFull) return false;
  while (*end == ' ' || *end == '\t') end++;
  if (*end != '\0') return false;
  *modulus = static_cast<uint32_t>(m);
  *exponent = static_cast<uint32_t>(e);
  return true;
}

int snetwqeopen(snetclnt_t *c, int32_t *align, int32_t *byteorder, char *creds, int32_t *credlen) {
  // 1-2: the greeting and its echo.
  unsigned char hi[184];
  if (snetrecvall(c->sock, hi, sizeof hi) != 0) return refuse(c, "WQE Open: Error reading tcphi from Ip Address: %s\n");
  if (snetget32(hi) != SNET_TCPMAGIC) return refuse(c, "WQE Open: Error validating tcphi from Ip Address: %s\n");
  snetput32(hi + 88, 1);
  snetput32(hi + 20, 70);
  const char *security = "WQE Open: Error on security exchange from Ip Address: %s\n";
  if (snetsendall(c->sock, hi, sizeof hi) != 0) return refuse(c, security);

  // 3: the challenge, a double in the gateway's own (little-endian) order.
  double chal = 0;
  if (!challenge(&chal)) return refuse(c, security);
  uint64_t bits;
  std::memcpy(&bits, &chal, 8);
  unsigned char cb[8];
  for (int i = 0; i < 8; i++) cb[i] = static_cast<unsigned char>(bits >> (8 * i));
  if (snetsendall(c->sock, cb, 8) != 0) return refuse(c, security);

  // 4: the answer and the credentials blocks, both read before either is checked.
  unsigned char answer[kBlockMax], block[kBlockMax];
  const int l1 = recvblock(c->sock, answer);
  if (l1 == -2) {
    (void)sendverdict(c, false);
    return refuse(c, security);
  }
  if (l1 < 0) return refuse(c, security);
  const int l2 = recvblock(c->sock, block);
  if (l2 < 0) {
    if (l2 == -2) (void)sendverdict(c, false);
    return refuse(c, security);
  }
  uint32_t modulus = 0, exponent = 0;
  const bool keyed = snetkeypair(&modulus, &exponent);
  if (!keyed) hslog("VORNSNETKEY is not a modulus and an exponent in hexadecimal\n");

  // 5: the answer must decode to the very challenge (a NaN never matches).
  double d = -1.0;
  int dlen = -1;
  if (keyed) hsdec64s(&modulus, &exponent, answer, l1, 1, &d, sizeof d, &dlen);
  if (dlen != static_cast<int>(sizeof d) || !(d == chal)) {
    explicit_bzero(block, sizeof block);
    (void)sendverdict(c, false);
    return refuse(c, security);
  }

  // 6: the credentials, "user.password ", with the '.' within the first 25 bytes.
  int clen = -1;
  std::memset(creds, 0, SNET_CREDMAX);
  hsdec64s(&modulus, &exponent, block, l2, 1, creds, SNET_CREDMAX, &clen);
  explicit_bzero(block, sizeof block);
  bool dot = false;
  for (int i = 0; i < clen && i < 25 && !dot; i++) dot = creds[i] == '.';
  if (!dot) {
    explicit_bzero(creds, SNET_CREDMAX);
    (void)sendverdict(c, false);
    return refuse(c, security);
  }
  *credlen = clen;
  if (sendverdict(c, true) != 0) return refuse(c, security);

  // 7: layout, byte order and alignment.
  if (snetrecvall(c->sock, c->xvec, sizeof c->xvec) != 0) {
    return refuse(c, "WQE Open: Error receiving tcpxvec from Ip Address: %s\n");
  }
  if (snetget32(c->xvec) != SNET_TCPMAGIC) return refuse(c, "WQE Open: Error validating tcpxvec from Ip Address: %s\n");
  const int e = c->xvec[30];
  // Alignments above 16 are refused: the header and part padding rules agree only for 8 and 16.
  if (e > 4) {
    (void)sendverdict(c, false);
    return refuse(c, "WQE Open: Error validating tcpxvec from Ip Address: %s\n");
  }
  if (c->xvec[17] != 0) *byteorder = 1;
  c->layout = c->xvec[9];
  c->byteorder = *byteorder;
  std::memcpy(c->xvec + 32, kXvecTail, sizeof kXvecTail);
  if (snetsendall(c->sock, c->xvec, sizeof c->xvec) != 0) {
    return refuse(c, "WQE Open: Error sending tcpxvec to Ip Address: %s\n");
  }
  const int a = 1 << (e < 3 ? 3 : e);
  *align = a;
  c->align = a;

  // 8-9: the client initialisation.
  snethdr_t h;
  if (snetrecvhdr(c->sock, &h, a) != 0) return refuse(c, "WQE Open: Error receiving cinit from Ip Address: %s\n");
  if (snethdrmagic(&h) != SNET_MAGIC || snethdrkind(&h) != SNET_KIND_CINIT) {
    return refuse(c, "WQE Open: Error validating cinit from Ip Address: %s\n");
  }
  snetput16(h.b + 12, SNET_KIND_CINITREPLY);
  unsigned char body[64 + SNET_MAXALIGN];
  const int n = snethdrn(&h);
  const int64_t bodypad = snetpad(96 + 8 * n + 64, a);
  if (snetrecvall(c->sock, body, 64 + bodypad) != 0) {
    return refuse(c, "WQE Open: Error receiving/sending packets to Ip Address: %s\n");
  }

  // 10: what the connection keeps of it.
  std::memcpy(c->appname, body + 8, 8);
  snetreqvals(&h, c->vals);
  c->clflags = c->vals[4];
  c->vals[2] = 41;
  c->vals[4] = 0x802;
  for (int i = 0; i < 16; i++) snethdrsetval(&h, i, c->vals[i]);

  // 11: the reply, one part of 256 zero bytes.
  static const unsigned char zero[256] = {};
  const void *parts[1] = {zero};
  const int32_t lens[1] = {256};
  if (snetreply(c, parts, lens, 1, &h, a, nullptr) != 0) {
    return refuse(c, "WQE Open: Error sending packets to Ip Address: %s\n");
  }
  return 0;
}
