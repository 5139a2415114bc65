// Keyed lookups of IN tests answered through an index, called by the expression interpreter and by
// generated code: the key made of the values is stored into the lookup's key buffer and the index is
// positioned at exactly that key.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxstep.h"
#include "sqxvcmp.h"
#include "xkeyset.h"

struct xo_member_t;
struct xik_key_t;
struct sql_tabref_t;
struct sqx_lkset_t;

// Where a value of the multi-column form comes from: a column of a step's current output record.
struct sqx_lkupcol_t {
  const sqx_step_t *step;
  int64_t offset;
  int16_t length;
  int16_t type;  // 1 numeric, 2 character
};

// The lookup description of an LKUP node (its data word): the member and index read, the key definition
// (the index's key columns with their widths) and the key buffer; for the multi-column form the values'
// places, one a key column.
struct sqx_lkup_t {
  xo_member_t *member;
  void *index;
  const xkeydef_t *keydef;
  void *keybuf;
  void *note;  // position record handed to the keyed read
  int32_t ncols;
  const sqx_lkupcol_t *cols;
  // What the plan simplification recorded beside: the table, its member attribute 25 as the member
  // answers it, the index record, the key buffer's second pointer and, per key column, the position (from
  // 0) of the lookup column that supplies it.
  const sql_tabref_t *table;
  void *attr25;
  const xik_key_t *keyrec;
  void *keyend;
  const int32_t *positions;
  // The lookup's own memory of the index (statement pool, made at the first test): the tests answered
  // so far and, once enough of them were, every key of the index in a hash set, so that a test reads
  // nothing. Null until the first test.
  mutable sqx_lkset_t *keyset;
};

// 1 when the index holds a row with the key made of the values (one per key column, in key order), else
// 0: one read of the index per test. A text longer than its key column matches only when the part beyond
// the width is blank (else 0 at once, nothing read); an empty text is looked up as one blank. A failing
// store or read prints its status message and answers 0.
int32_t sqxlkup(sql_stmtctx_t *ctx, const sqx_val_t *values, int32_t count, const sql_node_t *node);
// The same test for the statement `ctx` (the expression interpreter's): once the tests of one lookup reach
// a quarter of the index's rows (at least 64), every key of the index is read once into a hash set of the
// statement and later tests are answered from it, reading nothing; not when the statement has the table
// open for update, the table is too large, or its keys cannot all be read (then every test reads the index).
int32_t sqxlkupset(sql_stmtctx_t *ctx, const sqx_val_t *values, int32_t count, const sql_node_t *node);
// The same for the multi-column form, its values taken from the steps' current records; a description
// whose column count differs from the key's answers 0 (a trace line under "expr$").
int32_t sqxlkupm(void *unused, const sqx_lkupcol_t *cols, const sql_node_t *node);
