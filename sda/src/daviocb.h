// Tables of variable-length blocks: rows are kept in blocks of a fixed number of rows, each block stored
// compressed by the table's converter when that makes it smaller, else raw. The metadata file holds the
// header VBHEAD, a multi-level block directory (VBDIR blocks) and block vectors (VBVEC) that give every
// block's offset, stored length and format in the data file. A block rewritten larger grows into its slack
// and then into extension pieces appended to the data file. This module keeps the block control block of a
// table (da_vbcb_t), locates, reads and writes blocks, and carries the row cursor of such tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "daiocb.h"
#include "daiom.h"
#include "daxcmgr.h"

constexpr int32_t DA_VBHEAD_LEN = 176, DA_VBDIR_LEN = 8200, DA_VBDIR_MAX = 1024, DA_VBPIECE_HDR = 16;
constexpr uint32_t DA_VBHEAD_WORD = 0x05000002;
constexpr uint32_t DA_VB_MAXLEVELS = 6;  // 1024^6 vectors: beyond any 64-bit block number
constexpr int64_t DA_VB_NONE = INT64_MIN + 1;  // no block
// Flag word of the control block: VBHEAD changed; a reusable block exists.
constexpr uint32_t DA_VBF_HEAD = 0x1, DA_VBF_REUSE = 0x4;

constexpr hs_rc_t DA_RC_ENCODE = hs_rc(0x80000241);    // the converter could not encode a block
constexpr hs_rc_t DA_RC_ENCSIZE = hs_rc(0x80000244);   // the encoded block is larger than the block limit
constexpr hs_rc_t DA_RC_DECODE = hs_rc(0x80000245);    // the converter could not decode a block

// VBHEAD, the header record, 176 bytes.
struct da_vbhead_t {
  uint32_t word = DA_VBHEAD_WORD;
  uint32_t length = DA_VBHEAD_LEN;
  int64_t root = -1;          // offset of the root VBDIR block
  uint32_t vecsize = 0;       // bytes of one VBVEC
  uint32_t width32 = 0;       // 1: stored lengths are 32-bit, 0: 16-bit
  uint32_t levels = 1;        // directory levels
  uint32_t npieces = 0;       // extension pieces ever written
  uint32_t longest = 0;       // longest piece chain written so far
  uint32_t longestblk = 0;    // low 32 bits of its block number
  int32_t minpiece = 0x7fffffff, maxpiece = 0;  // extension-piece capacities
  int64_t newest = -1;        // offset of the newest VBVEC
  uint32_t entries = 0;       // blocks per vector E
  uint32_t variant() const { return word & 0xffff; }
};
void vbhead_encode(const da_vbhead_t &r, uint8_t out[DA_VBHEAD_LEN]);
// Decodes and checks a header: record word and length, levels, entries per vector, length width and vector
// size consistent with each other. 0 or 0x80000216.
hs_rc_t vbhead_decode(const uint8_t *in, size_t len, da_vbhead_t *r);

// The geometry of a new table: entries per vector, length width and vector size, from its rows per block
// and its block limit (block size plus block padding).
struct da_vbgeom_t {
  uint32_t entries = 0, width32 = 0, vecsize = 0;
};
da_vbgeom_t davbgeom(int64_t rowsperblock, int64_t blockmax);

// A vector cache: one VBVEC image with its offset and vector number. The image is the on-disk bytes; the
// three parts (offsets, piece bits, lengths) and the link are read and written through the control block.
struct da_vbvec_t {
  int64_t off = -1;
  int64_t vecno = -1;
  std::unique_ptr<uint8_t[]> img;
  bool changed = false;
  void forget() {
    off = -1;
    vecno = -1;
  }
};

// A block buffer: the rows of one block and room for its stored form (16 bytes for a piece header in front).
struct da_vbbuf_t {
  int64_t off = -1;                 // data-file offset of the block's first piece
  std::unique_ptr<uint8_t[]> rows;  // block size, rounded up to 8
  std::unique_ptr<uint8_t[]> cbuf;  // 16 + block limit, rounded up to 8
  uint8_t *lent = nullptr;          // rows lent by a caller for one store (PutBlock reads them instead)
  int64_t blk = DA_VB_NONE;
  int64_t first = 0;                // first row (1-based)
  int32_t count = 0;                // rows held
  bool changed = false;
  void empty() {
    off = -1;
    blk = DA_VB_NONE;
    first = 0;
    count = 0;
    changed = false;
    lent = nullptr;
  }
};

// Where a block lies: offset of its first piece, stored size (first piece's capacity in piece format) and
// the data length (equal to the stored size for a block in plain format).
struct da_vbloc_t {
  int64_t off = -1;
  int32_t size = 0;
  int32_t datalen = 0;
};

// A row cursor's private state: its vector cache and its block buffer.
struct da_vbcur_t {
  da_vbvec_t vec;
  da_vbbuf_t buf;
};

// The block control block: one per open table, owned by the file control block.
struct da_vbcb_t {
  std::mutex mtx;
  std::atomic<std::thread::id> owner{};  // the thread holding mtx (walks inside it take no lock)
  uint32_t flags = 0;
  da_fcb_t *fcb = nullptr;
  da_xcinst_t *xc = nullptr;             // the table's block converter; null: blocks are stored raw
  bool ownxc = false;                    // opened here (closed with the structure)
  da_vbhead_t head;
  int64_t headoff = -1;
  int64_t highest = DA_VB_NONE;          // highest block written
  int64_t stored = 0;                    // rows the stored blocks hold (buffered rows not included)
  int32_t R = 0, L = 0;                  // rows per block, row length
  int32_t blocksize = 0, M = 0;          // R x L; the block limit (block size plus padding)
  int32_t G = 0;                         // slack allowance of compressed blocks
  da_vbbuf_t buf1, buf2;                 // reading and rewriting; appending
  da_vbbuf_t *cur = nullptr;
  bool buffers = false;                  // buf1 and buf2 allocated
  int64_t capacity = 1024;               // vectors addressable: 1024^levels
  struct dircache {
    int64_t off = -1;
    uint8_t img[DA_VBDIR_LEN];
  };
  std::vector<std::unique_ptr<dircache>> dirs;  // one per level, index = level
  da_vbvec_t vec;                        // the shared vector cache
  struct piece {
    int64_t off;
    int32_t cap, len;
  };
  std::vector<piece> pieces;             // the chain PutBlock fills
  std::vector<uint8_t> filler;           // G zero bytes
  std::vector<da_vbcur_t *> cursors;     // the table's row cursors
};

// Makes the structure of a new table (geometry from the data set header) and writes its records.
hs_rc_t davbcreate(da_fcb_t *fcb, da_xcinst_t *xc = nullptr);
// Loads the structure of an opened table; a table without VBHEAD loads nothing. `xc` is the table's open
// converter; when null, a compressing converter named in the header is opened here.
hs_rc_t davbload(da_fcb_t *fcb, da_xcinst_t *xc = nullptr);
// Re-reads VBHEAD and the root after another process changed the table.
hs_rc_t davbreload(da_fcb_t *fcb);
// Flushes changed buffers, the shared vector, VBHEAD and the data set header.
hs_rc_t davbflush(da_fcb_t *fcb);
// Flushes (unless the open is read-only) and releases the structure.
hs_rc_t daflvbcb(da_fcb_t *fcb);
// Releases the structure without writing anything (a discarding release of the file control block).
void davbdrop(da_fcb_t *fcb);
// Allocates the two block buffers of a writing open (once).
hs_rc_t davbbufs(da_vbcb_t *vb);

// The directory walk: offset of vector v. 0x206 when the directory has no such vector.
hs_rc_t GetBlockOffset(da_vbcb_t *vb, int64_t v, int64_t *off);
// Location of block n through vector cache `vec`: 0x206 for a block never written.
hs_rc_t davbloc(da_vbcb_t *vb, int64_t n, da_vbvec_t *vec, da_vbloc_t *loc, bool *piece, bool *comp);
// Reads block n found at `loc` into `rows` (block size bytes), decoding through `cbuf` (16 + block limit
// bytes); *len receives the block's length in bytes (a multiple of the row length).
hs_rc_t GetBlock(da_vbcb_t *vb, int64_t n, const da_vbloc_t &loc, bool piece, bool comp, uint8_t *rows,
                 uint8_t *cbuf, int32_t *len);
// Records a block's location in its vector, making vectors, directory blocks and levels as needed.
hs_rc_t AddNewBlock(da_vbcb_t *vb, int64_t n, const da_vbloc_t &loc, bool comp, bool replace);
hs_rc_t AddNewLevel(da_vbcb_t *vb);
// Encodes and stores a block buffer (its rows, or the rows lent to it).
hs_rc_t PutBlock(da_vbcb_t *vb, da_vbbuf_t *buf);

// ---- the block directory seen from its metadata file alone ----------------------------------------------------
// For a repair made while the table cannot be opened (a data partition file is gone): the directory entries
// of the table's blocks read and rewritten straight in the metadata file. An entry is the block's data-file
// offset (-1: never written), its stored length (positive when compressed, negative when raw) and its
// piece-format bit.
struct da_vbent_t {
  int64_t off = -1;
  int32_t len = 0;
  bool piece = false;
};
struct da_vbdir_t;
// Reads VBHEAD at `headoff` of metadata file `mdf` (the table's header `hdr`, `name` for log lines).
hs_rc_t davbdiropen(da_fd_t *mdf, int64_t headoff, const da_dshdr_t &hdr, const std::string &name, da_vbdir_t **out);
const da_vbhead_t &davbdirhead(const da_vbdir_t *d);
// The entry of block n; 0x206 when the directory has no vector for it.
hs_rc_t davbdirget(da_vbdir_t *d, int64_t n, da_vbent_t *e);
// Rewrites the entry of block n (its vector must exist); an offset of -1 empties it.
hs_rc_t davbdirput(da_vbdir_t *d, int64_t n, const da_vbent_t &e);
// Writes the rewritten entries back and frees the access; a null one is nothing to do.
hs_rc_t davbdirclose(da_vbdir_t *d);

// ---- the row cursor of variable-block tables ---------------------------------------------------------------
// A cursor: the common head, its own vector cache and block buffer (registered in the control block's list so
// that a rewrite makes it forget what changed), and where its search for a reusable block goes on.
struct da_viocb_t : da_iocb_t {
  da_vbcur_t own;
  int64_t nextreuse = 0;
};
// Opens a cursor on a table of organisation 3 (DAGETIOCB of such tables).
hs_rc_t daviopen(da_fid_t *fid, uint32_t flags, da_iocb_t **out);
hs_rc_t daviclose(da_iocb_t *cb);
hs_rc_t davreadv(da_iocb_t *cb, int32_t n);
hs_rc_t davreadvs(da_iocb_t *cb, int32_t n);
hs_rc_t davwritev(da_iocb_t *cb, int32_t n);
hs_rc_t davipos(da_iocb_t *cb, int64_t pos);
hs_rc_t davisetbuf(da_iocb_t *cb, da_iovec_t *vec, int32_t bytes);
// Per-element routines: read (skipping deleted rows unless the cursor reads all rows), read skipping deleted
// rows, write at the current row, refill a block whose rows are all deleted.
hs_rc_t davread1(da_iocb_t *cb, da_iovec_t *el);
hs_rc_t davread1d(da_iocb_t *cb, da_iovec_t *el);
hs_rc_t WriteAll(da_iocb_t *cb, da_iovec_t *el);
hs_rc_t davreuse(da_iocb_t *cb, da_iovec_t *el);
