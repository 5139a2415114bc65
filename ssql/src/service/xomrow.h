// Member positioning and row changes for the SQL layers: reopen, seek, update, delete, the record buffer, rows
// of missing values, and the member requests that pass straight to the member's engine.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "xomem.h"

struct wh_node_t;

// Status of an operation the member's engine does not offer.
constexpr hs_rc_t XO_RC_NOOP = hs_rc(0x8001000B);
// Member status bit: the record buffer is readied (for a member opened for output: the load has begun).
constexpr uint32_t XO_RECREADY = 0x80;

// One entry of a member's column name table (48 bytes, column order).
struct xo_colent_t {
  char name[32];         // blank padded
  int64_t offset;        // in the row
  unsigned char type;    // 1 numeric, 2 character
  unsigned char length;  // low byte of the column length
  unsigned char keep[6];
};
static_assert(sizeof(xo_colent_t) == 48, "a column name table entry is 48 bytes");

// Reopens the member in another mode (engine operation 20). Output mode (bit 0x2) is refused: 0x80010005.
hs_rc_t xoreopen(xo_member_t *member, uint32_t mode);
// Positions the member for its next read by a position record (code byte, 64-bit value). Null member: 0.
hs_rc_t xoseek(xo_member_t *member, hpde_req_t *position);
// Rewinds the member (the position record "d").
hs_rc_t xoseek2(xo_member_t *member);
// Replaces the current row (engine operation 41); a new row other than the current record is copied over
// it first. Refusals, in order: no member, a mode without update, no current row, end of data.
hs_rc_t xoupdate(xo_member_t *member, const void *row);
// Deletes the current row (engine operation 42) with xoupdate's refusals; an engine without a delete gets
// the row rewritten with missing values, counted as an update.
hs_rc_t xodelete(xo_member_t *member);
// Hands the member a WHERE clause (engine operation 48) and remembers it in the member whatever the status.
// 0: the member filters its rows; 0x40002 or 65547: the member takes no clause and the caller filters.
hs_rc_t xowhere(xo_member_t *member, wh_node_t *tree);
// The engine's order request (operation 52).
hs_rc_t xoorder(xo_member_t *member, int32_t flags, int32_t n, const int32_t *keys, int32_t *applied);
// The WHERE evaluation mode (operation 118), when the engine has it.
hs_rc_t xowhmode(xo_member_t *member, int32_t mode);
// Group request (operation 116; its 65537 answers 0) and group statistics (117), when the engine has them.
hs_rc_t xoeng116(xo_member_t *member, const void *p1, const void *p2, const void *p3, const void *p4,
                 const void *where, const void *tree);
hs_rc_t xoeng117(xo_member_t *member, void **row);
// True when the member's engine has operation n.
bool xohasop(const xo_member_t *member, int n);
// Keep or drop columns (operation 120) with the member's descriptor pointers and column name table.
hs_rc_t xoeng120(xo_member_t *member, int64_t count, const int32_t *columns);
// A member request that the engine may treat as a no-operation (operation 29).
hs_rc_t xoeng29(xo_member_t *member, int32_t value);
// Position records: of the current row (43), from a row-id value (45), the row-id of a record (46).
hs_rc_t xoeng43(xo_member_t *member, void *note);
hs_rc_t xoeng45(xo_member_t *member, int32_t value, void *note);
hs_rc_t xoeng46(xo_member_t *member, const void *note, int64_t *rowid);
// The column count (refreshed by operation 30 when the engine has it).
hs_rc_t xonvar(xo_member_t *member, int32_t *count);
// Readies the record buffer once (record length, the engine's buffer or a private one, a rewind).
hs_rc_t xorecbuf(xo_member_t *member);
// Fills a row (null: the current record) with missing values: numeric columns the missing pattern, character
// columns blanks.
hs_rc_t xonullrow(xo_member_t *member, void *row);
// Begins the load of a member opened for output (operation 37) once.
hs_rc_t xoeng37(xo_member_t *member);
