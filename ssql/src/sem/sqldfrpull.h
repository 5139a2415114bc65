// The work the WHERE pull-down gives to a table's engine: simple conditions of a filter copied or moved into
// the table source below it (its engine's WHERE clause), and a sort over one table source turned into an
// ordered read of that table.
#pragma once

#include <cstdint>

#include "sqlctx.h"

struct sql_node_t;
struct sql_sym_t;

// Option switches of the pull-down phase: "_DFR" traces every query block, "_PDWC" the pull-down into
// table sources (both in optflags); NOPULLDOWN (optflags2) skips that pull-down.
constexpr int64_t SQL_OPT_DFR = 0x4;
constexpr int64_t SQL_OPT_PDWC = 0x80000;
constexpr int64_t SQL_OPT2_NOPULLDOWN = 0x800000;

// The leaf flag of a table source that took the place of a sort: its rows come in the sort's order.
constexpr int16_t SQL_LF_ORDERED = 0x20;

// Pulls the simple conditions of every filter into the table sources below it (the whole statement tree,
// sub-queries included).
void sqldfrpull(sql_stmtctx_t *ctx);
// The pushable copy of condition `cond` for table source `src` over table leaf `tabl`, `otrj` the outer join
// whose null-supplying side the source lies in (or null): 1 with the copy in *out, else 0. *full is cleared
// when a part of a conjunction stays behind.
int sqldfrcond(sql_stmtctx_t *ctx, sql_node_t *src, sql_node_t *tabl, sql_node_t *otrj, sql_node_t *cond,
               int *full, sql_node_t **out);
// Turns a sort directly over a table source into an ordered read of the table, when the table's engine
// takes the order; otherwise the sort stays.
void sqldfrsort(sql_stmtctx_t *ctx, sql_node_t *sort);
// Makes `leaf` a NAME leaf of the member column `sym` in the form the engine's WHERE clause takes: the
// column's table bit as table set, the type `vtype`, the column's name, table reference, number, length,
// position and row offset.
void sqldfrnameleaf(sql_node_t *leaf, const sql_sym_t *sym, int16_t vtype);
