// Page buffers of the executor: a numbered sequence of work pages that an operator writes in order and reads
// back in order or by number, a few held in memory slots and the rest moved to and from the dump file.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxstep.h"

// A page buffer (statement pool). Page k lives in slot (k - 1) mod nslots; a page in a slot starts with
// an 8-byte header (its page number, its dirty flag) followed by the user area the operator sees.
struct sqx_xbuf_t {
  char tag[4];             // "XBUF"
  sql_stmtctx_t *ctx;
  int64_t recsize;         // bytes of this record
  int32_t wrap;            // 1: slots are reused for later pages (dirty pages written out first)
  int32_t nslots;          // page slots (shrinks when no further memory page can be had)
  int32_t pos;             // page last handed out (1-based)
  int32_t written;         // highest page marked written
  int32_t mapcap;          // entries of the dump map
  int64_t *map;            // per page number - 1 the dump page holding it, -1 none yet
  unsigned char **slots;   // the in-memory pages (behind the record), or null
};

// A page buffer of `nslots` slots with a memory page in slot 1; *usable gets the user area's size (the page
// size less 12). No memory aborts the statement.
sqx_xbuf_t *sqxbnew(sqx_step_t *step, int32_t nslots, int64_t *usable);
// Starts the buffer over for writing: page 1's user area.
unsigned char *sqxbstart(sqx_xbuf_t *b, int32_t wrap);
// The user area of the page after the last written one, or null (no slot can take it, or a write-out failed).
unsigned char *sqxbnext(sqx_xbuf_t *b);
// Marks the page at the current position written.
void sqxbwrt(sqx_xbuf_t *b);
// Page 1 for reading, or null when nothing was written or it cannot be read back.
unsigned char *sqxbfirst(sqx_xbuf_t *b);
// The written page after the current position for reading, or null past the last or on a failure.
unsigned char *sqxbnextr(sqx_xbuf_t *b);
// Written page n for reading, or null.
unsigned char *sqxbseek(sqx_xbuf_t *b, int32_t n);
// The current position.
int32_t sqxbpos(const sqx_xbuf_t *b);
// Returns the buffer's memory pages and dump pages and frees it; a record that is not a page buffer is
// reported (message 331) and left alone.
void sqxbfree(sqx_xbuf_t *b);
