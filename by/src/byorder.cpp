// BY-order delivery: chooses between an index walk and a sort for the rows of a table in the order of BY
// columns, and runs the one chosen.
#include <algorithm>
#include <cstring>

#include "byorder.h"
#include "hslog.h"
#include "daidx.h"
#include "daliom.h"
#include "dariom.h"
#include "hsnls.h"
#include "hsopt.h"
#include "hsstr.h"
#include "ixfile.h"

namespace {

// Flags of the indexes an index walk may use: one of these, and not 0x2 (rows with missing keys are left out
// of such an index, so its walk would not deliver every row).
constexpr uint32_t kWalkable = 0x228, kNoMissing = 0x2;

// 1 when the caller's encoding is the table's (no caller encoding counts as the table's).
bool same_encoding(hs_nlsenc_t *enc, da_fid_t *fid) {
  if (enc == nullptr) return true;
  hs_nlsenc_t *table = nullptr;
  if (hsnlsgetenc(static_cast<int32_t>(fid->fcb->encnum), fid->fcb->encname, -1, nullptr, &table) != 0) return false;
  hs_namedesc_t a{enc->name != nullptr ? enc->name : "", enc->encoding};
  hs_namedesc_t b{table->name != nullptr ? table->name : "", table->encoding};
  const bool eq = hsnameeq(&a, &b) != 0;
  table->release(table);
  return eq;
}

// The index whose leading key columns equal the BY columns for the longest stretch (the first on a tie);
// null when none matches a column. *matched: the columns it matches.
const da_icbpub_t *choose_index(hs_nlsenc_t *enc, da_fid_t *fid, const int32_t *cols, int32_t ncols,
                                int32_t *matched) {
  *matched = 0;
  int32_t count = 0;
  da_icbpub_t *const *list = nullptr;
  if (daidxinfo(fid, cols[0], &count, &list) != 0 || list == nullptr) return nullptr;
  const bool sameenc = same_encoding(enc, fid);
  const da_icbpub_t *best = nullptr;
  for (int32_t k = 0; k < count; ++k) {
    const da_icbpub_t *ix = list[k];
    if (ix == nullptr || !(ix->flags & kWalkable) || (ix->flags & kNoMissing) || ix->colnums == nullptr) continue;
    int32_t m = 0;
    bool chars = false;
    while (m < ncols && m < ix->ncols && ix->colnums[m] == cols[m]) {
      if (ix->cols != nullptr && ix->cols[m] != nullptr && ix->cols[m]->type == DA_VT_CHAR) chars = true;
      ++m;
    }
    // Character keys are in the table's encoding: they order as the caller's data only when that is the same.
    if (m == 0 || (chars && !sameenc)) continue;
    if (m > *matched) {
      best = ix;
      *matched = m;
    }
  }
  return best;
}

}  // namespace

hs_rc_t byorder(hs_nlsenc_t *enc, da_fid_t *fid, const int32_t *cols, int32_t ncols, ix_rowset_t *const *sets,
                int32_t nsets, by_dlv_t *dlv) {
  if (dlv == nullptr) return HSTRACE(BY_RC_NODLV);
  if (fid == nullptr || fid->hdr == nullptr || cols == nullptr || ncols < 1) return HSTRACE(HS_RC_INVALID);
  if (sets != nullptr && nsets == 0) return 0;
  if (cols[0] < 0) dlv->flags |= BY_F_DESC;
  // An index may serve only all rows in ascending order of positive column numbers.
  bool index = sets == nullptr && !(dlv->flags & (BY_F_DESC | BY_F_SORT));
  for (int32_t i = 0; index && i < ncols; ++i) {
    if (cols[i] <= 0 || cols[i] > fid->ncols) index = false;
  }
  if (index && (fid->hdr->flags & 0x40000)) index = false;
  if (index && hsoptyes(hsopttab(), "NOBYINDEX") == 1) index = false;
  if (index) {
    int32_t matched = 0;
    const da_icbpub_t *ix = choose_index(enc, fid, cols, ncols, &matched);
    if (ix != nullptr && matched == ncols) {
      da_idxname_t name;
      name.len = static_cast<uint16_t>(std::min<int32_t>(ix->namelen, static_cast<int32_t>(sizeof name.name)));
      std::memcpy(name.name, ix->name, name.len);
      const uint32_t oflags = ((dlv->flags >> 2) & 1) | ((ix->flags & 0x20) >> 4);
      ix_file_t *f = nullptr;
      hs_rc_t rc = ixopen(fid, &name, oflags, 1, enc, &f);
      // An index whose build never finished (1282) may lack rows: the rows are sorted instead.
      if (rc == 0 && f != nullptr) {
        rc = byixread(fid, ix, matched, f, dlv);
        ixclose(f);
        return rc;
      }
      if (f != nullptr) ixclose(f);
    }
  }
  return by_sort_obs(enc, dlv->flags, fid, cols, ncols, sets, nsets, dlv->xlate, dlv, nullptr);
}
