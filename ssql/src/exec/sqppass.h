// Two small services of the pass-through statements over their state record: clearing the return code
// after an error message was formatted, and cleared process-pool memory with the statement's abort.
#pragma once

#include <cstddef>

#include "sqlexec.h"

// Clears the state's last message length after the caller formatted its message (a null state is ignored; the
// return-code text and message buffer are not used).
void sqpsetrc(sqp_state_t *state, const char *rctext, char *msgbuf);
// Cleared memory of the process-wide pool for pass-through module and connection records; out of memory
// aborts the state's statement.
void *sqpalloc(sqp_state_t *state, size_t size);
