// Deleted-row walks over an open table's delete map, the row-block geometry of its data path and the record
// reader of its rows.
#pragma once

#include <cstdint>

#include "hphdl.h"
#include "hskeybld.h"
#include "hsrc.h"

struct da_iocb_t;
struct da_iovec_t;

// The walk found no row (the range or the table ended first): a note, not a failure.
constexpr hs_rc_t HP_RC_NOROW = 789;

// The highest row in low..high that is not deleted; 789 (out row below low) when there is none.
hs_rc_t hpobsprev(hp_yoehdl_t *t, int64_t low, int64_t high, int64_t *row);
// The lowest row in start..high that is not deleted; 789 (out row above high) when there is none.
hs_rc_t hpobsnext(hp_yoehdl_t *t, int64_t high, int64_t start, int64_t *row);
// The position just behind the n-th row not deleted counted from start, among rows 1..rows; 789 (out row
// behind the table) when the table ends first.
hs_rc_t hpobsskip(hp_yoehdl_t *t, int64_t rows, int64_t start, int64_t n, int64_t *row);
// *flag 1 when the row is marked deleted, else 0.
hs_rc_t hpisdel(hp_yoehdl_t *t, int64_t row, int32_t *flag);
// Closes the walks' delete-map cursor (the table cannot be closed while it is open); 0 when none is open.
hs_rc_t hpobsclose(hp_yoehdl_t *t);

// The row-block geometry from the requested transfer buffer size (t->bufreq) and the delivered row length.
void hpsetblk(hp_yoehdl_t *t);
// Rows of a transfer buffer for a request of `bytes` bytes: whole DA buffers, at least one.
int32_t hpbufrows(hp_yoehdl_t *t, int32_t bytes);

// A record reader: an I/O cursor of the table and one buffer descriptor of `rows` stored rows bound to it.
struct hp_reader_t {
  da_iocb_t *iocb;
  da_iovec_t *vec;  // the descriptor (daxfree)
  void *buf;        // its data
};
// flags 1: per-row pointer vectors (dabufvec), else pairs (dabufpairs). Mode 153 when the table was opened
// with 0x2000, else 25.
hs_rc_t hprdopen(hp_yoehdl_t *t, uint32_t flags, int32_t rows, hp_reader_t *out);
// Closes the cursor and frees the descriptor.
hs_rc_t hprdclose(hp_reader_t *r);

// The column transfer part of a delivery unit: its delivered columns (numbers of the kept-column list when the
// open keeps columns, else of the table; a negative number sets the item's flag, a descending column) and
// the column transfer record made from them with the table's encoding it names. `rowenc` is the encoding
// the unit's rows are in when they no longer are in the table's (rows the read transcoder already turned into
// the client's encoding); null: the table's.
struct hp_dlvunit_t {
  int32_t ncols;
  const int32_t *cols;
  hs_keybld_t xfer;
  hs_nlsenc_t *tableenc;
  hs_nlsenc_t *rowenc;
};
// Makes the unit's column transfer record: the client's encoding (the table's when the open named none) and
// the rows' (the table's unless `rowenc` names another), mode 143 when the table's flags hold 1 else 135, the delivered row length, one item per
// column, then the record's completion. A failure leaves nothing made. 0x80000220 for a column number that
// names no column.
hs_rc_t hpthrnls(hp_yoehdl_t *t, hp_dlvunit_t *unit);
// Frees the record and gives the encoding back.
void hpthrnlsfree(hp_dlvunit_t *unit);
