// Numeric formats and informats: numbers written into fixed fields (fixed decimals, best fit, E notation,
// the edited, word and binary layouts), hexadecimal digits of bytes, missing values, and the informats that
// read numbers back from text, binary, packed and card-image fields.
#pragma once

#include <cstdint>

// Missing values are doubles whose top 16 bits are all ones; the bitwise complement of the third-highest
// byte is the kind: '.' (ordinary), '-' (special, printed "._") or a capital letter.
bool wzismiss(double value);
// The missing value of kind `kind` ('.', '-' or 'A' to 'Z').
double wzmissval(char kind);
// The character a missing value prints with: '.', '_' or its letter.
char wzmisschar(double value);

// Every numeric format has the form routine(value, w, d, out): it writes exactly w bytes (w from 1 on) and
// returns 0 written as asked, 2 written in a reduced form, 1 cannot be shown (asterisks), 3 width or
// decimals outside the routine's own range (nothing written), -3 a binary layout saturated.

// Writes the missing value: blanks with its character at w-1 (d 98 or 99) or at w-1-d. Returns 0.
int32_t wzmissfmt(const double *value, char *out, int32_t w, int32_t d);

// Writes *value into a blank-filled field of w (1 to 32) positions. d: 0 to 32 fixed decimals (fewer, with
// result 2, when the integer part needs the room); 80 to 89 the decimals of the D format for d-80
// significant digits (98 as 83); any other value above 32 (99) best fit; -999 the E format; any other
// negative value E notation with 1-d significant digits. Missing values print their character.
// Digits are exact (no more than 15 significant ones, later positions "0"). Result: 0 written as asked, 2
// reduced form, 1 cannot be shown (w above 32: 32 "*"; w <= 0: nothing written).
int32_t wzfmn(const double *value, int32_t w, int32_t d, char *out);

// E notation of the magnitude a (neg: a "-" goes in front) right-aligned in avail + neg positions. d < 0:
// the E format with 1-d significant digits; 99: best fit (the most digits that fit, trailing zeros dropped,
// an integer mantissa when fewer than 3 digits fit with a point). 0, 2 (fewer digits than asked) or -1 (no
// room; nothing written).
int32_t wzefmt(double a, int32_t neg, int32_t avail, int32_t d, char *out);

// The decimals the D format gives a value in a field of w for s significant digits (s <= 0: 3); 99 means
// best fit.
int32_t wzdsig(const double *value, int32_t w, int32_t s);

// The number of decimal digits of the integer part of v >= 0 (0 when v < 1).
int32_t wzintdig(double v);
// The first n exact decimal digits of the fraction f (0 <= f < 1), truncated, as characters.
void wzfracdig(double f, int32_t n, char *out);

// The rows of the decimal numeric formats.
int32_t wzfmtf(const double *value, int32_t w, int32_t d, char *out);      // F, FREE
int32_t wzfmtbest(const double *value, int32_t w, int32_t d, char *out);   // BEST
int32_t wzfmte(const double *value, int32_t w, int32_t d, char *out);      // E
int32_t wzfmtd(const double *value, int32_t w, int32_t d, char *out);      // D
int32_t wzcomma(const double *value, int32_t w, int32_t d, char *out);     // COMMA
int32_t wzcommax(const double *value, int32_t w, int32_t d, char *out);    // COMMAX
int32_t wzdollar(const double *value, int32_t w, int32_t d, char *out);    // DOLLAR
int32_t wzdollarx(const double *value, int32_t w, int32_t d, char *out);   // DOLLARX
int32_t wznegparen(const double *value, int32_t w, int32_t d, char *out);  // NEGPAREN
int32_t wznumx(const double *value, int32_t w, int32_t d, char *out);      // NUMX
int32_t wzpercent(const double *value, int32_t w, int32_t d, char *out);   // PERCENT
int32_t wzfract(const double *value, int32_t w, int32_t d, char *out);     // FRACT
int32_t wzfmtz(const double *value, int32_t w, int32_t d, char *out);      // Z
int32_t wzssn(const double *value, int32_t w, int32_t d, char *out);       // SSN

// The word formats: English words of the value (WORDS), or words of its integer part and the hundredths
// as digits (WORDF); a text longer than w is cut and its last position becomes "*".
int32_t wzwords(const double *value, int32_t w, int32_t d, char *out);
int32_t wzwordf(const double *value, int32_t w, int32_t d, char *out);

// The binary layouts: w bytes of a two's-complement (IB, least significant first), unsigned (PIB), packed
// (PD), zoned (ZD, characters) or truncated floating-point (RB) integer of value * 10^d, and the digits of
// the two's-complement form (BINARY, OCTAL, HEX).
int32_t wzibfmt(const double *value, int32_t w, int32_t d, char *out);
int32_t wzpibfmt(const double *value, int32_t w, int32_t d, char *out);
int32_t wzpdfmt(const double *value, int32_t w, int32_t d, char *out);
int32_t wzzdfmt(const double *value, int32_t w, int32_t d, char *out);
int32_t wzrbfmt(const double *value, int32_t w, int32_t d, char *out);
int32_t wzbinfmt(const double *value, int32_t w, int32_t d, char *out);
int32_t wzoctfmt(const double *value, int32_t w, int32_t d, char *out);
int32_t wzhexnfmt(const double *value, int32_t w, int32_t d, char *out);

// Writes min(w, 2n) upper-case hexadecimal digits of n bytes into a field of w characters. Left to right:
// from the first byte on, blanks after the digits. Right to left: the first byte's digits at the end of the
// field, later bytes to the left (the bytes read as a little-endian number), "0" beyond 2n digits.
void wzhexfmt(const void *bytes, int32_t n, int32_t w, int32_t left_to_right, char *out);

// Every numeric informat has the form routine(text, length, d, out): it reads at most `length` bytes and
// writes one double. 0 read (also a missing value written as such), 1 not valid (the missing value "." is
// stored), 0x80040034 bad hexadecimal digits, -2 as stated.
constexpr int32_t WZ_BADHEX = static_cast<int32_t>(0x80040034u);

// Reads a number from a text field of `len` bytes: decimal with optional sign, point and exponent, or a
// missing-value notation ("." "._" ".A"...). d > 0 divides a number without point by 10^d. 0 read, 1 not a
// number ("." is stored), -2 for a negative d (a programming error, reported on standard output; the output
// is left as it was). Independent of the process locale.
int32_t wzifmn(const char *text, int32_t len, int32_t d, double *out);
// The scan under wzifmn: 0 with the number in *out, else the 1-based position where the scan failed (the
// output unchanged); a field of blanks gives the missing value ".".
int32_t wzinum(const char *text, int32_t len, int32_t d, double *out);
// 1 with the missing value in *out when the text is a missing-value notation (blanks; "." alone or followed
// by "_" or a letter of either case, after leading blanks and before trailing ones), else 0 with ".".
int32_t wzmissinf(const char *text, int32_t len, double *out);

int32_t wzicomma(const char *text, int32_t len, int32_t d, double *out);    // @COMMA, @DOLLAR
int32_t wzicommax(const char *text, int32_t len, int32_t d, double *out);   // @COMMAX, @DOLLARX
int32_t wzipercent(const char *text, int32_t len, int32_t d, double *out);  // @PERCENT
int32_t vzhxtoc(const char *text, int32_t len, int32_t d, double *out);     // @HEX
int32_t wzioctal(const char *text, int32_t len, int32_t d, double *out);    // @OCTAL
int32_t wzibinary(const char *text, int32_t len, int32_t d, double *out);   // @BINARY
int32_t wziib(const char *text, int32_t len, int32_t d, double *out);       // @IB
int32_t wzipib(const char *text, int32_t len, int32_t d, double *out);      // @PIB
int32_t wzipd(const char *text, int32_t len, int32_t d, double *out);       // @PD
int32_t wzipk(const char *text, int32_t len, int32_t d, double *out);       // @PK
// @BITS: w bits (0: one bit; at most 64) from bit d of the input (bit 0 the top bit of the first byte), an
// unsigned integer. A field that ends before the bits gives "." and 1. The table's routine reads w = length.
int32_t wzibits(const char *text, int32_t len, int32_t w, int32_t d, double *out);
int32_t wzibitsinf(const char *text, int32_t len, int32_t d, double *out);
// @PUNCH.d: 1 when row d (1 to 12; row 0 is 10) of the card column in the first two bytes is punched.
int32_t wzipunch(const char *text, int32_t len, int32_t d, double *out);
// @ROW w.d: the 1-based position of the one punched row among d rows from row w (0: row 10) in card order
// 12, 11, 0, 1 .. 9, then row 12 of the next column; none "." and 0, two or more "." and 1; rows beyond the
// input "." and 1. The table's routine reads w = length.
int32_t wzirow(const char *text, int32_t len, int32_t w, int32_t d, double *out);
int32_t wzirowinf(const char *text, int32_t len, int32_t d, double *out);
