// The server console statements of the procedure.
#include "vrnorec.h"

int32_t vrnoconstmt(vrno_state_t *, const vrno_stmt_t *) { return 0; }
