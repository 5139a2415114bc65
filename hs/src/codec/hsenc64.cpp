// Protocol body transform and byte routines: the 3-to-4 block transform of login, name-server and operator
// bodies (and of stored rows), byte reversal and order-preserving numeric keys.
#include "hsenc64.h"

#include <bit>
#include <cstring>

#include "hsmem.h"

namespace {

// The key words of both forms, written down in this one place. A direction is a modulus and an exponent;
// decoding inverts encoding for every block value below the modulus. They are built into every program and
// peer of the system (the wire and the stored rows depend on them), so they are public: the transform hides
// nothing from anyone who has a copy of any program.
struct xform_words_t {
  uint32_t enc_mod;
  uint32_t enc_exp;
  uint32_t dec_mod;
  uint32_t dec_exp;
};
constexpr xform_words_t kBodyWords = {0xFFE000FFu, 0x00010001u, 0xFFE000FFu, 0x57EDF941u};  // hsenc64k/hsdec64k
constexpr xform_words_t kRowWords = {0xFFA008AFu, 0x0000A001u, 0xFFA008AFu, 0x136FA129u};   // hsenc64/hsdec64

// A modulus below this switches the k and s forms off: bodies pass unchanged.
constexpr uint32_t kMinModulus = 0x1000000u;

uint32_t powmod(uint32_t v, uint32_t x, uint32_t m) {
  uint32_t result = 1 % m;
  uint32_t power = v % m;
  while (x != 0) {
    if (x & 1u) result = hsmulmod(result, power, m);
    x >>= 1;
    if (x != 0) power = hsmulmod(power, power, m);
  }
  return result;
}

// 2^k - 1, k the number of significant bits of m >> 25: the bits of the previous block that each block
// carries above its three plain bytes (they keep every block value below the modulus).
uint32_t chainmask(uint32_t m) {
  uint32_t top = m >> 25;
  uint32_t mask = 0;
  while (top != 0) {
    mask = (mask << 1) | 1u;
    top >>= 1;
  }
  return mask;
}

// Writes the transformed text of p[0..n) into out (hsenc64len(n) bytes, not overlapping p).
void encode(uint32_t m, uint32_t e, const uint8_t *p, int n, uint8_t *out) {
  const uint32_t mask = chainmask(m);
  uint32_t head = static_cast<uint32_t>(n) + (static_cast<uint32_t>(n > 0 ? p[n / 2] : 0) << 16);
  uint32_t c = powmod(head, e, m);
  out[0] = static_cast<uint8_t>(c);
  out[1] = static_cast<uint8_t>(c >> 8);
  out[2] = static_cast<uint8_t>(c >> 16);
  out[3] = static_cast<uint8_t>(c >> 24);
  uint8_t *o = out + 4;
  for (int i = 0; i < n; i += 3) {
    uint32_t b0 = p[i];
    uint32_t b1 = i + 1 < n ? p[i + 1] : 0;
    uint32_t b2 = i + 2 < n ? p[i + 2] : 0;
    c = powmod(((c & mask) << 24) | (b0 << 16) | (b1 << 8) | b2, e, m);
    o[0] = static_cast<uint8_t>(c >> 24);
    o[1] = static_cast<uint8_t>(c >> 16);
    o[2] = static_cast<uint8_t>(c >> 8);
    o[3] = static_cast<uint8_t>(c);
    o += 4;
  }
}

// The plain length a text announces, or -1 when its header is not a valid one.
int headerlen(uint32_t m, uint32_t d, const uint8_t *t, int tlen) {
  if (tlen < 4) return -1;
  uint32_t c = t[0] | (uint32_t{t[1]} << 8) | (uint32_t{t[2]} << 16) | (uint32_t{t[3]} << 24);
  if (c >= m) return -1;
  uint32_t head = powmod(c, d, m);
  if ((head >> 24) != 0) return -1;
  return static_cast<int>(head & 0xFFFFu);
}

// Decodes a text into out (at least its announced length), checking everything a text of the encoder
// carries: block values below the modulus, the chaining bits of every block, the zero pad of the last block
// and the plain byte that the header repeats. Some of these the format only carries; checking them is what
// lets a damaged body be refused instead of read as garbage. Returns the plain length or -1.
int decode(uint32_t m, uint32_t d, const uint8_t *t, int tlen, uint8_t *out, int outcap) {
  int len = headerlen(m, d, t, tlen);
  if (len < 0 || len > outcap || hsenc64len(len) > tlen) return -1;
  const uint32_t mask = chainmask(m);
  uint32_t prev = t[0] | (uint32_t{t[1]} << 8) | (uint32_t{t[2]} << 16) | (uint32_t{t[3]} << 24);
  const uint32_t head = powmod(prev, d, m);
  const uint8_t *b = t + 4;
  for (int i = 0; i < len; i += 3, b += 4) {
    uint32_t c = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    if (c >= m) return -1;
    uint32_t v = powmod(c, d, m);
    if ((v >> 24) != (prev & mask)) return -1;
    uint8_t bytes[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    for (int k = 0; k < 3; ++k) {
      if (i + k < len) {
        out[i + k] = bytes[k];
      } else if (bytes[k] != 0) {
        return -1;
      }
    }
    prev = c;
  }
  if (((head >> 16) & 0xFFu) != (len > 0 ? out[len / 2] : 0u)) return -1;
  return len;
}

}  // namespace

uint32_t hsmulmod(uint32_t a, uint32_t b, uint32_t c) {
  if (c == 0) return 0;
  return static_cast<uint32_t>((static_cast<uint64_t>(a) * b) % c);
}

int hsenc64(const void *plain, int n, void *out, int outcap) {
  if (n < 0 || n >= HS_ENC64_MAXPLAIN || (n > 0 && plain == nullptr) || out == nullptr) return -1;
  int len = static_cast<int>(hsenc64len(n));
  if (outcap < len) return -1;
  encode(kRowWords.enc_mod, kRowWords.enc_exp, static_cast<const uint8_t *>(plain), n, static_cast<uint8_t *>(out));
  return len;
}

int hsdec64(void *out, int outcap, const void *text, int textlen) {
  if (out == nullptr || text == nullptr || outcap < 0 || textlen < 0) return -1;
  if (textlen > hsenc64len(outcap)) return -1;
  return decode(kRowWords.dec_mod, kRowWords.dec_exp, static_cast<const uint8_t *>(text), textlen,
                static_cast<uint8_t *>(out), outcap);
}

int hsenc64k(void *buf, int n, int expected) {
  if (buf == nullptr || n < 0 || n >= HS_ENC64_MAXPLAIN || expected < 0) return 1;
  const bool off = kBodyWords.enc_mod < kMinModulus;
  const int64_t full = off ? n : hsenc64len(n);
  if (expected != full) return 1;
  if (off) return 0;
  auto *scratch = static_cast<uint8_t *>(hsmalloc(static_cast<size_t>(full)));
  if (scratch == nullptr) return 1;
  encode(kBodyWords.enc_mod, kBodyWords.enc_exp, static_cast<const uint8_t *>(buf), n, scratch);
  std::memcpy(buf, scratch, static_cast<size_t>(full));
  // Bodies carry passwords, and the transform is public: the copy is wiped before it goes back.
  explicit_bzero(scratch, static_cast<size_t>(full));
  hsfree(scratch);
  return 0;
}

int hsdec64k(void *buf, int textlen, int expected) {
  if (buf == nullptr || expected < 0 || expected >= HS_ENC64_MAXPLAIN || textlen < hsenc64len(expected)) return 1;
  if (kBodyWords.dec_mod < kMinModulus) return 0;
  auto *scratch = static_cast<uint8_t *>(hsmalloc(expected > 0 ? static_cast<size_t>(expected) : 1));
  if (scratch == nullptr) return 1;
  int len = decode(kBodyWords.dec_mod, kBodyWords.dec_exp, static_cast<const uint8_t *>(buf), textlen, scratch,
                   expected);
  int rc = 1;
  if (len == expected) {
    std::memcpy(buf, scratch, static_cast<size_t>(len));
    rc = 0;
  }
  // The plain body (passwords included), whole or as far as it was decoded, is wiped before it goes back.
  explicit_bzero(scratch, static_cast<size_t>(expected > 0 ? expected : 1));
  hsfree(scratch);
  return rc;
}

void hsdec64s(const uint32_t *modulus, const uint32_t *exponent, const void *in, int inlen, int decodeflag,
              void *out, int outcap, int *outlen) {
  if (outlen == nullptr) return;
  *outlen = -1;
  if (modulus == nullptr || exponent == nullptr || (in == nullptr && inlen > 0) || out == nullptr || inlen < 0 ||
      outcap < 0) {
    return;
  }
  if (*modulus < kMinModulus) {
    if (inlen > outcap) return;
    if (inlen > 0) std::memmove(out, in, static_cast<size_t>(inlen));
    *outlen = inlen;
    return;
  }
  if (decodeflag == 0) {
    if (inlen >= HS_ENC64_MAXPLAIN || hsenc64len(inlen) > outcap) return;
    encode(*modulus, *exponent, static_cast<const uint8_t *>(in), inlen, static_cast<uint8_t *>(out));
    *outlen = static_cast<int>(hsenc64len(inlen));
  } else {
    *outlen = decode(*modulus, *exponent, static_cast<const uint8_t *>(in), inlen, static_cast<uint8_t *>(out), outcap);
  }
}

int hsbswap(void *buf, size_t len) {
  auto *p = static_cast<uint8_t *>(buf);
  if (len == 8) {
    // Row numbers and numeric keys: one word.
    uint64_t v;
    std::memcpy(&v, p, 8);
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
    return 0;
  }
  for (size_t i = 0, j = len; i + 1 < j; ++i) {
    --j;
    uint8_t t = p[i];
    p[i] = p[j];
    p[j] = t;
  }
  return 0;
}

void hsdkey(void *value, int len) {
  if (len <= 0) return;
  auto *p = static_cast<uint8_t *>(value);
  if constexpr (std::endian::native == std::endian::little) {
    if (len == 8) {
      // A whole double as one word: its last byte is the word's top byte.
      uint64_t v;
      std::memcpy(&v, p, 8);
      v = hsdkey64(v);
      std::memcpy(p, &v, 8);
      return;
    }
  }
  uint8_t &top = p[len - 1];
  bool negzero = top == 0x80;
  for (int i = 0; negzero && i < len - 1; ++i) negzero = p[i] == 0;
  if ((top & 0x80) == 0 || negzero) {
    top |= 0x80;
  } else {
    for (int i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(~p[i]);
  }
  hsbswap(p, static_cast<size_t>(len));
}
