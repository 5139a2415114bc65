// Removing deleted rows from a row-id set: every segment of the set that the table's delete map has a
// bitmap for is materialised and ANDed with the complement of that bitmap; other segments are not read.
#include <algorithm>

#include "dadelbm.h"
#include "daiocb.h"
#include "dariom.h"
#include "ixrc.h"
#include "ixrowset.h"

hs_rc_t ixsldelbm(da_fid_t *fid, ix_rowset_t *set) {
  if (fid == nullptr || set == nullptr || fid->hdr == nullptr) return IX_RC_UNSUPP;
  if (fid->hdr->dmrows != set->segsize) return IX_RC_SEGSIZE;
  const int32_t b = ixsegbytes(set->segsize);
  if (b <= 0) return IX_RC_SEGSIZE;
  da_delbm_t *rd = nullptr;
  hs_rc_t rc = DAGETDELBM(fid, &rd);
  if (rc != 0) return rc;
  for (ix_segnode_t *n = set->list.head; n != nullptr; n = n->next) {
    const uint32_t *del = nullptr;
    int32_t bytes = 0;
    rc = rd->get(rd, n->start, &del, &bytes);
    if (rc == DM_RC_NOMAP) {
      rc = 0;
      continue;
    }
    if (rc != 0) break;
    if ((rc = ixdbseg(set->file, set->segsize, n, 1)) != 0) break;
    // Every word of the bitmap: the rows of the last, partial word are rows of the segment too.
    const int32_t words = std::min(b, bytes) / 4;
    for (int32_t i = 0; i < words; ++i) n->bitmap[i] &= ~del[i];
  }
  rd->free(rd);
  return rc;
}
