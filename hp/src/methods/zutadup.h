// The duplicate-rejects table of an append: rows a unique index refused, each with the name of that index
// in an extra last column, buffered and written to a table of a generated name in the source's library.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct da_fid_t;
struct da_iocb_t;
struct da_iovec_t;
struct da_namestr_t;
struct hp_yoehdl_t;

constexpr hs_rc_t HP_RC_DUPNOMEM = hs_rc(0x8000034C);
constexpr hs_rc_t HP_RC_DUPTOOLONG = hs_rc(0x80000220);  // a row that would pass the rejects table's row length
constexpr int32_t HP_DUP_IXLEN = 32;                      // width of the index-name column
constexpr int32_t HP_DUP_TRIES = 100;                     // names tried before the create gives up

// The rejects state of an open table (its utility data set).
struct hp_dupst_t {
  uint16_t namelen;
  char name[8];
  da_fid_t *fid;             // the rejects table, open for output
  da_iocb_t *cb;             // its writer cursor
  da_iovec_t *set;           // one buffer descriptor
  int32_t rows;              // rows buffered
  int32_t pos;               // byte position in the buffer
  int32_t size;              // buffer size in bytes
  int32_t rowlen;            // the rejects table's row length
  hp_yoehdl_t *src;          // the source table handle
  int32_t ncols;             // the rejects table's columns (the source's and the index-name column)
  da_namestr_t *cols;
  char extra[9];             // the index-name column's name
};

// Makes the rejects table of the open table `t` and keeps it (and its name) in the handle; on failure
// nothing is left behind and the status is returned.
hs_rc_t zutadup(hp_yoehdl_t *t, hp_dupst_t **out);
// Adds one source row with the index name (blank-padded to 32) to the buffer; a full buffer is written.
hs_rc_t hpdupadd(hp_dupst_t *d, const uint8_t *row, const char *ixname, int32_t ixlen);
// Writes the buffered rows (without discard) or deletes the rejects table (with discard), closes it and frees
// the state. Always 0: a flush failure is logged.
hs_rc_t hpflutl(hp_dupst_t *d, int32_t discard);
