// The expression emission entry of code generation: the case block of one expression of a step.
#pragma once

#include "sqlcg.h"

// Writes the case block of the expression `root` of `step` (slot number `slot`; `cells` the addresses of the
// step's eight buffer-pointer cells). An expression it cannot write is refused: nothing is written, the
// root keeps no thread cell and the interpreter evaluates it. 0 (written or refused) or a failure status.
hs_rc_t cg_emit(sqx_step_t *step, sql_node_t *root, sqxcg_state_t *state, char **cells[8], int32_t slot);
