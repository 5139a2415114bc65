// LIKE patterns (compiled into a chain of elements and matched with backtracking), the power routine the
// evaluator uses, Soundex codes for the sounds-like operators, and the module's error-trap log line.
#pragma once

#include <cstdint>

#include "hsrc.h"

// One element of a compiled LIKE pattern. The first word links to the next element, so the chain is freed
// by following it.
struct wh_likeel_t {
  wh_likeel_t *next;
  int32_t kind;        // 1 fixed run, 2 fixed skip, 3 floating run, 4 floating skip, 5 final '%'
  const char *text;    // the run's bytes inside the pattern (kinds 1 and 3)
  int32_t len;         // bytes of the run or characters to skip
  int32_t start;       // position recorded while matching
  wh_likeel_t *back;   // the nearest earlier floating element (kinds 3 and 4)
};

// Modes of whlike.
constexpr int WH_LIKE_ONCE = 0;     // compile, match, free
constexpr int WH_LIKE_KEEP = 1;     // match with the chain at *chain, compiling it there first when absent
constexpr int WH_LIKE_RENEW = 2;    // free the chain at *chain, compile anew, store, match
constexpr int WH_LIKE_FREE = 3;     // only free the chain at *chain

// Matches value[0..vlen) against the pattern: '%' any run, '_' one byte, every other byte itself; trailing
// blanks of the value never prevent a match. *match gets 1 or 0. 0, or 0x80000608 when compiling runs out
// of memory (the part compiled so far is stored at *chain when chain is given).
hs_rc_t whlike(const char *value, int32_t vlen, const char *pattern, int32_t plen, int mode, wh_likeel_t **chain,
               int32_t *match);
void whfreepat(wh_likeel_t *chain);

// x to the power y; on an error the ordinary missing value and *errclass 1 overflow, 2 negative base with a
// non-integer exponent, 3 zero base with an exponent not above 0 (0 when there is no error).
double whpow(double x, double y, int32_t *errclass);

// The Soundex code of text[0..len): *codelen holds the capacity on entry and the code's length on return.
void whsoundex(int32_t len, int32_t *codelen, const char *text, char *code);

// Writes "WH-subsystem error trap in <file> at <line>: Error=<status text>".
void wherrtrap(const char *file, int32_t line, hs_rc_t status);
