// The engine-specific part of a member's contents listing (slots 133 and 134): (label, value) text pairs made
// from what the open holds, in one block of the host pool; and the decoding of the stored minimum, maximum
// and key values it prints (sign decoding, number transcoding, widening), with the directory sort.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hpxlibinfo.h"
#include "hpxrc.h"

struct hpxmem_t;
struct hpxmrec_t;

// The listing the host reads: a 32-byte header with the entry count at +20, then the entries (32 bytes:
// label, label length, value, value length), then the text area that holds every value. Texts are not
// zero-terminated; labels point at the module's constant texts, except the generation rows'.
struct hpxcontents_t {
  uint8_t res0[20];
  int32_t count;
  uint8_t res24[8];
};
static_assert(sizeof(hpxcontents_t) == 32 && offsetof(hpxcontents_t, count) == 20, "listing header layout");
static_assert(sizeof(hpxlibitem_t) == 32 && offsetof(hpxlibitem_t, value) == 16 &&
                  offsetof(hpxlibitem_t, valuelen) == 24,
              "listing entry layout");

inline hpxlibitem_t *hpxcontitems(hpxcontents_t *c) { return reinterpret_cast<hpxlibitem_t *>(c + 1); }

// Slot 133: the listing of the open member of the host's member record into *out. 0, or HPX_RC_NOMEM (the
// block could not be allocated; nothing through *out). Sends no request.
hs_rc_t hpxcontents(hpxmrec_t *rec, hpxcontents_t **out);
// Slot 134: releases a listing (null: nothing). 0.
hs_rc_t hpxcontentsfree(void *listing);

// The sign decoding of an order-preserving stored number of n bytes in place: a sign byte (index `sign`)
// with its top bit set loses that bit, else all n bytes are complemented.
void hpxkeydecode(uint8_t *bytes, int32_t n, int32_t sign);
// The transcoding of an n-byte number (n at most 8) into target: 128 copies in order, 48 copies in order
// and maps the missing-value code of a NaN, 80 copies in reverse order and maps the code.
void hpxnumconv(const uint8_t *source, int32_t n, uint8_t *target, int32_t tn, int32_t mode);
// An n-byte number (n at most 8) as the last n bytes of a double whose other bytes are 0.
double hpxnumwiden(const uint8_t *bytes, int32_t n);
// A stored minimum, maximum or key value of n bytes (1 to 8) of the open member as a double: reversed for
// the servers that store in this machine's order, sign-decoded, transcoded when rows need it, widened. The
// stored bytes are not changed. False when n is outside 1..8.
bool hpxnumdecode(const hpxmem_t *m, const char *stored, int32_t n, double *value);
// The Shell sort of `count` 40-byte entries by their first 32 bytes (unsigned, ascending).
void hpxsortent(void *entries, int32_t count);
// The same sort over entries of `size` bytes by their first `keylen` bytes (the 16-byte directory entries of
// index descriptors and access entries keep an 8-byte key).
void hpxsortby(void *entries, int32_t count, int32_t size, int32_t keylen);
