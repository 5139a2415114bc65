// The small text helpers that the engine's parts share: numbers into fixed-width fields, justification,
// field copies, the option-value dequoter, joins and the byte-string comparison under the host's collation.
#pragma once

#include <cstdint>

#include "hpxrc.h"

constexpr hs_rc_t HPX_RC_NOFIT = hs_rc(0x8000200d);  // a number does not fit its field

// Right-aligned decimal text, blank-filled on the left: 0, or HPX_RC_NOFIT with the field filled with "*".
hs_rc_t hpxitoa(int32_t value, char *field, int32_t width);
// The same for 64-bit values (the most negative one included); width 0 or no field: 0, nothing written.
hs_rc_t hpxi64toa(int64_t value, char *field, int32_t width);
// The number of decimal digits of a value, 1 to 10.
int32_t hpxdigits(uint32_t value);
// Moves the text of a blank-padded field: 'L'/'l' left, 'R'/'r' right, 'C'/'c' centred (an odd spare blank
// to the right); another code leaves it. *length gets the text's length, *start its new offset.
void hpxjustify(char *field, int32_t width, char code, int32_t *length, int32_t *start);
int32_t hpxjustlen(char *field, int32_t width, char code);
// size >= 0: at most size bytes into a blank-padded field; size < 0: at most -size-1 bytes and a NUL. A null
// text gives an empty field; source and target may overlap. The bytes copied.
int32_t hpxfldcpy(const char *text, int32_t length, char *target, int32_t size);
// Drops the quote characters around a value (its first byte is the quote), turns each doubled quote inside
// into one and adds a NUL: the new length.
int32_t hpxdequote(char *buffer, int32_t length);
// Copies `count` pieces (pointer, int32 length pairs) one after another into target, the separator byte
// between them (negative: none), cut at the capacity: the total length.
int32_t hpxjoin(char *target, int32_t capacity, int32_t separator, int32_t count, ...);
// 1 when the lengths are equal and the bytes equal under the host's collation; two empty strings are equal.
int32_t hpxbytecmp(const char *a, int32_t alen, const char *b, int32_t blen);
