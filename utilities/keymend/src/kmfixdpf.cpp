// -fixdpfs: a table that lost data partition files made usable again. Each missing partition is removed from
// the data file (the later partition files move down), the row count lowered by its rows, and the table's
// indexes, which no longer match the rows, are dropped.
#include <cstdio>
#include <cstring>

#include "daiocb.h"
#include "dafidops.h"
#include "damember.h"
#include "damlock.h"
#include "dapartfix.h"
#include "hslog.h"
#include "hsmsgprt.h"
#include "km.h"

namespace {
constexpr hs_rc_t KM_RC_PARTMISS = hs_rc(0x8000025e);
constexpr hs_rc_t KM_RC_NOTFOUND = hs_rc(0x80000225);
constexpr hs_rc_t KM_RC_INTERNAL = hs_rc(0x80000216);

da_memname_t member_of(const da_openreq_t *req) {
  da_memname_t m;
  m.len = static_cast<uint16_t>(req->namelen > 32 ? 32 : req->namelen);
  std::memcpy(m.name, req->name, m.len);
  return m;
}
}  // namespace

hs_rc_t km_findmissdpf(da_lib_t *lib, const da_openreq_t *req, int32_t *count, int32_t parts[DA_MAXMISSPART]) {
  *count = 0;
  const da_memname_t m = member_of(req);
  da_fd_t *mdf = nullptr;
  da_dsfhead_t dir;
  da_dshdr_t hdr;
  hs_rc_t rc = damdfopdir(lib, &m, false, &mdf, &dir, &hdr);
  if (rc != 0) return rc;
  const int64_t off = dir.slot[DA_SLOT_DPF];
  int32_t from = 0;
  while (rc == 0 && off >= 0 && *count < DA_MAXMISSPART) {
    int32_t p = -1;
    rc = dafindmisspart(mdf, off, from, &p);
    if (rc != 0 || p < 0) break;
    parts[(*count)++] = p;
    from = p + 1;
  }
  dafdclo(mdf);
  return rc;
}

hs_rc_t km_fixdpf(da_lib_t *lib, const da_openreq_t *req, int32_t p) {
  const da_memname_t m = member_of(req);
  da_fd_t *mdf = nullptr;
  da_dsfhead_t dir;
  da_dshdr_t hdr;
  hs_rc_t rc = damdfopdir(lib, &m, true, &mdf, &dir, &hdr);
  if (rc != 0) return rc;
  const int64_t P = dariorpp(hdr);
  // A table whose rows are stored in compressed blocks needs its block directory mended, and one with
  // deleted rows its delete marks moved with the rows; neither is done here, so such a table is left as it
  // is rather than given marks and blocks at the wrong rows. A table without fixed partitions has no rows
  // per partition to lower its count by.
  if ((hdr.flags & 1u) != 0 || dir.slot[DA_SLOT_VBHEAD] >= 0 || hdr.deleted > 0) rc = KM_RC_NOTYET;
  else if (P <= 0 || dir.slot[DA_SLOT_DPF] < 0) rc = HSTRACE(KM_RC_INTERNAL);
  int32_t n = 0;
  if (rc == 0) rc = daremovepart(mdf, dir.slot[DA_SLOT_DPF], p, &n);
  if (rc == 0 && hdr.rows > 0) {
    const int64_t gone = p < n ? P : hdr.rows - P * n;
    if (gone < 0 || gone > hdr.rows) {
      rc = HSTRACE(KM_RC_INTERNAL);
    } else {
      hdr.rows -= gone;
      rc = damdfwrhdr(mdf, dir, hdr);
    }
  }
  const hs_rc_t rc2 = dafdclo(mdf);
  return rc != 0 ? rc : rc2 < 0 ? rc2 : 0;
}

hs_rc_t km_fixdpfs(da_lib_t *lib, da_openreq_t *req) {
  const int nl = req->namelen;
  const char *nm = req->name;
  uint8_t ln[34];
  std::memcpy(ln, &req->namelen, 2);
  std::memcpy(ln + 2, req->name, 32);
  da_lock_t *lock = nullptr;
  int holder = 0;
  hs_rc_t rc = dalkmem(lib, ln, "DATA    ", 3, 4, 0xFFFFFFFFu, 0, &lock, &holder, nullptr);
  if (rc != 0) {
    std::printf("Cannot get member lock for dataset %.*s\n", nl, nm);
    std::fflush(stdout);
    std::exit(1);
  }
  hs_rc_t status = 0;
  da_fid_t *fid = nullptr;
  rc = DAOPEN(lib, req, nullptr, &fid);
  if (rc >= 0 && fid != nullptr) {
    std::printf("Dataset %.*s has no missing DPFs\n", nl, nm);
    if (DACLOSE(fid) < 0) std::printf("Error closing Dataset %.*s\n", nl, nm);
  } else if (rc == KM_RC_PARTMISS || rc == KM_RC_NOTFOUND) {
    int32_t count = 0, parts[DA_MAXMISSPART];
    status = km_findmissdpf(lib, req, &count, parts);
    if (status != 0) {
      std::printf("Error looking for missing DPFs in Dataset %.*s\n", nl, nm);
    } else if (count == 0) {
      std::printf("Dataset %.*s has no missing DPFs\n", nl, nm);
      status = rc;  // the open failed for another reason than a missing partition
    } else {
      for (int32_t i = 0; i < count && status == 0; ++i) {
        status = km_fixdpf(lib, req, parts[i]);
        if (status != 0) {
          std::printf("Error fixing missing DPFs Dataset %.*s\n", nl, nm);
          break;
        }
        // The partition files above the repaired one moved down by one.
        for (int32_t k = i + 1; k < count; ++k)
          if (parts[k] > parts[i]) --parts[k];
      }
      if (status == 0) {
        status = daremoveindexes(lib, req);
        if (status != 0) std::printf("Error removing indexes from Dataset %.*s\n", nl, nm);
      }
    }
  } else {
    std::printf("Error: other error opening dataset %.*s\n", nl, nm);
    hsmsgprt0(rc);
    status = rc;
  }
  if (daunlkmem(lib, lock, 0, 4, 0xFFFFFFFFu) != 0) std::printf("Unlock member lock failed for dataset %.*s\n", nl, nm);
  return status;
}
