// The one way a client thread ends its connection, the print of a failed system call with the connection's
// label, and the text that goes with a status reply.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct HPDGCB;

// Ends the calling client thread (its exit handler frees what the connection owned); does not return. The
// process's grid libraries are dropped only when the ending connection is the last one.
[[noreturn]] void hpterm(void *unused);
// Prints "<label> - <text>: <system error text>" on standard error.
void hpperror(HPDGCB *gcb, const char *text);
// The text of a status reply for a status and a second status, in the calling thread's buffer or the
// catalog's; *text points to it. The length plus one (the NUL counted).
int32_t hpmsgfmt(const char **text, hs_rc_t status, hs_rc_t status2);

// Drops the process's grid libraries; installed by table storage, null while none exist.
extern void (*hpgriddrop)(void);
