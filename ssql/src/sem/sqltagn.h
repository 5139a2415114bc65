// Tagging: every node of a statement tree gets the set of the statement's tables its subtree depends on;
// leftover plain names become names for the select-list assignment, and on request every name still
// unresolved is listed for the prepare driver's report.
#pragma once

#include <cstdint>

#include "sqlctx.h"

// Flag bits of sqltagn.
constexpr int32_t SQL_TAG_UNRESOLVED = 0x1;  // list every unresolved name and fail the statement
constexpr int32_t SQL_TAG_DROPLISTS = 0x4;   // remove the column and assignment lists (CLST, ALST)
constexpr int32_t SQL_TAG_OUTER = 0x8;       // outer references keep their table bit
constexpr int32_t SQL_TAG_PRE = 0x10;        // visit inner nodes before their children too (the view rule)

// Tags the tree under the context's statement in place. Failures show in the status word and name lists.
void sqltagn(sql_stmtctx_t *ctx, int32_t flags);
