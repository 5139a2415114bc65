// Typing: every expression node of a statement gets its value type (-n numeric of n bytes, n character,
// -99 a row, -9999 a set-operation conflict); scalar functions, PUT and INPUT are bound to calculated
// symbols with their widths; USER, COALESCE and a CASE without ELSE are rewritten; an INSERT's values are
// checked against its columns. Problems are numbered SQL messages and status bits; one pass reports all.
#pragma once

#include <cstdint>

#include "sqlctx.h"

struct sql_node_t;

// Value types beside -n and n.
constexpr int16_t SQL_VT_NUM = -8;        // every numeric result computed here
constexpr int16_t SQL_VT_ROW = -99;       // a row where a single value is needed
constexpr int16_t SQL_VT_CONFLICT = -9999;
constexpr int16_t SQL_VT_FUNCWIDTH = 200;  // a character function result not tied to its first argument

// Types the statement tree of the context.
void sqltype(sql_stmtctx_t *ctx);
// Types one node whose children are typed already.
void sqltypenode(sql_stmtctx_t *ctx, sql_node_t *node);
// Types a PUT (kind 'F') or INPUT (kind 'I') call: children the name, the value and the format.
void sqltypeput(sql_stmtctx_t *ctx, sql_node_t *call, int kind);
