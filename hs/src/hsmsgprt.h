// The status message line: one line on standard output with the date, the process and program, and the
// message text of a status code.
#pragma once

#include "hsrc.h"

// Prints "<date> <time>: (<pid>) <program>- " and the status code's message text formatted with the
// arguments (its conversions are those of the C library's formatted print), then a new-line; flushes.
void hsmsgprt(hs_rc_t status, ...);
// The same without arguments: the text is printed as it stands.
void hsmsgprt0(hs_rc_t status);
