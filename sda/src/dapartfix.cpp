// Partition repair of a table's data file: finding the partitions whose files are gone, removing one from
// the partition list with the later files moved down, and dropping the indexes of the repaired table.
#include "dapartfix.h"

#include <cstring>
#include <string>
#include <vector>

#include "daiom.h"
#include "dafidops.h"
#include "dafprim.h"
#include "damember.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hslog.h"

hs_rc_t dafindmisspart(da_fd_t *mdf, int64_t off, int32_t first, int32_t *out) {
  *out = -1;
  if (mdf == nullptr || off < 0 || first < 0) return HSTRACE(DA_RC_BADARG);
  std::vector<uint8_t> b;
  hs_rc_t rc = dafib_read(mdf, off, false, &b, nullptr);
  if (rc != 0) return rc;
  for (int32_t i = first; i < dafib_npart(b); ++i) {
    std::string full;
    dapartpath(mdf, b, i, &full);
    rc = dafp_stat(full.c_str(), nullptr, mdf->hconn);
    if (rc == DA_RC_NOTFOUND) {
      *out = i;
      return 0;
    }
    if (rc != DA_RC_EXISTS) return rc;
  }
  return 0;
}

hs_rc_t daremovepart(da_fd_t *mdf, int64_t off, int32_t p, int32_t *newcount) {
  if (mdf == nullptr || off < 0) return HSTRACE(DA_RC_BADARG);
  std::vector<uint8_t> b;
  hs_rc_t rc = dafib_read(mdf, off, false, &b, nullptr);
  if (rc != 0) return rc;
  const int32_t n = dafib_npart(b);
  if (p < 0 || p >= n) return HSTRACE(DA_RC_BADARG);
  std::vector<std::string> names(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) dapartpath(mdf, b, i, &names[static_cast<size_t>(i)]);
  // The list loses its last entry; the files above the removed one then move down one place each, so that
  // the list's names again name the files in order.
  if (dafibdrop(&b, n - 1) != 0) return HSTRACE(DA_RC_INTERNAL);
  rc = dafibwrite(mdf, b, off);
  if (rc != 0) return rc;
  for (int32_t f = p + 1; f < n; ++f) {
    const std::string &from = names[static_cast<size_t>(f)], &to = names[static_cast<size_t>(f - 1)];
    rc = dafp_stat(from.c_str(), nullptr, mdf->hconn);
    if (rc == DA_RC_NOTFOUND) continue;
    if (rc != DA_RC_EXISTS) {
      hslog("daremovepart: Error dastatf on file %s: Reason=%s\n", from.c_str(), hserrtxt(rc));
      return rc;
    }
    rc = dafp_rename(from.c_str(), to.c_str(), mdf->hconn);
    if (rc != 0) {
      hslog("daremovepart: Error renaming %s to %s: Reason=%s\n", from.c_str(), to.c_str(), hserrtxt(rc));
      return rc;
    }
  }
  *newcount = n - 1;
  return 0;
}

hs_rc_t daremoveindexes(da_lib_t *lib, const da_openreq_t *req) {
  da_openreq_t r = *req;
  std::memcpy(r.memtype, "DATA    ", 8);
  r.options = 8;
  r.mode = 4;
  da_fid_t *fid = nullptr;
  hs_rc_t rc = DAOPEN(lib, &r, nullptr, &fid);
  if (rc < 0 || fid == nullptr) {
    hslog("daremoveindexes: DAOPEN failed before deleting indexes for Table=%.*s\n", static_cast<int>(r.namelen),
          r.name);
    return rc < 0 ? rc : HSTRACE(DA_RC_INTERNAL);
  }
  const size_t count = fid->fcb->idxnames.size();
  for (size_t k = 0; k < count && !fid->fcb->idxnames.empty(); ++k) {
    const da_idxname_t nm = fid->fcb->idxnames.front();
    if (DADROPIDX(fid, nm.name, nm.len, 608) < 0)
      hslog("daremoveindexes: error trying to drop index %.*s\n", static_cast<int>(nm.len), nm.name);
  }
  rc = DACLOSE(fid);
  if (rc < 0) {
    hslog("daremoveindexes: error closing Table=%.*s after drop index\n", static_cast<int>(r.namelen), r.name);
    return rc;
  }
  return 0;
}
