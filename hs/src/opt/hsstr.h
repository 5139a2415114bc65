// Text helpers for blank-padded names and case-blind comparison.
#pragma once

#include <cstdint>

// Copies text: a negative source_length means a NUL-terminated source; a negative target_length L means a C
// string target of capacity -L-1 (terminated), otherwise a fixed-width field filled with blanks. Source and
// target may overlap. Returns the number of bytes copied.
int hsstrncpy(const char *source, int source_length, char *target, int target_length);
// 1 when every byte of buffer[0..length) equals ch (also for length 0), else 0.
int hsallchr(int ch, const void *buffer, int length);
// Case-blind comparison of NUL-terminated texts: -1, 0 or 1.
int hsstricmp(const char *a, const char *b);
// Case-blind comparison of exactly `length` characters: -1, 0 or 1.
int hsstrnicmp(const char *a, const char *b, int length);
// The quote character that a value of n bytes lacks, so that quoting it with that character keeps it whole:
// '\'' when it holds none, else '"' when it holds none, else 0 (it holds both and cannot be quoted).
char hsquotefor(const char *value, int length);

// A named descriptor: a NUL-terminated name and a number.
struct hs_namedesc_t {
  const char *name;
  int32_t number;
};
// 1 when the numbers are equal and the names equal without regard to case, else 0.
int hsnameeq(const hs_namedesc_t *a, const hs_namedesc_t *b);
