// The format layer: the process's format control block (character classes, calendar words, the cache of
// user formats) and the dispatch that applies a format to one value.
#pragma once

#include <cstdint>

#include "hsthread.h"

// One slot of the user format cache.
struct xf_slot_t {
  void *format;     // the loaded user format, null when the slot is free
  int32_t holders;  // threads that hold the slot
};

// The user format cache: first slot to search, slot count, slot array (one longer than the count) and the
// number of the VVLCB slot that holds each thread's hold table.
struct xf_cache_t {
  int32_t first;
  int32_t count;
  xf_slot_t *slots;
  int32_t holdslot;
};

// The format control block: one per process, VGCB slot 9.
struct xf_gcb_t {
  unsigned char letters[256];     // a-z and A-Z map to themselves, other bytes to 0
  unsigned char nonletters[256];  // 1 for every byte but the letters
  unsigned char digits[256];      // 0-9 map to themselves, other bytes to 0
  unsigned char nondigits[256];   // 1 for every byte but the digits
  unsigned char alnum[256];       // letters and digits map to themselves, other bytes to 0
  unsigned char *tables[5];       // the five tables in the order above
  char calwords[512];             // calendar words as counted strings (length byte, characters)
  const char *calptr[31];         // month names, month abbreviations, weekday names
  xf_cache_t cache;
  hs_holder_t lock;               // guards the cache
};

typedef xf_gcb_t xf_fmtrec_t;

// Creates the format control block; null when memory or its lock cannot be had.
xf_gcb_t *xfinit(void);
// Releases cached user formats under the cache lock: index 999 all that the hold table holds, otherwise
// the one at the index; slots no thread holds any more are freed.
void xfrelease(int index, xf_gcb_t *fmt, void *holdtable);

// Looks a name up: kind 'F' a format, 'I' an informat, 'U' or 'B' a WHERE function. 0 found, 1 not found.
// For WHERE functions `attributes` receives the wh_fninfo_t of the row and `code` its function code
// (WH_FNCODE); with a null name or one of 9 or more characters the code given in `code` is described instead.
// Either out may be null.
int xffind(const char *name, int32_t name_len, int kind, void *attributes, int64_t *code);

// Applies the format `code` to one value: code 1 (the F format: width and decimals) and 99 (best fit) take
// an 8-byte double as input and write exactly `width` bytes. Returns the routine's code: 0 written, 2 reduced
// form, others failure; an unknown code prints "xffmt(): Unrecognized format code %d" and returns 0.
int xffmt(void *context, const void *input, int32_t input_len, int32_t width, int32_t decimals, char *output,
          int32_t reserved, int32_t code);
