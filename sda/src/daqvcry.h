// Table ciphers over the kernel's encryption extension ("qveeam"): the strong-encryption converter
// "STRONGEN" (table cipher open, close, per-cursor handles, block encryption and decryption), the keyed
// cipher core that the block ciphers "VORNCRYP" and ".VORNCR6" share with it, and the encryption of a table
// key with the key-encryption key (daqvenckey).
//
// Every enciphered block carries its own 16-byte initialisation vector in front of its text: the block
// number (31 bits), 8 random bytes drawn for this write, and 4 zero bytes where the keystream's counter runs.
// So no two blocks of a table, and no two writes of one block, share a keystream. Behind the text comes a
// 16-byte authentication tag (AES-256-GCM over the text with the block number as associated data, its nonce
// the vector's first 12 bytes; for RC4 HMAC-SHA256 of vector and text, cut to 16 bytes), so a block changed
// without the key, or moved to another place, is refused rather than read. The per-table key is
// derived (PBKDF2-HMAC-SHA256, inside the extension) from all bytes of the user's key and a random 16-byte
// salt kept in the table's converter record (XCHEAD), beside a verifier that proves a key at every open.
//
// Index pages of an enciphered table keep their size: they are enciphered with AES-256-XTS, the page number
// as tweak, under a page key of their own that the extension draws from the table's derived key under the
// label DA_CRY_PAGELABEL (daqvcrypgcv, daqvcrypguc).
#pragma once

#include <cstdint>

#include "daxcmgr.h"
#include "hseam.h"

// Encryption types.
constexpr int32_t DA_CRY_RC4 = 2, DA_CRY_AES = 3;
// Bytes every enciphered block carries in front of its text (its initialisation vector), behind it (its
// authentication tag), and both together.
constexpr int32_t DA_CRY_IVLEN = 16;
constexpr int32_t DA_CRY_TAGLEN = 16;
constexpr int32_t DA_CRY_OVERHEAD = DA_CRY_IVLEN + DA_CRY_TAGLEN;
// The converter record's body (XCHEAD without its prefix).
constexpr int32_t DA_XCREC_LEN = 1028;
// Init state (capability bits) of the ciphers: 1 fixed blocks, 2 keeps a converter record, 8 encryption.
constexpr int32_t DA_XC_CAPFIXED = 1, DA_XC_CAPRECORD = 2, DA_XC_CAPCOMPRESS = 4, DA_XC_CAPENCRYPT = 8;

// Open modes of a cipher instance (the eighth open argument): read, create (a new key), update, the
// header's stored access text, key proof, the access record's mark. Every open but a create proves the key.
constexpr uint32_t DA_XCM_READ = 0x1, DA_XCM_CREATE = 0x2, DA_XCM_UPDATE = 0x4, DA_XCM_STORED = 0x10,
                   DA_XCM_PROOF = 0x20, DA_XCM_ACCREC = 0x40;

// The open request of a table cipher: the first open argument of daxcopen for the ciphers.
struct da_xcreq_t {
  const uint8_t *key = nullptr;  // the user's key: the access text, or the 64-byte strong-encryption key
  int32_t keylen = 0;
  uint8_t *rec = nullptr;        // the converter record's body, DA_XCREC_LEN bytes: read, filled by a create
  int32_t type = 0;              // STRONGEN at create: DA_CRY_RC4 or DA_CRY_AES (0: AES)
  int32_t recstate = 0;          // out: 1 when a create filled the record
};

// The label under which the index page key is drawn from the table's key.
constexpr char DA_CRY_PAGELABEL[] = "index page key";

// A table cipher: the keyed kernel cipher, its type, and the index page cipher keyed from it.
struct da_cry_t {
  qv_cipher_t *cipher = nullptr;
  int32_t type = DA_CRY_AES;
  qv_cipher_t *pages = nullptr;
};

// The operations of "STRONGEN" in slot order, as the converter list holds them.
extern const da_xcops_t daqvcryops;
// The operations "VORNCRYP" and ".VORNCR6" share.
extern const da_xcops_t daxcryops;

// Opens a table cipher from a request (mode: DA_XCM_*): 0, -1 failure, -2 wrong key, -3 no key. With
// `strong` the request's type chooses the kernel cipher; otherwise it is AES.
int daqvcryoh(qv_ext_t *ext, da_xcreq_t *req, uint32_t mode, bool strong, da_cry_t **out);
void daqvcryclose(da_cry_t *rec);
// A per-cursor cipher handle: the table's own keyed cipher, which threads may share; 0 or -1.
int daqvcrycrh(da_cry_t *rec, da_cry_t **out);
void daqvcrydestroy(da_cry_t *rec, da_cry_t *handle);
// Encrypts one block into vector, text and tag: *outlen (capacity, at least len + DA_CRY_OVERHEAD) receives
// len + DA_CRY_OVERHEAD. 0 or -1.
int daqvcrycv(da_cry_t *rec, int64_t block, const void *data, int64_t len, void *out, int64_t *outlen);
// Decrypts one block written by daqvcrycv for the same block number (with `handle`, else the record's own
// cipher): *outlen receives len - DA_CRY_OVERHEAD. 0; DA_XC_DAMAGED for a block that is not what daqvcrycv
// wrote for this number under this key (its tag fails, or its vector names another block); -1 otherwise.
int daqvcryuc(da_cry_t *rec, int64_t block, const void *data, int64_t len, void *out, int64_t *outlen,
              da_cry_t *handle);

// The table cipher behind a converter instance: its state when the instance is one of "STRONGEN",
// "VORNCRYP" or ".VORNCR6"; null for any other converter or none.
da_cry_t *daqvcryof(const da_xcinst_t *inst);
// Enciphers index page `page` of `len` bytes (at least 16) into `out` (capacity *outlen, at least len) and
// sets *outlen to len; `data` and `out` may be the same. 0 or -1.
int daqvcrypgcv(da_cry_t *rec, uint32_t page, const void *data, int32_t len, void *out, int32_t *outlen);
// Deciphers what daqvcrypgcv wrote as page `page`: 0 or -1.
int daqvcrypguc(da_cry_t *rec, uint32_t page, const void *data, int32_t len, void *out, int32_t *outlen);

// Encrypts a table key (at most 64 bytes, zero-padded to 64) with the key-encryption key into 64 bytes:
// 0, -1, or the kernel's status. The same key always gives the same 64 bytes in every program that has the
// same key-encryption key setting.
hs_rc_t daqvenckey(const void *key, int32_t keylen, uint8_t out[64]);
// The key-encryption key setting: 1 to 64 bytes of key material; null restores the default. The environment
// variable VORNKEK, when set and not empty, gives the setting at first use.
hs_rc_t daqvsetkek(const void *material, int32_t len);
