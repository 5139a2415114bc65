// The pass-through semantic walk of a statement tree.
#pragma once

#include "sqlctx.h"

struct sql_node_t;

// Walks the tree for pass-through constructs: 0, or a status that name resolution stores as the
// statement's status and stops on. No pass-through construct needs the walk yet: 0.
hs_rc_t sqlrsem(sql_stmtctx_t *ctx, sql_node_t *root);
