// Host utility routines: date-times since 1960, truncated and missing numerics, padded and case-blind
// compares, the temporary directory, dynamic loading, per-thread exit callbacks and the empty routine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hsrc.h"

struct qv_nlssm_t;

// Seconds from 1960-01-01 to 1970-01-01.
constexpr double HS_EPOCH1960 = 315619200.0;

// The current local date-time in seconds since 1960-01-01 00:00 (local time).
double hsdatetime(void);

// Widens a truncated numeric (its `len` high-order bytes, 1 to 8) into a double whose low-order bytes are 0.
// 0, or HS_RC_INVALID for a length outside 1..8.
hs_rc_t hsnumexp(const void *trunc, int len, double *out);
// Stores the `len` high-order bytes of `value` (1 to 8). 0, or HS_RC_INVALID for a bad length.
hs_rc_t hsnumtrunc(double value, void *out, int len);

// True when the double is a missing-value mark (its top 16 bits are all ones). Inline: the per-row and
// per-record loops of the evaluators and merges test every value.
inline bool hsismiss(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  return (bits >> 48) == 0xFFFFu;
}
// The missing class of a double: 0 not missing, 1 the underscore value, 2 the ordinary value (a period),
// 3..28 the lettered values A to Z.
int hsmisstyp(double value);
// The missing mark of a class character: '.', '_' or 'A'..'Z'.
double hsmissval(char kind);

// Turns an order-preserving key of hsdkey back into the value in host byte order. Returns 0.
hs_rc_t hsdkeyinv(void *key, int len);

// Compares two byte strings of one length ignoring letter case: 0 when equal, else the difference of the
// upper-cased first unequal bytes.
int hsmemicmp(const void *a, const void *b, size_t len);

// 1 when byte i of the 256-byte translation table is i for every i (the table changes nothing), else 0.
int hsisident(const unsigned char *table);

// Compares two texts of different lengths as if the shorter were padded with blanks, the common part through
// the string-manipulation object's collation compare. 0 equal; else the 1-based position of the deciding
// byte, negative when the first text sorts lower.
int hscmppad(const qv_nlssm_t *sm, const void *a, int alen, const void *b, int blen);

// Writes the temporary directory ($TMPDIR, else /tmp) with a trailing '/' and its NUL into the buffer;
// returns the length without the NUL, 0 when it does not fit.
int hstmppath(int buflen, char *buf);

// Loads a shared library (null on failure) and finds a symbol in it (null when absent).
void *hsdlopen(const char *file);
void *hsdlsym(void *module, const char *symbol);
// Unloads a library that hsdlopen loaded. Returns 0, or -1 when the loader refuses.
int hsdlclose(void *module);

// Per-thread exit callbacks, kept under the Exit key of hs_global_t and run by its destructor (hsexitrun) in
// the order pushed when the thread ends; at most HS_EXIT_MAX per thread.
typedef void (*hs_exitfn_t)(void *arg);
constexpr int HS_EXIT_MAX = 10;
hs_rc_t hsexitpush(hs_exitfn_t routine, void *arg);
void hsexitpop(hs_exitfn_t routine, void *arg);
// The destructor of the Exit key: runs a thread's callback list and frees it.
void hsexitrun(void *list);
// Adds a callback to the list whose pointer *list holds, making the list (C heap) when it is null; the list
// is run and freed by hsexitrun. 0, 0x80010003 when the list cannot be made or already holds HS_EXIT_MAX.
hs_rc_t hsexitlistpush(void **list, hs_exitfn_t routine, void *arg);

// The empty operation that fills slots with nothing to do.
void hsnop(...);
