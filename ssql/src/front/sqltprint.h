// The statement tree print: a tree drawn sideways for tracing, one node per line, branch characters linking
// each node to its children (the first child above its parent, the others below), to the current print
// destination. The generic form (the default) prints no address, so two prints of one tree are equal.
#pragma once

#include <cstdint>

#include "sqtnode.h"

// The SQL message group and the column past which deeper subtrees are not printed.
constexpr int32_t SQL_MSGGROUP = 3;
constexpr int32_t SQT_PRINTCOLS = 245;

// Prints the tree under root (null allowed); answers the result of popping the print destination.
int32_t sqltprint(sql_stmtctx_t *ctx, const sql_node_t *root);
