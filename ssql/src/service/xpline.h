// Print lines and message sinks of the SQL layers: ending the current line of a destination, a formatted
// note or a numbered message ended in one call, two field formatters for tree dumps and generated names,
// and the calling thread's line writer (its message sink), through which the statement log captures output.
#pragma once

#include <cstdint>

#include "xpprint.h"

// Ends the current line of the current destination: the log line (xplogline), the listing line
// (xplistline); the scratch line is blanked. Any other destination: nothing.
void xpputline(void);
// Ends and writes the log line (line writer code 1, or standard output with a line end).
void xplogline(void);
// Ends and writes the listing line with its carriage control and page handling (a pending page starts a new
// page: the line carries '1', or after '-' or '0' the page-eject line "1 " goes first).
void xplistline(void);

// Formats `text` into the current line as xpputs does, then ends the line.
void xpnote(const char *text, ...);
// Looks catalog message (group, number) up; a missing one prints nothing and leaves the current line as it
// was. Otherwise formats it with its arguments into the current line and ends the line.
void xpmsgnv(int32_t group, int32_t number, const hs_msgarg_t *args, int32_t count);
template <class... A>
void xpmsgn(int32_t group, int32_t number, const A &...args) {
  const hs_msgargs_t<A...> a(args...);
  xpmsgnv(group, number, a.v, a.count);
}

// A decimal field: |width| bytes (width at most 15; above, the field is left untouched), the value
// right-aligned (stars when it does not fit); a negative width moves the digits to the left edge.
void xpnumfld(int32_t value, int32_t width, char *field);
// A hexadecimal field: the last |width| digits (width at most 15) of the value's 16-digit upper-case form.
void xphexfld(int32_t value, int32_t width, char *field);

// Installs the calling thread's line writer (null: standard output) and returns its print control block.
xp_pcb_t *xpsinkset(xp_sink_t sink, void *user);
// The calling thread's line writer and its user data.
void xpsinkget(xp_sink_t *sink, void **user);
