// Key builder: turns chosen columns of a row into one key record whose plain byte order (memcmp) is the sort
// order of the columns. Numeric columns become order-preserving byte keys, character columns are transcoded
// into the key's encoding and blank-padded, descending columns are complemented, and a row id and a copy of
// row bytes can follow.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsrc.h"

struct hs_nlsenc_t;
struct qv_ext_t;
struct qv_nlsconv_t;
struct qv_nlssm_t;

// Flags of a builder.
constexpr uint32_t HS_KB_BUILD = 0x1;     // building allowed
constexpr uint32_t HS_KB_ROWBYTES = 0x2;  // append row bytes
constexpr uint32_t HS_KB_ROWID = 0x4;     // append the row id
constexpr uint32_t HS_KB_HOSTID = 0x8;    // the row id stays in host order and is not part of the compared key
constexpr uint32_t HS_KB_MISSING = 0x10;  // count missing columns
constexpr uint32_t HS_KB_NUMERIC = 0x20;  // a numeric column is present
constexpr uint32_t HS_KB_CHAR = 0x40;     // a character column is present
constexpr uint32_t HS_KB_ALIGN = 0x80;    // align to 4 bytes
constexpr uint32_t HS_KB_SHORTNUM = 0x100;  // a numeric column shorter than 8 bytes is present

// Column types.
constexpr int HS_KB_NUM = 1;
constexpr int HS_KB_CHR = 2;

struct hs_keycol_t {
  int32_t offset;   // in the row
  int32_t length;   // in the row
  int32_t keylen;   // in the key: the row length for numerics, the transcoded length for characters
  uint8_t type;     // HS_KB_NUM or HS_KB_CHR
  uint8_t descending;
};

struct hs_keybld_t {
  hs_rc_t (*destroy)(hs_keybld_t *kb);
  hs_rc_t (*addcol)(hs_keybld_t *kb, int32_t offset, int32_t length, int type, int descending);
  hs_rc_t (*finish)(hs_keybld_t *kb, uint32_t extra);
  // Builds the key of one row at keys + *index * reclen, increments *index; *allmissing is 1 when every
  // key column was counted missing (flag HS_KB_MISSING).
  hs_rc_t (*build)(const hs_keybld_t *kb, const void *row, int64_t rowid, void *keys, int64_t *index,
                   int *allmissing);
  hs_rc_t (*unsupported)(hs_keybld_t *kb);
  // 1 when every key column of the key holds a missing value (numeric) or blanks (character).
  int (*allmiss)(const hs_keybld_t *kb, const void *key);
  // Byte comparison of two keys over the compared key length.
  int (*compare)(const hs_keybld_t *kb, const void *a, const void *b);
  // Fills a lowest (which 1) or highest key of len bytes.
  void (*bound)(const hs_keybld_t *kb, int which, void *key, int32_t len);

  hs_nlsenc_t *target;    // the key's encoding
  hs_nlsenc_t *source;    // the rows' encoding
  const uint8_t *xlate;   // 256-byte table applied to character key fields, or null
  uint32_t flags;
  int32_t cmplen;         // compared key length
  int32_t keysum;         // sum of the columns' key lengths
  int32_t alignpad;       // pad after the columns (or after the row id in big-endian form)
  int32_t rowbytes;       // row bytes appended
  int32_t reclen;         // length of one key record
  int32_t endpad;         // pad at the end of the record
  int32_t rowidoff;       // offset of the row id, -1 none
  int32_t rowoff;         // offset of the appended row bytes, -1 none
  int32_t ncols;
  int32_t maxcols;
  hs_keycol_t *cols;
  hs_keycol_t inlinecol;  // the column array when one column is allowed
  qv_ext_t *nls;           // the kernel NLS service and the transcoder from the source to the target encoding
  qv_nlsconv_t *xcoder;
  qv_nlssm_t *sm;         // the target encoding's string-manipulation object, or null
};

// Makes a builder for up to maxcols columns. 0; HS_RC_NOMEM (no column array); HS_RC_NOOBJECT (no
// transcoder: the builder is zeroed); HS_RC_INVALID (bad arguments).
hs_rc_t hsiocbinit(hs_keybld_t *kb, hs_nlsenc_t *target, hs_nlsenc_t *source, const uint8_t *xlate, uint32_t flags,
                   int32_t rowbytes, int32_t maxcols);
// Builds the keys of `n` rows `rowlen` bytes apart, with the row ids firstid, firstid + 1, ..., at keys +
// *index * reclen on, as n calls of the builder's build would (without the missing-column count); *index
// grows by the keys built, also up to a row whose key fails. A builder of whole ascending numeric columns
// builds them in one loop without the per-column work of the general build.
hs_rc_t hskbbuildrows(const hs_keybld_t *kb, const void *rows, size_t rowlen, int64_t n, int64_t firstid, void *keys,
                      int64_t *index);
// Makes a fixed builder for keys that are already bytes.
void hsiterinit(hs_keybld_t *kb, int32_t keylen, int32_t reclen);
// 1 when the builder orders keys by their plain bytes over its compared key length (its compare is the
// built-in byte comparison), so a caller may compare such keys inline; else 0.
int hskbbytecmp(const hs_keybld_t *kb);
