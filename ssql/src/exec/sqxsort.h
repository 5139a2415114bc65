// The executor sort: rows gathered in page buffers, read from a work file, or read straight from a table
// source, sorted by byte keys through the sort library into an output page buffer from which operators take
// them one at a time; and the one routine that builds the byte key of a value for every sort of the executor.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxstep.h"
#include "sqxxbuf.h"
#include "srsetup.h"
#include "xomem.h"

// Key column types and the descending direction.
constexpr int16_t SQX_SKEY_NUM = 1;
constexpr int16_t SQX_SKEY_CHAR = 2;
constexpr int16_t SQX_SKEY_DESC = 2;

// A key column of a sort: its place and width in the row, its type and its direction.
struct sqx_sortkey_t {
  int32_t offset;
  int16_t width;
  int16_t type;  // SQX_SKEY_NUM or SQX_SKEY_CHAR
  int16_t dir;   // SQX_SKEY_DESC: descending
  int16_t reserved[3];
};
static_assert(sizeof(sqx_sortkey_t) == 16, "a sort key column is 16 bytes");

// Duplicate mode of a sort record: equal rows (all their bytes) are delivered once. Equal rows sort next to
// each other when the keys cover the whole row, as a DISTINCT's keys do.
constexpr int32_t SQX_SORT_NODUP = 2;

// The sort record of one sorting step. The operator fills the input side (context, one input, row length,
// keys); sqxsortrun fills the rest.
struct sqx_sort_t {
  char tag[8];                 // "SQXZSRT!"
  sql_stmtctx_t *ctx;
  // Input: gathered pages with the rows gathered, a work file of rows laid end to end (read from its
  // start), or a table source whose method is called for each row with its output record pointed at the
  // sort's row area.
  sqx_xbuf_t *inbuf;
  int64_t ingathered;
  xc_cursor_t *infile;
  sqx_step_t *srcstep;
  unsigned char **srcrow;      // the source's output record pointer
  int32_t rowlen;
  int32_t nkeys;
  const sqx_sortkey_t *keys;
  int32_t dupmode;             // SQX_SORT_NODUP: a row equal to the one delivered before it is dropped
  // Output.
  sqx_xbuf_t *out;
  int64_t usable;              // user area of an output page
  int32_t slotsize;            // row length rounded up to 8
  int32_t pad;                 // slotsize - rowlen
  int32_t perpage;             // rows per output page
  int32_t end;                 // sqxsortnext reached the end
  int64_t delivered;           // rows in the output pages
  int64_t nread;               // rows handed out by sqxsortnext
  unsigned char *page;         // current output page (its user area)
  int64_t offset;              // of the current row in it
  int32_t index;               // of the current row in it
  // The sort's working state.
  int32_t keylen;              // byte key plus the 8-byte arrival number that keeps equal keys in order
  int32_t inleft;              // rows left in the current gathered page
  int64_t inoff;
  unsigned char *inpage;
  unsigned char *outpage;      // output page being filled
  unsigned char *prevrow;      // copy of the row delivered last (duplicate mode only)
  int64_t counted;             // rows fed to the sort
  hs_rc_t failure;             // a reader's failure, reported once
  sr_sqlsort_t rq;             // the request to the sort library (the operator may set its memsize)
};

// Writes the byte key of a value: `width` bytes whose unsigned byte order is the executor's value order
// (numbers: missing values first, by their kind, then the numbers, -0 equal to 0; texts: through the
// collating table when given), complemented when descending. Numeric values of 1 to 8 high-order bytes.
void sqxbkey(const unsigned char *value, int32_t width, int32_t type, bool descending,
             const unsigned char *colltab, unsigned char *out);

// Sorts the input of the sort record: the number of sorted rows, or -1 (message reported), -3 (the sort or
// its input failed), -4 (no memory), -5 (the statement was cancelled while it sorted: message 341, status
// bit SQL_ST_CANCEL). The sort sees a cancel of the statement (sqlcancelask) while it runs.
int64_t sqxsortrun(sqx_step_t *step, sqx_sort_t *s);
// The next sorted row: 0 with *row pointing into the output pages, 1 at the end, -3 when the next page
// cannot be read (message 536).
int sqxsortnext(sqx_sort_t *s, unsigned char **row);
// Drops the output pages. 0.
int sqxsortdrop(sqx_sort_t *s);
