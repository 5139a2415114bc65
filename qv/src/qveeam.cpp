// Extension "qveeam", the kernel's encryption service, over libcrypto: AES-256 in counter mode ("AESNOPAD")
// and RC4 ("RC4"), keys derived with PBKDF2-HMAC-SHA256.
#include "qveeam.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <cstring>
#include <mutex>
#include <new>

#include "qvmkint.h"

namespace {

constexpr size_t KEYLEN = 32;
constexpr size_t RC4DROP = 3072;  // RC4's first output bytes are biased: they are thrown away
constexpr size_t MAXMATERIAL = 1024;

enum class Kind { aes, rc4 };

struct cipher : qv_cipher_t {
  Kind kind;
  bool keyed = false;
  unsigned char key[KEYLEN];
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
  if (ci == nullptr || material == nullptr || salt == nullptr || length == 0 || length > MAXMATERIAL ||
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
  ci->keyed = true;
  return QV_OK;
}

// Counter mode and RC4 are keystreams: encryption and decryption are the same transform.
qv_rc_t transform(qv_cipher_t *c, const unsigned char *iv, const void *in, size_t length, void *out,
                  size_t *outlen) {
  auto *ci = static_cast<cipher *>(c);
  if (ci == nullptr || iv == nullptr || outlen == nullptr || !ci->keyed || *outlen < length ||
      length > static_cast<size_t>(INT32_MAX) || (length > 0 && (in == nullptr || out == nullptr))) {
    return QV_E_INVALID;
  }
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return QV_E_NOMEM;
  bool ok;
  if (ci->kind == Kind::aes) {
    ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, ci->key, iv) == 1;
  } else {
    // One RC4 key per vector: HMAC-SHA256 of the vector under the derived key.
    unsigned char blockkey[KEYLEN];
    unsigned int klen = 0;
    const rc4lib &lib = rc4get();
    ok = lib.rc4 != nullptr && HMAC(EVP_sha256(), ci->key, KEYLEN, iv, QV_EAM_IVLEN, blockkey, &klen) != nullptr &&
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
  }
  int n = 0;
  int tail = 0;
  ok = ok && EVP_EncryptUpdate(ctx, static_cast<unsigned char *>(out), &n, static_cast<const unsigned char *>(in),
                               static_cast<int>(length)) == 1;
  ok = ok && EVP_EncryptFinal_ex(ctx, static_cast<unsigned char *>(out) + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok || static_cast<size_t>(n + tail) != length) return QV_E_FAILED;
  *outlen = length;
  return QV_OK;
}

qv_rc_t destroy(qv_cipher_t *c) {
  auto *ci = static_cast<cipher *>(c);
  if (ci == nullptr) return QV_E_INVALID;
  OPENSSL_cleanse(ci->key, KEYLEN);
  delete ci;
  return QV_OK;
}

const qv_cipher_ops cipherops = {derive, transform, transform, destroy};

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

const qv_eam_ops eamops = {sizeof(qv_eam_ops), create};

qv_rc_t make(qvroot *root, qv_pool_t *, qv_ext_t **out) { return qvextplain(root, "qveeam", &eamops, out); }

}  // namespace

QV_EXTENSION("qveeam", make);
