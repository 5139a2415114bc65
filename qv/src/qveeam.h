// The kernel's encryption service ("qveeam"): ciphers made by name, keyed by deriving a key from key
// material and a salt block, that encrypt and decrypt buffers of any length in place of equal length under
// a 16-byte initialisation vector, and seal them with an authentication tag that the way back checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvkernel.h"

struct qv_cipher_t;

// Cipher names.
//   "AESNOPAD"  AES-256 in counter mode: no padding, the output is as long as the input. Sealed: AES-256-GCM
//               with the vector's first 12 bytes as nonce and a 16-byte tag.
//   "RC4"       RC4 keyed per call from the derived key and the vector (its first 3072 output bytes dropped).
//               Sealed: the same keystream, and as tag the first 16 bytes of HMAC-SHA256, under a key of its
//               own (HMAC-SHA256 of QV_EAM_RC4MACLABEL under the derived key), of the associated data, the
//               vector and the ciphertext.
//   "AESXTS"    AES-256-XTS with the 16-byte vector as tweak, over texts of at least 16 bytes; the output is
//               as long as the input. It has no seal. Its 64-byte key is never derived from key material: it
//               is drawn from another keyed cipher with `subkey` (HMAC-SHA512 of a label under that
//               cipher's derived key), so it is a key of its own for each label.
// Both derive their key with PBKDF2-HMAC-SHA256 (QV_EAM_KDF_ROUNDS rounds) from the key material, using the
// salt block as salt. A vector must never be used twice with one key: callers make each one unique.
constexpr int QV_EAM_KDF_ROUNDS = 100000;
constexpr size_t QV_EAM_IVLEN = 16;
constexpr size_t QV_EAM_NONCELEN = 12;  // the GCM nonce: the vector's first 12 bytes
constexpr size_t QV_EAM_TAGLEN = 16;
constexpr char QV_EAM_RC4MACLABEL[] = "qveeam RC4 authentication key";
constexpr size_t QV_EAM_MINSALT = 8;   // the salt block holds at least 8 and at most 64 bytes
constexpr size_t QV_EAM_MAXSALT = 64;
constexpr size_t QV_EAM_XTSMIN = 16;   // the shortest text "AESXTS" takes
constexpr uint32_t QV_EAM_KDF_MAXROUNDS = 10000000;  // the most rounds `kdf` runs
constexpr size_t QV_EAM_KDF_MAXOUT = 64;

struct qv_cipher_ops {
  // Derives the key. Key material of 1 to 1024 bytes; QV_E_INVALID otherwise.
  qv_rc_t (*derive)(qv_cipher_t *c, const void *material, size_t length, const void *salt, size_t saltlen);
  // Encrypts or decrypts `length` bytes of `in` into `out` (capacity *outlen, at least `length`; the two may
  // be the same buffer) and sets *outlen to `length`. QV_E_INVALID before a key was derived or for a short
  // output; QV_E_FAILED when the library fails. Several threads may use one keyed cipher at once.
  qv_rc_t (*encrypt)(qv_cipher_t *c, const unsigned char *iv, const void *in, size_t length, void *out,
                     size_t *outlen);
  qv_rc_t (*decrypt)(qv_cipher_t *c, const unsigned char *iv, const void *in, size_t length, void *out,
                     size_t *outlen);
  // Authenticated encryption: encrypts like `encrypt` (out and *outlen alike) and writes a QV_EAM_TAGLEN-byte
  // tag over `aad` (aadlen bytes, may be 0), the vector and the ciphertext. The AES nonce is the vector's first
  // QV_EAM_NONCELEN bytes: callers keep them unique per key (the last 4 bytes are not used by the seal).
  qv_rc_t (*seal)(qv_cipher_t *c, const unsigned char *iv, const void *aad, size_t aadlen, const void *in,
                  size_t length, void *out, size_t *outlen, unsigned char *tag);
  // Checks the tag of a sealed text and decrypts it: QV_E_INVALID when the tag does not match (the text, the
  // vector or the associated data was changed, or another key sealed it), in which case `out` holds nothing
  // usable; QV_E_FAILED when the library fails.
  qv_rc_t (*unseal)(qv_cipher_t *c, const unsigned char *iv, const void *aad, size_t aadlen, const void *in,
                    size_t length, const unsigned char *tag, void *out, size_t *outlen);
  // Wipes the key and frees the cipher.
  qv_rc_t (*destroy)(qv_cipher_t *c);
};
struct qv_cipher_t {
  const qv_cipher_ops *ops;
};

// The extension's vector (qv_ext_t::iface of "qveeam").
struct qv_eam_ops {
  size_t size;  // sizeof(qv_eam_ops)
  // Makes a cipher by name; QV_E_NOTFOUND for an unknown name, QV_E_UNSUPPORTED when the library lacks it.
  qv_rc_t (*create)(qv_ext_t *ext, const char *name, size_t namelen, qv_cipher_t **out);
  // Makes cipher `name` (only "AESXTS") keyed from the derived key of `from`, a keyed cipher of this
  // extension, under `label` (1 to 256 bytes): each label gives a key of its own, and neither key tells
  // anything of the other. QV_E_INVALID for an unkeyed source or a bad label; QV_E_NOTFOUND for another name.
  qv_rc_t (*subkey)(qv_ext_t *ext, qv_cipher_t *from, const char *name, size_t namelen, const void *label,
                    size_t labellen, qv_cipher_t **out);
  // Derives `outlen` bytes (1 to 64) with PBKDF2-HMAC-SHA256 of `rounds` rounds (1 to QV_EAM_KDF_MAXROUNDS)
  // from key material of 1 to 1024 bytes and a salt block (QV_EAM_MINSALT to QV_EAM_MAXSALT bytes), and
  // returns them: for one-way verifiers, where no cipher is wanted. QV_E_INVALID for bad arguments,
  // QV_E_FAILED when the library fails (then `out` holds zeros).
  qv_rc_t (*kdf)(qv_ext_t *ext, const void *material, size_t length, const void *salt, size_t saltlen,
                 uint32_t rounds, void *out, size_t outlen);
};
