// -fixdpfs: a table that lost data partition files made usable again. Each missing partition is removed from
// the data file (the later partition files move down), the row count lowered by its rows, the delete marks
// of the later rows moved down with them, the block directory of a compressed table mended, and the table's
// indexes, which no longer match the rows, are dropped.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dadelbm.h"
#include "daio.h"
#include "daiocb.h"
#include "dafidops.h"
#include "damember.h"
#include "damlock.h"
#include "dapartfix.h"
#include "dafprim.h"
#include "daviocb.h"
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

// The block directory of a compressed table whose partition p (rows p x P + 1 .. (p + 1) x P) is gone: the
// entries of the blocks after it move down to the removed blocks' places, their offsets lowered by the bytes
// the lost partition held, and the places left at the end are emptied. With m the removed partition's first
// block, j0 the first block after it and e the table's last block, block j takes place m + j - j0, and the
// shift is offset(j0) - offset(m). Everything is checked before any entry changes: block m must begin where
// the partitions before it end, every block after the lost partition must lie beyond it, and a block of
// another partition stored in the lost file (rewritten there) would be lost with it. Blocks that grew into
// extension pieces carry data-file offsets in their pieces too: such a table is refused.
hs_rc_t km_fixvbdir(da_fd_t *mdf, int64_t dpfoff, int64_t vbhead, int64_t rows, const da_dshdr_t &hdr, int32_t p,
                    const std::string &name) {
  const int64_t P = dariorpp(hdr), B = hdr.rowsperblock;
  if (rows <= 0) return 0;
  if (P <= 0 || B <= 0 || P % B != 0) {
    hslog("km_fixvbdir: Rows per partition %lld are not whole blocks of %lld rows: DS=%s\n", static_cast<long long>(P),
          static_cast<long long>(B), name.c_str());
    return KM_RC_NOTYET;
  }
  const int64_t m = p * P / B, j0 = P * (p + 1) / B, e = (rows - 1) / B;
  if (m > e) return 0;
  const int64_t end = e < j0 ? m : m + e - j0 + 1;
  // The sizes of the partition files there are; -1 for one that is missing.
  std::vector<uint8_t> list;
  hs_rc_t rc = dafib_read(mdf, dpfoff, false, &list, nullptr);
  if (rc != 0) return rc;
  std::vector<int64_t> size(static_cast<size_t>(dafib_npart(list)), -1);
  if (p >= static_cast<int32_t>(size.size())) return HSTRACE(KM_RC_INTERNAL);
  for (size_t i = 0; i < size.size(); ++i) {
    std::string path;
    struct stat st;
    dapartpath(mdf, list, static_cast<int>(i), &path);
    if (dafp_stat(path.c_str(), &st, mdf->hconn) == DA_RC_EXISTS) size[i] = st.st_size;
  }
  int64_t start = 0;  // where partition p began: the bytes of the partitions before it
  for (int32_t i = 0; i < p; ++i) {
    if (size[static_cast<size_t>(i)] < 0) return HSTRACE(KM_RC_INTERNAL);
    start += size[static_cast<size_t>(i)];
  }
  bool whole = true;  // every other partition file is there: the blocks after the shift end within them
  int64_t total = 0;
  for (size_t i = 0; i < size.size(); ++i)
    if (static_cast<int32_t>(i) != p) {
      whole = whole && size[i] >= 0;
      total += std::max<int64_t>(size[i], 0);
    }
  da_vbdir_t *d = nullptr;
  if ((rc = davbdiropen(mdf, vbhead, hdr, name, &d)) != 0) return rc;
  auto refuse = [&](const char *why, int64_t blk) {
    hslog("km_fixvbdir: %s: DS=%s block=%lld\n", why, name.c_str(), static_cast<long long>(blk));
    davbdirclose(d);
    return HSTRACE(KM_RC_INTERNAL);
  };
  if (davbdirhead(d).npieces > 0) {
    hslog("km_fixvbdir: Blocks of %s grew into extension pieces, whose links the repair cannot move\n", name.c_str());
    davbdirclose(d);
    return KM_RC_NOTYET;
  }
  // X: where the first block after the lost partition lies (its old start), t the bytes the lost file held.
  // When no block follows the lost partition nothing moves, and only the blocks before it are checked.
  da_vbent_t ent;
  int64_t X = INT64_MAX, t = 0;
  const auto fail = [&](hs_rc_t status) {
    davbdirclose(d);
    return status;
  };
  if (e >= j0) {
    if ((rc = davbdirget(d, m, &ent)) != 0) return fail(rc);
    if (ent.off != start) return refuse("The lost partition's first block is not where the partition began", m);
    if ((rc = davbdirget(d, j0, &ent)) != 0) return fail(rc);
    X = ent.off;
    t = X - start;
    if (t <= 0) return refuse("The first block after the lost partition lies before it", j0);
  }
  for (int64_t j = m == 0 ? j0 : 0; j <= e; j = j + 1 == m ? j0 : j + 1) {  // every block but the lost ones
    if ((rc = davbdirget(d, j, &ent)) != 0) return fail(rc);
    if (ent.off < 0) continue;
    if (ent.off >= start && ent.off < X) return refuse("A block lies in the lost partition's file", j);
    if (j >= j0 && ent.off < X) return refuse("A block after the lost partition lies before it", j);
    const int64_t len = ent.len < 0 ? -int64_t{ent.len} : ent.len;
    if (whole && ent.off >= X && ent.off - t + len > total) return refuse("A block ends beyond the data file", j);
  }
  if (e >= j0) {
    // Blocks before the lost partition that were rewritten beyond it move with the bytes there.
    for (int64_t j = 0; j < m; ++j) {
      if ((rc = davbdirget(d, j, &ent)) != 0) return fail(rc);
      if (ent.off < X) continue;
      ent.off -= t;
      if ((rc = davbdirput(d, j, ent)) != 0) return fail(rc);
    }
    for (int64_t j = j0; j <= e; ++j) {
      if ((rc = davbdirget(d, j, &ent)) != 0) return fail(rc);
      if (ent.off >= 0) ent.off -= t;
      if ((rc = davbdirput(d, m + j - j0, ent)) != 0) return fail(rc);
    }
  }
  const da_vbent_t none;
  for (int64_t k = end; k <= e; ++k)
    if ((rc = davbdirput(d, k, none)) != 0) return fail(rc);
  return davbdirclose(d);
}

hs_rc_t km_fixdpf(da_lib_t *lib, const da_openreq_t *req, int32_t p) {
  const da_memname_t m = member_of(req);
  da_fd_t *mdf = nullptr;
  da_dsfhead_t dir;
  da_dshdr_t hdr;
  hs_rc_t rc = damdfopdir(lib, &m, true, &mdf, &dir, &hdr);
  if (rc != 0) return rc;
  const std::string name(req->name, req->namelen);
  const int64_t P = dariorpp(hdr), rows = hdr.rows, dpf = dir.slot[DA_SLOT_DPF], vbhead = dir.slot[DA_SLOT_VBHEAD];
  // A table without fixed partitions has no rows per partition to lower its count by. Rows in blocks of
  // fixed length under a converter keep a block directory of another kind, which is not mended here: such a
  // table is left as it is rather than given blocks at the wrong rows.
  if (P <= 0 || dpf < 0 || (hdr.org == 3) != (vbhead >= 0) || (hdr.deleted > 0 && dir.slot[DA_SLOT_DELMAP] < 0))
    rc = HSTRACE(KM_RC_INTERNAL);
  else if (hdr.org == 4)
    rc = KM_RC_NOTYET;
  // The rows partition p held: a full partition unless it is the last.
  int64_t gone = 0;
  int32_t n = 0;
  if (rc == 0) {
    std::vector<uint8_t> list;
    rc = dafib_read(mdf, dpf, false, &list, nullptr);
    n = rc == 0 ? dafib_npart(list) - 1 : 0;
    if (rc == 0 && (p < 0 || p > n)) rc = HSTRACE(KM_RC_INTERNAL);
    gone = p < n ? P : rows - P * n;
    if (rc == 0 && rows > 0 && (gone < 0 || gone > rows)) rc = HSTRACE(KM_RC_INTERNAL);
    if (rows <= 0) gone = 0;
  }
  // The delete map, loaded (and so checked) before anything changes; its marks move with the rows.
  uint32_t dirty = 0;
  da_dmhost_t host;
  dadmbindmdf(mdf, &hdr, &dir, &host);
  host.dirty = &dirty;
  host.name = name;
  da_dmap_t *map = nullptr;
  if (rc == 0 && gone > 0 && dir.slot[DA_SLOT_DELMAP] >= 0) rc = dadmload(&host, &map, DA_DMCOUNT_SETTLE);
  // The block directory is checked and mended before the partition list changes: a table it refuses is
  // left unchanged. The partition files keep their sizes when they move, so it sees the offsets as they
  // will be.
  if (rc == 0 && vbhead >= 0) rc = km_fixvbdir(mdf, dpf, vbhead, rows, hdr, p, name);
  int32_t left = 0;
  if (rc == 0) rc = daremovepart(mdf, dpf, p, &left);
  if (rc == 0 && left != n) rc = HSTRACE(KM_RC_INTERNAL);
  if (rc == 0 && map != nullptr) rc = dadmremove(&host, &map, p * P + 1, gone);
  dadmfree(&map);
  if (rc == 0 && gone > 0) {
    hdr.rows -= gone;
    rc = damdfwrhdr(mdf, dir, hdr);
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
