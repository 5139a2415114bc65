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
#include "hsutil.h"
#include "ixfile.h"
#include "ppsbyidx.h"

hs_rc_t byorder(hs_nlsenc_t *enc, da_fid_t *fid, const int32_t *cols, int32_t ncols, ix_rowset_t *const *sets,
                int32_t nsets, by_dlv_t *dlv) {
  if (dlv == nullptr) return HSTRACE(BY_RC_NODLV);
  if (fid == nullptr || fid->hdr == nullptr || cols == nullptr || ncols < 1) return HSTRACE(HS_RC_INVALID);
  if (sets != nullptr && nsets == 0) return 0;
  if (cols[0] < 0) dlv->flags |= BY_F_DESC;
  // An index may serve only all rows in ascending order of positive column numbers.
  bool index = sets == nullptr && !(dlv->flags & (BY_F_DESC | BY_F_SORT));
  // An index holds its character keys as the column bytes: a collating table that orders them otherwise
  // (any but the identity) is kept only by the sort. Numeric keys are not collated.
  const bool collated = dlv->xlate != nullptr && !hsisident(dlv->xlate);
  for (int32_t i = 0; index && i < ncols; ++i) {
    if (cols[i] <= 0 || cols[i] > fid->ncols) index = false;
    else if (collated && (fid->vars == nullptr || fid->vars[cols[i] - 1].type != DA_VT_NUM)) index = false;
  }
  if (index) {
    // An index that covers every BY column and opens is walked; otherwise (an index whose build never
    // finished may lack rows and does not open) the rows are sorted.
    ix_file_t *f = nullptr;
    int32_t matched = 0, width = 0, mode = 0;
    const da_icbpub_t *ix = nullptr;
    if (ppsbyidx(enc, fid, 1, dlv->flags, cols, ncols, &f, &matched, &width, &ix, &mode) == 0 &&
        mode == PPS_BY_INDEX) {
      hs_rc_t rc = byixread(fid, ix, matched, f, dlv);
      ixclose(f);
      return rc;
    }
  }
  return by_sort_obs(enc, dlv->flags, fid, cols, ncols, sets, nsets, dlv->xlate, dlv, nullptr);
}
