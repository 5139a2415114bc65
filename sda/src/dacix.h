// Index handles of cluster tables: the cluster's index dispatch record hands ixcreat, ixopen and ixappnd on a
// cluster to dacixcreat, dacixopen and dacixappnd, whose handles fan every operation out to the same index of
// each open member (and of the global member, when the cluster has one), turning cluster rows into member
// rows and back; key-range retrievals over several members are merged in key order.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "dacdf.h"
#include "ixfile.h"

struct sor_merge_t;

// Statuses of the cluster index handles.
constexpr hs_rc_t DAC_RC_IXNOENTRY = hs_rc(0x80000216);  // the index entry is missing; the global member is not open
constexpr hs_rc_t DAC_RC_IXMERGE = hs_rc(0x8000040C);    // the sort merge could not be opened

// The update handle of a cluster index: the fourteen slots, then the cluster table, the index name, one member
// update handle per member slot (null where the member is closed or has no handle), the index entry and the
// global member's handle.
struct dac_ixupd_t : ix_upd_t {
  da_fid_t *fid = nullptr;
  da_idxname_t name;
  std::vector<ix_upd_t *> mem;
  da_cidx_t *entry = nullptr;
  ix_upd_t *global = nullptr;
  bool defonly = false;            // defined only (create flag 0x1000): no member index
  std::vector<uint8_t> scratch;    // IXADDSRT entries rewritten with member rows
};

struct dac_merge_t;

// The read handle of a cluster index: the read handle's slots and fields, then the index name, the merge state
// of a running retrieval (null when none), the global member's read handle and one member read handle per
// member slot.
struct dac_ixfile_t : ix_file_t {
  da_idxname_t name;
  dac_merge_t *merge = nullptr;
  ix_file_t *global = nullptr;
  std::vector<ix_file_t *> mem;
  int32_t keylen = 0;
};

// The three calls the cluster's index dispatch record forwards (same arguments as ixcreat, ixopen, ixappnd).
hs_rc_t dacixcreat(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t ncols, const int32_t *cols,
                   const uint8_t *xlate, const std::atomic<int32_t> *cancel, int32_t batch, ix_upd_t **out);
hs_rc_t dacixopen(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t workers, hs_nlsenc_t *ctx,
                  ix_file_t **out);
hs_rc_t dacixappnd(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, const std::atomic<int32_t> *cancel,
                   int32_t batch, ix_upd_t **out);

// The update operations.
hs_rc_t dacixadd(ix_upd_t *h, const void *rows, int64_t first, int32_t *count);
hs_rc_t dacixfinish(ix_upd_t *h, int64_t rows, ix_stat_t *stats);
hs_rc_t dacixabort(ix_upd_t *h);
hs_rc_t dacixdelete(ix_upd_t *h, const void *row, int64_t rownum);
hs_rc_t dacixupdate(ix_upd_t *h, const void *oldrow, const void *newrow, int64_t rownum);
hs_rc_t dacixflush(ix_upd_t *h, uint32_t flags);
hs_rc_t dacixdupchk(ix_upd_t *h, const void *row, int64_t rownum, int64_t *existing);
hs_rc_t dacixaddsrt(ix_addsrt_t *p, const void *entries, int64_t first, int32_t count);
ix_upd_t *dacixupdmem(ix_upd_t *h, int32_t slot);
// The global member's update handle of a cluster update handle; null for any other handle or without one.
ix_upd_t *dacixglobal(ix_upd_t *h);
hs_rc_t dacixkeyget(ix_upd_t *h, const void *row, void *out);
void *dacixkeybuf(ix_upd_t *h);

// The read operations.
hs_rc_t dacixclose(ix_file_t *f);
hs_rc_t dacixmiss(ix_file_t *f, void *key, int32_t keylen, int64_t *rows, int64_t *values);
hs_rc_t dacixstats(ix_file_t *f, ix_range_t *lo, ix_range_t *hi, ix_keystats_t *stats);
hs_rc_t dacixsetpnt(ix_file_t *f, const void *lokey, int32_t lokind, int32_t lolen, const void *hikey, int32_t hikind,
                    int32_t hilen, int64_t rowbound);
hs_rc_t dacixgetpnt(ix_file_t *f, const int64_t *range, void *keys, int64_t *rows, int32_t *count);
hs_rc_t dacixgrpset(ix_file_t *f, const void *lokey, int32_t lokind, const void *hikey, int32_t hikind,
                    int32_t cmplen);
hs_rc_t dacixgrpnext(ix_file_t *f, int32_t exact, void *key, int64_t *first, int64_t *last, int64_t *count);

// The retrieval state of a cluster read handle: 0 none, 1 merged by key, 2 member after member.
int dacixretrieval(const ix_file_t *f);

// Logs "\n*** Invalid/UnImplemented IX_FILE operation "<name>" ***\n"; the refused operations return
// DA_RC_UNSUPP after it.
void dacixrefuse(const char *op);
// Logs the table layer's assertion line for the cluster index handles.
void dacixassert(int line);
