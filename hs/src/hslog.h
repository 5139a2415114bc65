// Log lines and error traces: every program reports on standard output one self-contained line at a time.
#pragma once

#include "hsrc.h"

// Sets the program name shown in log lines (at most 64 characters are kept). Returns 0.
int hssetpgm(const char *name);

// Writes one log line: "<date> <time>:(<pid>) <program>- " followed by the formatted text. The caller
// supplies the final new-line. Returns the result of flushing standard output.
int hslog(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes an error trace line for `code` and returns `code` unchanged.
hs_rc_t hstrace(const char *file, int line, hs_rc_t code);

#define HSTRACE(code) hstrace(__FILE__, __LINE__, (code))
