// The statements of the table-services bridge: execute a text, prepare, describe the result columns into
// the server's column descriptions, bind them, fetch rows into the server's row form, free.
#pragma once

#include <cstdint>

#include "hpsql.h"
#include "hptsconn.h"

// The table-services fields of a statement and what the bridge reads of the statement.
struct hp_tsstmt_t {
  qv_tshdl_t *handle;   // statement handle, from hptsprep to hptsfree
  int64_t rowlen;       // row length computed by describe
  int64_t fetched;      // rows fetched (filled by the table services)
  char *area;           // bridge area of the statement's buffer: the driver's row goes there
  int32_t offsets;      // 1: the driver reports column offsets
  int32_t *offtab;      // three words per column: indicator offset, indicator size, value offset
  int64_t drvrowsize;   // the driver's row size
  hp_tsconn_t *conn;
  const char *text;     // statement text and its length
  int32_t textlen;
  int32_t ncols;        // result columns
  hp_sqlcol_t *cols;    // their descriptions (ncols, zeroed by the caller)
};

// The 48-byte column attribute request of describe (13 per column).
struct hp_tsattr_t {
  int32_t column;
  int32_t attribute;
  int64_t buffer;     // text buffer address
  int32_t buflen;     // buffer length in bytes, or the value type
  int32_t pad;
  int64_t outlen;     // out length address
  int64_t value;      // out value
  int64_t reserved;
};
static_assert(sizeof(hp_tsattr_t) == 48, "an attribute request is 48 bytes");

// The 80-byte binding record of a result column.
struct hp_tsbind_t {
  int32_t column;     // from 1
  int32_t kind;       // 1 single-byte text, 3 16-bit text, 6 numeric
  int32_t twelve;     // 12
  int32_t pad1;
  int64_t value;      // value address
  int64_t buflen;
  int64_t indicator;  // indicator address
  char zero[32];
  int32_t zero2;      // 0
  int32_t numeric;    // 8 numeric, 0 text
};
static_assert(sizeof(hp_tsbind_t) == 80, "a binding record is 80 bytes");

// Value types of attribute values.
constexpr int32_t HP_TS_VNTS = -3, HP_TS_VPTR = -4, HP_TS_VU32 = -5, HP_TS_VS32 = -6, HP_TS_VI64 = -9;

// The end-of-data status of fetch.
constexpr hs_rc_t HP_RC_TSEOD = 65537;
// A result column of an SQL type the server's row form cannot carry (its number in the journal).
constexpr hs_rc_t HP_RC_TSTYPE = hs_rc(0x8001000B);

// Executes: the prepared statement of `stmt` when it holds a handle, else `text` directly on a statement of
// its own. Connects first when the connection has none. Success with information reported as 0.
hs_rc_t hptsexec(hp_tsconn_t *conn, hp_tsstmt_t *stmt, const char *text, int32_t textlen);
// Prepares the statement's text into its handle and reads its result column count.
hs_rc_t hptsprep(hp_tsstmt_t *stmt);
// Describes the result columns into stmt->cols and computes the row length.
hs_rc_t hptsdesc(hp_tsstmt_t *stmt);
// Binds the result columns to the bridge area.
hs_rc_t hptscols(hp_tsstmt_t *stmt);
// Fetches one row into the columns' places in the row buffer; HP_RC_TSEOD after the last.
hs_rc_t hptsfetch(hp_tsstmt_t *stmt);
// Frees the statement handle and clears it, and the offsets table with it; 0.
hs_rc_t hptsfree(hp_tsstmt_t *stmt);
