// Value utilities the SQL layers share: fixed-width decimal digits, a tolerant integer reader, byte
// translation through a 256-byte table, case-blind search and name compare, blank-padded text compare, the
// local time of day and today's date.
#pragma once

#include <cstdint>

// Statuses of sqlatoi.
constexpr int32_t SQLATOI_OK = 0;        // at least one digit read
constexpr int32_t SQLATOI_BLANK = 1;     // nothing but blanks (or an empty text)
constexpr int32_t SQLATOI_NODIGIT = 2;   // a sign with no digit after it (or a sign without the sign flag)
constexpr int32_t SQLATOI_OVERFLOW = 3;  // the value passed 2147483647; the value is then 0

// Writes the last `ndigits` decimal digits of `value`, leading zeros included, into out[0..ndigits-1] (no
// NUL). A negative value writes the digits of its magnitude.
void sqlitoa(int32_t value, int32_t ndigits, char *out);

// Reads an optionally signed decimal integer from the text (`len` -1: NUL-terminated; a null text is empty).
// Leading blanks are skipped; a sign is taken only with `signflag` (blanks after it are skipped too). *pos
// gets the index where reading stopped, *value the signed value. Returns one of the SQLATOI_ statuses.
int32_t sqlatoi(const char *text, int32_t len, int32_t signflag, int32_t *pos, int32_t *value);

// Translates the text in place through the 256-byte table (`len` -1: NUL-terminated; 0 or less otherwise:
// nothing). It is also the pad-copy of the data server's value formatting.
void sqlxlat(char *text, int32_t len, const uint8_t *table);

// Position (from 0) of the first occurrence of the pattern in the text, letter case ignored; 0 for an empty
// pattern, -1 when absent. Either length may be -1 (NUL-terminated).
int32_t sqlfindi(const char *text, int32_t textlen, const char *pattern, int32_t patlen);

// The current local time of day in whole seconds (0 to 86399).
int32_t sqltimeofday(void);

// Today's local date as days since 1960-01-01.
int32_t sqltoday(void);

// 1 when the lengths are equal and the names equal letter by letter without regard to case, else 0.
int32_t sqlnameq(const char *a, int32_t alen, const char *b, int32_t blen);

// Compares the NUL-terminated text with a blank-padded field of `len` bytes: 0 when the text equals the
// field's leading bytes and the rest of the field is blanks; otherwise negative or positive as the text
// sorts before or after the field (the text taken as padded with blanks to the field's length). A text longer
// than the field compares by its extra bytes against blanks.
int32_t sqlcmptxt(const char *text, const char *field, int32_t len);
