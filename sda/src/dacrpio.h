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
#include <memory>

#include "daiocb.h"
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

// The cursor of organisations 2 and 1: the common head, the private element through which stored rows move
// (room for rows-per-transfer stored rows, made by DASETBUF), and for organisation 1 whether the cursor keeps
// the table locked between a read for update and its rewrite.
struct da_crpiocb_t : da_iocb_t {
  da_iovec_t pel;                      // the private element; its buffer is `stored`
  std::unique_ptr<uint8_t[]> stored;
  int32_t storedlen = 0;               // bytes of one stored row
  int32_t tablebytes = 0;              // the table's bytes per transfer
  uint32_t held = 0;                   // bit 0: the locks are held between two calls (organisation 1)
};

// The IOCB-open operation of organisation 2.
hs_rc_t dacrpopen(da_fid_t *fid, uint32_t flags, da_iocb_t **out);
// DASETBUF of organisations 2 and 1: checks the size, makes a new private element (keeping the old one when
// that fails) and installs the vector.
hs_rc_t dacrpsetbuf(da_iocb_t *cb, da_iovec_t *vec, int32_t bytes);
// Shared steps of organisations 2 and 1: the checks and set-up of an open (flag 0x40 refused with
// 0x8000022e; the table's stored row length must be that of its rows), and the per-element read and write
// through the private element: stored rows read (skipping deleted ones unless 0x80) and taken back into
// the caller's buffer; the caller's rows put into their stored form and written (checked against deleted
// rows when the table has some).
hs_rc_t dacrpmake(da_fid_t *fid, uint32_t flags, da_crpiocb_t **out);
hs_rc_t dacrpread(da_iocb_t *cb, da_iovec_t *el);
hs_rc_t dacrpwrite(da_iocb_t *cb, da_iovec_t *el);
// Releases the private element and the cursor.
void dacrpdrop(da_crpiocb_t *cb);
