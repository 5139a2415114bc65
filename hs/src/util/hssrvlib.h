// Small host services of the data server: a signal-mask record, numbers in a base as 16-bit characters,
// WHERE function addresses by code, a locked random draw, whole-file reads, message texts with arguments and
// the entries into the format dispatch.
#pragma once

#include <cstdint>

#include "hsrc.h"

// A signal mask: signal s (0 to 43) is bit s mod 32 of word s / 32.
struct hs_sigset_t {
  uint64_t words[4];
};
// how 1 adds the set's signals 0 to 43, 2 removes them, 3 replaces all four words by the set's; the previous
// words are copied out first when asked (with no set that is all). 0, or -1 for an unknown how. The mask is
// the calling thread's own once hssigmaskown gave it one, else the process-wide one.
int hssigmask(int how, const hs_sigset_t *set, hs_sigset_t *previous);
void hssigmaskown(void);

// Digits of an unsigned value in a base (above 16 taken as 16, below 2 as 10), most significant first, as
// 16-bit characters without terminator. The length is handed out before the capacity is checked; 0, or
// 0x803fc0c9 when the capacity is too small (nothing is written).
hs_rc_t hsfmtbase(uint64_t value, int base, int upper, char16_t *output, int capacity, int *length);
constexpr hs_rc_t HS_RC_SMALLBUF = hs_rc(0x803fc0c9);

// The routine of a WHERE function code: 0 with *routine set, or 1 for code 0, a code outside the function
// category 0x200 (bits 20 to 30), a number outside 1 to 160 or a row without handler.
int hsfuncaddr(int64_t code, void **routine);

// A whole number in 0 to n - 1 drawn from the process's uniform generator under its lock; 0 for n below 2.
int64_t hsrandbelow(int64_t n);
// Seeds the process's uniform generator (a seed of 0 or below picks a fixed non-zero one).
void hsrandseed(int32_t seed);

// Reads an open file whole into a new buffer (hsmemget) with a NUL after the data: *length is the size plus
// one. An empty file gives 0, no buffer and length 0. 0x80000408 when a seek or the read fails, 0x80000407
// without memory; a failure leaves no buffer (null, length 0).
hs_rc_t hsfslurp(int fd, char **buffer, int64_t *length);

// Formats the message text of a status as a printf format with two arguments into the buffer (at most
// capacity bytes with its NUL); the characters written.
int hsmsgf(char *buffer, int capacity, hs_rc_t status, const void *arg1, const void *arg2);

// Entries into the format dispatch (xffmt). xffmtv: character input, decimals 0, code 0 the $F format.
// xffmtd: a double in 8 bytes, code 0 the F format. xffmti: an informat; code 0 prints "xfxic(): Invalid
// informat code specified.", blanks the output and gives 1; any other failure also blanks the output.
int xffmtv(void *context, const void *input, int32_t input_len, int64_t code, char *output, int32_t width);
int xffmtd(void *context, double value, int32_t width, int32_t decimals, int64_t code, char *output);
int xffmti(void *context, const void *input, int32_t input_len, int64_t code, char *output, int32_t width);
