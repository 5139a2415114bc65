// Blank-padded text kernels: comparison, trimming, copying, justification, case conversion, searching and
// removal of bytes in fixed-width fields, and decimal output and input of integers. The "C" locale's rules
// throughout: only A-Z and a-z change case. No kernel keeps state; none allocates.
#pragma once

#include <cstdint>

// Compares two blank-padded texts (length -1: NUL-terminated; other negative lengths: empty; null: empty).
// 0 when equal, else the 1-based position of the first difference, negative when `a` sorts lower.
int32_t zbcmp(const char *a, int32_t alen, const char *b, int32_t blen);
// The comparison of two blank-padded texts under the name generated code binds: zbcmp's answer (0 equal,
// else the signed 1-based position of the first difference, negative when `a` is smaller).
int32_t zstrcom(const char *a, int32_t alen, const char *b, int32_t blen);
// As zbcmp, comparing the upper-case forms of the bytes.
int32_t zbcmpi(const char *a, int32_t alen, const char *b, int32_t blen);

// Length of a text without its trailing blanks (negative length: NUL-terminated; null: 0).
int32_t zlentrim(const char *text, int32_t len);

// Copies min(source length, capacity) bytes into a field and returns their number. A field length of 0 or
// more is the capacity and the rest of the field is blanked; a negative field length n is a capacity of -n-1
// and a NUL follows the copied bytes. Source: negative length NUL-terminated, null empty. May overlap.
int32_t zbcopy(const char *source, int32_t srclen, char *field, int32_t fieldlen);

// Moves the field's content (first to last non-blank byte) to the left ('L'), centre ('C', an odd spare
// blank to the right) or right ('R') of the field, or leaves it ('N'); either case. Returns the content
// length: 0 for an all-blank field whatever the letter, -1 for another letter (the field is unchanged).
// Negative length: NUL-terminated; null: 0.
int32_t zjustify(char *field, int32_t len, char mode);

// Lower- and upper-case a text in place (negative length: NUL-terminated; null or 0: nothing).
void zlowcase(char *text, int32_t len);
void zupcase(char *text, int32_t len);

// Removes every byte that occurs in `set` from the text in place, keeping the order of the others; returns
// the new length. A NUL-terminated text (negative length) stays NUL-terminated; a field with a length gets its
// freed tail blanked. Negative lengths: NUL-terminated; null: empty; an empty set removes nothing.
int32_t zcompress(char *text, int32_t len, const char *set, int32_t setlen);

// 0-based position of the first occurrence of the pattern in the text, -1 when none; an empty pattern gives
// 0. Negative lengths: NUL-terminated; null: empty.
int32_t zindex(const char *text, int32_t len, const char *pattern, int32_t patlen);

// 0-based position of `ch` in a NUL-terminated text when it lies before position n, else -1. The search
// stops at the NUL (searching for 0 finds it). Null text or negative n: -1.
int32_t zfindch(const char *text, int32_t n, int ch);

// 0-based position of the first byte that differs from `ch`, -1 when every byte equals it. Length -1:
// NUL-terminated; other negative lengths and null: -1.
int32_t zfirstne(const char *text, int32_t len, int ch);

// 0-based position of the first byte of the text not in `set`, -1 when every byte is in it. Text null or of
// length 0: -1; set null or of length 0: 0; negative lengths: NUL-terminated. A NUL ends the text and the
// set wherever it stands.
int32_t zverify(const char *text, int32_t len, const char *set, int32_t setlen);

// The byte (0-255) at the earliest position of the NUL-terminated text that holds any byte of the
// NUL-terminated set; `dflt` when none does, the set is empty or either pointer is null.
int32_t zfirstof(const char *text, const char *set, int32_t dflt);

// 0-based position of the first byte whose entry in the 256-byte table is non-zero, -1 when none.
int64_t zfindset(const char *text, int64_t len, const unsigned char *table);

// Writes `value` in decimal, right-aligned and blank-filled, into a field of `width` bytes (no NUL).
// 0, or 2 when it does not fit (the field is then filled with "*"). Every 64-bit value is accepted.
int32_t zitoa(int64_t value, char *field, int32_t width);

// Reads an optionally negative ("-" when `signok`) decimal integer after leading blanks. *count gets the
// bytes read after the blanks (sign and digits). 0 when a number was read (*value set; the digits' value
// wraps modulo 2^64 when too long; a lone "-" reads as 0), else 1 with *value unchanged.
int32_t zparseint(const char *field, int32_t len, int signok, int32_t *count, int64_t *value);
