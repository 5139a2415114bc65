// Numeric formats: numbers written into fixed fields (fixed decimals, best fit, E notation), hexadecimal
// digits of bytes, missing values, and the numeric informat that reads a number back from text.
#pragma once

#include <cstdint>

// Missing values are doubles whose top 16 bits are all ones; the bitwise complement of the third-highest
// byte is the kind: '.' (ordinary), '-' (special, printed "._") or a capital letter.
bool wzismiss(double value);
// The missing value of kind `kind` ('.', '-' or 'A' to 'Z').
double wzmissval(char kind);
// The character a missing value prints with: '.', '_' or its letter.
char wzmisschar(double value);

// Writes the missing value: blanks with its character at w-1 (d 98 or 99) or at w-1-d. Returns 0.
int32_t wzmissfmt(const double *value, char *out, int32_t w, int32_t d);

// Writes *value into a blank-filled field of w (1 to 32) positions. d: 0 to 32 fixed decimals (fewer, with
// result 2, when the integer part needs the room); above 32 (99) best fit; -999 the E format; any other
// negative value E notation with 1-d significant digits. Missing values print their character.
// Result: 0 written as asked, 2 reduced form, 1 cannot be shown (w above 32: 32 "*"; w <= 0: nothing).
int32_t wzfmn(const double *value, int32_t w, int32_t d, char *out);

// Writes min(w, 2n) upper-case hexadecimal digits of n bytes into a field of w characters. Left to right:
// from the first byte on, blanks after the digits. Right to left: the first byte's digits at the end of the
// field, later bytes to the left (the bytes read as a little-endian number), "0" beyond 2n digits.
void wzhexfmt(const void *bytes, int32_t n, int32_t w, int32_t left_to_right, char *out);

// Reads a number from a text field of `len` bytes: decimal with optional sign, point and exponent, or a
// missing-value notation ("." "._" ".A"...). d > 0 divides a number without point by 10^d. 0 read, 1 not a
// number ("." is stored), -2 for a negative d (a programming error, reported on standard output).
int32_t wzifmn(const char *text, int32_t len, int32_t d, double *out);
