// Row services of the statement phases: column references into rows, row limits, three-way value and key
// comparison (missing values below every number), setting columns missing, and the row and value traces.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "xvcol.h"

// A column reference of a step or a row routine.
struct sqx_keycol_t {
  xv_var_t *col;        // the column descriptor, or null
  unsigned char slot[8];  // value slot
  int16_t attr;
  int16_t length;
  int16_t kind;         // 1 numeric, 2 character
  int64_t offset;       // of the value in the row
};

constexpr int16_t SQL_KIND_NUM = 1;
constexpr int16_t SQL_KIND_CHAR = 2;

// Counts one more row against a limit: 1 when the limit is reached (status bit SQL_ST_WARN set), else 0.
// The label is not used. A limit of 0, or a record that already holds a limit, answers 1 at once after
// taking the row back; a limit of 1 answers 0 when it is recorded.
int sqlrowlimit(sql_stmtctx_t *ctx, const char *label, int64_t limit, sql_rowlim_t *record);
// Three-way comparison (-1, 0, 1) of two values of a kind: 1 numeric (values of 1 to 8 high-order bytes;
// missing values below every number, two missing values by their class), else blank-padded texts.
int sqlcmpval(const void *a, const void *b, int32_t lena, int32_t lenb, int32_t kind);
// The same for sort and merge keys, texts through the statement's collating table when it has one (in
// pieces of at most 100 bytes); a negative length means a NUL-terminated text.
int sqlcmpkey(sql_stmtctx_t *ctx, const void *a, const void *b, int32_t lena, int32_t lenb, int32_t kind);
// Sets the n listed columns of a row missing: numbers the ordinary missing value in their length, texts
// blanks. 0, or -1 after a report when a length cannot be taken.
int sqlsetmiss(void *row, const sqx_keycol_t *cols, int32_t n);
// Prints the title, then each column's name and value, into a pushed print destination.
void sqlrowdump(const char *title, const sqx_keycol_t *cols, int32_t n, const void *row);
// Prints one key value: a number (kind 1, 8 bytes) or a text of length bytes.
void sqlvaltrace(const char *label, const void *value, int32_t length, int32_t kind);
