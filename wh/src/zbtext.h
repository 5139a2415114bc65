// Blank-padded text kernels: comparison, measuring and decimal output of fixed-width fields.
#pragma once

#include <cstdint>

// Compares two blank-padded texts (length -1: NUL-terminated; other negative lengths: empty; null: empty).
// 0 when equal, else the 1-based position of the first difference, negative when `a` sorts lower.
int32_t zbcmp(const char *a, int32_t alen, const char *b, int32_t blen);

// Length of a text without its trailing blanks (negative length: NUL-terminated; null: 0).
int32_t zlentrim(const char *text, int32_t len);

// Writes `value` in decimal, right-aligned and blank-filled, into a field of `width` bytes (no NUL).
// 0, or 2 when it does not fit (the field is then filled with "*").
int32_t zitoa(int64_t value, char *field, int32_t width);
