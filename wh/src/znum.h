// Numeric helpers shared by the functions, formats and kernels: missing values and the ordering of values,
// powers with a status, log(1 + x) and exp(x) - 1 near zero, powers of ten, selection of the k-th smallest
// value, byte helpers (collating sequence, quoting, translation), the check of dotted names, and the
// operating-system user name of the host layer.
#pragma once

#include <cstdint>

// 1 when the top 16 bits of x are all ones (a missing value), else 0.
int32_t zismiss(double x);
// 1 when x equals its floor.
int32_t zisint(double x);

// Compares the fields at `offset` of two records: -1, 0 or 1. A negative length compares doubles (missing
// values first, ordered among themselves by class), 0 signed 32-bit integers, a positive length that many
// unsigned bytes.
int32_t zvalcmp(const void *a, const void *b, int32_t length, int32_t offset);

// Statuses of zpow.
constexpr int32_t ZPOW_OVERFLOW = 1;   // the result does not fit a double
constexpr int32_t ZPOW_NEGFRAC = 2;    // negative base with a fractional exponent
constexpr int32_t ZPOW_ZERONEG = 3;    // zero to a power of 0 or less
// x to the power y; *status 0, or one of the statuses above with the ordinary missing value as the result.
double zpow(double x, double y, int32_t *status);
// 10 to the power n.
double zpow10(int32_t n);
// log(1 + x) and exp(x) - 1, accurate near zero.
double zlog1p(double x);
double zexpm1(double x);
// A quick estimate of ln x for a positive x.
double zlogmag(double x);
// The mantissa m, 0.5 <= |m| < 1, with x = m * 2^*exponent.
double zfrexp(double x, int32_t *exponent);

// The 0-based position of the k-th smallest (1-based k) of n doubles, missing values lowest; -1 when k is
// outside 1..n, -2 when the work array cannot be had from the calling thread's pool.
int32_t zordinal(const double *values, int32_t n, int32_t k);

// Writes the codes start..end into the buffer. end -1 means start + length - 1, or 255 when length is -1
// too; end is at most 255. Returns end - start + 1 (0 or less: nothing written).
int32_t zcollate(unsigned char *buffer, int32_t start, int32_t end, int32_t length);
// Writes the text in double quotes, every double quote in it doubled, into a field of `size` bytes; returns
// the bytes written, or when the field is too small -(size + 1 + the characters not yet copied), or
// -(size + 1) when only the closing quote did not fit. Negative length: NUL-terminated.
int32_t zquote(const char *text, int32_t length, char *out, int32_t size);
// Replaces in place every byte equal to from[j] (the first such j < count) by to[j].
void ztranslt(char *text, int32_t length, const char *to, const char *from, int32_t count);
// Replaces in place every byte equal to `oldch` by `newch`.
void zrepch(char *text, int32_t length, int newch, int oldch);
// Position of the first byte that differs from `ch`, -1 when none (or the length is 0 or less).
int64_t zskipch(const char *text, int64_t length, int ch);

// Checks one part of a dotted name in place (left-justified and upper-cased): 0 valid, 1 empty, 2 longer
// than 8, 3 bad first character (a letter or "_" is needed), 4 bad later character (letters, digits, "_").
int32_t zchkpart(char *text, int32_t length);
// Checks a dotted name of up to |n| parts (n < 0: check only). *count gets the number of parts (points + 1,
// 0 for an empty name). Result: the largest part code of zchkpart, or 99 for more parts than allowed or a
// name longer than a valid name can be. With n > 0 the parts, upper-cased and blank-padded to 8 bytes, go
// right-aligned into the n 8-byte fields of `fields`; the other fields and those of bad parts are blanked.
int32_t zchkname(const char *text, int32_t length, int32_t *count, int32_t n, char *const *fields);

// The operating-system user name kept by the host services, or null when there is none.
void hsgetosuser(const char **out);
