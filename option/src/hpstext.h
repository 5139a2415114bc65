// Supervisor text services: the token scanner of the server parameter file, the substitution of "@HOSTNAME@"
// in values, and the supervisor's message writer that can also collect its lines in a message buffer.
#pragma once

#include <cstdint>
#include <cstdio>

#include "hsrc.h"

// One token slot of the scanner.
struct hps_parmtok_t {
  int32_t line;    // where the token began
  int32_t column;
  int32_t capacity;
  int32_t count;   // characters stored
  char *text;      // NUL-terminated text, `capacity` bytes
};

// Token scanner state: the latest token and the one before it stay readable.
struct hps_parmscan_t {
  FILE *file;
  int32_t line;    // current line, from 1
  int32_t column;  // current column, from 0
  hps_parmtok_t *previous;
  hps_parmtok_t *latest;
  hps_parmtok_t slot[2];
  int last;        // the last character read (a newline before the first)
  int openquote;   // the quote of the latest token when the end of the file ended it (0: closed or none)
};

constexpr int HPS_TOKEN_MAX = 2048;  // a slot's capacity: 2047 characters and the NUL

// Creates a scanner over an open file: 0, or 1 when memory is short.
int hpsparmopen(hps_parmscan_t **state, FILE *file);
// The next token: 0 with *text the latest slot's text; 1 for an "=" where a token would begin; -20 at the end
// of the file; -21 for a token over 2047 characters. A quoted token that the end of the file ends is given
// with state->openquote set to its quote.
int hpsparmtok(hps_parmscan_t *state, const char **text);
// Frees a scanner; returns 0.
int hpsparmclose(hps_parmscan_t *state);

// Message buffer: an area of HPS_MSGBUF_SIZE bytes (or none) and the count of bytes collected.
struct hpsmsgbuf_t {
  char *area;
  int64_t used;
};
constexpr int64_t HPS_MSGBUF_SIZE = 4194304;

// Sets the area to none and the count to 0; with `allocate` takes the area from high memory (0x80000407
// when that fails). Returns 0.
hs_rc_t hpsmsgbufinit(hpsmsgbuf_t *buffer, int allocate);
// Releases the area; returns 0.
int hpsmsgbuffree(hpsmsgbuf_t *buffer);
// Writes a message: level 0 to standard output, level 1 as a log line, level 2 or more nowhere; in every case
// the text is also collected in `buffer` when it has an area (text that would not fit is left out). Returns 0.
int hpsmsg(hpsmsgbuf_t *buffer, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Replaces every "@HOSTNAME@" of `value` by the short local host name: 0 with *result a new text (free it
// with hsfree) or null when the value holds none; 0x80000407 when memory is short.
hs_rc_t hpshostsub(const char *value, char **result, hpsmsgbuf_t *buffer);
