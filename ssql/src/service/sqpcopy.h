// COPY output streams: the server's own operations on a local member of the I/O bridge (vn_mem_t) that a
// statement writes rows into: an output cursor with its row buffer, block writes transcoded into the member's
// encoding, the data file pre-extended before a sorted copy writes rows at fixed positions, the member's
// properties by code, a column's descriptor, and the work domain option TMPDOMAIN.
#pragma once

#include <atomic>
#include <cstdint>

#include "daiocb.h"
#include "hsrc.h"

struct vn_mem_t;
struct da_namestr_t;
struct da_fid_t;

constexpr hs_rc_t SQP_RC_BADARG = hs_rc(0x80000220);    // no row buffer, or no room
constexpr hs_rc_t SQP_RC_NOMEM = hs_rc(0x80000408);
constexpr hs_rc_t SQP_RC_NOEXTEND = hs_rc(0x80000216);  // the table's rows cannot be placed ahead
constexpr hs_rc_t SQP_RC_XTRUNC = hs_rc(0x8000041C);    // a value too long in the member's encoding
constexpr hs_rc_t SQP_RC_XMAP = hs_rc(0x8000041E);      // a character without a form in the member's encoding
constexpr hs_rc_t SQP_RC_XPIPE = hs_rc(0x80000411);     // the transcoder failed otherwise
constexpr hs_rc_t SQP_RC_NOCOL = hs_rc(0x8001000E);     // no column of that number

// I/O record flags.
constexpr uint32_t SQP_IO_OPEN = 0x2;   // set at open
constexpr uint32_t SQP_IO_BLOCK = 0x4;  // block mode: the record's own current row counts

// An output cursor: the I/O record handed to the table's cursor (its transfer element first: row buffer,
// row numbers, rows of the pending write, position), the member that owns it, and the table's cursor.
struct sqp_copycur_t {
  da_iovec_t vec;
  vn_mem_t *owner;
  int64_t currow;  // current row of block-mode reads
  int32_t word;
  uint32_t flags;  // SQP_IO_*
  da_iocb_t *cb;
};

// Opens an output cursor on the member with a buffer of `bufsize` bytes at `rows` (rounded down to whole
// records unless the table stores fixed blocks); mode bit 0 opens it with the row-I/O lock held by the caller.
hs_rc_t sqpcopyopen(vn_mem_t *mem, int32_t bufsize, void *rows, uint32_t mode, sqp_copycur_t **out);
// Releases the cursor and its I/O record (null: nothing).
hs_rc_t sqpcopyclose(sqp_copycur_t *cur);
// Points the cursor at a new row buffer of `bytes` bytes.
hs_rc_t sqpcopyput(sqp_copycur_t *cur, int32_t bytes, void *rows);
// The cursor's current row.
int64_t sqpcopypos(const sqp_copycur_t *cur);
// Writes `rows` rows of the row buffer (transcoded first when the member transcodes what it writes), under
// the table's update share mode where the table has one.
hs_rc_t sqpcopyflush(sqp_copycur_t *cur, int32_t rows);
// Transcodes `count` records side by side at `rows` in place into the member's encoding; *done gets the rows
// finished. Under the member's truncation-warning option (bit 0) losses are counted, else they fail.
hs_rc_t sqpcopytrans(vn_mem_t *mem, void *rows, int32_t count, int32_t *done);
// Extends the data file by `rows` rows ahead of a copy that writes at fixed positions, partition by
// partition, and raises the row count; on any failure the file and the row count are as they were.
hs_rc_t sqpcopyext(vn_mem_t *mem, int64_t rows);
// A property of the member by code 0 to 13 into `out`; -1 for another code (out untouched).
int32_t sqpcopyinfo(vn_mem_t *mem, int32_t code, void *out);
// The descriptor of column `column` (1-based).
hs_rc_t sqpcopycol(vn_mem_t *mem, int32_t column, da_namestr_t **out);
// The work domain: the option TMPDOMAIN into `value` (room for its 32 characters) and its length.
hs_rc_t sqltmpdom(char *value, int32_t *length);

// The attribute block of property code 2.
struct sqp_attr_t {
  char memtype[8];
  int64_t rows;
  int64_t deleted, partsize, rowsperpart, dmrows;  // header counters 1 and 3, rows per block, counter 2
  int32_t ncols, rowlen;
  int32_t storedrowlen, nidx, org;  // the three further 32-bit header values, in header order
  int32_t pad;
  double crdt, crdt2;  // the creation date, or the missing value, by header flag bit 0 and bit 1
  int32_t labellen;
  char label[256];
};

// The parallel loader as the statements reach it: the data server fills these slots at start (the loader
// lives in the program above the SQL engine). The loader writes the table's rows and builds the keys of its
// indexes; `stop` ends the input and waits for the rows and keys to be written. A statement finds the slots
// empty when no loader was installed and fails then.
struct sqp_ldvec_t {
  hs_rc_t (*init)(const char *member, int32_t memlen, da_fid_t *table, std::atomic<int32_t> *cancel, void **out);
  hs_rc_t (*start)(void *loader);
  hs_rc_t (*add)(void *loader, const void *rows, int32_t count);
  hs_rc_t (*stop)(void *loader);
  hs_rc_t (*rows)(void *loader, int64_t *rows);
  hs_rc_t (*term)(void *loader, int32_t abandon);
};
sqp_ldvec_t *sqpldvec(void);

// Hands rows `first` to `last` (last 0: to the end) of `src` to the loader a vector at a time; a vector that
// straddles the last row is cut at it. *copied gets the rows handed over.
hs_rc_t sqpcopyrows(vn_mem_t *src, int64_t first, int64_t last, void *loader, int64_t *copied);
