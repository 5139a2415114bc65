// Protocol body transform (every 3 plain bytes become 4 transformed bytes) and the byte routines beside it:
// byte reversal and the order-preserving key of a numeric value.
//
// The transform is an obfuscation that peers of the system must speak: its key words are built into every
// program and peer, so it protects nothing and must never be relied on to keep a body secret.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsrc.h"

// (a * b) mod c, exact; 0 when c is 0.
uint32_t hsmulmod(uint32_t a, uint32_t b, uint32_t c);

// Length of the transformed text of n plain bytes: (n + 5) / 3 * 4.
constexpr int64_t hsenc64len(int64_t n) { return (n + 5) / 3 * 4; }
// Plain texts are shorter than this (the header carries the length in 16 bits).
constexpr int HS_ENC64_MAXPLAIN = 65536;

// Stored-row form with its own key words, out of place. hsenc64: the transformed length, or -1 when the
// capacity is too small or n is out of range. hsdec64: the plain length, or -1 when the text is longer than
// (capacity + 5) / 3 * 4, the plain length does not fit the capacity, or the text is damaged.
int hsenc64(const void *plain, int n, void *out, int outcap);
int hsdec64(void *out, int outcap, const void *text, int textlen);

// Protocol body form with the process's key words, in place. hsenc64k: the buffer (which must hold
// `expected` bytes) receives the transformed text; 0, or 1 when `expected` is not the transformed length of
// n (or, with the transform switched off, not n). hsdec64k: the buffer receives the plain text; 0, or 1 when
// the text is too short, damaged or carries a length other than `expected`.
int hsenc64k(void *buf, int n, int expected);
int hsdec64k(void *buf, int textlen, int expected);

// The same with a modulus and exponent given by the caller, out of place. decode 0 transforms `in` into
// `out`, else decodes it. *outlen receives the length written, or -1 when `outcap` is too small or the text
// is damaged.
void hsdec64s(const uint32_t *modulus, const uint32_t *exponent, const void *in, int inlen, int decode,
              void *out, int outcap, int *outlen);

// Reverses the bytes of a buffer in place. Returns 0.
int hsbswap(void *buf, size_t len);

// Turns a numeric value (a double or its high-order bytes, host byte order) into a key whose unsigned byte
// order is the numeric order of the values; +0 and -0 give the same key.
void hsdkey(void *value, int len);
// The key hsdkey makes of a whole double, from the double's bits and as the word whose bytes in memory order
// on a little-endian host are the key.
inline uint64_t hsdkey64(uint64_t v) {
  constexpr uint64_t kSign = uint64_t{1} << 63;
  v = (v & kSign) == 0 || v == kSign ? v | kSign : ~v;
  return __builtin_bswap64(v);
}
