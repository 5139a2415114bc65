// Numbers through the kernel's "en_US" locale object, its two conversions, and the check that the kernel's
// language service knows an encoding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsrc.h"

// The locale object's conversion `which` (QVLOC_TONUMBER, QVLOC_TOCODEPAGE of qvnls.h) of a 16-bit text;
// 0x803FC32B when the kernel has no language services, else the conversion's status.
hs_rc_t qvlocconv(const char16_t *text, size_t length, int32_t which, void *out, size_t *out_length);
// An integer in decimal digits (no group separators) as 16-bit characters, without terminator.
hs_rc_t hsfmtint(int64_t value, char16_t *output, size_t capacity, size_t *length);
// A double with the given number of significant digits (17 reads back as the same double).
hs_rc_t hsfmtdbl(double value, int32_t digits, char16_t *output, size_t capacity, size_t *length);
// 0 when the kernel's language service resolves the encoding, else 0x80000410 after an NLSASSERT line.
hs_rc_t hsnlschk(int32_t encoding);
