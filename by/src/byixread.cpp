// BY-order delivery by an index walk: the row numbers of an index whose leading key columns are the BY
// columns, in key order, within the delivery's row range, handed to the delivery in batches.
#include <algorithm>

#include "byorder.h"
#include "hslog.h"
#include "daidx.h"
#include "daliom.h"
#include "dariom.h"
#include "ixfile.h"

hs_rc_t byixread(da_fid_t *fid, const da_icbpub_t *ix, int32_t nmatch, ix_file_t *f, by_dlv_t *dlv) {
  if (dlv == nullptr) return HSTRACE(BY_RC_NODLV);
  if (fid == nullptr || fid->hdr == nullptr || ix == nullptr || f == nullptr || nmatch < 1 || nmatch > ix->ncols ||
      dlv->rowfn == nullptr || dlv->rowbuf == nullptr || dlv->rowcap < 1) {
    return HSTRACE(HS_RC_INVALID);
  }
  // The key width: the widths of the matched key columns.
  int32_t width = 0;
  for (int32_t i = 0; i < nmatch; ++i) width += ix->cols[i]->nlng;
  // The row range: only when a part of the table is asked for, or the order is descending (walked from the
  // last row back).
  const int64_t rows = fid->hdr->rows;
  const bool desc = (dlv->flags & BY_F_DESC) != 0;
  // A first row below 1 is row 1 and a last row past the table its last row, as in the sort; an empty range
  // (first above last, or starting past the table) delivers nothing: handed to the walk reversed it would
  // read as a descending range and give rows.
  const int64_t first = std::max<int64_t>(dlv->first, 1), last = dlv->last >= 1 ? std::min(dlv->last, rows) : rows;
  if (first > last) return 0;
  int64_t range[2] = {0, 0};
  const int64_t *rp = nullptr;
  if (first > 1 || last < rows) {
    range[0] = desc ? last : first;
    range[1] = desc ? first : last;
    rp = range;
  } else if (desc) {
    range[0] = rows;
    range[1] = 1;
    rp = range;
  }
  // The walk holds the table's read share mode, unless the caller holds a share mode already.
  const bool share = fid->share_ok && fid->shheld == 0;
  hs_rc_t rc = 0;
  if (share && (rc = dasetshare(fid, DA_SHRREAD)) != 0) {
    dasetshare(fid, DA_SHRCLEAR);
    return rc;
  }
  rc = f->IXGSETPNT(f, nullptr, IX_GE, width, nullptr, IX_LE, width, 0);
  while (rc == 0) {
    if (dlv->cancel != nullptr && __atomic_load_n(dlv->cancel, __ATOMIC_RELAXED) != 0) break;
    int32_t n = dlv->rowcap;
    if ((rc = f->IXGGETPNT(f, rp, nullptr, dlv->rowbuf, &n)) != 0 || n <= 0) break;
    rc = dlv->rowfn(dlv->rowbuf, n, dlv->arg);
  }
  if (share) dasetshare(fid, DA_SHRCLEAR);
  return rc;
}
