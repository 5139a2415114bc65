// Predicate transfer across join comparisons: for a join on L.col g R.col, conditions on R.col that the
// producer of R.col applies are copied, in the form the comparison implies, to the producer of L.col (and
// the other way round), so that each side delivers fewer rows; and the column-versus-constant comparisons
// below a join are oriented with the column on the left.
#pragma once

#include <cstdint>

#include "sqlctx.h"

struct sql_node_t;
struct sql_sym_t;

// Planner bits of a condition node's flags2 word.
constexpr int16_t PJD_NF_DERIVED = 0x1;  // a comparison the join-graph pass derived
constexpr int16_t PJD_NF_NOXFER = 0x2;   // a transferred condition: never transferred again
constexpr int16_t PJD_NF_PLACED = 0x8;   // a derived comparison also placed in a source

// 1 when the function name (blank padded or not, any letter case) is one whose value depends on its
// arguments only: the whole name must be in the table of deterministic functions, or be TRANSLATE.
int pjddetfn(const char *name, int32_t len);
// The number of names in that table, and name k of it (9 characters, blank padded, in byte order).
int32_t pjddetcount(void);
const char *pjddetname(int32_t k);

// The comparison code with its operands exchanged (CLT and CGT, CLE and CGE change places; others stay).
int16_t pjdmirror(int16_t code);
// The code of the condition that L.col g R.col and a condition of code `conj` on R.col give on L.col, or 0
// when they give none. `conj` 0 stands for the column alone (a truth-valued column).
int16_t pjdxferop(int16_t conj, int16_t g);

// 1 when `cond` is a condition on `col` (a SYM column reference) that may be transferred: not flagged
// PJD_NF_NOXFER; the column alone, or a comparison or a predicate of codes 240 to 258 whose left operand is
// the column (as the symbol, or as a table source's name leaf of it); and whose other operands hold only
// literals, operators, calculated items and calls of deterministic functions.
int pjdxferok(const sql_node_t *cond, const sql_node_t *col);

// The plan node below `node` that produces `col` (a SYM of kind 1, 2 or 8; `mask` its table set), `parent`
// the node above `node`; null when none. With mode 1 the first node on the way whose WHERE holds a
// transferable condition on the column is answered instead (null when none does). `cond` is the condition
// to be placed, or null.
sql_node_t *pjdprod(sql_stmtctx_t *ctx, int64_t mask, sql_node_t *parent, sql_node_t *node, const sql_node_t *col,
                    int32_t mode, const sql_node_t *cond);

// Makes the producer compute the named expression `col` (kind 2) before its WHERE, where a condition on it is
// about to be placed: its assignment moves from the source-level list (child 6) to the early list (child 5).
// 0 when nothing needs to move or it moved; -1 when it cannot (its expression reads another assignment of
// the source-level list), and the condition must not be placed there.
int32_t pjdearly(sql_stmtctx_t *ctx, sql_node_t *prod, const sql_sym_t *col);

// Rewrites a copied condition for its new place: references to `oldcol` become copies of `newcol` (name
// leaves of the table's columns when `tosrc` is set: the new place is a table source), and the condition
// takes the new column's table set. -1 when a function call or calculated item of the condition would have
// to change its form for the new place (the copy is then dropped), else 0.
int32_t func_to_symF(sql_stmtctx_t *ctx, sql_node_t *cond, const sql_node_t *newcol, int32_t tosrc,
                     const sql_node_t *oldcol);

// The transfer for the comparison `cmp` (L.col g R.col, both column references) between the join sources
// at positions lpos and rpos of the FROM list `sources`: pjdxfer copies the conditions on R.col to the
// producer of L.col, pjdxferrev those on L.col to the producer of R.col. The number of conditions added.
int32_t pjdxfer(sql_stmtctx_t *ctx, sql_node_t *sources, int32_t lpos, int32_t rpos, const sql_node_t *cmp);
int32_t pjdxferrev(sql_stmtctx_t *ctx, sql_node_t *sources, int32_t lpos, int32_t rpos, const sql_node_t *cmp);

// Orients every comparison between a column and a transferable expression in the WHEREs of the operators
// below the join with the column on the left.
void pjdnorm(sql_stmtctx_t *ctx, sql_node_t *join);
