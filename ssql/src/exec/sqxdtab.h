// Keyed work tables: entries of a fixed-length key and fixed-length data in a temporary B-tree of the
// statement, to test whether a key was seen and to fetch what was stored for it; and the three-way
// comparison of the key columns of two rows.
#pragma once

#include <cstdint>

#include "sqlctx.h"

struct xci_t;

struct sqx_dtab_t {
  sql_stmtctx_t *ctx;
  xci_t *index;
  unsigned char *data;  // data length bytes (statement pool), null when the data length is 0
  int32_t keylen;       // 0: a single entry under the one-byte key " "
  int32_t datalen;
};

// A key column of sqxkeycmp: its place and width in the row, its type (2 character, else numeric).
struct sqx_keycmp_t {
  int64_t offset;
  int16_t width;
  int16_t type;
  int32_t reserved;
};
static_assert(sizeof(sqx_keycmp_t) == 16, "a key column is 16 bytes");

// A new keyed work table, listed among the statement's work files (kind 2) so that its close closes it;
// null after a report. Out of memory aborts the statement. The step number is not used.
sqx_dtab_t *sqxdcre(sql_stmtctx_t *ctx, int64_t keylen, int64_t datalen, int32_t stepno);
// Empties the table: the table, or null (a failure reported, or no table).
sqx_dtab_t *sqxdclr(sqx_dtab_t *t);
// Drops the table: 1 when it closed cleanly (or there was none), 0 after a reported failure.
int sqxddel(sqx_dtab_t *t);
// Looks a key up: 0 found (its data in the table's data buffer), -1 absent, -2 failure. *data (when given)
// gets the data buffer either way; it is reused by the next lookup.
int sqxdget(sqx_dtab_t *t, const void *key, unsigned char **data);
// Stores a key with its data: 0 (also when the key is present: the first entry stays), or -2 failure.
int sqxdput(sqx_dtab_t *t, const void *key, const void *data);

// Compares two rows by their key columns in order: -1, 0 or 1. Numbers order as every sort of the
// executor orders them: missing values first, by their kind, then the numbers, infinities included.
int sqxkeycmp(const void *a, const void *b, const sqx_keycmp_t *cols, int32_t ncols);
