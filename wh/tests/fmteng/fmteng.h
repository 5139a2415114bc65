// State of the test engine module that serves format library catalogs from entry files.
#pragma once

#include <cstdint>

struct fmteng_state {
  int assigns;
  char opts[16][80];  // each option the parser was handed, as "KEY=VALUE" or "KEY"
  int nopts;
  int catopens, catcloses, entopens, entcloses;
  char last_entry[64];  // "NAME.TYPE" of the last entry asked for
  int oversize;         // non-zero: reads claim one byte more than the room they were given
  unsigned char caps[16];
};

extern "C" fmteng_state *fmteng_state_get(void);
