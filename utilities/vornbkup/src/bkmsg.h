// The numbered NOTE, ERROR and WARNING messages of the backup and restore programs and their printers.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "hsrc.h"

// Each prints one line on standard output and flushes it: "NOTE:     ", "ERROR:    " or "WARNING:  " and the
// numbered text formatted with the arguments ("BAD MESSAGE NUMBER" for a number the catalogue lacks). An
// ERROR with a status other than -1 adds a line of ten blanks and the status's message line. NOTE 39 is
// preceded by an empty line.
void bknote(int no, ...);
void bkerror(int no, hs_rc_t status, ...);
void bkwarn(int no, ...);

// The catalogue text of a message (kind 'N', 'E' or 'W'), null when the number has none.
const char *bkmsgtext(char kind, int no);

// Quiet mode: bknote prints nothing (the backup program's -q).
extern bool bk_quiet;
