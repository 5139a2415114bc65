// The expression emission entry in its least form: every expression is refused, so the interpreter runs it.
#include "cg_emit.h"

hs_rc_t cg_emit(sqx_step_t *, sql_node_t *, sqxcg_state_t *, char **[8], int32_t) { return 0; }
