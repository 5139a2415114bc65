// Table ciphers over the kernel's encryption extension: the "STRONGEN" converter, the keyed cipher core of
// the block ciphers, per-block initialisation vectors and authentication tags carried with each block, and
// daqvenckey.
#include "daqvcry.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "dafile.h"
#include "damdf.h"
#include "hsglobal.h"
#include "hslog.h"

namespace {

// The converter record's body, little-endian: format word, encryption type, key-derivation rounds, vector
// length, then the salt and the verifier; the rest stays zero.
constexpr int REC_FORMAT = 0, REC_TYPE = 4, REC_ROUNDS = 8, REC_IVLEN = 12, REC_SALT = 16, REC_VERIFY = 32;
// Format 2: blocks carry an authentication tag behind their text. A record of format 1 (blocks without tags)
// is not recognised, so such a table is refused at open instead of failing at every block.
constexpr uint32_t REC_FORMAT2 = 2;
constexpr size_t SALTLEN = 16, VERIFYLEN = 16;
// The verifier is the encryption of 16 zero bytes under a vector of all ones, which no block's vector can
// equal: a block's vector begins with a 31-bit block number, so its fourth byte never has its top bit set.
constexpr unsigned char VERIFY_IV[QV_EAM_IVLEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Fills `buf` from the system's random source.
bool random_bytes(void *buf, size_t len) {
  auto *p = static_cast<uint8_t *>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Compares without stopping at the first difference.
bool same(const uint8_t *a, const uint8_t *b, size_t n) {
  uint8_t d = 0;
  for (size_t i = 0; i < n; ++i) d |= static_cast<uint8_t>(a[i] ^ b[i]);
  return d == 0;
}

bool all_zero(const uint8_t *p, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

qv_ext_t *load_extension() { return hseamload(); }

void destroy_cipher(qv_cipher_t *c) {
  if (c != nullptr) hscipherfree(c);
}

// The vector of block `block` for one write: the block number, 8 random bytes, a zero counter.
bool make_iv(int64_t block, uint8_t iv[DA_CRY_IVLEN]) {
  put32(iv, static_cast<uint32_t>(block & 0x7fffffff));
  std::memset(iv + 12, 0, 4);
  return random_bytes(iv + 4, 8);
}

// The converters' start and end: the extension is the converter's global handle.
int cry_start(int32_t *state, void **global) {
  qv_ext_t *ext = load_extension();
  if (ext == nullptr) return -1;
  *state = DA_XC_CAPFIXED | DA_XC_CAPRECORD | DA_XC_CAPENCRYPT;
  *global = ext;
  return 0;
}
void cry_end(void *global) {
  auto *ext = static_cast<qv_ext_t *>(global);
  if (ext != nullptr) hseamrelease(ext);
}

int open_common(const da_xcargs_t *args, void *global, void **state, da_xcinst_t *inst, bool strong) {
  auto *req = static_cast<da_xcreq_t *>(args->arg[0]);
  const auto mode = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(args->arg[7]));
  if (req == nullptr) return -1;
  da_cry_t *rec = nullptr;
  int r = daqvcryoh(static_cast<qv_ext_t *>(global), req, mode, strong, &rec);
  if (r != 0) return r;
  *state = rec;
  if (inst != nullptr) {
    inst->overhead = DA_CRY_OVERHEAD;
    inst->kind = strong ? rec->type : 0;
  }
  return 0;
}
int strong_open(const da_xcargs_t *args, void *global, void **state, da_xcinst_t *inst) {
  return open_common(args, global, state, inst, true);
}
int block_open(const da_xcargs_t *args, void *global, void **state, da_xcinst_t *inst) {
  return open_common(args, global, state, inst, false);
}
void cry_close(void *state) { daqvcryclose(static_cast<da_cry_t *>(state)); }
int cry_encode(void *state, int64_t block, const void *in, int64_t inlen, void *out, int64_t *outlen) {
  return daqvcrycv(static_cast<da_cry_t *>(state), block, in, inlen, out, outlen) == 0 ? DA_XC_DONE : DA_XC_FAIL;
}
int cry_decode(void *state, int64_t block, const void *in, int64_t inlen, void *out, int64_t *outlen) {
  const int r = daqvcryuc(static_cast<da_cry_t *>(state), block, in, inlen, out, outlen, nullptr);
  return r == 0 ? DA_XC_DONE : r == DA_XC_DAMAGED ? DA_XC_DAMAGED : DA_XC_FAIL;
}
// The two further operations of the strong cipher: a per-cursor handle and its release.
int strong_crh(void *state, void **out) {
  da_cry_t *h = nullptr;
  int r = daqvcrycrh(static_cast<da_cry_t *>(state), &h);
  *out = h;
  return r;
}
void strong_destroy(void *state, void *handle) {
  daqvcrydestroy(static_cast<da_cry_t *>(state), static_cast<da_cry_t *>(handle));
}

// ---- the key-encryption key setting ----
std::mutex g_keklock;
bool g_kekset = false;
uint8_t g_kek[64];
int32_t g_keklen = 0;

// The default key-encryption key, built at run time; every program computes the same 64 bytes.
void default_kek(uint8_t out[64]) {
  static const char seed[] = "vorn table key encryption";
  uint32_t x = 0x9e3779b9u;
  for (int i = 0; i < 64; ++i) {
    x ^= static_cast<uint8_t>(seed[i % (sizeof seed - 1)]);
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 16);
  }
}

// The setting in force (under g_keklock).
void current_kek(uint8_t out[64], int32_t *len) {
  if (!g_kekset) {
    const char *env = std::getenv("VORNKEK");
    if (env != nullptr && *env != 0) {
      size_t n = std::strlen(env);
      g_keklen = static_cast<int32_t>(n < 64 ? n : 64);
      std::memset(g_kek, 0, 64);
      std::memcpy(g_kek, env, static_cast<size_t>(g_keklen));
    } else {
      default_kek(g_kek);
      g_keklen = 64;
    }
    g_kekset = true;
  }
  std::memcpy(out, g_kek, 64);
  *len = g_keklen;
}

}  // namespace

const da_xcops_t daqvcryops = {cry_start,  cry_end,        strong_open, cry_close,
                               strong_crh, strong_destroy, cry_encode,  cry_decode};
const da_xcops_t daxcryops = {cry_start, cry_end, block_open, cry_close, nullptr, nullptr, cry_encode, cry_decode};

int daqvcryoh(qv_ext_t *ext, da_xcreq_t *req, uint32_t mode, bool strong, da_cry_t **out) {
  *out = nullptr;
  if (!hseamready(ext) || req->rec == nullptr || req->keylen < 0 || req->keylen > 64) return -1;
  // A key is needed by every open, whatever the mode's other bits say; a key of zeros is none.
  if (req->key == nullptr || req->keylen == 0 || all_zero(req->key, req->keylen)) return DA_XC_MISSINGKEY;
  const bool create = (mode & DA_XCM_CREATE) != 0;
  int32_t type;
  if (create) {
    type = strong ? (req->type == 0 ? DA_CRY_AES : req->type) : DA_CRY_AES;
  } else {
    const uint8_t *r = req->rec;
    if (get32(r + REC_FORMAT) != REC_FORMAT2 || get32(r + REC_ROUNDS) != static_cast<uint32_t>(QV_EAM_KDF_ROUNDS) ||
        get32(r + REC_IVLEN) != static_cast<uint32_t>(DA_CRY_IVLEN)) {
      hslog("daqvcryoh: STRONG ENCRYPTION converter record not recognised\n");
      return -1;
    }
    type = static_cast<int32_t>(get32(r + REC_TYPE));
  }
  const char *name;
  size_t namelen;
  if (type == DA_CRY_RC4) {
    name = "RC4";
    namelen = 3;
  } else if (type == DA_CRY_AES) {
    name = "AESNOPAD";
    namelen = 8;
  } else {
    hslog("daqvcryoh: STRONG ENCRYPTION Unknown Encryption Type\n");
    return -1;
  }
  auto *rec = new (std::nothrow) da_cry_t;
  if (rec == nullptr) return -1;
  rec->type = type;
  if (hseamcreate(ext, name, namelen, &rec->cipher) != QV_OK || rec->cipher == nullptr) {
    hslog("daqvcryoh: STRONG ENCRYPTION Unable to create Cipher Handle\n");
    delete rec;
    return -1;
  }
  uint8_t salt[SALTLEN];
  if (create) {
    if (!random_bytes(salt, SALTLEN)) {
      daqvcryclose(rec);
      return -1;
    }
  } else {
    std::memcpy(salt, req->rec + REC_SALT, SALTLEN);
  }
  if (hscipherderive(rec->cipher, req->key, static_cast<size_t>(req->keylen), salt, SALTLEN) != QV_OK) {
    hslog("daqvcryoh: STRONG ENCRYPTION Unable to derive Cipher Key\n");
    daqvcryclose(rec);
    return -1;
  }
  // The key proof: the verifier made with this key.
  static const uint8_t zeros[VERIFYLEN] = {};
  uint8_t verify[VERIFYLEN];
  size_t vlen = VERIFYLEN;
  qv_rc_t krc = hscipherencrypt(rec->cipher, VERIFY_IV, zeros, VERIFYLEN, verify, &vlen);
  if (krc != QV_OK) {
    hslog("daqvcryek: STRONG ENCRYPTION eamCipherEncrypt failed. rc=%d\n", krc);
    daqvcryclose(rec);
    return -1;
  }
  if (vlen != VERIFYLEN) {
    hslog("daqvcryek: STRONG ENCRYPTION returned Encrypted textlen NE input blocklen\n");
    daqvcryclose(rec);
    return -1;
  }
  if (create) {
    uint8_t *r = req->rec;
    std::memset(r, 0, DA_XCREC_LEN);
    put32(r + REC_FORMAT, REC_FORMAT2);
    put32(r + REC_TYPE, static_cast<uint32_t>(type));
    put32(r + REC_ROUNDS, static_cast<uint32_t>(QV_EAM_KDF_ROUNDS));
    put32(r + REC_IVLEN, static_cast<uint32_t>(DA_CRY_IVLEN));
    std::memcpy(r + REC_SALT, salt, SALTLEN);
    std::memcpy(r + REC_VERIFY, verify, VERIFYLEN);
    req->recstate = 1;
  } else if (!same(verify, req->rec + REC_VERIFY, VERIFYLEN)) {
    daqvcryclose(rec);
    return DA_XC_BADKEY;
  }
  // The index page key, drawn inside the extension from the proven key.
  if (!hseamhasall(ext) ||
      hseamsubkey(ext, rec->cipher, "AESXTS", 6, DA_CRY_PAGELABEL, sizeof DA_CRY_PAGELABEL - 1, &rec->pages) != QV_OK) {
    hslog("daqvcryoh: STRONG ENCRYPTION Unable to create the index page cipher\n");
    if (create) req->recstate = 0;
    daqvcryclose(rec);
    return -1;
  }
  *out = rec;
  return 0;
}

void daqvcryclose(da_cry_t *rec) {
  if (rec == nullptr) return;
  destroy_cipher(rec->pages);
  destroy_cipher(rec->cipher);
  delete rec;
}

int daqvcrycrh(da_cry_t *rec, da_cry_t **out) {
  *out = rec;
  return rec != nullptr && rec->cipher != nullptr ? 0 : -1;
}

void daqvcrydestroy(da_cry_t *, da_cry_t *) {}

namespace {

// The associated data of a block's seal: for AES its number (the low 31 bits, little-endian, as the vector
// carries it); RC4's tag covers the vector and the text alone, and the vector names the block.
struct blockaad {
  uint8_t bytes[4];
  size_t len;
  blockaad(const da_cry_t *c, int64_t block) : len(c->type == DA_CRY_RC4 ? 0 : 4) {
    put32(bytes, static_cast<uint32_t>(block & 0x7fffffff));
  }
};

}  // namespace

int daqvcrycv(da_cry_t *rec, int64_t block, const void *data, int64_t len, void *out, int64_t *outlen) {
  if (rec == nullptr || len < 0 || *outlen < len + DA_CRY_OVERHEAD) return -1;
  auto *o = static_cast<uint8_t *>(out);
  if (!make_iv(block, o)) return -1;
  size_t n = static_cast<size_t>(len);
  const blockaad aad(rec, block);
  qv_rc_t rc = hscipherseal(rec->cipher, o, aad.bytes, aad.len, data, static_cast<size_t>(len),
                             o + DA_CRY_IVLEN, &n, o + DA_CRY_IVLEN + len);
  if (rc != QV_OK) {
    hslog("daqvcrycv: STRONG ENCRYPTION eamCipherEncrypt failed. rc=%d\n", rc);
    return -1;
  }
  if (n != static_cast<size_t>(len)) {
    hslog("daqvcrycv: STRONG ENCRYPTION returned Encrypted textlen NE input blocklen\n");
    return -1;
  }
  *outlen = len + DA_CRY_OVERHEAD;
  return 0;
}

int daqvcryuc(da_cry_t *rec, int64_t block, const void *data, int64_t len, void *out, int64_t *outlen,
              da_cry_t *handle) {
  da_cry_t *c = handle != nullptr ? handle : rec;
  if (c == nullptr || len < DA_CRY_OVERHEAD || *outlen < len - DA_CRY_OVERHEAD) return -1;
  const auto *d = static_cast<const uint8_t *>(data);
  // A block carries the number it was written under: one read from another place is refused.
  if (get32(d) != static_cast<uint32_t>(block & 0x7fffffff) || get32(d + 12) != 0) return DA_XC_DAMAGED;
  const int64_t textlen = len - DA_CRY_OVERHEAD;
  size_t n = static_cast<size_t>(textlen);
  const blockaad aad(c, block);
  qv_rc_t rc = hscipherunseal(c->cipher, d, aad.bytes, aad.len, d + DA_CRY_IVLEN, n, d + DA_CRY_IVLEN + textlen,
                               out, &n);
  if (rc == QV_E_INVALID) {
    hslog("daqvcryuc: STRONG ENCRYPTION block %lld failed its authentication\n", static_cast<long long>(block));
    return DA_XC_DAMAGED;
  }
  if (rc != QV_OK) {
    hslog("daqvcryuc: STRONG ENCRYPTION eamCipherDecrypt failed. rc=%d\n", rc);
    return -1;
  }
  if (n != static_cast<size_t>(textlen)) {
    hslog("daqvcryuc: STRONG ENCRYPTION returned Decrypted textlen NE input blocklen\n");
    return -1;
  }
  *outlen = static_cast<int64_t>(n);
  return 0;
}

da_cry_t *daqvcryof(const da_xcinst_t *inst) {
  if (inst == nullptr || inst->xc == nullptr || inst->state == nullptr) return nullptr;
  const auto open = inst->xc->ops.open;
  return open == strong_open || open == block_open ? static_cast<da_cry_t *>(inst->state) : nullptr;
}

namespace {

// The tweak of page `page`: its number in 8 little-endian bytes, then 8 zero bytes.
void page_tweak(uint32_t page, uint8_t tweak[QV_EAM_IVLEN]) {
  std::memset(tweak, 0, QV_EAM_IVLEN);
  put32(tweak, page);
}

int page_run(da_cry_t *rec, bool enc, uint32_t page, const void *data, int32_t len, void *out, int32_t *outlen) {
  if (rec == nullptr || rec->pages == nullptr || data == nullptr || out == nullptr || outlen == nullptr ||
      len < static_cast<int32_t>(QV_EAM_XTSMIN) || *outlen < len)
    return -1;
  uint8_t tweak[QV_EAM_IVLEN];
  page_tweak(page, tweak);
  size_t n = static_cast<size_t>(len);
  qv_cipher_t *c = rec->pages;
  const qv_rc_t rc = enc ? hscipherencrypt(c, tweak, data, n, out, &n) : hscipherdecrypt(c, tweak, data, n, out, &n);
  if (rc != QV_OK || n != static_cast<size_t>(len)) {
    hslog("%s: index page %u could not be %s. rc=%d\n", enc ? "daqvcrypgcv" : "daqvcrypguc", page,
          enc ? "enciphered" : "deciphered", rc);
    return -1;
  }
  *outlen = len;
  return 0;
}

}  // namespace

int daqvcrypgcv(da_cry_t *rec, uint32_t page, const void *data, int32_t len, void *out, int32_t *outlen) {
  return page_run(rec, true, page, data, len, out, outlen);
}

int daqvcrypguc(da_cry_t *rec, uint32_t page, const void *data, int32_t len, void *out, int32_t *outlen) {
  return page_run(rec, false, page, data, len, out, outlen);
}

hs_rc_t daqvsetkek(const void *material, int32_t len) {
  std::lock_guard<std::mutex> guard(g_keklock);
  if (material == nullptr) {
    g_kekset = false;
    return 0;
  }
  if (len < 1 || len > 64) return HSTRACE(HS_RC_INVALID);
  std::memset(g_kek, 0, 64);
  std::memcpy(g_kek, material, static_cast<size_t>(len));
  g_keklen = len;
  g_kekset = true;
  return 0;
}

hs_rc_t daqvenckey(const void *key, int32_t keylen, uint8_t out[64]) {
  if (key == nullptr || keylen < 0 || keylen > 64) return -1;
  qv_ext_t *ext = load_extension();
  if (ext == nullptr) {
    hslog("daqvenckey: Key ENCRYPTION init failed. rc=%d\n", -1);
    return -1;
  }
  hs_rc_t result = 0;
  qv_cipher_t *c = nullptr;
  uint8_t kek[64], padded[64] = {}, enc[64], digest[32];
  int32_t keklen = 0;
  {
    std::lock_guard<std::mutex> guard(g_keklock);
    current_kek(kek, &keklen);
  }
  std::memcpy(padded, key, static_cast<size_t>(keylen));
  // A fixed salt keeps the derived key one value for every program with the same setting.
  static const uint8_t salt[16] = {'v', 'o', 'r', 'n', ' ', 't', 'a', 'b', 'l', 'e', ' ', 'k', 'e', 'y', 's', 1};
  if (hseamcreate(ext, "AESNOPAD", 8, &c) != QV_OK || c == nullptr) {
    hslog("daqvenckey: Key ENCRYPTION Unable to create Cipher Handle\n");
    result = -1;
  } else if (qv_rc_t rc = hscipherderive(c, kek, static_cast<size_t>(keklen), salt, sizeof salt); rc != QV_OK) {
    hslog("daqvenckey: Key ENCRYPTION Unable to derive Cipher Key\n");
    result = rc;
  } else {
    // The vector is a digest of the padded key: the same key always encrypts to the same bytes, and two
    // different keys never share a keystream.
    dasha256(padded, sizeof padded, digest);
    size_t n = sizeof enc;
    qv_rc_t erc = hscipherencrypt(c, digest, padded, sizeof padded, enc, &n);
    if (erc != QV_OK) {
      hslog("daqvenckey: Key ENCRYPTION eamCipherEncrypt failed. rc=%d\n", erc);
      result = erc;
    } else if (n != 64) {
      hslog("daqvenckey: Key ENCRYPTION returned Encrypted keylen NE RSAENCRYPTKEYSIZE\n");
      result = -1;
    } else {
      std::memcpy(out, enc, 64);
    }
  }
  destroy_cipher(c);
  hseamrelease(ext);
  explicit_bzero(kek, sizeof kek);
  explicit_bzero(padded, sizeof padded);
  explicit_bzero(enc, sizeof enc);
  return result;
}
