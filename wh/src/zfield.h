// Field helpers of the row coding that expression evaluation and the client engine both use: justification
// of a blank-padded field and base-16 doubles. The big-endian integers are the host layer's (hsbigend.h), the
// two character tables too (hsxltab.h).
#pragma once

#include <cstdint>

// Justifies a blank-padded field in place (width -1: NUL-terminated): the text between its first and last
// non-blank byte goes to the left ('L'), right ('R') or centre ('C', floor((width - length) / 2) blanks
// before it) or stays ('N'); either case; freed positions become blanks. Another letter moves nothing, as
// 'N'. *length gets the text's length and *offset its offset after the move (both 0 for an all-blank
// field). Never fails.
void hpdejustify(char *field, int32_t width, char mode, int32_t *length, int32_t *offset);

// The native double of the 8-byte base-16 floating value at the address (length 8). A value whose first byte
// is '.', 'A'..'Z' or '_' and whose other bytes are zero becomes the missing value of that character; all
// zero bytes give 0.
double dtrbget(const void *bytes, int32_t len);
// Writes the value as an 8-byte base-16 floating value and stores its first n bytes: a missing value becomes
// its character and seven zero bytes, zero of either sign n zero bytes; a magnitude beyond the form's range
// the largest one, below it the smallest non-zero one, with the value's sign; the fraction is truncated.
void dtrbput(double value, void *out, int32_t n);
