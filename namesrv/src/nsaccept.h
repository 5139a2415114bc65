// The name server's accepting connection threads: every connection thread waits in accept on the listen
// socket itself and serves the connection it gets, so that no connection passes through another thread first.
#pragma once

#include "nsreg.h"

// Starts the first accepting threads on the listen socket of g (which blocks). `fatal` ends the process after
// five accept failures in a row (its argument the exit status). 0, or the status of the first start that
// failed.
int nsrvacceptstart(nsrv_gcb_t *g, int threads, void (*fatal)(int status));
// Starts one more accepting thread when fewer than a few wait in accept (a thread being ended by a fault
// calls it, so that its place is taken).
void nsrvacceptspare(nsrv_gcb_t *g);
