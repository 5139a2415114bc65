// Row transcoding of an open table between the client's and the table's encodings: the mode decision, one
// transcoder per direction run in place column by column over row blocks, and the accounting of lossy
// conversions (counted under the library option TRUNCWARN, else failing the request).
#pragma once

#include <atomic>
#include <cstdint>

#include "hphdl.h"
#include "hsrc.h"

struct qv_ext_t;
struct qv_nlsconv_t;

constexpr hs_rc_t HP_RC_TRNNOOBJ = hs_rc(0x8000032C);     // no transcoding in that direction / bad selection
constexpr hs_rc_t HP_RC_TRNNOMEM = hs_rc(0x8000034C);
constexpr hs_rc_t HP_RC_TRNNOENC = hs_rc(0x8000040E);     // an encoding is unknown
constexpr hs_rc_t HP_RC_TRNCREATE = hs_rc(0x80000408);    // the pipeline could not be made
constexpr hs_rc_t HP_RC_TRNUNEXP = hs_rc(0x80000411);     // an unexpected pipeline status
constexpr hs_rc_t HP_RC_TRNRDTRUNC = hs_rc(0x8000041B);   // a value read grew beyond its column
constexpr hs_rc_t HP_RC_TRNWRTRUNC = hs_rc(0x8000041C);   // a value written grew beyond its column
constexpr hs_rc_t HP_RC_TRNRDMAP = hs_rc(0x8000041D);     // a character read has no form in the client's encoding
constexpr hs_rc_t HP_RC_TRNWRMAP = hs_rc(0x8000041E);     // a character written has no form in the table's encoding
// First tolerated losses (notes).
constexpr int32_t HP_LOSS_RDTRUNC = 1051, HP_LOSS_WRTRUNC = 1052, HP_LOSS_RDMAP = 1053, HP_LOSS_WRMAP = 1054;

// Selections of hptrnrd: by the table's flag byte of each column.
constexpr int32_t HP_TRS_FLAG1 = 1;    // columns whose flag byte has bit 1
constexpr int32_t HP_TRS_NOFLAG1 = 2;  // columns whose flag byte lacks bit 1
constexpr int32_t HP_TRS_NOFLAG = 4;   // columns whose flag byte has neither bit 1 nor bit 2
constexpr int32_t HP_TRS_ALL = 8;      // every listed column

// One transcoded column.
struct hp_trncol_t {
  int32_t colnum;    // 1-based
  int32_t offset;    // in the delivered row (the kept-column offset under a kept-column list)
  int32_t tabofs;    // in the table's row
  int32_t length;
  int32_t tablen;    // the column's length in the table's row
  int32_t namelen;
  const char *name;
};

// A transcoder of one direction of an open table. Delivery threads of one table may share it: it keeps no
// per-call state, and its counters are atomic.
struct hp_trn_t {
  hp_yoehdl_t *t;
  int32_t dir;                 // HP_TRN_READ or HP_TRN_WRITE
  qv_ext_t *nls;
  int32_t srcenc, dstenc;      // encoding ids: source and target
  hs_nlsenc_t *src, *dst;      // their descriptors
  uint32_t options;
  qv_nlsconv_t *pipe;
  int32_t ncols;
  hp_trncol_t *cols;
  int32_t rowlen;              // bytes from one delivered row to the next
  int32_t tabrowlen;           // bytes from one table row to the next
  int32_t maxlen;              // the longest listed column
  bool asciisame;              // bytes below 0x80 convert to themselves: such a column needs no work
  std::atomic<uint32_t> trunc, map;
};

// Sets t->trnmode.
void hptrnmode(hp_yoehdl_t *t);
hs_rc_t hptrnrdinit(hp_yoehdl_t *t, hp_trn_t **out);
hs_rc_t hptrnwrinit(hp_yoehdl_t *t, hp_trn_t **out);
// Transcodes `count` rows at `rows` in place; *done receives the rows done. hptrnrd takes rows in their
// delivered form (the kept columns at their kept offsets), hptrnrdtab rows as the table stores them (before
// the kept columns are gathered): the two differ only under a kept-column list.
hs_rc_t hptrnrd(hp_trn_t *x, void *rows, int32_t count, int32_t selection, int32_t *done);
hs_rc_t hptrnrdtab(hp_trn_t *x, void *rows, int32_t count, int32_t selection, int32_t *done);
hs_rc_t hptrnwr(hp_trn_t *x, void *rows, int32_t count, int32_t *done);
// The open's kept-column list changed: the read transcoder, when there is one, lists its columns again from
// the new list (its pipeline and loss counts stay). 0, or HP_RC_TRNNOMEM when the list has no room: the
// transcoder is then freed and the next read makes it anew.
hs_rc_t hptrnrdkeep(hp_yoehdl_t *t);
// Logs the losses of either kind of transcoder and frees it; 0. Null is allowed.
hs_rc_t hptrnrdfree(hp_trn_t *x);
