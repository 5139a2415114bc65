// The small text and memory routines the host modules share: blank-padded copy and compare, lengths, searches,
// byte runs, in-place reversal, host object method calls and the host allocator wrappers. Texts carry
// explicit lengths and need no terminating NUL unless said.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mcnctx.h"

// Copies min(srclen, dstlen) bytes of src (the areas may overlap) and fills the rest of dst with blanks.
void mcpadcpy(const void *src, int64_t srclen, void *dst, int64_t dstlen);
// Compares two texts as if the shorter were padded with blanks, byte by byte unsigned, case-sensitive: 0 when
// equal, else the 1-based position of the first difference, negative when a's byte is the smaller. A null
// text counts as length 0.
int64_t mckwcmp(const void *a, int64_t alen, const void *b, int64_t blen);
// The length without trailing blanks (0 for a null text).
int64_t mcblen(const void *text, int64_t len);
// The 0-based position of str in data; slen below 0: str is NUL-terminated; slen 0 or a null str: 0; dlen 0
// or no occurrence: -1.
int64_t mcstrpos(const void *data, int64_t dlen, const void *str, int64_t slen);
// The 0-based index of the first of n bytes equal to byte; -1 when absent or buf is null.
int64_t mcmemidx(const void *buf, int64_t n, int byte);
// 1 when all n bytes equal byte (also for n 0), else 0.
int32_t mcallbytes(int byte, const void *buf, int64_t n);
// Reverses the first length bytes in place; a negative length runs up to the terminating NUL.
void mcstrrev(void *text, int64_t length);
// The length up to the terminating NUL, 0 for a null text.
int64_t mcstrlen(const char *text);

// Host allocator wrappers: a block of size bytes with the allocator's flags (6: zero-filled) or null; a block
// given back (free flag 4), 0.
void *mcalloc(mcnpool_t *allocator, size_t size, int32_t flags);
int32_t mcfree(mcnpool_t *allocator, void *block);

// A host object's methods: tables chained from the object, each with hash buckets (key AND mask) of entries.
struct mcnmethod_t;
using mcnmethod_fn = int32_t (*)(void *object, void *context, void *data, void *a, void *b);
struct mcnmethod_t {
  int64_t key;
  mcnmethod_fn fn;
  void *context;
  void *data;
  mcnmethod_t *next;  // the next entry of the same bucket
};
struct mcnmtab_t {
  mcnmtab_t *next;  // the next table of the object
  uint64_t mask;    // buckets - 1
  mcnmethod_t **buckets;
};
struct mcnobject_t {
  mcnmtab_t *first;
};
constexpr int32_t MC_RC_NOMETHOD = static_cast<int32_t>(0x80008001);
// Calls the method registered under key, searching from table (the object's first table when null) along
// the chain: the method's result, MC_RC_NOMETHOD when no table holds the key.
int32_t mcobjcall(mcnobject_t *object, mcnmtab_t *table, int64_t key, void *a, void *b);
