// Stored views: the layout of a view file (header, version record, stored tree, materialized-view record)
// and its readers: the expansion of a view reference of a FROM list into the view's query (or its
// redirection to the materialized table), and the read of a view's tree for DESCRIBE.
#pragma once

#include <cstdint>

#include "sqlctx.h"

struct sql_node_t;
struct sql_tabref_t;
struct xm_pool_t;
struct xc_cursor_t;
struct xo_member_t;

// "Not a view": the member named by the reference does not exist (the low 24 bits are what callers test).
constexpr hs_rc_t SQL_RC_NOTVIEW = hs_rc(0x4000A);
// Statuses of the readers.
constexpr hs_rc_t SQLV_RC_NOTVIEW = hs_rc(0x4006C);     // the member is no stored view: use it as a table
constexpr hs_rc_t SQLV_RC_MVCURRENT = 5;                 // the materialized table is current: no tree
constexpr hs_rc_t SQLV_RC_READ = hs_rc(0x80040067);     // the version record, tree or record unreadable
constexpr hs_rc_t SQLV_RC_NOVERSION = hs_rc(0x80040068);  // no "0003" version record at 64 or 120
constexpr hs_rc_t SQLV_RC_TOOMANY = hs_rc(0x8004006D);  // one view expanded more than 11 times

constexpr uint64_t SQLV_MATERIALIZED = 0x10;  // header flag word
// States of a materialized view.
constexpr int32_t SQLMV_CURRENT = 0x1;
constexpr int32_t SQLMV_REFRESHING = 0x2;
constexpr int32_t SQLMV_INDEXES = 0x8;
constexpr int32_t SQLMV_MAXIDX = 25;
constexpr int32_t SQLMV_STMTLEN = 4096;

// The file's header at offset 0.
struct sqlvhdr_t {
  char tag[8];     // "ZORESQL "
  uint64_t flags;  // native order: SQLV_MATERIALIZED
  char zero[104];
};
static_assert(sizeof(sqlvhdr_t) == 120, "view header");

// The version record at 120 (64 in older files); the stored tree follows it.
struct sqlvver_t {
  char version[4];           // "0003"
  unsigned char created[8];  // seconds since 1960, base-16 floating value (big-endian)
  char pad[4];
  int64_t mvoff;             // native order: offset of the materialized-view record, 0 for a plain view
  char zero[176];
};
static_assert(sizeof(sqlvver_t) == 200, "view version record");

// One source table of a materialized view.
struct sqlmvtab_t {
  char libref[8];
  int16_t namelen;
  char name[32];
  char qual[2][8];  // the reference's access qualifiers, native int64 each
  char zero[6];
  double modified;  // the table's modification date-time when the record was written
};
static_assert(sizeof(sqlmvtab_t) == 72, "materialized-view source entry");

// The fixed part of the materialized-view record; sqlmvtab_t entries follow it.
struct sqlmvrec_t {
  int32_t length;  // the whole record
  int32_t zero1;
  int32_t state;   // SQLMV_*
  int32_t ntab;
  double built;    // time of the last build or refresh, seconds since 1960
  char stmt[SQLMV_STMTLEN];  // "create materialized table " ..., NUL-terminated
  int16_t namelen;
  char name[34];   // "." and the view name
  int32_t nidx;
  int32_t idxlen[SQLMV_MAXIDX];
  char idxname[SQLMV_MAXIDX][32];
  char zero2[84];
};
static_assert(sizeof(sqlmvrec_t) == 5144, "materialized-view record");
constexpr int32_t SQLMV_FIRSTREAD = 5144 + 72;  // the fixed part and the first source entry

// Positions at 64 and reads the version record, else at 120: 0 with the record in *ver and the stored
// tree's offset in *treeoff; SQLV_RC_NOVERSION when neither holds "0003"; SQLV_RC_READ when a position
// or read fails (its line printed).
hs_rc_t ReadViewHeader(xc_cursor_t *file, sqlvver_t *ver, int64_t *treeoff);

// A view file's bytes as the reader takes them: a read of *length bytes at the position (fewer at the end),
// a position, and the size.
struct sqlv_src_t {
  void *handle;
  hs_rc_t (*read)(void *handle, void *buffer, int32_t *length);
  hs_rc_t (*point)(void *handle, int64_t position);
  int64_t size;
};
// Reads a view file from its bytes, the steps after the open: results as sqlvdsc. For a materialized view
// the reference's library names the sources' library.
hs_rc_t sqlvparse(sql_stmtctx_t *ctx, const sqlv_src_t *src, sql_tabref_t *ref, sql_node_t **tree);

// Reads the view the table reference names for DESCRIBE: 0 with its tree in *tree, SQLV_RC_MVCURRENT for a
// current materialized view (no tree; with SQLV_DSC_ALWAYS in `flag` its tree whatever its state),
// SQLV_RC_NOTVIEW for a member that is no view, or a failure.
constexpr int32_t SQLV_DSC_ALWAYS = 0x1;
hs_rc_t sqlvdsc(sql_stmtctx_t *ctx, sql_tabref_t *ref, sql_node_t **tree, int32_t flag);

// Expands the view that the FROM item names in place: 0 when it was a view and the item now holds the
// view's tree (the table reference went back to the statement pool); SQLV_RC_NOTVIEW when the member is
// no view or does not exist, or when the reference was redirected to the current materialized table (whose
// name the reference then holds); another negative status on failure. `slot` is the statement's tree of
// expansion counts, its records taken from `pool`.
hs_rc_t sqlvexp(sql_stmtctx_t *ctx, sql_node_t *item, sql_tabref_t *ref, xm_pool_t *pool, void **slot,
                int32_t flag);

// The member's modification date-time from its attribute block, seconds since 1960 (0: not kept).
hs_rc_t sqlvmoddate(xo_member_t *member, double *when);

// Opens a view file as xcopen2 does; a file that a refresh holds for its state change (in use, 0x80040015)
// is asked for again for up to five seconds.
constexpr hs_rc_t SQLV_RC_INUSE = hs_rc(0x80040015);
struct xc_openreq_t;
hs_rc_t sqlvopen(xc_cursor_t **file, xc_openreq_t *request);

// Reads exactly `length` bytes: 0, or SQLV_RC_READ (also when the file ends first).
hs_rc_t sqlvreadn(xc_cursor_t *file, void *buffer, int32_t length);
