// The user, proxy and operator statements of the procedure.
#include "vrnorec.h"

int32_t vrnouserstmt(vrno_state_t *, const vrno_stmt_t *) { return 0; }
