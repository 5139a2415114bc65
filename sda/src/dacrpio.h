// The enciphered-row storage of organisations 2 and 1: every row is kept in the host layer's stored-row form,
// one row at a time, and the cursor dacrpopen moves rows between that form in the data file and plain rows in
// the caller's buffer.
//
// The stored-row form (hsenc64/hsdec64) is an obfuscation, not encryption: it has no key, its words are built
// into every program, and anyone who has a copy of the program reads the rows back. It keeps rows from showing
// as plain text in a file dump and nothing more. Tables that need their rows protected use a block cipher
// with a key (organisation 4 with an encryption converter).
#pragma once

#include <cstdint>

#include "hsrc.h"

constexpr hs_rc_t DA_RC_ROWFORM = hs_rc(0x80000216);  // a row that does not convert to its expected length

// Bytes of one stored row for rows of `rowlen` plain bytes: (rowlen + 5) / 3 * 4; -1 when rows that long
// cannot be stored in this form.
int32_t dacrpstoredlen(int64_t rowlen);
// Puts n rows of `rowlen` bytes into their stored form (n * dacrpstoredlen(rowlen) bytes at `stored`).
hs_rc_t dacrpobscure(const uint8_t *rows, int32_t n, int32_t rowlen, uint8_t *stored);
// Takes n stored rows back into plain rows; a row that does not give exactly `rowlen` bytes (damaged, or
// stored for another row length) is 0x80000216.
hs_rc_t dacrpreveal(const uint8_t *stored, int32_t n, int32_t rowlen, uint8_t *rows);
