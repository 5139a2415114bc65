// Extension "qveeam", the kernel's encryption service, over libcrypto: AES-256 in counter mode ("AESNOPAD",
// sealed in GCM) and RC4 ("RC4", sealed with HMAC-SHA256), keys derived with PBKDF2-HMAC-SHA256; AES-256-XTS
// ("AESXTS") keyed from another cipher's key under a label.
#include "qveeam.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstring>
#include <mutex>
#include <new>

#include "qvmkint.h"

namespace {

constexpr size_t KEYLEN = 32;
constexpr size_t RC4DROP = 3072;  // RC4's first output bytes are biased: they are thrown away
constexpr size_t MAXMATERIAL = 1024;
constexpr size_t XTSKEYLEN = 64;   // two AES-256 keys
constexpr size_t MAXLABEL = 256;

enum class Kind { aes, rc4, xts };

struct cipher : qv_cipher_t {
  Kind kind;
  bool keyed = false;
  unsigned char key[XTSKEYLEN];  // AES and RC4 use the first KEYLEN bytes
  unsigned char mackey[KEYLEN];  // RC4: the key of the seal's HMAC, never the keystream's
};

// RC4 lives in libcrypto's legacy provider: it is loaded once into a library context of the kernel's own,
// so the process's default context stays as the program set it up.
struct rc4lib {
  OSSL_LIB_CTX *ctx = nullptr;
  EVP_CIPHER *rc4 = nullptr;
};
const rc4lib &rc4get() {
  static rc4lib lib;
  static std::once_flag once;
  std::call_once(once, [] {
    lib.ctx = OSSL_LIB_CTX_new();
    if (lib.ctx == nullptr) return;
    if (OSSL_PROVIDER_load(lib.ctx, "legacy") == nullptr || OSSL_PROVIDER_load(lib.ctx, "default") == nullptr) return;
    lib.rc4 = EVP_CIPHER_fetch(lib.ctx, "RC4", nullptr);
  });
  return lib;
}

qv_rc_t derive(qv_cipher_t *c, const void *material, size_t length, const void *salt, size_t saltlen) {
  auto *ci = static_cast<cipher *>(c);
  if (ci == nullptr || ci->kind == Kind::xts || material == nullptr || salt == nullptr || length == 0 ||
      length > MAXMATERIAL ||
      saltlen < QV_EAM_MINSALT || saltlen > QV_EAM_MAXSALT) {
    return QV_E_INVALID;
  }
  ci->keyed = false;
  if (PKCS5_PBKDF2_HMAC(static_cast<const char *>(material), static_cast<int>(length),
                        static_cast<const unsigned char *>(salt), static_cast<int>(saltlen), QV_EAM_KDF_ROUNDS,
                        EVP_sha256(), KEYLEN, ci->key) != 1) {
    OPENSSL_cleanse(ci->key, KEYLEN);
    return QV_E_FAILED;
  }
  // The seal's HMAC key is drawn from the key under a label of another length than a vector, so it is
  // never the RC4 key of any vector.
  unsigned int mlen = 0;
  if (HMAC(EVP_sha256(), ci->key, KEYLEN, reinterpret_cast<const unsigned char *>(QV_EAM_RC4MACLABEL),
           sizeof QV_EAM_RC4MACLABEL - 1, ci->mackey, &mlen) == nullptr || mlen != KEYLEN) {
    OPENSSL_cleanse(ci->key, KEYLEN);
    OPENSSL_cleanse(ci->mackey, KEYLEN);
    return QV_E_FAILED;
  }
  ci->keyed = true;
  return QV_OK;
}

bool args_ok(const cipher *ci, const unsigned char *iv, const void *in, size_t length, const void *out,
             const size_t *outlen) {
  return ci != nullptr && iv != nullptr && outlen != nullptr && ci->keyed && *outlen >= length &&
         length <= static_cast<size_t>(INT32_MAX) && (length == 0 || (in != nullptr && out != nullptr));
}

// Readies `ctx` to give RC4's keystream for vector `iv`: the key is HMAC-SHA256 of the vector under the
// derived key, and the first RC4DROP bytes are thrown away.
bool rc4_start(const cipher *ci, EVP_CIPHER_CTX *ctx, const unsigned char *iv) {
  unsigned char blockkey[KEYLEN];
  unsigned int klen = 0;
  const rc4lib &lib = rc4get();
  bool ok = lib.rc4 != nullptr && HMAC(EVP_sha256(), ci->key, KEYLEN, iv, QV_EAM_IVLEN, blockkey, &klen) != nullptr &&
            EVP_EncryptInit_ex(ctx, lib.rc4, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(klen)) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, blockkey, nullptr) == 1;
  OPENSSL_cleanse(blockkey, sizeof blockkey);
  unsigned char drop[512];
  for (size_t d = 0; ok && d < RC4DROP; d += sizeof drop) {
    int n = 0;
    static const unsigned char zeros[sizeof drop] = {};
    ok = EVP_EncryptUpdate(ctx, drop, &n, zeros, sizeof drop) == 1;
  }
  return ok;
}

// Runs `length` bytes through a readied context (also none).
bool run_through(EVP_CIPHER_CTX *ctx, const void *in, size_t length, void *out) {
  int n = 0, tail = 0;
  if (length > 0 && EVP_EncryptUpdate(ctx, static_cast<unsigned char *>(out), &n, static_cast<const unsigned char *>(in),
                                      static_cast<int>(length)) != 1)
    return false;
  return EVP_EncryptFinal_ex(ctx, static_cast<unsigned char *>(out) + n, &tail) == 1 &&
         static_cast<size_t>(n + tail) == length;
}

// Counter mode and RC4 are keystreams: encryption and decryption are the same transform.
qv_rc_t transform(qv_cipher_t *c, const unsigned char *iv, const void *in, size_t length, void *out,
                  size_t *outlen) {
  auto *ci = static_cast<cipher *>(c);
  if (!args_ok(ci, iv, in, length, out, outlen)) return QV_E_INVALID;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return QV_E_NOMEM;
  bool ok = ci->kind == Kind::aes ? EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, ci->key, iv) == 1
                                  : rc4_start(ci, ctx, iv);
  ok = ok && run_through(ctx, in, length, out);
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return QV_E_FAILED;
  *outlen = length;
  return QV_OK;
}

// The RC4 seal's tag: the first QV_EAM_TAGLEN bytes of HMAC-SHA256 under the MAC key of the associated data,
// the vector and the ciphertext.
bool rc4_tag(const cipher *ci, const void *aad, size_t aadlen, const unsigned char *iv, const void *ct, size_t length,
             unsigned char tag[QV_EAM_TAGLEN]) {
  static EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (hmac == nullptr) return false;
  EVP_MAC_CTX *m = EVP_MAC_CTX_new(hmac);
  if (m == nullptr) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  unsigned char full[EVP_MAX_MD_SIZE];
  size_t flen = 0;
  bool ok = EVP_MAC_init(m, ci->mackey, KEYLEN, params) == 1 &&
            (aadlen == 0 || EVP_MAC_update(m, static_cast<const unsigned char *>(aad), aadlen) == 1) &&
            EVP_MAC_update(m, iv, QV_EAM_IVLEN) == 1 &&
            (length == 0 || EVP_MAC_update(m, static_cast<const unsigned char *>(ct), length) == 1) &&
            EVP_MAC_final(m, full, &flen, sizeof full) == 1 && flen >= QV_EAM_TAGLEN;
  EVP_MAC_CTX_free(m);
  if (ok) std::memcpy(tag, full, QV_EAM_TAGLEN);
  OPENSSL_cleanse(full, sizeof full);
  return ok;
}

// Readies `ctx` for AES-256-GCM with the vector's first QV_EAM_NONCELEN bytes as nonce and takes the
// associated data.
bool gcm_start(const cipher *ci, EVP_CIPHER_CTX *ctx, bool enc, const unsigned char *iv, const void *aad,
               size_t aadlen) {
  int n = 0;
  return EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(QV_EAM_NONCELEN), nullptr) == 1 &&
         EVP_CipherInit_ex(ctx, nullptr, nullptr, ci->key, iv, enc ? 1 : 0) == 1 &&
         (aadlen == 0 || EVP_CipherUpdate(ctx, nullptr, &n, static_cast<const unsigned char *>(aad),
                                          static_cast<int>(aadlen)) == 1);
}

qv_rc_t seal(qv_cipher_t *c, const unsigned char *iv, const void *aad, size_t aadlen, const void *in, size_t length,
             void *out, size_t *outlen, unsigned char *tag) {
  auto *ci = static_cast<cipher *>(c);
  if (!args_ok(ci, iv, in, length, out, outlen) || tag == nullptr || aadlen > static_cast<size_t>(INT32_MAX) ||
      (aadlen > 0 && aad == nullptr))
    return QV_E_INVALID;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return QV_E_NOMEM;
  bool ok;
  if (ci->kind == Kind::aes) {
    ok = gcm_start(ci, ctx, true, iv, aad, aadlen) && run_through(ctx, in, length, out) &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(QV_EAM_TAGLEN), tag) == 1;
  } else {
    ok = rc4_start(ci, ctx, iv) && run_through(ctx, in, length, out) && rc4_tag(ci, aad, aadlen, iv, out, length, tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return QV_E_FAILED;
  *outlen = length;
  return QV_OK;
}

qv_rc_t unseal(qv_cipher_t *c, const unsigned char *iv, const void *aad, size_t aadlen, const void *in, size_t length,
               const unsigned char *tag, void *out, size_t *outlen) {
  auto *ci = static_cast<cipher *>(c);
  if (!args_ok(ci, iv, in, length, out, outlen) || tag == nullptr || aadlen > static_cast<size_t>(INT32_MAX) ||
      (aadlen > 0 && aad == nullptr))
    return QV_E_INVALID;
  if (ci->kind == Kind::rc4) {
    // The tag is checked before anything is deciphered.
    unsigned char want[QV_EAM_TAGLEN];
    if (!rc4_tag(ci, aad, aadlen, iv, in, length, want)) return QV_E_FAILED;
    const bool match = CRYPTO_memcmp(want, tag, QV_EAM_TAGLEN) == 0;
    OPENSSL_cleanse(want, sizeof want);
    if (!match) return QV_E_INVALID;
    return transform(c, iv, in, length, out, outlen);
  }
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return QV_E_NOMEM;
  qv_rc_t rc = QV_E_FAILED;
  int n = 0, tail = 0;
  unsigned char t[QV_EAM_TAGLEN];
  std::memcpy(t, tag, QV_EAM_TAGLEN);
  if (gcm_start(ci, ctx, false, iv, aad, aadlen) &&
      (length == 0 || EVP_DecryptUpdate(ctx, static_cast<unsigned char *>(out), &n, static_cast<const unsigned char *>(in),
                                        static_cast<int>(length)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(QV_EAM_TAGLEN), t) == 1) {
    // Everything before the final step succeeded: a final failure is the tag's.
    rc = EVP_DecryptFinal_ex(ctx, static_cast<unsigned char *>(out) + n, &tail) == 1 &&
                 static_cast<size_t>(n + tail) == length
             ? QV_OK
             : QV_E_INVALID;
  }
  EVP_CIPHER_CTX_free(ctx);
  if (rc != QV_OK) {
    // Text that failed its tag is never handed out.
    if (length > 0) OPENSSL_cleanse(out, length);
    return rc;
  }
  *outlen = length;
  return QV_OK;
}

// AES-256-XTS: the vector is the tweak; a text shorter than one AES block is refused.
qv_rc_t xts_run(qv_cipher_t *c, bool enc, const unsigned char *iv, const void *in, size_t length, void *out,
                size_t *outlen) {
  auto *ci = static_cast<cipher *>(c);
  if (!args_ok(ci, iv, in, length, out, outlen) || length < QV_EAM_XTSMIN) return QV_E_INVALID;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return QV_E_NOMEM;
  int n = 0, tail = 0;
  auto *o = static_cast<unsigned char *>(out);
  const auto *i = static_cast<const unsigned char *>(in);
  const bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_xts(), nullptr, ci->key, iv, enc ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(ctx, o, &n, i, static_cast<int>(length)) == 1 &&
                  EVP_CipherFinal_ex(ctx, o + n, &tail) == 1 && static_cast<size_t>(n + tail) == length;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return QV_E_FAILED;
  *outlen = length;
  return QV_OK;
}
qv_rc_t xts_encrypt(qv_cipher_t *c, const unsigned char *iv, const void *in, size_t length, void *out,
                    size_t *outlen) {
  return xts_run(c, true, iv, in, length, out, outlen);
}
qv_rc_t xts_decrypt(qv_cipher_t *c, const unsigned char *iv, const void *in, size_t length, void *out,
                    size_t *outlen) {
  return xts_run(c, false, iv, in, length, out, outlen);
}
qv_rc_t xts_noderive(qv_cipher_t *, const void *, size_t, const void *, size_t) { return QV_E_UNSUPPORTED; }
qv_rc_t xts_noseal(qv_cipher_t *, const unsigned char *, const void *, size_t, const void *, size_t, void *, size_t *,
                   unsigned char *) {
  return QV_E_UNSUPPORTED;
}
qv_rc_t xts_nounseal(qv_cipher_t *, const unsigned char *, const void *, size_t, const void *, size_t,
                     const unsigned char *, void *, size_t *) {
  return QV_E_UNSUPPORTED;
}

qv_rc_t destroy(qv_cipher_t *c) {
  auto *ci = static_cast<cipher *>(c);
  if (ci == nullptr) return QV_E_INVALID;
  OPENSSL_cleanse(ci->key, sizeof ci->key);
  OPENSSL_cleanse(ci->mackey, KEYLEN);
  delete ci;
  return QV_OK;
}

const qv_cipher_ops cipherops = {derive, transform, transform, seal, unseal, destroy};
const qv_cipher_ops xtsops = {xts_noderive, xts_encrypt, xts_decrypt, xts_noseal, xts_nounseal, destroy};

qv_rc_t create(qv_ext_t *, const char *name, size_t namelen, qv_cipher_t **out) {
  if (name == nullptr || out == nullptr) return QV_E_INVALID;
  *out = nullptr;
  Kind kind;
  if (namelen == 8 && std::memcmp(name, "AESNOPAD", 8) == 0) {
    kind = Kind::aes;
  } else if (namelen == 3 && std::memcmp(name, "RC4", 3) == 0) {
    if (rc4get().rc4 == nullptr) return QV_E_UNSUPPORTED;
    kind = Kind::rc4;
  } else {
    return QV_E_NOTFOUND;
  }
  auto *ci = new (std::nothrow) cipher;
  if (ci == nullptr) return QV_E_NOMEM;
  ci->ops = &cipherops;
  ci->kind = kind;
  *out = ci;
  return QV_OK;
}

qv_rc_t subkey(qv_ext_t *, qv_cipher_t *from, const char *name, size_t namelen, const void *label, size_t labellen,
               qv_cipher_t **out) {
  if (out == nullptr) return QV_E_INVALID;
  *out = nullptr;
  auto *src = static_cast<cipher *>(from);
  if (name == nullptr || src == nullptr || !src->keyed || src->kind == Kind::xts || label == nullptr ||
      labellen == 0 || labellen > MAXLABEL)
    return QV_E_INVALID;
  if (namelen != 6 || std::memcmp(name, "AESXTS", 6) != 0) return QV_E_NOTFOUND;
  auto *ci = new (std::nothrow) cipher;
  if (ci == nullptr) return QV_E_NOMEM;
  ci->ops = &xtsops;
  ci->kind = Kind::xts;
  OPENSSL_cleanse(ci->mackey, KEYLEN);
  unsigned int klen = 0;
  if (HMAC(EVP_sha512(), src->key, KEYLEN, static_cast<const unsigned char *>(label), labellen, ci->key, &klen) ==
          nullptr ||
      klen != XTSKEYLEN) {
    destroy(ci);
    return QV_E_FAILED;
  }
  ci->keyed = true;
  *out = ci;
  return QV_OK;
}

qv_rc_t kdf(qv_ext_t *, const void *material, size_t length, const void *salt, size_t saltlen, uint32_t rounds,
            void *out, size_t outlen) {
  if (out == nullptr || outlen == 0 || outlen > QV_EAM_KDF_MAXOUT) return QV_E_INVALID;
  std::memset(out, 0, outlen);
  if (material == nullptr || salt == nullptr || length == 0 || length > MAXMATERIAL || saltlen < QV_EAM_MINSALT ||
      saltlen > QV_EAM_MAXSALT || rounds == 0 || rounds > QV_EAM_KDF_MAXROUNDS)
    return QV_E_INVALID;
  if (PKCS5_PBKDF2_HMAC(static_cast<const char *>(material), static_cast<int>(length),
                        static_cast<const unsigned char *>(salt), static_cast<int>(saltlen), static_cast<int>(rounds),
                        EVP_sha256(), static_cast<int>(outlen), static_cast<unsigned char *>(out)) != 1) {
    OPENSSL_cleanse(out, outlen);
    return QV_E_FAILED;
  }
  return QV_OK;
}

const qv_eam_ops eamops = {sizeof(qv_eam_ops), create, subkey, kdf};

qv_rc_t make(qvroot *root, qv_pool_t *, qv_ext_t **out) { return qvextplain(root, "qveeam", &eamops, out); }

}  // namespace

QV_EXTENSION("qveeam", make);
