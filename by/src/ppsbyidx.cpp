// ppsbyidx: whether BY order can be read from an index of the table instead of sorting, and the index opened
// for reading when one covers every BY column.
#include "ppsbyidx.h"

#include <algorithm>
#include <cstring>

#include "dacdf.h"
#include "daidx.h"
#include "daliom.h"
#include "dariom.h"
#include "hslog.h"
#include "hsnls.h"
#include "hsopt.h"
#include "hsstr.h"
#include "ixfile.h"

namespace {

// Index kinds whose walk delivers every row in key order: a B-tree or hybrid index (0x20, 0x200) that keeps
// rows with missing keys (not 0x2). An index marked 0x8 is not used: the mark also means a fault.
constexpr uint32_t kUsable = 0x220, kNoMissing = 0x2, kFaultMark = 0x8;

}  // namespace

hs_rc_t ppstableenc(da_fid_t *fid, hs_nlsenc_t **table) {
  *table = nullptr;
  if (fid->fcb != nullptr)
    return hsnlsgetenc(static_cast<int32_t>(fid->fcb->encnum), fid->fcb->encname, -1, nullptr, table);
  if (fid->cfcb != nullptr)
    return hsnlsgetenc(static_cast<int32_t>(fid->cfcb->encnum), fid->cfcb->encname, -1, nullptr, table);
  return HSTRACE(HS_RC_INVALID);
}

bool ppssameenc(hs_nlsenc_t *enc, da_fid_t *fid) {
  if (enc == nullptr) return true;
  hs_nlsenc_t *table = nullptr;
  if (fid->fcb == nullptr && fid->cfcb == nullptr) return false;
  if (ppstableenc(fid, &table) != 0) return false;
  hs_namedesc_t a{enc->name != nullptr ? enc->name : "", enc->encoding};
  hs_namedesc_t b{table->name != nullptr ? table->name : "", table->encoding};
  const bool eq = hsnameeq(&a, &b) != 0;
  table->release(table);
  return eq;
}

hs_rc_t ppsbyidx(hs_nlsenc_t *enc, da_fid_t *fid, int32_t allow, uint32_t oflags, const int32_t *cols, int32_t ncols,
                 ix_file_t **index, int32_t *matched, int32_t *width, const da_icbpub_t **desc, int32_t *mode) {
  *index = nullptr;
  *matched = 0;
  *width = -1;
  if (desc != nullptr) *desc = nullptr;
  *mode = PPS_BY_SORT;
  if (fid == nullptr || fid->hdr == nullptr || cols == nullptr || ncols < 1) return 0;
  for (int32_t i = 0; i < ncols; ++i)
    if (cols[i] < 1 || cols[i] > fid->ncols) return 0;
  if ((fid->hdr->flags & 0x40000) || hsoptyes(hsopttab(), "NOBYINDEX") == 1) return 0;
  int32_t count = 0;
  da_icbpub_t *const *list = nullptr;
  hs_rc_t rc = daidxinfo(fid, cols[0], &count, &list);
  if (rc != 0) return rc;
  if (list == nullptr || count == 0) return 0;
  const bool sameenc = ppssameenc(enc, fid);
  const da_icbpub_t *best = nullptr;
  int32_t m = 0;
  for (int32_t k = 0; k < count; ++k) {
    const da_icbpub_t *ix = list[k];
    if (ix == nullptr || !(ix->flags & kUsable) || (ix->flags & (kNoMissing | kFaultMark)) || ix->colnums == nullptr)
      continue;
    int32_t n = 0;
    bool chars = false;
    while (n < ncols && n < ix->ncols && ix->colnums[n] == cols[n]) {
      if (ix->cols != nullptr && ix->cols[n] != nullptr && ix->cols[n]->type == DA_VT_CHAR) chars = true;
      ++n;
    }
    // Character keys are in the table's encoding: they order as the caller's data only when that is the same.
    if (n == 0 || (chars && !sameenc)) continue;
    if (n > m) {
      best = ix;
      m = n;
    }
  }
  if (best == nullptr) return 0;
  int32_t w = 0;
  for (int32_t i = 0; i < m; ++i) w += best->cols != nullptr && best->cols[i] != nullptr ? best->cols[i]->nlng : 0;
  if (allow && m == ncols) {
    da_idxname_t name;
    name.len = static_cast<uint16_t>(std::min<int32_t>(best->namelen, static_cast<int32_t>(sizeof name.name)));
    std::memcpy(name.name, best->name, name.len);
    const uint32_t ixmode = ((oflags >> 2) & 1) | ((best->flags & 0x20) >> 4);
    ix_file_t *f = nullptr;
    // An index that does not open (one whose build never finished may lack rows) is not used.
    if (ixopen(fid, &name, ixmode, 1, enc, &f) == 0 && f != nullptr) {
      *index = f;
      *matched = m;
      *width = w;
      if (desc != nullptr) *desc = best;
      *mode = PPS_BY_INDEX;
      return 0;
    }
    if (f != nullptr) ixclose(f);
  }
  return 0;
}
