// Row writes of an open member: appends in blocks on the member's data connection (slots 34 and 40), single
// rows, updates, deletes and record unlocks as requests (slots 41, 42, 53), the row notes (43, 45, 46), the
// record length (28) and the read-mode mark (118).
#pragma once

#include <cstdint>

#include "hsrc.h"

struct hpde_mem_t;
struct hpde_conn_t;

// Statuses of the row writes beside those of the request exchange.
constexpr hs_rc_t HPDE_RC_ROWLOCKED = hs_rc(0x8004000E);  // the row is locked by another user
constexpr hs_rc_t HPDE_RC_NOCURROW = hs_rc(0x8004000D);   // a delete without a current row

// The 48-byte row note: a kind byte (0), seven zero bytes, the row number, 32 zero bytes.
struct hpde_note_t {
  unsigned char kind;
  unsigned char zero[7];
  int64_t row;
  unsigned char rest[32];
};
static_assert(sizeof(hpde_note_t) == 48, "a row note is 48 bytes");

// Slot 28: the record length. 0.
hs_rc_t hpdereclen(hpde_mem_t *mem, int64_t *reclen);
// Slot 34: counts the row the host has put at the place handed out last and hands back the next place.
hs_rc_t hpcoeast(hpde_mem_t *mem, void **row);
// Slot 40: appends a copy of one row of record length bytes.
hs_rc_t hpdewrite(hpde_mem_t *mem, const void *row);
// Slot 41: rewrites the current row (or the row of the last direct get).
hs_rc_t hpcoeupd(hpde_mem_t *mem, const void *row);
// Slot 42: deletes the current row.
hs_rc_t hpcoedel(hpde_mem_t *mem);
// Slot 53: releases the record lock on the current row (only under record-level locking).
hs_rc_t hpcoeulk(hpde_mem_t *mem);
// Slots 43, 45, 46: row notes and the row a position request names. 0.
hs_rc_t hpdenote(hpde_mem_t *mem, hpde_note_t *note);
hs_rc_t hpdenoteset(hpde_mem_t *mem, int32_t row, hpde_note_t *note);
hs_rc_t hpdenoterow(hpde_mem_t *mem, const void *request, int64_t *row);
// Slot 118: the next sequential read starts with the read-mode mark. 0.
hs_rc_t hpdewhmode(hpde_mem_t *mem, int32_t mode);

// Sends one block of n row bytes on a data connection: an 8-byte header (length, flag word; byte-reversed
// when `reverse`), then the rows run-length coded when `compress` and the code is no longer than the rows
// (positive length), else raw (negative length). 0, or HPDE_RC_FAILED / HPDE_RC_NOMEM; nothing is marked.
hs_rc_t hpdeblksend(hpde_conn_t *data, const void *rows, int64_t n, int32_t compress, int32_t flagword,
                    int32_t reverse);
// Flushes the member's pending rows as one block with the given flag word (0 for the blocks of an append,
// 1 for the last block of a force). A failed send marks the data connection broken, asks the server for
// its row count (YOESTS, which becomes the handle's row count) and fails with (2,81) and 0x80010005, or
// the server's mapped status: rows that did not reach the server are never reported as written.
hs_rc_t hpdeflush(hpde_mem_t *mem, int32_t flagword);
