// Index requests of an open member: define (YIEDEF), list (YIEOBT), drop one or all (YIEDRO), point on a key
// range (YIEPNT); and the repair of a member's damaged indexes (YOEFIX). The index descriptors the host
// reads are hpxidx_t.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hpxrc.h"

struct hpxlib_t;
struct hpxmem_t;
struct hpxmrec_t;

constexpr int32_t HPX_M_IEDEF = 18, HPX_M_IEOBT = 20, HPX_M_IEDRO = 21, HPX_M_FIX = 50;

constexpr hs_rc_t HPX_RC_IDXNAME = hs_rc(0x80021037);   // an index of that name, or on that one column, exists
constexpr hs_rc_t HPX_RC_IDXCOLS = hs_rc(0x80021016);   // a composite index on the same columns exists
constexpr hs_rc_t HPX_RC_IDXTWICE = hs_rc(0x8001f83f);  // a column named twice in the definition
constexpr hs_rc_t HPX_RC_IDXNONE = 0x41f83d;            // the member has no indexes (not an error)
constexpr hs_rc_t HPX_RC_NOTOURS = hs_rc(0x80403808);   // the libref is not this engine's
constexpr hs_rc_t HPX_RC_FIXDISK = hs_rc(0x8041f853);   // out of disk space while repairing an index

// An index descriptor (tag "KEYS"): 96 + 8 x columns bytes; its layout is the host's.
struct hpxidx_t {
  hpxidx_t *next;
  char tag[4];
  char name[32];
  int16_t namelen;
  int16_t kind;             // 3 composite, else the one column's type
  int16_t flags;            // 0x10 always; 2 unique; 4 NOMISS
  uint8_t res50[2];
  int32_t keylen;
  int32_t ncols;
  uint8_t res60[12];
  hpxmem_t *mem;
  uint8_t res80[8];
  struct {
    int32_t col;            // from 1
    int32_t off;            // within the key
  } cols[1];
};
static_assert(offsetof(hpxidx_t, name) == 12 && offsetof(hpxidx_t, namelen) == 44 && offsetof(hpxidx_t, kind) == 46 &&
                  offsetof(hpxidx_t, flags) == 48 && offsetof(hpxidx_t, keylen) == 52 &&
                  offsetof(hpxidx_t, ncols) == 56 && offsetof(hpxidx_t, mem) == 72 && offsetof(hpxidx_t, cols) == 88,
              "index descriptor layout");

// The host's index definition record of slot 87.
struct hpxidxdef_t {
  const char *name;
  uint8_t res8[8];
  hpxidx_t *result;
  const int32_t *cols;
  int16_t flags;            // 2 UNIQUE, 4 NOMISS
  uint8_t res34[2];
  int32_t ncols;
  int16_t namelen;
};
static_assert(offsetof(hpxidxdef_t, result) == 16 && offsetof(hpxidxdef_t, cols) == 24 &&
                  offsetof(hpxidxdef_t, flags) == 32 && offsetof(hpxidxdef_t, ncols) == 36 &&
                  offsetof(hpxidxdef_t, namelen) == 40,
              "index definition layout");

// The host's member-name record of slot 29.
struct hpxfixrec_t {
  char libref[8];
  void *hostlib;
  hpxlib_t *lib;
  uint8_t res24[8];
  int16_t namelen;
  char name[32];
  char type[8];
};
static_assert(offsetof(hpxfixrec_t, lib) == 16 && offsetof(hpxfixrec_t, namelen) == 32 &&
                  offsetof(hpxfixrec_t, name) == 34 && offsetof(hpxfixrec_t, type) == 66,
              "member-name record layout");

hs_rc_t hpxiedef(hpxmrec_t *rec, hpxidxdef_t *def);
hs_rc_t hpxieobt(hpxmrec_t *rec, hpxidx_t **head);
hs_rc_t hpxiedroall(hpxmrec_t *rec, hpxidx_t *idx);
hs_rc_t hpxiedro(hpxmrec_t *rec, hpxidx_t *idx);
hs_rc_t hpxiepnt(hpxidx_t *idx, const void *lo, int32_t loop, const void *hi, int32_t hiop);
hs_rc_t hpxoefix(void *engctx, hpxfixrec_t *rec);
