// The fixed-block storage of tables of organisation 4: rows kept in blocks of a fixed row count, every block
// passed through the table's block converter on its way to and from the data file. The fixed-block control
// block da_fbcb_t (shared by all cursors of a table through its file control block) holds the two blocks
// being written; the cursor dafiopen reads and writes through it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "daiocb.h"
#include "daiom.h"
#include "hsrc.h"

constexpr hs_rc_t DA_RC_FBCONVERT = hs_rc(0x80000241);    // the converter failed to convert a block
constexpr hs_rc_t DA_RC_FBTOOLONG = hs_rc(0x80000244);    // a converted block is longer than its slot
constexpr hs_rc_t DA_RC_FBUNCONVERT = hs_rc(0x80000245);  // the converter failed to unconvert a block
constexpr int64_t DA_FB_NOBLOCK = -0x7fffffff;             // "no block" in block numbers

// The table's block converter as the fixed-block storage calls it. The converter decides its algorithm,
// the content of a cipher handle and the pads; this layer only calls it and checks the lengths it gives.
struct da_fbconv_t {
  void *handle = nullptr;
  int32_t kind = 0;     // 3: the converter works in 16-byte granules
  int64_t cb = 0;       // converted block size: the largest converted block and the spacing of blocks on disk
  int32_t fullpad = 0;  // bytes the converter needs after a full block
  // Both return 0 or a failure; *outlen holds the output capacity and receives the output length. An
  // unconvert that finds the block is not what was converted (a cipher's tag fails) returns DA_XC_DAMAGED.
  int (*convert)(void *handle, int32_t block, const void *src, int64_t len, void *dst, int64_t *outlen) = nullptr;
  int (*unconvert)(void *handle, int32_t block, const void *src, int64_t len, void *dst, int64_t *outlen,
                   void *cipher) = nullptr;
  // Strong encryption: a per-cursor cipher handle (0 or a failure) and its release; null when not offered.
  int (*crh)(void *handle, void **cipher) = nullptr;
  void (*crfree)(void *handle, void *cipher) = nullptr;
  // With `fromhdr`, the full-block pad is the header's block padding and CB is block bytes + that pad +
  // `overhead` (the bytes a converted block carries beyond its input), taken when the rows are defined.
  bool fromhdr = false;
  int32_t overhead = 0;
};

// One block being written: its place, its unconverted rows, and whether they reached the file.
struct da_fbdesc_t {
  int64_t off = -1;
  uint8_t *rows = nullptr;  // unconverted rows (R bytes)
  uint8_t *conv = nullptr;  // converted buffer, shared by both descriptors
  int64_t blk = DA_FB_NOBLOCK;
  int64_t first = -1;
  int32_t nrows = 0;
  bool changed = false;
};

// The fixed-block control block of one table. `lock` orders every use of the two descriptors, of the last
// block on disk and of the table's row count between the cursors of the process: writers hold it exclusively
// while they change or write blocks, readers shared while they look at the descriptors or read a block from
// the file (so no reader copies rows a writer is changing, nor reads a block half rewritten).
struct da_fbcb_t {
  std::shared_mutex lock;
  da_fcb_t *fcb = nullptr;
  da_fbconv_t conv;
  int64_t lastblk = DA_FB_NOBLOCK;  // highest block number written to the data file
  int cur = 0;                      // the descriptor used last: 0 A (blocks on disk), 1 B (the new block)
  da_fbdesc_t d[2];
  std::unique_ptr<uint8_t[]> area;  // 2 * R + C bytes
  uint64_t gen = 0;                 // raised by every change of a block, so cursor copies go stale
  // Table quantities, taken at creation and by dafbcbreset.
  int32_t rowlen = 0, rpb = 0;
  int64_t blockbytes = 0, R = 0, C = 0;
};

// A cursor's own buffers: its cipher handle, its converted-block buffer and a block it unconverted.
struct da_fbpriv_t {
  void *cipher = nullptr;
  std::unique_ptr<uint8_t[]> convbuf;  // C bytes
  std::unique_ptr<uint8_t[]> blkbuf;   // R bytes
  int64_t blk = DA_FB_NOBLOCK, first = -1;
  int32_t nrows = 0;
  uint64_t gen = 0;
};

// Creates the control block of an existing table (last block on disk from the row count) or of a new one
// (none) for the file control block, with the table's converter; checks the header's block quantities.
hs_rc_t dafbcbopen(da_fcb_t *fcb, const da_fbconv_t &conv);
hs_rc_t dafbcbnew(da_fcb_t *fcb, const da_fbconv_t &conv);
// The same with the table's own converter (the file control block's open instance); the converter must
// offer fixed blocks.
hs_rc_t dafbcbxc(da_fcb_t *fcb, bool existing);
// After the metadata was re-read: recomputes the last block on disk and forgets both descriptors' blocks.
hs_rc_t dafbcbreset(da_fcb_t *fcb);
// Writes the changed blocks and the changed data set header; the first failure.
hs_rc_t daflfbcb(da_fcb_t *fcb);
// The same when the table is open in a writing mode (always 0), then frees the control block.
hs_rc_t daflfbcbfree(da_fcb_t *fcb);

// Layout: the converted length of a block of n rows (kind 3 partial blocks record their pad in the header's
// last-block pad), and the rows held by an unconverted block of L bytes (-1 when L fits no row count).
int64_t dafbconvlen(da_fbcb_t *fb, int32_t n);
int32_t dafbrowsin(const da_fbcb_t *fb, int64_t L);

// Takes the table's block quantities from its header (rows must be defined): the first step of every cursor.
hs_rc_t dafbquant(da_fbcb_t *fb);
// The buffer area of the two descriptors, made once by the first writing cursor; then, when the table is open
// for writing and its last block is partial, that block loaded into descriptor B.
hs_rc_t dafbarea(da_fbcb_t *fb, void *cipher);
// Reads up to `room` rows from row *cur on into `out` (plain read: deleted rows included); *got rows were
// read and *cur advanced by them; 518 when no row is left.
hs_rc_t dafbread(da_fbcb_t *fb, da_fbpriv_t *priv, int64_t *cur, uint8_t *out, int32_t room, int32_t *got);
// Writes n rows at row *cur (rewrite, or append beyond the row count); *cur advances.
hs_rc_t dafbwrite(da_fbcb_t *fb, void *cipher, int64_t *cur, const uint8_t *rows, int32_t n);
// Rows per data partition of a partitioned table (0 when the table is not partitioned).
int64_t dafbrowsperpart(const da_fcb_t *fcb);
// Starts the data partition that holds row `row` (the first row of a partition, beyond the row count): the
// blocks still buffered are written first, so that they stay in the partition before, and a block boundary
// is padded up to its place, so that the new partition file begins with the block.
hs_rc_t dafbnewpart(da_fbcb_t *fb, int64_t row);

// The cursor of organisation 4: the common head and the cursor's own buffers.
struct da_fiocb_t : da_iocb_t {
  da_fbpriv_t priv;
  int32_t tablebytes = 0;  // the table's bytes per transfer
};
// The IOCB-open operation of organisation 4.
hs_rc_t dafiopen(da_fid_t *fid, uint32_t flags, da_iocb_t **out);
