// Character formats and informats: text fields copied, written as bits, hexadecimal or octal digits, quoted,
// and read back from those forms, from packed bytes and from column-binary card images.
#pragma once

#include <cstdint>

// Every routine has the form routine(input, input length, w, d, output): it reads at most the input and
// writes exactly w bytes (d is not used). 0 done, 1 the input is not valid for the informat or $QUOTE does
// not fit, 0x80040034 bad hexadecimal digits (@$HEX).

int32_t wzcchar(const char *in, int32_t len, int32_t w, int32_t d, char *out);    // $, $CHAR, ... plain copy
int32_t wzcleft(const char *in, int32_t len, int32_t w, int32_t d, char *out);    // @$, @$F, @$FREE
int32_t wzcbits(const char *in, int32_t len, int32_t w, int32_t d, char *out);    // $BINARY
int32_t wzchex(const char *in, int32_t len, int32_t w, int32_t d, char *out);     // $HEX
int32_t wzcoctal(const char *in, int32_t len, int32_t w, int32_t d, char *out);   // $OCTAL
int32_t wzcquote(const char *in, int32_t len, int32_t w, int32_t d, char *out);   // $QUOTE
int32_t wzcibits(const char *in, int32_t len, int32_t w, int32_t d, char *out);   // @$BINARY
int32_t wzcihex(const char *in, int32_t len, int32_t w, int32_t d, char *out);    // @$HEX
int32_t wzcioctal(const char *in, int32_t len, int32_t w, int32_t d, char *out);  // @$OCTAL
int32_t wzciphex(const char *in, int32_t len, int32_t w, int32_t d, char *out);   // @$PHEX
int32_t wzciquote(const char *in, int32_t len, int32_t w, int32_t d, char *out);  // @$QUOTE
int32_t wzcicb(const char *in, int32_t len, int32_t w, int32_t d, char *out);     // @$CB
int32_t wzciname(const char *in, int32_t len, int32_t w, int32_t d, char *out);   // @$ZORNAME

// The EBCDIC byte of a punch combination: 128 row 12, 64 row 11, 32 row 0, 16 row 8, 8 row 9, plus the one
// punched row among 1 to 7 (0 for none).
unsigned char wzcbebcdic(int32_t index);
