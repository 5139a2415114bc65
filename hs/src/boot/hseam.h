// The host layer's face of the kernel's encryption service ("qveeam"): loading it, making and keying its
// ciphers, and their encryption, sealing and key derivation, so that no other folder calls its vectors itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsglobal.h"
#include "qveeam.h"

// The service loaded from the kernel root (released with hseamrelease), or null when there is none.
inline qv_ext_t *hseamload() {
  qv_kernel_t *root = hsqvroot();
  qv_ext_t *ext = nullptr;
  if (root == nullptr || root->ops->extload(root, "qveeam", 6, nullptr, &ext) != QV_OK) return nullptr;
  return ext;
}
inline void hseamrelease(qv_ext_t *ext) { ext->ops->release(ext); }

// True when `ext` is a loaded service with its vector; hseamhasall when the vector also has every operation
// of this version (the key derivation and the drawn subkeys).
inline bool hseamready(const qv_ext_t *ext) { return ext != nullptr && ext->iface != nullptr; }
inline bool hseamhasall(const qv_ext_t *ext) {
  return static_cast<const qv_eam_ops *>(ext->iface)->size >= sizeof(qv_eam_ops);
}
inline bool hseamhaskdf(const qv_ext_t *ext) {
  return hseamready(ext) && hseamhasall(ext) && static_cast<const qv_eam_ops *>(ext->iface)->kdf != nullptr;
}

// A cipher by name.
inline qv_rc_t hseamcreate(qv_ext_t *ext, const char *name, size_t namelen, qv_cipher_t **out) {
  return static_cast<const qv_eam_ops *>(ext->iface)->create(ext, name, namelen, out);
}
// Cipher `name` keyed from the derived key of `from` under `label`.
inline qv_rc_t hseamsubkey(qv_ext_t *ext, qv_cipher_t *from, const char *name, size_t namelen, const void *label,
                           size_t labellen, qv_cipher_t **out) {
  return static_cast<const qv_eam_ops *>(ext->iface)->subkey(ext, from, name, namelen, label, labellen, out);
}
// PBKDF2-HMAC-SHA256 of `rounds` rounds into out[0..outlen).
inline qv_rc_t hseamkdf(qv_ext_t *ext, const void *material, size_t length, const void *salt, size_t saltlen,
                        uint32_t rounds, void *out, size_t outlen) {
  return static_cast<const qv_eam_ops *>(ext->iface)->kdf(ext, material, length, salt, saltlen, rounds, out, outlen);
}

// A cipher's operations: key derivation, encryption and decryption, sealing and its check, and its end.
inline qv_rc_t hscipherderive(qv_cipher_t *c, const void *material, size_t length, const void *salt, size_t saltlen) {
  return c->ops->derive(c, material, length, salt, saltlen);
}
inline qv_rc_t hscipherencrypt(qv_cipher_t *c, const unsigned char *iv, const void *in, size_t length, void *out,
                               size_t *outlen) {
  return c->ops->encrypt(c, iv, in, length, out, outlen);
}
inline qv_rc_t hscipherdecrypt(qv_cipher_t *c, const unsigned char *iv, const void *in, size_t length, void *out,
                               size_t *outlen) {
  return c->ops->decrypt(c, iv, in, length, out, outlen);
}
inline qv_rc_t hscipherseal(qv_cipher_t *c, const unsigned char *iv, const void *aad, size_t aadlen, const void *in,
                            size_t length, void *out, size_t *outlen, unsigned char *tag) {
  return c->ops->seal(c, iv, aad, aadlen, in, length, out, outlen, tag);
}
inline qv_rc_t hscipherunseal(qv_cipher_t *c, const unsigned char *iv, const void *aad, size_t aadlen, const void *in,
                              size_t length, const unsigned char *tag, void *out, size_t *outlen) {
  return c->ops->unseal(c, iv, aad, aadlen, in, length, tag, out, outlen);
}
inline qv_rc_t hscipherfree(qv_cipher_t *c) { return c->ops->destroy(c); }
