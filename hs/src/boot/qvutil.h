// Small helpers beside the kernel shims: text lengths and scans, the exponential function with overflow
// trap, the uniform random generator of RANUNI, and the build's version record.
#pragma once

#include <cstddef>
#include <cstdint>

// The build description: 26 machine words, each the address of a NUL-terminated text but word 3, the build
// time in seconds since 1970 UTC; words 16 to 25 are zero. The host analytics system reads it from every
// module through the export qvvercn1, which copies it out (word 25 first) and returns 0.
struct modver_t {
  uint64_t words[26];
};
extern "C" int qvvercn1(modver_t *record);

size_t qvstrlen(const char *text);
size_t qvwcslen(const char16_t *text);
bool qvallchr(int ch, const void *buffer, size_t length);
int qvwcsncmp(const char16_t *a, const char16_t *b, size_t count);
long qvwcsidx(const char16_t *text, size_t count, char16_t ch);
// Exponential: raises the floating-point overflow exception (and returns +inf) above 709.78271289339,
// 0 below -708.3964185, 1 when |x| < 2.710505e-20.
double qvexp(double x);
// Uniform random number in (0, 1): one multiplicative congruential step modulo 2^31-1 on *seed.
double qvranuni(int32_t *seed);
