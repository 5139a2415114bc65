// The WHERE symbolic substitution of the planner, run first over the whole tree: character literals that
// name a session value (an at sign followed by VORNUSR, VORNGRP or VORNSPEC) take that value.
#pragma once

#include <cstdint>

#include "sqlplan.h"

// SQL messages of the substitution (group 3).
constexpr int32_t SQLP_MSG_SYMUNRES = 204;   // warning: the literal names no session value
constexpr int32_t SQLP_MSG_SYMFAIL = 205;    // the session value could not be read
constexpr int32_t SQLP_MSG_SYMINLIST = 206;  // a substituted IN list holds an element that is no literal
constexpr int32_t SQLP_MSG_SYMPLACE = 207;   // a substituted literal stands where no value may be substituted

// Parent flag: an operand of the node was substituted.
constexpr int16_t SQLP_LF_SYMSUB = 0x1;

// Substitutes below `node` (its parent `parent`, null at the root) depth first with the session values of
// the statement's user token. 0, or -3 when the statement must fail (the message is printed).
int32_t sqlpsymsub(sql_stmtctx_t *ctx, sql_node_t *parent, sql_node_t *node);
// The planner's call: the whole tree of the plan's statement.
int32_t sqlpsymsub(sqlp_plan_t *plan);
