// Block keystream cipher for table data blocks: the text is combined by exclusive-or with a table that a
// 31-bit pseudo-random generator fills from the table's creation date-time and a 12-byte key. This is
// obfuscation only (a 31-bit seed, no integrity); strong encryption of tables is a separate converter.
#pragma once

#include <cstdint>

#include "hsrc.h"

constexpr int32_t HS_ENC = 0;  // encipher: input and output must differ
constexpr int32_t HS_DEC = 1;  // decipher: in place allowed

constexpr uint32_t HSBENC_DUMP = 0x1;      // dump the text before and after to standard output
constexpr uint32_t HSBENC_VARIANT2 = 0x2;  // use the generator's second multiplier

// The call record; fields in order.
struct hs_benc_t {
  double created;    // creation date-time in seconds, at most 4294967295
  int32_t factor;    // mixed into the seed
  int32_t textlen;
  const void *in;
  void *out;
  int32_t mode;      // HS_ENC or HS_DEC; both apply the same transform
  uint32_t flags;    // HSBENC_DUMP, HSBENC_VARIANT2
  uint8_t key[12];
};

// Transforms rec->textlen bytes from rec->in into rec->out. Applying it twice with the same record gives
// back the text. 0, or 0x80000406 after logging why (date-time too big, bad mode, HS_ENC in place, key all
// zero; also a negative length or a missing buffer).
hs_rc_t hsbenc(const hs_benc_t *rec);
