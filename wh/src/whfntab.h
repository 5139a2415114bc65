// The WHERE function table: one constant row per built-in function (name, handler, argument counts and
// types, result type, flags), the call record that handlers receive, the call by function code, the lookup by
// name or code and the checks that preparing code applies to a call.
#pragma once

#include <cstdint>

#include "hsrc.h"

// A character value: bytes available, bytes in use (0 to cap; 0 is the empty, missing value), the bytes.
struct wh_text_t {
  int16_t cap;
  int16_t len;
  char *data;
};

// One argument of a call: kind 1 numeric (value points to a double) or 2 character (a wh_text_t); a handler
// that rejects the argument sets bit 0 of flag.
struct wh_argslot_t {
  uint8_t kind;
  uint8_t flag;
  void *value;
};

constexpr uint8_t WH_ARGNUM = 1;
constexpr uint8_t WH_ARGCHAR = 2;

// The call record of one function node, made once and reused for every row.
struct wh_callrec_t {
  uint8_t kind;          // 1 in records the evaluator builds (RANUNI keeps its stream only then)
  void **context;        // two words: the character-set object (an hs_nlsenc_t or null), a further word
  int32_t streamflags;   // RANUNI: bit 0 stream started, bit 31 first seed came from the argument
  int64_t streamstate;   // RANUNI: the current seed
  uint8_t mode;          // 1; the letter 'x' makes LENGTH return the stored length
  int64_t count;         // number of arguments
  wh_argslot_t *slots;   // the arguments in call order
  double *work;          // the record's own work area (ORDINAL), grown only; released by whcallrel
  int64_t workcap;       // doubles in the work area
};

// Handlers: by value (the argument itself; WHF_BYVALUE rows) or by record. The result place is a double, or
// a wh_text_t whose cap and data the caller has set for WHF_CHAR rows. Statuses: 0 done, 1 missing argument,
// 2 overflow or no memory, 256 argument out of domain, 257/258 the first/second argument out of domain.
typedef int32_t (*wh_byval_fn)(double x, double *result);
typedef int32_t (*wh_byrec_fn)(wh_callrec_t *rec, void *result);
union wh_handler_u {
  wh_byrec_fn byrec;
  wh_byval_fn byval;
};

// One row of the table.
struct wh_fndef_t {
  char name[16];      // upper case, blank-padded to 8, then NUL bytes
  wh_handler_u handler;
  int32_t minimum;    // fewest arguments
  int32_t maximum;    // most arguments; 0 no limit
  char argtypes[9];   // n any, r numeric, c character, b reference, R numeric variable; last one repeats
  char restype[9];    // r numeric, c character, b address, blank for a call routine
  int64_t flags;      // WHF_*
  int64_t argcode;    // argtypes packed 3 bits each, first in the lowest bits: n 0, r 1, c 2, b 3, R 5
};

constexpr int64_t WHF_CALL = 0x1;
constexpr int64_t WHF_CHAR = 0x2;
constexpr int64_t WHF_NOWHERE = 0x4;
constexpr int64_t WHF_LEN200 = 0x8;
constexpr int64_t WHF_LENARG1 = 0x10;
constexpr int64_t WHF_DERIV = 0x20;
constexpr int64_t WHF_LEN1 = 0x80;
constexpr int64_t WHF_LEN20 = 0x100;
constexpr int64_t WHF_STATE = 0x400;
constexpr int64_t WHF_BYVALUE = 0x800;
constexpr int64_t WHF_REF = 0x2000;

constexpr int32_t WH_NFUNC = 160;
// 160 rows in ascending byte order of their names, then the end row (name of 8 blanks).
extern const wh_fndef_t wh_fntab[WH_NFUNC + 1];

// The code of function number n (1 to 160); bits 20 to 30 hold the category 0x200.
constexpr int32_t WH_FNCODE(int32_t n) { return 0x20000000 | n; }
constexpr int32_t WH_FNCAT = 0x200;

// What a lookup tells about a row.
struct wh_fninfo_t {
  int16_t index;  // number - 1
  int16_t minimum;
  int16_t maximum;
  int64_t flags;
  int64_t argcode;
};

// Refusals of a prepared call.
constexpr hs_rc_t WH_RC_NOWHERE = hs_rc(0x8004008F);   // the function cannot be used in a WHERE expression
constexpr hs_rc_t WH_RC_FEWARGS = hs_rc(0x80040090);   // fewer arguments than the minimum
constexpr hs_rc_t WH_RC_MANYARGS = hs_rc(0x80040091);  // more arguments than the maximum
constexpr hs_rc_t WH_RC_WANTCHAR = hs_rc(0x80040092);  // a character argument was expected
constexpr hs_rc_t WH_RC_WANTNUM = hs_rc(0x80040093);   // a numeric argument was expected

// Lookup by name (1 to 8 characters, no case folding): 0 with *code and *info, 1 not found. With a null
// name or one of 9 or more characters, *code is the code to describe: 0 with *info, 1 for a code that names
// no row. Either out may be null. Reached through xffind with the kinds U and B.
int whfnfind(const char *name, int32_t namelen, wh_fninfo_t *info, int32_t *code);

// The checks of a call of the row `info` with `count` arguments of the kinds (WH_ARGNUM, WH_ARGCHAR) given,
// and the size of its result: 0 with *capacity 0 for a numeric result (a double), else the capacity of the
// character result (firstlen is the first argument's length); or one of the WH_RC_* refusals above.
hs_rc_t whfnprep(const wh_fninfo_t *info, int32_t count, const uint8_t *kinds, int32_t firstlen,
                 int32_t *capacity);
// As whfnprep; on a refused argument type *argno (may be null) gets the 1-based argument number.
hs_rc_t whfnprepx(const wh_fninfo_t *info, int32_t count, const uint8_t *kinds, int32_t firstlen,
                  int32_t *capacity, int32_t *argno);

// Whether `code` names a row with a handler (one whfncall can call).
bool whfnhandled(int32_t code);

// Calls the function of `code` with the record; -1 for a code that names no row with a handler.
int32_t whfncall(int32_t code, wh_callrec_t *rec, void *result);

// Releases what handlers attached to the record (its work area); the owner calls it before freeing the record.
void whcallrel(wh_callrec_t *rec);
