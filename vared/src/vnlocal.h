// The local table and index bridge: members of a library on this machine opened in process through table
// storage, their indexes through index storage, cursors over key ranges, vector reads, and row deletes that
// keep the indexes and the change stamps. The engine uses them instead of the wire when the server runs on
// the same machine.
#pragma once

#include <cstdint>
#include <vector>

#include "hsrc.h"
#include "whnode.h"

struct da_lib_t;
struct da_fid_t;
struct da_iocb_t;
struct da_iovec_t;
struct ix_file_t;
struct ix_upd_t;
struct wh_stored_t;
struct hs_nlsenc_t;
struct qv_nlsconv_t;

constexpr hs_rc_t VN_RC_FAILED = hs_rc(0x80010005);
constexpr hs_rc_t VN_RC_NOMEM2 = hs_rc(0x80000408);  // no memory for a vector read's state
constexpr hs_rc_t VN_RC_NOKIND = hs_rc(0x80000225);  // not an index kind the bridge reads
constexpr hs_rc_t VN_RC_RANGEEND = 1284;              // a key range is used up

// A local member.
struct vn_mem_t {
  da_lib_t *lib = nullptr;
  da_fid_t *fid = nullptr;
  void *lock = nullptr;  // member lock, a da_lock_t in share mode (null: not locked)
  int32_t lockkind = 0;  // 0 input, 2 update
  int16_t namelen = 0;
  char name[34] = {};
  int32_t openflags = 0;  // 0x1 TRUNCWARN, 0x2 lock the member first, 0x4 no cluster members
  int32_t flags = 0;      // 0x1 inbound transcoding, 0x2 outbound, 0x4 the handle owns `enc`
  // Transcoding of character columns between the member's encoding and the open's: the open's encoding,
  // the pipelines from the member's encoding to it and back, whether ASCII stays itself in each, the
  // columns to transcode (1-based) with a work area as long as the longest, and the losses counted under
  // TRUNCWARN.
  hs_nlsenc_t *enc = nullptr;
  hs_nlsenc_t *memenc = nullptr;
  qv_nlsconv_t *inpipe = nullptr, *outpipe = nullptr;
  bool inascii = false, outascii = false;
  std::vector<int32_t> xcols;
  std::vector<uint8_t> xwork;
  uint32_t intrunc = 0, inmap = 0, outtrunc = 0, outmap = 0;
};

// A local index.
struct vn_ix_t {
  vn_mem_t *mem = nullptr;
  ix_file_t *ix = nullptr;
  int16_t namelen = 0;
  char name[32] = {};
};

// A key of a range: the key bytes, the comparison kind and the key length, as the index takes them.
struct vn_key_t {
  const void *key;
  int32_t kind;
  int32_t len;
};

// A local read cursor over index ranges.
struct vn_cur_t {
  vn_mem_t *mem = nullptr;
  int32_t capacity = 0;  // rows
  int32_t rowlen = 0;
  std::vector<int64_t> wanted;  // row numbers from the index
  std::vector<int64_t> got;     // row numbers a read delivered
  std::vector<uint8_t> rows;    // capacity x record length
  da_iocb_t *cb = nullptr;
  da_iovec_t *el = nullptr;
  int64_t first = 0, last = 0;  // row range (0: none)
  vn_ix_t *ix = nullptr;        // the index of the last vnptset
  int32_t atend = 0;
  int64_t reads = 0;  // row reads made (runs)
  // The WHERE state of vnwhinit: the plan, its flags word, the indexes the plan may not use, the plan mark
  // (1 when the plan probes keys).
  wh_plan_t *plan = nullptr;
  std::vector<uint8_t> where;  // the stored WHERE planned, for a new plan after a change of the member
  uint32_t request = 0;
  uint32_t whflags = 0;
  std::vector<wh_exclidx_t> noidx;
  int32_t planmark = 0;
};

// The state of a local vector read.
struct vn_rd_t {
  vn_mem_t *mem = nullptr;
  da_iocb_t *cb = nullptr;
  da_iovec_t *el = nullptr;
  std::vector<uint8_t> rows;
  std::vector<int64_t> nums;
  int32_t maxrows = 0;  // rows per delivery
  int32_t rowlen = 0;
  int64_t next = 1;     // the row the next read starts at
  hs_rc_t pending = 0;
  // Block-aligned reads (mode 0x4) of a member stored in compressed or enciphered blocks: the buffer holds
  // whole blocks of `blockrows` rows (`bufrows` rows), read once and delivered from `bufat` on, at most
  // `maxrows` a call, so that no block is decoded twice however small the caller's budget.
  int32_t mode = 0;
  int32_t blockrows = 0;
  int32_t bufrows = 0;
  int32_t bufn = 0, bufat = 0;
  int64_t reads = 0;  // reads made
};

// A local update context: one updater per index of the member.
struct vn_upd_t {
  vn_mem_t *mem = nullptr;
  da_iocb_t *cb = nullptr;  // single rows
  da_iovec_t *el = nullptr;
  struct slot_t {
    ix_upd_t *upd = nullptr;
    int16_t namelen = 0;
    char name[32] = {};
    hs_rc_t last = 0;
    int32_t keylen = 0;  // from the index's control block: the finish's lowest and highest key
  };
  std::vector<slot_t> slots;
  int32_t opened = 0;
  std::vector<uint8_t> row;  // one record, when the member has indexes or change stamps
  std::vector<int64_t> nums;
  int32_t keyed = 0;         // indexes or change stamps
  int32_t stamps = 0;        // the member keeps change stamps
};

// The row numbers of `n` rows read from row `pos` of the member. A table in fixed cipher blocks gives them
// only while its reads pass over deleted rows: without deleted rows the rows read are the rows from `pos`
// on, numbered so here.
void vnrownums(const vn_mem_t *mem, int64_t pos, int64_t *nums, int32_t n);

// Opens a member for input (vornopenenc) or update (vornopen). `name`/`namelen`: the member name; the type
// is 8 characters. A `generation` of at least 1 opens that member (1-based slot) of a cluster; a plain table
// is opened whole. `keyblock` (null: none) is the table's 12 key bytes, passed when its first byte is not 0:
// an encrypted table is read with them as its key. Failures print "Member=... Reason=..." and give
// VN_RC_FAILED.
hs_rc_t vornopenenc(da_lib_t *lib, const char *name, int32_t namelen, const char *type8, int32_t generation,
                    const void *keyblock, int32_t encoding, const char *encname, int32_t encnamelen,
                    int32_t openflags, vn_mem_t **out);
hs_rc_t vornopen(da_lib_t *lib, const char *name, int32_t namelen, const char *type8, const void *keyblock,
                 int32_t encoding, const char *encname, int32_t encnamelen, int32_t openflags, vn_mem_t **out);
// Closes (and unlocks) the member and frees the handle: the last failure, or 0.
hs_rc_t vornclose(vn_mem_t *mem);
// The member's lock around one read (kind 1) or one change (kind 2), and its release. A member opened with
// the lock flag 0x2 is locked in share mode: these take its dynamic lock, shared with other readers or alone,
// and a member another process changed meanwhile is read again first. Without the flag both do nothing.
hs_rc_t vnlock(vn_mem_t *mem, int kind);
void vnunlock(vn_mem_t *mem);
// Holds the member's lock for a scope; `rc` is the lock's status (nothing to release unless it is 0).
struct vn_lockhold_t {
  vn_mem_t *mem;
  hs_rc_t rc;
  vn_lockhold_t(vn_mem_t *m, int kind) : mem(m), rc(vnlock(m, kind)) {}
  ~vn_lockhold_t() {
    if (rc == 0) vnunlock(mem);
  }
  vn_lockhold_t(const vn_lockhold_t &) = delete;
  vn_lockhold_t &operator=(const vn_lockhold_t &) = delete;
};

// Transcoding of the member's character columns (those without the column flag 0x800) when the open's
// encoding differs from the member's: the inbound pipeline always, the outbound one for update opens.
// 0 also when nothing needs transcoding; 0x80000407 when a pipeline cannot be made.
hs_rc_t vnnlsinit(vn_mem_t *mem);
// Logs the losses counted under TRUNCWARN and releases the pipelines.
void vnnlsfree(vn_mem_t *mem);
// Transcodes `count` records of the member, `stride` bytes apart, in place from the member's encoding to the
// open's; *done gets the records finished. A truncated column or an unmappable character is counted under
// TRUNCWARN (open flag 0x1) and the work goes on; otherwise it fails with 0x8000041b or 0x8000041d, another
// pipeline failure with 0x80000411.
hs_rc_t vnnlsxlat(vn_mem_t *mem, uint8_t *rows, int32_t count, int32_t stride, int32_t *done);

// Opens an index of the member by name (namelen -1: NUL-terminated).
hs_rc_t vnixopen(vn_mem_t *mem, const char *name, int32_t namelen, int32_t flag, vn_ix_t **out);
hs_rc_t vnixclose(vn_ix_t *ix);

// A cursor of bufsize bytes (rows of record length + 8); the row range is set when first > 1 or last > 0.
hs_rc_t vncuropen(vn_mem_t *mem, int64_t bufsize, int64_t first, int64_t last, vn_cur_t **out);
void vnixfree(vn_cur_t *cur);
// Frees the cursor's WHERE state, then the cursor.
void vnixfree2(vn_cur_t *cur);
// Plans a WHERE over the cursor's member (request bits of whinit in `flags`). Without a WHERE the WHERE state
// and the no-index names are freed. `names`: `count` blank-padded 32-character index names the plan may not
// use; a count below 1 keeps the names of the previous call. *outflags gets the plan's flags and *outcome 0,
// 1 (every segment, answered by indexes alone), 2 (always true) or 3 (always false). 0 or the planner's
// failure.
hs_rc_t vnwhinit(vn_cur_t *cur, const wh_stored_t *where, uint32_t flags, int32_t count, const char *names,
                 uint32_t *outflags, int32_t *outcome);
// Plans the cursor's WHERE again after a row change of its member (its indexes and their key statistics may
// have moved), with the request and the no-index names of the last vnwhinit; the outcome as vnwhinit's. 0
// with nothing to do when the cursor holds no WHERE.
hs_rc_t vnidxupd(vn_cur_t *cur, uint32_t *outflags, int32_t *outcome);
// Positions the cursor on a key range of the index.
hs_rc_t vnptset(vn_cur_t *cur, vn_ix_t *ix, const vn_key_t *lo, const vn_key_t *hi);
// The next rows of the range into `out`, each an 8-byte row number and the row; *count the rows delivered.
// Rows the delete map marks are not delivered, even when their keys are still in the index. VN_RC_RANGEEND
// when the range is used up.
hs_rc_t vnptget(vn_cur_t *cur, uint8_t *out, int32_t *count);

// Vector reads: a read of bufsize bytes of rows.
hs_rc_t vnwhopen(vn_mem_t *mem, int64_t bufsize, vn_rd_t **out);
void vnwhclose(vn_rd_t *rd);
hs_rc_t vnseek(vn_rd_t *rd, int64_t row);
// The next rows: *count rows at *rows, their numbers at *nums; 0 rows at the end of the table.
hs_rc_t vnreadv(vn_rd_t *rd, int32_t *count, const uint8_t **rows, const int64_t **nums);
// The address of one row, or null when the row is not there (deleted or beyond the table).
hs_rc_t vnptrange(vn_rd_t *rd, int64_t row, const uint8_t **out);
// Brings a local read back in step after a row change on its member: the read's buffered rows are dropped,
// so that its next call reads from its position again. 0.
hs_rc_t vnwhsync(vn_rd_t *rd);

// Row maintenance.
hs_rc_t vnixappend(vn_mem_t *mem, vn_upd_t **out);
hs_rc_t vnixfinish(vn_upd_t *upd, int32_t abort);
hs_rc_t vndelrow(vn_upd_t *upd, int64_t row);
// A test hook: called between a row's delete and the delete of its keys (null: none).
extern void (*vn_delhook)(int64_t row);
