// Numeric representation translation: the eight routines that generated row-transcoding code calls, by
// name, to move numbers between the host's 8-byte IEEE double and shortened doubles, the base-16
// (hexadecimal) floating form with ASCII or EBCDIC missing-value marks, and the external byte form.
// Every routine carries missing values across. They have C linkage because the generated C code calls them.
#pragma once

#include <cstdint>

#include "hsrc.h"

// Range status of the hexadecimal form: the double was too large or too small for it.
constexpr hs_rc_t QVZ_RC_RANGE = hs_rc(0x803FC28A);

// Flags of the external form.
constexpr int QVZ_EXT_HOSTMARK = 0x1;  // a missing value's code byte is the host kind byte (else minus the mark index)
constexpr int QVZ_EXT_LITTLE = 0x2;    // the field is little-endian (its last byte is the most significant)

extern "C" {

// A double shortened to n bytes (its n most significant bytes, host order) back to 8 bytes: the n bytes
// become the most significant bytes, the rest zero. Returns 0.
int qvzrftrc(const char *bytes, int n, double *out);
// The double's n most significant bytes, in host order. Returns 0.
int qvzcftrc(double value, char *out, int n);

// A double to the hexadecimal form (8 bytes big-endian, the first n kept) with ASCII / EBCDIC missing
// marks. 0, or QVZ_RC_RANGE with the nearest representable value of the same sign.
hs_rc_t qvzctdbl(double value, unsigned char *out, int n);
hs_rc_t qvzcidbl(double value, unsigned char *out, int n);
// A double to the external form of n bytes under QVZ_EXT_* flags. Returns 0.
hs_rc_t qvzcedbl(double value, unsigned char *out, int n, int flags);

// The hexadecimal form of n bytes (ASCII / EBCDIC missing marks) to a double.
double qvzrtdbl(const unsigned char *bytes, int n);
double qvzridbl(const unsigned char *bytes, int n);
// The external form of n bytes under QVZ_EXT_* flags to a double.
double qvzredbl(const unsigned char *bytes, int n, int flags);

}  // extern "C"
