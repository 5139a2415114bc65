// The library's own row-form converter: it turns rows between the local form and another platform's byte
// order and missing-value codes without the run-time kernel's transfer plans, chooses the converters of a
// statement, and packs aligned rows for block load.
#pragma once

#include <cstdint>

#include "hpdesql.h"

// Row form codes.
constexpr int32_t HPDE_FORM_HOST = 1;      // the local machine; taken as HPDE_FORM_LOCAL
constexpr int32_t HPDE_FORM_LOCAL = 128;   // little-endian values, local missing-value codes
constexpr int32_t HPDE_FORM_LE = 48;       // another little-endian platform: foreign missing-value codes
constexpr int32_t HPDE_FORM_BE = 80;       // big-endian: bytes reversed, foreign missing-value codes
constexpr int32_t HPDE_FORM_LITTLE = 0x20;  // the bit of a code that marks little-endian order

// Column kinds.
constexpr int32_t HPDE_CONV_NUM = 1, HPDE_CONV_CHAR = 2;

struct hpde_convcol_t {
  int32_t kind;     // HPDE_CONV_NUM or HPDE_CONV_CHAR
  int64_t offset;   // in the row
  int16_t length;
  int32_t markpos;  // the two marker bytes of a missing value, within the value
  int32_t codepos;  // the code byte
};

struct hpde_conv_t {
  int32_t from, to;  // forms (1 already replaced by 128)
  int32_t marker;    // 0 none, 1 marker bytes first and code third, 2 marker bytes last and code before them
  int32_t swap;      // reverse the bytes of every numeric value
  int32_t ncols, nadded;
  int32_t dir;       // 0 local codes to foreign ones, 1 foreign codes to local ones
  hpde_convcol_t *cols;  // ncols entries, in the same allocation
  // Set by the caller before each run.
  const char *src;
  char *dst;
  int64_t rows;
  int32_t rowlen;
};

// A converter for `ncols` columns from form `from` to form `to`: 0; -1 for no columns, equal forms or
// neither form 1; -2 when both are the local form (nothing to convert; no converter is made).
int32_t hpdeconvnew(hpde_conv_t **out, int32_t ncols, int32_t from, int32_t to);
// The next column: 0; -1 for a kind other than 1 or 2, -2 when every column was added already.
int32_t hpdeconvcol(hpde_conv_t *cv, int32_t kind, int64_t offset, int32_t length);
// 0 when every column was added (a converter without numeric columns becomes a plain copy); otherwise -1
// and the converter is freed.
int32_t hpdeconvend(hpde_conv_t *cv);
void hpdeconvfree(hpde_conv_t *cv);
// Converts cv->rows rows of cv->rowlen bytes from cv->src to cv->dst (which must not overlap): 0.
int32_t hpdeconvrun(hpde_conv_t *cv);

// The forms of a statement's converters for direction `dir` (1 fetch, 0 load), the big-endian request and
// the server's 8-character platform name, ODBC= not given: their number (0 to 2) with the pairs in the order
// they run, or -1 for a request the converters cannot meet. A pair whose forms are both local makes none.
int32_t hpdeconvforms(int32_t dir, int32_t bigreq, const char *platform8, int32_t from[2], int32_t to[2]);
// Builds the converters of a statement for direction `dir` (1 fetch, 0 load) over the engine's column
// descriptions of `s` and the connection `c`: the first in *first, the second (when one is needed) hung on
// the record. 0 (either may stay null: rows pass unchanged), 0x8001000B for a bad direction or the
// big-endian request towards "LIX", or a converter's status; a failure frees both.
hs_rc_t hpdeconvsel(hpde_sqlxfer_t *x, int32_t dir, hpde_conv_t **first, const hpde_sqlstmt_t *s,
                    const sqp_conn_t *c);

// Packs the caller's aligned rows in `buf` into the server's packed rows, in place: numeric
// columns in 8-byte slots at multiples of 8 and rows at multiples of 8 become their described lengths (the
// last bytes of the slot, or the first with big-endian rows, flags bit 0x2). *buflen: the aligned bytes in,
// the packed bytes out; a part of a row at the end is dropped.
void hpdealignpack(const hpde_sqlcol_t *cols, int32_t ncols, uint32_t flags, char *buf, int32_t *buflen);

// The converter hooks of a module record whose fetched rows the library converts.
extern const hpde_sqlconv_t hpdeconvops;
