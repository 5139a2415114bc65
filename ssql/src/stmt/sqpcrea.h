// CREATE statements: the entry the dispatcher calls for ALTER TABLE and CREATE, CREATE TABLE (columns, LIKE
// tables, table constraints, CREATE TABLE AS) and CREATE INDEX.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sqldisp.h"
#include "xvcol.h"

struct xo_member_t;
struct xo_openreq_t;

// ALTER TABLE and CREATE by node: 0 done, 2 the statement became a query the dispatcher prepares and runs,
// negative a failure (the statement's error bit set).
hs_rc_t sqpcrea(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
// CREATE TABLE of a CTBL node: 0, 2 (CREATE TABLE AS, the statement is now a query with a target), -1.
int32_t sqpctab(sql_stmtctx_t *ctx, sql_node_t *ctbl);
// CREATE VIEW and CREATE MATERIALIZED VIEW of a CVEW node: 0, or -1 with message 144 and the error bit.
int32_t sqpcview(sql_stmtctx_t *ctx, sql_node_t *cvew);
// CREATE INDEX (code 670) and CREATE UNIQUE INDEX (669) of an index node: 0 created, -1 failure.
int32_t sqpcidx(sql_stmtctx_t *ctx, sql_node_t *node, int32_t code);
// Opens the member a table leaf names, the option text applied first with the option mode (0: chosen from
// the open record's mode word): 0, -1 on failure, -2 when the open status is 0x40007 (shown).
int32_t sqpopent(sql_stmtctx_t *ctx, sql_node_t *leaf, const char *options, xo_member_t **member,
                 xo_openreq_t *req, int32_t mode, int clear);

// One column of a table being defined: its descriptor with the name and label it points at, kept here.
struct sqp_column_t {
  xv_var_t d;
  char name[32];
  std::string label;
};
// The column of that name (letter case ignored), or null.
sqp_column_t *sqpfindcol(std::vector<sqp_column_t> &cols, const char *name, int32_t len);
// A blank column named `name`.
void sqpnewcol(sqp_column_t *c, const char *name, int32_t len);
// A copy of a column of an open table: its descriptor without the bits of the table it came from.
void sqpcopycol(sqp_column_t *c, const xv_var_t *src);
// Applies one column definition to a column (`isnew`: the column has no type yet): non-zero when its type
// contradicts the existing column (message 145 or 146).
int sqpcoldef(sql_stmtctx_t *ctx, const sql_node_t *def, sqp_column_t *c, int isnew);
// ALTER TABLE of a SALT node: 0 or -1.
int32_t sqpalter(sql_stmtctx_t *ctx, sql_node_t *salt);
