// Variable-length block storage: the header, directory and vector records, the block control block, block
// location, reading and writing of blocks (plain or as a chain of pieces), and growth of the directory.
#include "daviocb.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>

#include "dariom.h"
#include "hserrtxt.h"
#include "dariom.h"
#include "hslog.h"

namespace {

constexpr hs_rc_t DA_RC_VBEOF = 0x206;

void assert_line(int line) { hslog("Assertion failed: %s/%d\n", "daviocb", line); }

hs_rc_t corrupt(int line) {
  assert_line(line);
  return HSTRACE(DA_RC_INTERNAL);
}

// Holds the control block's mutex unless this thread already holds it.
class vblock {
 public:
  explicit vblock(da_vbcb_t *vb) : vb_(vb) {
    if (vb_->owner.load() == std::this_thread::get_id()) return;
    vb_->mtx.lock();
    vb_->owner.store(std::this_thread::get_id());
    took_ = true;
  }
  ~vblock() {
    if (!took_) return;
    vb_->owner.store(std::thread::id());
    vb_->mtx.unlock();
  }
  vblock(const vblock &) = delete;
  vblock &operator=(const vblock &) = delete;

 private:
  da_vbcb_t *vb_;
  bool took_ = false;
};

// ---- the files --------------------------------------------------------------------------------------------
hs_rc_t rd(da_fd_t *fd, void *buf, int32_t len, int64_t pos) {
  if (pos < 0) return HSTRACE(DA_RC_INTERNAL);
  int32_t got = 0;
  hs_rc_t rc = fd->ops.read(fd, buf, len, pos, &got);
  if (rc < 0) return rc;
  if (rc == DA_RC_EOF || got < len) return HSTRACE(DA_RC_SHORTREAD);
  return 0;
}
hs_rc_t mread(da_vbcb_t *vb, void *buf, int32_t len, int64_t pos) { return rd(vb->fcb->mdf, buf, len, pos); }
hs_rc_t dread(da_vbcb_t *vb, void *buf, int32_t len, int64_t pos) { return rd(vb->fcb->dpf, buf, len, pos); }
// Writes at *pos (-1 appends and returns the offset written).
hs_rc_t mwrite(da_vbcb_t *vb, const void *buf, int32_t len, int64_t *pos) { return damdfwr(vb->fcb->mdf, buf, len, pos); }
hs_rc_t dwrite(da_vbcb_t *vb, const void *buf, int32_t len, int64_t *pos) {
  da_fd_t *d = vb->fcb->dpf;
  return d->ops.write(d, buf, len, pos);
}
hs_rc_t dsize(da_vbcb_t *vb, int64_t *size) {
  da_fdinfo_t info{};
  hs_rc_t rc = vb->fcb->dpf->ops.info(vb->fcb->dpf, &info);
  *size = info.size;
  return rc < 0 ? rc : 0;
}
const char *dsname(const da_vbcb_t *vb) { return vb->fcb->lname.c_str(); }

hs_rc_t write_head(da_vbcb_t *vb) {
  uint8_t b[DA_VBHEAD_LEN];
  vbhead_encode(vb->head, b);
  int64_t off = vb->headoff;
  return mwrite(vb, b, DA_VBHEAD_LEN, &off);
}

// ---- directory blocks -------------------------------------------------------------------------------------
int32_t dir_level(const uint8_t *d) { return static_cast<int32_t>(dale_get32(d)); }
int32_t dir_count(const uint8_t *d) { return static_cast<int32_t>(dale_get32(d + 4)); }
int64_t dir_entry(const uint8_t *d, int i) { return static_cast<int64_t>(dale_get64(d + 8 + 8 * i)); }
void dir_set(uint8_t *d, int i, int64_t off) { dale_put64(d + 8 + 8 * i, static_cast<uint64_t>(off)); }
void dir_init(uint8_t *d, int32_t level) {
  dale_put32(d, static_cast<uint32_t>(level));
  dale_put32(d + 4, 0);
  std::memset(d + 8, 0xff, DA_VBDIR_LEN - 8);
}

// Brings the directory block at `off` into the cache of `level`, checking its level and entry count.
hs_rc_t load_dir(da_vbcb_t *vb, int32_t level, int64_t off, bool adding) {
  da_vbcb_t::dircache &c = *vb->dirs[static_cast<size_t>(level)];
  if (c.off == off && off >= 0) return 0;
  c.off = -1;
  if (off < 0) return corrupt(__LINE__);
  hs_rc_t rc = mread(vb, c.img, DA_VBDIR_LEN, off);
  if (rc != 0) return rc;
  const int32_t got = dir_level(c.img);
  if (got != level) {
    if (adding) {
      assert_line(468);
      hslog("AddNewBlock: Bad level: DS=%s Got=%d Expected=%d\n", dsname(vb), got, level);
    } else {
      assert_line(215);
      hslog("GetBlockOffset: Bad level: %d vs. %d\n", got, level);
    }
    return HSTRACE(DA_RC_INTERNAL);
  }
  const int32_t count = dir_count(c.img);
  if (count < 0 || count > DA_VBDIR_MAX) {
    hslog("GetBlockOffset: Bad entry count: DS=%s count=%d level=%d\n", dsname(vb), count, level);
    return HSTRACE(DA_RC_INTERNAL);
  }
  // Vectors and directory blocks are appended to the metadata file in the order of their entries and only
  // ever rewritten in place, so the entries rise and lie inside the file: an entry that does not (damaged,
  // or naming another vector) would give one block another block's rows.
  const int64_t msize = *vb->fcb->mdf->psize;
  int64_t prev = -1;
  for (int32_t i = 0; i < count; ++i) {
    const int64_t e = dir_entry(c.img, i);
    if (e <= prev || e >= msize) {
      hslog("GetBlockOffset: Bad entry: DS=%s level=%d entry=%d offset=%" PRId64 "\n", dsname(vb), level, i, e);
      return HSTRACE(DA_RC_INTERNAL);
    }
    prev = e;
  }
  c.off = off;
  return 0;
}

hs_rc_t write_dir(da_vbcb_t *vb, int32_t level) {
  da_vbcb_t::dircache &c = *vb->dirs[static_cast<size_t>(level)];
  int64_t off = c.off;
  return mwrite(vb, c.img, DA_VBDIR_LEN, &off);
}

// ---- vectors ----------------------------------------------------------------------------------------------
size_t bits_at(const da_vbcb_t *vb) { return 8u * vb->head.entries; }
size_t lens_at(const da_vbcb_t *vb) { return bits_at(vb) + 4u * ((vb->head.entries + 31) / 32); }
size_t lenwidth(const da_vbcb_t *vb) { return vb->head.width32 ? 4 : 2; }
size_t link_at(const da_vbcb_t *vb) { return vb->head.vecsize - 8; }

int64_t vec_off(const da_vbcb_t *, const uint8_t *img, uint32_t i) {
  return static_cast<int64_t>(dale_get64(img + 8u * i));
}
int32_t vec_len(const da_vbcb_t *vb, const uint8_t *img, uint32_t i) {
  const uint8_t *p = img + lens_at(vb) + lenwidth(vb) * i;
  return vb->head.width32 ? static_cast<int32_t>(dale_get32(p)) : static_cast<int16_t>(dale_get16(p));
}
bool vec_bit(const da_vbcb_t *vb, const uint8_t *img, uint32_t i) {
  return (dale_get32(img + bits_at(vb) + 4u * (i / 32)) & (0x80000000u >> (i % 32))) != 0;
}
// Stores a length entry; a 16-bit entry holds at most 32767.
hs_rc_t vec_setlen(da_vbcb_t *vb, uint8_t *img, uint32_t i, int32_t len) {
  uint8_t *p = img + lens_at(vb) + lenwidth(vb) * i;
  if (vb->head.width32) {
    dale_put32(p, static_cast<uint32_t>(len));
    return 0;
  }
  if (len > 32767 || len < -32767) {
    hslog("AddNewBlock: Block length %d does not fit the table's 16-bit entries: DS=%s\n", len, dsname(vb));
    return HSTRACE(DA_RC_INTERNAL);
  }
  dale_put16(p, static_cast<uint16_t>(len));
  return 0;
}
void vec_setbit(da_vbcb_t *vb, uint8_t *img, uint32_t i, bool on) {
  uint8_t *p = img + bits_at(vb) + 4u * (i / 32);
  uint32_t w = dale_get32(p);
  w = on ? (w | (0x80000000u >> (i % 32))) : (w & ~(0x80000000u >> (i % 32)));
  dale_put32(p, w);
}
void vec_init(da_vbcb_t *vb, uint8_t *img) {
  std::memset(img, 0xff, bits_at(vb));
  std::memset(img + bits_at(vb), 0, vb->head.vecsize - bits_at(vb));
  dale_put64(img + link_at(vb), static_cast<uint64_t>(int64_t{-1}));
}

hs_rc_t vec_alloc(da_vbcb_t *vb, da_vbvec_t *v) {
  if (v->img) return 0;
  v->img.reset(new (std::nothrow) uint8_t[vb->head.vecsize]);
  return v->img ? 0 : HSTRACE(DA_RC_NOMEM);
}

hs_rc_t vec_write(da_vbcb_t *vb, da_vbvec_t *v) {
  if (!v->changed) return 0;
  int64_t off = v->off;
  hs_rc_t rc = mwrite(vb, v->img.get(), static_cast<int32_t>(vb->head.vecsize), &off);
  if (rc == 0) v->changed = false;
  return rc;
}

// The blocks a vector read from the file names may not overlap: every block is stored at a place of its own
// (a rewrite stays in its place or moves to the file's end), so two entries over the same bytes are damage
// and one of them would read another block's rows.
hs_rc_t vec_check(da_vbcb_t *vb, const uint8_t *img, int64_t vecno) {
  std::vector<std::pair<int64_t, int64_t>> ext;  // once per vector read, not per row
  ext.reserve(vb->head.entries);
  for (uint32_t i = 0; i < vb->head.entries; ++i) {
    const int64_t o = vec_off(vb, img, i);
    const int32_t len = vec_len(vb, img, i);
    if (o >= 0 && len != 0) ext.emplace_back(o, len < 0 ? -int64_t{len} : len);
  }
  std::sort(ext.begin(), ext.end());
  for (size_t k = 1; k < ext.size(); ++k) {
    if (ext[k].first - ext[k - 1].first < ext[k - 1].second) {
      hslog("davbloc: Overlapping blocks in vector %" PRId64 ": DS=%s offset=%" PRId64 " length=%" PRId64
            " offset=%" PRId64 "\n", vecno, dsname(vb), ext[k - 1].first, ext[k - 1].second, ext[k].first);
      return HSTRACE(DA_RC_INTERNAL);
    }
  }
  return 0;
}

// Makes `v` hold the vector at `off` (vector number `vecno`), writing back a changed one first.
hs_rc_t vec_load(da_vbcb_t *vb, da_vbvec_t *v, int64_t off, int64_t vecno) {
  hs_rc_t rc = vec_alloc(vb, v);
  if (rc != 0) return rc;
  if (v->off != off || off < 0) {
    if ((rc = vec_write(vb, v)) != 0) return rc;
    v->forget();
    if (off < 0) return corrupt(__LINE__);
    if ((rc = mread(vb, v->img.get(), static_cast<int32_t>(vb->head.vecsize), off)) != 0) return rc;
    if ((rc = vec_check(vb, v->img.get(), vecno)) != 0) return rc;
    v->off = off;
  }
  v->vecno = vecno;
  return 0;
}

// Writes some bytes of the shared vector's image to its place on disk.
hs_rc_t vec_patch(da_vbcb_t *vb, size_t at, size_t len) {
  int64_t off = vb->vec.off + static_cast<int64_t>(at);
  return mwrite(vb, vb->vec.img.get() + at, static_cast<int32_t>(len), &off);
}

// Every cursor caching vector `vecno` forgets it.
void forget_vector(da_vbcb_t *vb, int64_t vecno) {
  vblock g(vb);
  const int64_t E = vb->head.entries;
  for (da_vbcur_t *c : vb->cursors) {
    if (c->vec.vecno == vecno) c->vec.forget();
    if (c->buf.blk != DA_VB_NONE && c->buf.blk / E == vecno) c->buf.empty();
  }
}

// ---- the structure ----------------------------------------------------------------------------------------
void release(da_vbcb_t *vb) {
  if (vb == nullptr) return;
  if (!vb->cursors.empty()) assert_line(2267);
  if (vb->ownxc) daxcclose(vb->xc);
  delete vb;
}

// Takes the table's geometry from its data set header and the converter that encodes its blocks.
hs_rc_t setup(da_vbcb_t *vb, da_fcb_t *fcb, da_xcinst_t *xc) {
  const da_dshdr_t &h = fcb->hdr;
  vb->fcb = fcb;
  const int64_t R = h.rowsperblock, L = h.rowlen, B = h.blocklen, pad = h.padding;
  if (R < 1 || L < 1 || B != R * L || B > (int64_t{1} << 30) || pad < 0 || pad > 4096) {
    hslog("davbload: Bad block geometry: DS=%s rows=%" PRId64 " rowlen=%" PRId64 " blocklen=%" PRId64 "\n",
          fcb->lname.c_str(), R, L, B);
    return HSTRACE(DA_RC_INTERNAL);
  }
  // The table's converter, opened by the file control block; a compressor named by the header is opened here
  // when the block has none.
  if (xc == nullptr && fcb->xc != nullptr) xc = fcb->xc->inst;
  vb->R = static_cast<int32_t>(R);
  vb->L = static_cast<int32_t>(L);
  vb->blocksize = static_cast<int32_t>(B);
  // An encoded block may carry what the converter adds (a cipher's vector) beyond the block and its padding.
  vb->M = static_cast<int32_t>(B + pad + (xc != nullptr ? std::clamp(xc->overhead, 0, 4096) : 0));
  // Slack beyond the block limit is never used: a piece holds at most M bytes of data.
  vb->G = std::clamp<int32_t>(h.valF, 0, vb->M);
  vb->filler.assign(static_cast<size_t>(vb->G), 0);
  if (xc != nullptr) {
    vb->xc = xc;
  } else if (h.flags & (DA_HF_ENCRYPT | 0x100000)) {
    // An enciphered table needs the key given to its open: its converter comes from the table open.
    hslog("davbload: Block converter %.8s needs the table's key: DS=%s\n", h.conv, fcb->lname.c_str());
    return HSTRACE(DA_RC_UNSUPP);
  } else if (h.flags & DA_HF_COMPRESS) {
    da_xcargs_t args;
    hs_rc_t rc = daxcopen(args, h.conv, &vb->xc);
    if (rc != 0) return rc;
    vb->ownxc = true;
  }
  return 0;
}

hs_rc_t alloc_dirs(da_vbcb_t *vb) {
  vb->dirs.clear();
  for (uint32_t i = 0; i < vb->head.levels; ++i) {
    std::unique_ptr<da_vbcb_t::dircache> d(new (std::nothrow) da_vbcb_t::dircache);
    if (!d) return HSTRACE(DA_RC_NOMEM);
    vb->dirs.push_back(std::move(d));
  }
  vb->capacity = 1;
  for (uint32_t i = 0; i < vb->head.levels; ++i) vb->capacity *= DA_VBDIR_MAX;
  return 0;
}

// Reads VBHEAD and the root; the directory caches and the capacity follow the header.
hs_rc_t read_head(da_vbcb_t *vb) {
  uint8_t b[DA_VBHEAD_LEN];
  hs_rc_t rc = damdfrd(vb->fcb->mdf, b, DA_VBHEAD_LEN, vb->headoff);
  if (rc != 0) return rc;
  da_vbhead_t h;
  if ((rc = vbhead_decode(b, DA_VBHEAD_LEN, &h)) != 0) {
    hslog("davbload: Bad VBHEAD: DS=%s\n", dsname(vb));
    return rc;
  }
  vb->head = h;
  if ((rc = alloc_dirs(vb)) != 0) return rc;
  return load_dir(vb, static_cast<int32_t>(h.levels - 1), h.root, false);
}

void set_highest(da_vbcb_t *vb) {
  const int64_t rows = vb->fcb->hdr.rows;
  vb->highest = rows > 0 ? (rows - 1) / vb->R : DA_VB_NONE;
  vb->stored = std::max<int64_t>(rows, 0);
}

// The rows that the stored blocks of a table hold, for a row count of `rows` (*there = rows when they are all
// there). Blocks are stored in order and the end of every writing call writes the vectors before the
// header, so a header can count beyond the stored blocks only by rows that sat in the buffer of the last
// block (a header written by a delete, or by an older writer): that block is missing (its vector too, when
// it began one) or holds fewer rows, and the block before it is whole. Anything further behind is a
// directory or vector that lost blocks, which is damage (0x80000216), not a count to lower.
hs_rc_t rows_stored(da_vbcb_t *vb, int64_t rows, int64_t *there) {
  *there = rows;
  if (rows <= 0) return 0;
  const int64_t R = vb->R;
  const int64_t b = (rows - 1) / R;
  da_vbloc_t loc;
  bool piece = false, comp = false;
  std::unique_ptr<uint8_t[]> rowbuf(new (std::nothrow) uint8_t[static_cast<size_t>(vb->blocksize)]);
  std::unique_ptr<uint8_t[]> cbuf(new (std::nothrow) uint8_t[static_cast<size_t>(vb->M) + DA_VBPIECE_HDR]);
  if (!rowbuf || !cbuf) return HSTRACE(DA_RC_NOMEM);
  int32_t len = 0;
  hs_rc_t rc = davbloc(vb, b, &vb->vec, &loc, &piece, &comp);
  if (rc == 0) {
    if ((rc = GetBlock(vb, b, loc, piece, comp, rowbuf.get(), cbuf.get(), &len)) != 0) return rc;
    *there = std::min(rows, b * R + len / vb->L);
    return 0;
  }
  if (rc != DA_RC_VBEOF) return rc;
  if (b == 0) {
    // No block stored yet: then nothing was ever written to the data file.
    int64_t size = 0;
    if ((rc = dsize(vb, &size)) != 0) return rc;
    if (size == 0) {
      *there = 0;
      return 0;
    }
  } else if ((rc = davbloc(vb, b - 1, &vb->vec, &loc, &piece, &comp)) == 0 &&
             (rc = GetBlock(vb, b - 1, loc, piece, comp, rowbuf.get(), cbuf.get(), &len)) == 0 &&
             len == vb->blocksize) {
    *there = b * R;
    return 0;
  } else if (rc != 0 && rc != DA_RC_VBEOF) {
    return rc;
  }
  hslog("davbload: Row count of %s is %lld, its block directory lacks the blocks before block %lld\n",
        dsname(vb), static_cast<long long>(rows), static_cast<long long>(b));
  return HSTRACE(DA_RC_INTERNAL);
}

// Lowers a row count that the stored blocks cannot back (a writer killed while it held rows in its buffers)
// to the rows they hold, and logs the correction. A count is never raised: rows beyond it were not counted
// with their column statistics, and an append replaces the blocks that hold them. A directory or vector
// that lost more than the last block, or a last block that cannot be read, refuses the open.
hs_rc_t count_stored_rows(da_vbcb_t *vb) {
  da_fcb_t *f = vb->fcb;
  int64_t there = 0;
  hs_rc_t rc = rows_stored(vb, f->hdr.rows, &there);
  if (rc != 0) return rc;
  if (there >= f->hdr.rows) return 0;
  hslog("davbload: Row count of %s is %lld, its blocks hold %lld rows\n", dsname(vb),
        static_cast<long long>(f->hdr.rows), static_cast<long long>(there));
  f->hdr.rows = there;
  if (f->mode != 0) f->dirty |= DA_DIRTY_DSHDR;
  return 0;
}

// The capacity of the first piece of a compressed block of s bytes (header included), or 0 when the block
// is stored plainly: no slack allowance, or (with 16-bit entries) a capacity the entry could not hold.
int32_t piece_cap(const da_vbcb_t *vb, int32_t s) {
  if (vb->G <= 0) return 0;
  int64_t cap = std::min<int64_t>(int64_t{s} + vb->G, vb->M) + DA_VBPIECE_HDR;
  if (!vb->head.width32 && cap > 32767) cap = 32767;
  return cap < int64_t{s} + DA_VBPIECE_HDR ? 0 : static_cast<int32_t>(cap);
}

void put_piecehdr(uint8_t *p, int64_t next, int32_t nextcap, int32_t len) {
  dale_put64(p, static_cast<uint64_t>(next));
  dale_put32(p + 8, static_cast<uint32_t>(nextcap));
  dale_put32(p + 12, static_cast<uint32_t>(len));
}

// Stores block n at the data file's end (plainly, or as one piece with slack) and records it.
hs_rc_t append_block(da_vbcb_t *vb, int64_t n, da_vbbuf_t *buf, const uint8_t *data, int32_t s, bool comp,
                     bool replace) {
  int64_t pos = -1;
  da_vbloc_t loc;
  hs_rc_t rc;
  const int32_t cap = comp ? piece_cap(vb, s) : 0;
  if (cap > 0) {
    // The encoded bytes already sit behind the 16 bytes of room in the compressed buffer.
    uint8_t *p = buf->cbuf.get();
    put_piecehdr(p, -1, cap, -s);
    std::memset(p + DA_VBPIECE_HDR + s, 0, static_cast<size_t>(cap - DA_VBPIECE_HDR - s));
    if ((rc = dwrite(vb, p, cap, &pos)) != 0) return rc;
    loc = {pos, cap, s};
  } else {
    if ((rc = dwrite(vb, data, s, &pos)) != 0) return rc;
    loc = {pos, s, s};
  }
  if ((rc = AddNewBlock(vb, n, loc, comp, replace)) != 0) return rc;
  buf->off = pos;
  return 0;
}

// Rewrites an existing block by filling its chain of pieces, adding an extension piece when it is too short.
hs_rc_t fill_chain(da_vbcb_t *vb, int64_t n, da_vbbuf_t *buf, const uint8_t *data, int32_t s, bool comp,
                   const da_vbloc_t &loc, bool piece, bool oldcomp) {
  hs_rc_t rc;
  int64_t fsize = 0;
  if ((rc = dsize(vb, &fsize)) != 0) return rc;
  auto &pcs = vb->pieces;
  pcs.clear();
  pcs.push_back({loc.off, loc.size, 0});
  bool ondisk = piece;   // the current piece has a header on disk that names its successor
  size_t appended = SIZE_MAX;
  int32_t remaining = s, done = 0;
  for (size_t k = 0;; ++k) {
    da_vbcb_t::piece &p = pcs[k];
    if (p.cap <= DA_VBPIECE_HDR) return corrupt(1348);
    p.len = std::min(p.cap - DA_VBPIECE_HDR, remaining);
    remaining -= p.len;
    done += p.len;
    if (remaining == 0) break;
    // Each piece carries at least one byte, so the walk ends after at most s pieces.
    bool hasnext = false;
    int64_t next = -1;
    int32_t ncap = 0;
    if (ondisk) {
      uint8_t h[DA_VBPIECE_HDR];
      if ((rc = dread(vb, h, DA_VBPIECE_HDR, p.off)) != 0) return rc;
      next = static_cast<int64_t>(dale_get64(h));
      ncap = static_cast<int32_t>(dale_get32(h + 8));
      hasnext = static_cast<int32_t>(dale_get32(h + 12)) >= 0;
    }
    if (hasnext) {
      if (next < 0 || ncap <= DA_VBPIECE_HDR || ncap > vb->M + DA_VBPIECE_HDR || next > fsize - ncap) {
        assert_line(1348);
        hslog("PutBlock: Bad piece chain: DS=%s vbn=%" PRId64 " piece=%d\n", dsname(vb), n, static_cast<int>(k));
        return HSTRACE(DA_RC_INTERNAL);
      }
      pcs.push_back({next, ncap, 0});
      continue;
    }
    ondisk = false;
    const int32_t cap = static_cast<int32_t>(std::min<int64_t>(int64_t{remaining} + vb->G, vb->M) + DA_VBPIECE_HDR);
    uint8_t h[DA_VBPIECE_HDR];
    put_piecehdr(h, -1, 0, -remaining);
    int64_t pos = -1;
    if ((rc = dwrite(vb, h, DA_VBPIECE_HDR, &pos)) != 0) return rc;
    int64_t at = -1;
    if ((rc = dwrite(vb, data + done, remaining, &at)) != 0) return rc;
    const int32_t slack = cap - DA_VBPIECE_HDR - remaining;
    if (slack > 0) {
      at = -1;
      if ((rc = dwrite(vb, vb->filler.data(), slack, &at)) != 0) return rc;
    }
    fsize = pos + cap;
    vb->head.npieces++;
    vb->head.minpiece = std::min(vb->head.minpiece, cap);
    vb->head.maxpiece = std::max(vb->head.maxpiece, cap);
    vb->flags |= DA_VBF_HEAD;
    appended = pcs.size();
    pcs.push_back({pos, cap, 0});
  }
  // Headers and data of every piece, in place; the piece just appended already holds its final bytes.
  done = 0;
  for (size_t k = 0; k < pcs.size(); ++k) {
    const da_vbcb_t::piece &p = pcs[k];
    const bool last = k + 1 == pcs.size();
    if (k != appended) {
      uint8_t h[DA_VBPIECE_HDR];
      put_piecehdr(h, last ? -1 : pcs[k + 1].off, last ? 0 : pcs[k + 1].cap, last ? -p.len : p.len);
      int64_t at = p.off;
      if ((rc = dwrite(vb, h, DA_VBPIECE_HDR, &at)) != 0) return rc;
      at = p.off + DA_VBPIECE_HDR;
      if ((rc = dwrite(vb, data + done, p.len, &at)) != 0) return rc;
    }
    done += p.len;
  }
  const uint32_t i = static_cast<uint32_t>(n % vb->head.entries);
  uint8_t *img = vb->vec.img.get();
  if (comp != oldcomp) {
    if ((rc = vec_setlen(vb, img, i, comp ? loc.size : -loc.size)) != 0) return rc;
    if ((rc = vec_patch(vb, lens_at(vb) + lenwidth(vb) * i, lenwidth(vb))) != 0) return rc;
  }
  if (!piece) {
    vec_setbit(vb, img, i, true);
    if ((rc = vec_patch(vb, bits_at(vb) + 4u * (i / 32), 4)) != 0) return rc;
  }
  if (pcs.size() > vb->head.longest) {
    vb->head.longest = static_cast<uint32_t>(pcs.size());
    vb->head.longestblk = static_cast<uint32_t>(n);
    vb->flags |= DA_VBF_HEAD;
  }
  buf->off = loc.off;
  return 0;
}

hs_rc_t put_block(da_vbcb_t *vb, da_vbbuf_t *buf) {
  const int64_t n = buf->blk;
  const int32_t c = buf->count;
  const uint8_t *src = buf->lent != nullptr ? buf->lent : buf->rows.get();
  const int64_t raw = int64_t{c} * vb->L;
  if (n < 0 || raw > vb->blocksize) return corrupt(__LINE__);
  bool comp = false;
  int32_t s = static_cast<int32_t>(raw);
  const uint8_t *data = src;
  if (vb->xc != nullptr && vb->xc->xc->ops.encode != nullptr) {
    int64_t out = vb->M;
    uint8_t *dst = buf->cbuf.get() + DA_VBPIECE_HDR;
    int r = vb->xc->xc->ops.encode(vb->xc->state, n & 0x7fffffff, src, raw, dst, &out);
    if (r == DA_XC_DONE) {
      if (out > vb->M) return HSTRACE(DA_RC_ENCSIZE);
      if (out <= 0) return HSTRACE(DA_RC_ENCODE);
      comp = true;
      s = static_cast<int32_t>(out);
      data = dst;
    } else if (r != DA_XC_KEEP) {
      return HSTRACE(DA_RC_ENCODE);
    }
  }
  if (n > vb->highest || vb->highest == DA_VB_NONE) {
    if (buf != &vb->buf2) assert_line(1137);
    // A block beyond the row count may still have the entry of a writer killed before it counted the
    // block's rows: the new block replaces it.
    hs_rc_t rc = append_block(vb, n, buf, data, s, comp, true);
    if (rc == 0) vb->highest = n;
    return rc;
  }
  da_vbloc_t loc;
  bool piece = false, oldcomp = false;
  hs_rc_t rc = davbloc(vb, n, &vb->vec, &loc, &piece, &oldcomp);
  // A block the row count covers but the directory lacks (its writer ended before storing it) is stored
  // as a new one.
  if (rc == DA_RC_VBEOF) return append_block(vb, n, buf, data, s, comp, false);
  if (rc != 0) return rc;
  // Rows appended to the stored last block: the block is stored anew at the file's end and the stored copy,
  // whose rows a header may count, stays untouched until the vector names the new one. Rewritten in place,
  // a writer killed before its vector reached the file would leave the old entry over new bytes.
  if (n * vb->R + buf->count > vb->stored) return append_block(vb, n, buf, data, s, comp, true);
  const int32_t S = loc.size;
  if (!piece && s == S) {
    int64_t at = loc.off;
    if ((rc = dwrite(vb, data, s, &at)) != 0) return rc;
    if (comp != oldcomp) {
      const uint32_t i = static_cast<uint32_t>(n % vb->head.entries);
      if ((rc = vec_setlen(vb, vb->vec.img.get(), i, comp ? S : -S)) != 0) return rc;
      if ((rc = vec_patch(vb, lens_at(vb) + lenwidth(vb) * i, lenwidth(vb))) != 0) return rc;
    }
    buf->off = loc.off;
    return 0;
  }
  int64_t fsize = 0;
  if (!piece && (rc = dsize(vb, &fsize)) != 0) return rc;
  if (!piece && loc.off + S == fsize) {
    // The block is the last thing in the data file: it is rewritten at its offset and may grow there.
    const int32_t cap = comp ? piece_cap(vb, s) : 0;
    const uint8_t *bytes = data;
    int32_t total = s;
    if (cap > 0) {
      uint8_t *p = buf->cbuf.get();
      put_piecehdr(p, loc.off, cap, -s);
      std::memset(p + DA_VBPIECE_HDR + s, 0, static_cast<size_t>(cap - DA_VBPIECE_HDR - s));
      bytes = p;
      total = cap;
    }
    if (total > S) {
      int64_t at = loc.off + S;
      if ((rc = dwrite(vb, bytes + S, total - S, &at)) != 0) return rc;
    }
    int64_t at = loc.off;
    if ((rc = dwrite(vb, bytes, std::min(total, S), &at)) != 0) return rc;
    da_vbloc_t nl{loc.off, total, s};
    if ((rc = AddNewBlock(vb, n, nl, comp, true)) != 0) return rc;
    buf->off = loc.off;
    return 0;
  }
  if (!piece && S <= DA_VBPIECE_HDR) return append_block(vb, n, buf, data, s, comp, true);
  return fill_chain(vb, n, buf, data, s, comp, loc, piece, oldcomp);
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------------------
void vbhead_encode(const da_vbhead_t &r, uint8_t out[DA_VBHEAD_LEN]) {
  std::memset(out, 0, DA_VBHEAD_LEN);
  dale_put32(out, r.word);
  dale_put32(out + 4, r.length);
  dale_put64(out + 8, static_cast<uint64_t>(r.root));
  dale_put32(out + 16, r.vecsize);
  dale_put32(out + 20, r.width32);
  dale_put32(out + 24, r.levels);
  dale_put32(out + 28, r.npieces);
  dale_put32(out + 32, r.longest);
  dale_put32(out + 36, r.longestblk);
  dale_put32(out + 40, static_cast<uint32_t>(r.minpiece));
  dale_put32(out + 44, static_cast<uint32_t>(r.maxpiece));
  dale_put64(out + 48, static_cast<uint64_t>(r.newest));
  dale_put32(out + 56, r.entries);
}

hs_rc_t vbhead_decode(const uint8_t *in, size_t len, da_vbhead_t *r) {
  if (len < static_cast<size_t>(DA_VBHEAD_LEN)) return HSTRACE(DA_RC_INTERNAL);
  da_vbhead_t h;
  h.word = dale_get32(in);
  h.length = dale_get32(in + 4);
  h.root = static_cast<int64_t>(dale_get64(in + 8));
  h.vecsize = dale_get32(in + 16);
  h.width32 = dale_get32(in + 20);
  h.levels = dale_get32(in + 24);
  h.npieces = dale_get32(in + 28);
  h.longest = dale_get32(in + 32);
  h.longestblk = dale_get32(in + 36);
  h.minpiece = static_cast<int32_t>(dale_get32(in + 40));
  h.maxpiece = static_cast<int32_t>(dale_get32(in + 44));
  h.newest = static_cast<int64_t>(dale_get64(in + 48));
  h.entries = dale_get32(in + 56);
  const uint32_t level = h.word >> 16;
  if (level < 0x0500 || level > 0x0501 || h.length != static_cast<uint32_t>(DA_VBHEAD_LEN))
    return HSTRACE(DA_RC_INTERNAL);
  if (h.variant() < 2) h.entries = 2048;  // older headers: fixed vectors, no link
  if (h.root < 0 || h.width32 > 1 || h.levels < 1 || h.levels > DA_VB_MAXLEVELS) return HSTRACE(DA_RC_INTERNAL);
  if (h.entries < 1 || h.entries > (1u << 20)) return HSTRACE(DA_RC_INTERNAL);
  const uint64_t need = 8ull * h.entries + (h.width32 ? 4ull : 2ull) * h.entries + 4ull * ((h.entries + 31) / 32) + 8;
  if (h.vecsize < need || h.vecsize > need + 4096 || h.vecsize > (1u << 26)) return HSTRACE(DA_RC_INTERNAL);
  *r = h;
  return 0;
}

da_vbgeom_t davbgeom(int64_t rowsperblock, int64_t blockmax) {
  da_vbgeom_t g;
  const int64_t R = std::max<int64_t>(rowsperblock, 1);
  int64_t e = 2147483647 / (R * 1048576);
  e = (e + 31) / 32 * 32;
  g.entries = static_cast<uint32_t>(std::max<int64_t>(32, e));
  // A stored length entry holds the capacity of a block's first piece, which reaches the block limit plus
  // the 16-byte piece header: 16-bit entries only when that always fits.
  g.width32 = blockmax + DA_VBPIECE_HDR > 32767 ? 1 : 0;
  const int64_t size = int64_t{g.entries} * 8 + int64_t{g.entries} * (g.width32 ? 4 : 2) + (g.entries + 31) / 32 * 4 + 8;
  g.vecsize = static_cast<uint32_t>((size + 7) / 8 * 8);
  return g;
}

// ---- create, load, reload, flush, release ----------------------------------------------------------------
hs_rc_t davbcreate(da_fcb_t *fcb, da_xcinst_t *xc) {
  if (fcb->vbcb != nullptr) return HSTRACE(DA_RC_INTERNAL);
  da_vbcb_t *vb = new (std::nothrow) da_vbcb_t;
  if (vb == nullptr) return HSTRACE(DA_RC_NOMEM);
  hs_rc_t rc = setup(vb, fcb, xc);
  if (rc != 0) {
    release(vb);
    return rc;
  }
  const da_vbgeom_t g = davbgeom(vb->R, vb->M);
  vb->head = da_vbhead_t{};
  vb->head.entries = g.entries;
  vb->head.width32 = g.width32;
  vb->head.vecsize = g.vecsize;
  if ((rc = alloc_dirs(vb)) != 0 || (rc = vec_alloc(vb, &vb->vec)) != 0) {
    release(vb);
    return rc;
  }
  da_vbcb_t::dircache &root = *vb->dirs[0];
  dir_init(root.img, 0);
  int64_t off = -1;
  if ((rc = mwrite(vb, root.img, DA_VBDIR_LEN, &off)) != 0) {
    release(vb);
    return rc;
  }
  root.off = off;
  vb->head.root = off;
  uint8_t b[DA_VBHEAD_LEN > DA_DSFHEAD_LEN ? DA_VBHEAD_LEN : DA_DSFHEAD_LEN];
  vbhead_encode(vb->head, b);
  off = -1;
  if ((rc = mwrite(vb, b, DA_VBHEAD_LEN, &off)) != 0) {
    release(vb);
    return rc;
  }
  vb->headoff = off;
  fcb->dsfhead.slot[DA_SLOT_VBHEAD] = off;
  dsfhead_encode(fcb->dsfhead, b);
  off = fcb->diroff;
  if ((rc = mwrite(vb, b, DA_DSFHEAD_LEN, &off)) != 0) {
    fcb->dsfhead.slot[DA_SLOT_VBHEAD] = -1;
    release(vb);
    return rc;
  }
  vb->highest = DA_VB_NONE;
  fcb->vbcb = vb;
  return 0;
}

hs_rc_t davbload(da_fcb_t *fcb, da_xcinst_t *xc) {
  if (fcb->vbcb != nullptr) return 0;
  const int64_t at = fcb->dsfhead.slot[DA_SLOT_VBHEAD];
  if (at < 0) return 0;
  da_vbcb_t *vb = new (std::nothrow) da_vbcb_t;
  if (vb == nullptr) return HSTRACE(DA_RC_NOMEM);
  vb->headoff = at;
  hs_rc_t rc = setup(vb, fcb, xc);
  if (rc == 0) rc = read_head(vb);
  if (rc == 0) rc = vec_alloc(vb, &vb->vec);
  if (rc != 0) {
    release(vb);
    return rc;
  }
  if ((rc = count_stored_rows(vb)) != 0) {
    release(vb);
    return rc;
  }
  set_highest(vb);
  fcb->vbcb = vb;
  return 0;
}

hs_rc_t davbreload(da_fcb_t *fcb) {
  da_vbcb_t *vb = fcb->vbcb;
  if (vb == nullptr) return 0;
  vblock g(vb);
  set_highest(vb);
  vb->buf1.empty();
  vb->buf2.empty();
  vb->cur = &vb->buf2;
  vb->vec.forget();
  vb->vec.changed = false;
  for (da_vbcur_t *c : vb->cursors) {
    c->vec.forget();
    c->buf.empty();
  }
  return read_head(vb);
}

hs_rc_t davbflush(da_fcb_t *fcb) {
  da_vbcb_t *vb = fcb->vbcb;
  if (vb == nullptr) return 0;
  hs_rc_t rc;
  const char *nm = dsname(vb);
  if (vb->buf1.changed) {
    if (vb->buf2.changed && vb->buf2.blk == vb->buf1.blk) assert_line(2582);
    if ((rc = PutBlock(vb, &vb->buf1)) != 0) {
      hslog("daflvbcb: Unable to flush block on %s: Reason=%s\n", nm, hserrtxt(rc));
      return rc;
    }
  }
  if (vb->buf2.changed && (rc = PutBlock(vb, &vb->buf2)) != 0) {
    hslog("daflvbcb: Unable to flush block on %s: Reason=%s\n", nm, hserrtxt(rc));
    return rc;
  }
  if ((rc = vec_write(vb, &vb->vec)) != 0) {
    hslog("daflvbcb: Unable to flush VBVEC on %s: Reason=%s\n", nm, hserrtxt(rc));
    return rc;
  }
  if (vb->flags & DA_VBF_HEAD) {
    if ((rc = write_head(vb)) != 0) {
      hslog("daflvbcb: Unable to flush VBHEAD on %s Reason=%s\n", nm, hserrtxt(rc));
      return rc;
    }
    vb->flags &= ~DA_VBF_HEAD;
  }
  if (fcb->dirty & DA_DIRTY_DSHDR) {
    if ((rc = dawrhdr(fcb)) != 0) {
      hslog("daflvbcb: Unable to flush XOEHEAD on %s: Reason=%s\n", nm, hserrtxt(rc));
      return rc;
    }
    fcb->dirty &= ~DA_DIRTY_DSHDR;
  }
  return 0;
}

hs_rc_t daflvbcb(da_fcb_t *fcb) {
  da_vbcb_t *vb = fcb->vbcb;
  if (vb == nullptr) return 0;
  hs_rc_t rc = fcb->mode != 0 ? davbflush(fcb) : 0;
  fcb->vbcb = nullptr;
  release(vb);
  return rc;
}

void davbdrop(da_fcb_t *fcb) {
  release(fcb->vbcb);
  fcb->vbcb = nullptr;
}

hs_rc_t davbbufs(da_vbcb_t *vb) {
  if (vb->buffers) return 0;
  const size_t rows = (static_cast<size_t>(vb->blocksize) + 7) / 8 * 8;
  const size_t comp = (static_cast<size_t>(vb->M) + DA_VBPIECE_HDR + 7) / 8 * 8;
  for (da_vbbuf_t *b : {&vb->buf1, &vb->buf2}) {
    b->rows.reset(new (std::nothrow) uint8_t[rows]);
    b->cbuf.reset(new (std::nothrow) uint8_t[comp]);
    if (!b->rows || !b->cbuf) return HSTRACE(DA_RC_NOMEM);
    b->empty();
  }
  vb->cur = &vb->buf2;
  vb->buffers = true;
  return 0;
}

// ---- location and reading ------------------------------------------------------------------------------------
hs_rc_t GetBlockOffset(da_vbcb_t *vb, int64_t v, int64_t *off) {
  vblock g(vb);
  if (v < 0) return DA_RC_VBEOF;
  int64_t span = vb->capacity / DA_VBDIR_MAX;
  int64_t cur = vb->head.root;
  for (int32_t level = static_cast<int32_t>(vb->head.levels) - 1; level >= 0; --level) {
    hs_rc_t rc = load_dir(vb, level, cur, false);
    if (rc != 0) return rc;
    const uint8_t *d = vb->dirs[static_cast<size_t>(level)]->img;
    const int64_t index = v / span;
    if (index >= dir_count(d)) return DA_RC_VBEOF;
    cur = dir_entry(d, static_cast<int>(index));
    if (cur < 0) return corrupt(__LINE__);
    v %= span;
    span /= DA_VBDIR_MAX;
  }
  *off = cur;
  return 0;
}

hs_rc_t davbloc(da_vbcb_t *vb, int64_t n, da_vbvec_t *vec, da_vbloc_t *loc, bool *piece, bool *comp) {
  if (n < 0) return DA_RC_VBEOF;
  const int64_t E = vb->head.entries;
  const int64_t v = n / E;
  hs_rc_t rc;
  if (vec->vecno != v || vec->off < 0) {
    int64_t off = -1;
    if (vb->head.variant() >= 2 && vec->off >= 0 && v == vec->vecno + 1)
      off = static_cast<int64_t>(dale_get64(vec->img.get() + link_at(vb)));
    if (off < 0 && (rc = GetBlockOffset(vb, v, &off)) != 0) return rc;
    if ((rc = vec_load(vb, vec, off, v)) != 0) return rc;
  }
  const uint32_t i = static_cast<uint32_t>(n % E);
  const uint8_t *img = vec->img.get();
  const int64_t o = vec_off(vb, img, i);
  if (o == -1) return DA_RC_VBEOF;
  const int32_t len = vec_len(vb, img, i);
  const int64_t size = len < 0 ? -int64_t{len} : len;
  if (o < 0 || size == 0 || size > int64_t{vb->M} + DA_VBPIECE_HDR) {
    hslog("davbloc: Bad vector entry: DS=%s vbn=%" PRId64 " offset=%" PRId64 " length=%d\n", dsname(vb), n, o, len);
    return HSTRACE(DA_RC_INTERNAL);
  }
  loc->off = o;
  loc->size = static_cast<int32_t>(size);
  loc->datalen = loc->size;
  *comp = len > 0;
  *piece = vec_bit(vb, img, i);
  return 0;
}

hs_rc_t GetBlock(da_vbcb_t *vb, int64_t n, const da_vbloc_t &loc, bool piece, bool comp, uint8_t *rows,
                 uint8_t *cbuf, int32_t *len) {
  uint8_t *dest = comp ? cbuf + DA_VBPIECE_HDR : rows;
  const int32_t limit = comp ? vb->M : vb->blocksize;
  int32_t got = 0;
  hs_rc_t rc;
  if (!piece) {
    if (loc.size > limit) return corrupt(762);
    if ((rc = dread(vb, dest, loc.size, loc.off)) != 0) return rc;
    got = loc.size;
  } else {
    int64_t poff = loc.off;
    int32_t cap = loc.size;
    // Every piece but the last carries at least one byte and the bytes gathered are bounded by the limit,
    // so a damaged chain (a loop included) ends with a status.
    for (;;) {
      if (cap <= DA_VBPIECE_HDR || cap > vb->M + DA_VBPIECE_HDR || poff < 0) return corrupt(762);
      uint8_t h[DA_VBPIECE_HDR];
      if ((rc = dread(vb, h, DA_VBPIECE_HDR, poff)) != 0) return rc;
      const int32_t dl = static_cast<int32_t>(dale_get32(h + 12));
      const bool last = dl < 0;
      const int64_t d = last ? -int64_t{dl} : dl;
      if (d > cap - DA_VBPIECE_HDR || (d == 0 && !last) || got + d > limit) return corrupt(762);
      if (d > 0 && (rc = dread(vb, dest + got, static_cast<int32_t>(d), poff + DA_VBPIECE_HDR)) != 0) return rc;
      got += static_cast<int32_t>(d);
      if (last) break;
      poff = static_cast<int64_t>(dale_get64(h));
      cap = static_cast<int32_t>(dale_get32(h + 8));
    }
  }
  int64_t out = got;
  if (comp) {
    if (vb->xc == nullptr || vb->xc->xc->ops.decode == nullptr) return HSTRACE(DA_RC_DECODE);
    out = vb->blocksize;
    if (vb->xc->xc->ops.decode(vb->xc->state, n & 0x7fffffff, dest, got, rows, &out) != DA_XC_DONE)
      return HSTRACE(DA_RC_DECODE);
  }
  if (out <= 0 || out > vb->blocksize || out % vb->L != 0) {
    assert_line(812);
    hslog("GetBlock: Bad length: DS=%s VBN=%d Obslen=%d Blocklen=%d\n", dsname(vb), static_cast<int>(n), vb->L,
          static_cast<int>(out));
    return HSTRACE(DA_RC_INTERNAL);
  }
  *len = static_cast<int32_t>(out);
  return 0;
}

// ---- adding blocks ----------------------------------------------------------------------------------------------
hs_rc_t AddNewLevel(da_vbcb_t *vb) {
  if (vb->head.levels >= DA_VB_MAXLEVELS) return corrupt(__LINE__);
  std::unique_ptr<da_vbcb_t::dircache> d(new (std::nothrow) da_vbcb_t::dircache);
  if (!d) return HSTRACE(DA_RC_NOMEM);
  const int32_t level = static_cast<int32_t>(vb->head.levels);
  dir_init(d->img, level);
  dir_set(d->img, 0, vb->head.root);
  dale_put32(d->img + 4, 1);
  int64_t off = -1;
  hs_rc_t rc = mwrite(vb, d->img, DA_VBDIR_LEN, &off);
  if (rc != 0) return rc;
  const int64_t oldroot = vb->head.root;
  vb->head.root = off;
  vb->head.levels++;
  if ((rc = write_head(vb)) != 0) {
    vb->head.root = oldroot;
    vb->head.levels--;
    hs_rc_t rc2 = write_head(vb);
    if (rc2 != 0) {
      assert_line(376);
      hslog("AddNewLevel: Restore of da_vbhead_t failed: DS=%s Reason=%s\n", dsname(vb), hserrtxt(rc2));
      return HSTRACE(DA_RC_CLOSED);
    }
    return rc;
  }
  d->off = off;
  vb->dirs.push_back(std::move(d));
  vb->capacity *= DA_VBDIR_MAX;
  return 0;
}

hs_rc_t AddNewBlock(da_vbcb_t *vb, int64_t n, const da_vbloc_t &loc, bool comp, bool replace) {
  vblock g(vb);
  const int64_t E = vb->head.entries;
  const int64_t v = n / E;
  hs_rc_t rc;
  while (v >= vb->capacity)
    if ((rc = AddNewLevel(vb)) != 0) return rc;
  int64_t span = vb->capacity / DA_VBDIR_MAX;
  int64_t cur = vb->head.root, vv = v;
  const char *nm = dsname(vb);
  for (int32_t level = static_cast<int32_t>(vb->head.levels) - 1; level >= 1; --level) {
    if ((rc = load_dir(vb, level, cur, true)) != 0) return rc;
    uint8_t *d = vb->dirs[static_cast<size_t>(level)]->img;
    const int32_t count = dir_count(d);
    const int64_t index = vv / span;
    if (index == count) {
      if (count >= DA_VBDIR_MAX) {
        assert_line(486);
        hslog("AddNewBlock: VBDIR overflow: DS=%s vbn=%" PRId64 " level=%d\n", nm, n, level);
        return HSTRACE(DA_RC_INTERNAL);
      }
      da_vbcb_t::dircache &child = *vb->dirs[static_cast<size_t>(level - 1)];
      child.off = -1;
      dir_init(child.img, level - 1);
      int64_t off = -1;
      if ((rc = mwrite(vb, child.img, DA_VBDIR_LEN, &off)) != 0) return rc;
      child.off = off;
      dir_set(d, count, off);
      dale_put32(d + 4, static_cast<uint32_t>(count + 1));
      if ((rc = write_dir(vb, level)) != 0) {
        vb->dirs[static_cast<size_t>(level)]->off = -1;
        return rc;
      }
      cur = off;
    } else if (index > count) {
      return corrupt(__LINE__);
    } else {
      cur = dir_entry(d, static_cast<int>(index));
    }
    vv %= span;
    span /= DA_VBDIR_MAX;
  }
  if ((rc = load_dir(vb, 0, cur, true)) != 0) return rc;
  uint8_t *leaf = vb->dirs[0]->img;
  const int32_t count = dir_count(leaf);
  const uint32_t i = static_cast<uint32_t>(n % E);
  da_vbvec_t &vec = vb->vec;
  if (vv < count) {
    if ((rc = vec_load(vb, &vec, dir_entry(leaf, static_cast<int>(vv)), v)) != 0) return rc;
    if (!replace && vec_off(vb, vec.img.get(), i) != -1) {
      assert_line(653);
      hslog("AddNewBlock: VBVEC slot in use: DS=%s vbn=%" PRId64 " ic=%d vecic=%d\n", nm, n, static_cast<int>(vv), i);
      return HSTRACE(DA_RC_INTERNAL);
    }
    if ((rc = vec_setlen(vb, vec.img.get(), i, comp ? loc.size : -loc.size)) != 0) return rc;
    dale_put64(vec.img.get() + 8u * i, static_cast<uint64_t>(loc.off));
    vec_setbit(vb, vec.img.get(), i, loc.size != loc.datalen);
    vec.changed = true;
  } else if (vv == count) {
    if (i != 0) {
      assert_line(525);
      hslog("AddNewBlock: Bad vecic: DS=%s vbn=%" PRId64 " ic=%d vecic=%d\n", nm, n, static_cast<int>(vv), i);
      return HSTRACE(DA_RC_INTERNAL);
    }
    if (count >= DA_VBDIR_MAX) {
      assert_line(534);
      hslog("AddNewBlock: VBDIR overflow: DS=%s vbn=%" PRId64 " level=%d\n", nm, n, 0);
      return HSTRACE(DA_RC_INTERNAL);
    }
    if ((rc = vec_write(vb, &vec)) != 0) return rc;
    vec.forget();
    uint8_t *img = vec.img.get();
    vec_init(vb, img);
    if ((rc = vec_setlen(vb, img, i, comp ? loc.size : -loc.size)) != 0) return rc;
    dale_put64(img, static_cast<uint64_t>(loc.off));
    vec_setbit(vb, img, i, loc.size != loc.datalen);
    int64_t off = -1;
    if ((rc = mwrite(vb, img, static_cast<int32_t>(vb->head.vecsize), &off)) != 0) return rc;
    vec.off = off;
    vec.vecno = v;
    vec.changed = false;
    dir_set(leaf, count, off);
    dale_put32(leaf + 4, static_cast<uint32_t>(count + 1));
    if ((rc = write_dir(vb, 0)) != 0) {
      vb->dirs[0]->off = -1;
      return rc;
    }
    if (vb->head.variant() >= 2) {
      // The vector before this one links to it. It is found through the directory: VBHEAD's newest may
      // lag behind the directory when a writer was killed before its header reached the file.
      int64_t prev = -1;
      if (v > 0 && (rc = GetBlockOffset(vb, v - 1, &prev)) != 0 && rc != DA_RC_VBEOF) return rc;
      if (prev >= 0) {
        uint8_t w[8];
        dale_put64(w, static_cast<uint64_t>(off));
        int64_t at = prev + static_cast<int64_t>(link_at(vb));
        if ((rc = mwrite(vb, w, 8, &at)) != 0) return rc;
      }
      vb->head.newest = off;
      vb->flags |= DA_VBF_HEAD;
    }
  } else {
    return corrupt(__LINE__);
  }
  return 0;
}

hs_rc_t PutBlock(da_vbcb_t *vb, da_vbbuf_t *buf) {
  if (buf->count <= 0) return 0;
  hs_rc_t rc = put_block(vb, buf);
  if (rc == 0) {
    buf->changed = false;
    vb->stored = std::max(vb->stored, buf->blk * vb->R + buf->count);
  }
  forget_vector(vb, buf->blk / vb->head.entries);
  return rc;
}

// ---- the row cursor ---------------------------------------------------------------------------------------------
namespace {

constexpr hs_rc_t DA_RC_BADBUF = hs_rc(0x80000220);

da_vbcb_t *vbof(const da_iocb_t *cb) { return daiofcb(cb)->vbcb; }

// The cursor's own block buffer and vector image, made on first use.
hs_rc_t own_bufs(da_vbcb_t *vb, da_viocb_t *c) {
  da_vbbuf_t &b = c->own.buf;
  if (!b.rows) {
    b.rows.reset(new (std::nothrow) uint8_t[(static_cast<size_t>(vb->blocksize) + 7) / 8 * 8]);
    b.cbuf.reset(new (std::nothrow) uint8_t[(static_cast<size_t>(vb->M) + DA_VBPIECE_HDR + 7) / 8 * 8]);
    if (!b.rows || !b.cbuf) {
      b.rows.reset();
      return HSTRACE(DA_RC_NOMEM);
    }
    b.empty();
  }
  return vec_alloc(vb, &c->own.vec);
}

// Reads block b into a buffer through vector cache `vec`; the buffer is left empty on failure.
hs_rc_t load_block(da_vbcb_t *vb, int64_t b, da_vbvec_t *vec, da_vbbuf_t *buf) {
  buf->empty();
  da_vbloc_t loc;
  bool piece = false, comp = false;
  hs_rc_t rc = davbloc(vb, b, vec, &loc, &piece, &comp);
  int32_t len = 0;
  if (rc == 0) rc = GetBlock(vb, b, loc, piece, comp, buf->rows.get(), buf->cbuf.get(), &len);
  if (rc != 0) return rc;
  buf->blk = b;
  buf->first = b * vb->R + 1;
  buf->count = len / vb->L;
  buf->off = loc.off;
  return 0;
}

// A block read for writing keeps only the rows the table counts: rows beyond them are what a killed writer
// left, and the rows appended next take their places.
void keep_counted(da_vbcb_t *vb, da_vbbuf_t *buf) {
  const int64_t counted = vb->fcb->hdr.rows - buf->first + 1;
  if (counted >= 0 && buf->count > counted) buf->count = static_cast<int32_t>(counted);
}

// Stores a buffer; buffer 2 holding a whole block is emptied after it.
hs_rc_t store(da_vbcb_t *vb, da_vbbuf_t *buf) {
  hs_rc_t rc = PutBlock(vb, buf);
  if (rc == 0 && buf == &vb->buf2 && buf->count == vb->R) buf->empty();
  return rc;
}

// Makes block b the current buffer's block: a buffer already holding it, buffer 2 for a block never stored,
// else buffer 1 read from the file. A changed buffer is stored before it is given another block.
hs_rc_t take_block(da_vbcb_t *vb, int64_t b, da_vbbuf_t **out) {
  da_vbbuf_t *cur = nullptr;
  if (vb->buf1.blk == b) cur = &vb->buf1;
  else if (vb->buf2.blk == b) cur = &vb->buf2;
  if (cur == nullptr) {
    const bool isnew = vb->highest == DA_VB_NONE || b > vb->highest;
    da_vbbuf_t *target = isnew ? &vb->buf2 : &vb->buf1;
    hs_rc_t rc;
    if (vb->cur != nullptr && vb->cur != target && vb->cur->changed && vb->cur->count == vb->R &&
        (rc = store(vb, vb->cur)) != 0)
      return rc;
    if (target->changed && (rc = PutBlock(vb, target)) != 0) return rc;
    if (isnew) {
      target->empty();
      target->blk = b;
      target->first = b * vb->R + 1;
    } else if ((rc = load_block(vb, b, &vb->vec, target)) != 0) {
      return rc;
    } else {
      keep_counted(vb, target);
    }
    cur = target;
  }
  vb->cur = cur;
  *out = cur;
  return 0;
}

// Copies k rows from `row` on into `out`: from a changed buffer of the control block, else from the file
// (whole blocks straight into `out`, parts through the cursor's own buffer). *done: rows copied.
hs_rc_t read_rows(da_viocb_t *c, da_vbcb_t *vb, int64_t row, int64_t k, uint8_t *out, int64_t *done) {
  *done = 0;
  const int64_t R = vb->R, L = vb->L, E = vb->head.entries;
  hs_rc_t rc = own_bufs(vb, c);
  if (rc != 0) return rc;
  while (*done < k) {
    const int64_t b = (row - 1) / R, idx = (row - 1) % R, want = k - *done;
    const da_vbbuf_t *hb = nullptr;
    if (vb->buf1.changed && vb->buf1.blk == b) hb = &vb->buf1;
    else if (vb->buf2.changed && vb->buf2.blk == b) hb = &vb->buf2;
    int64_t n = 0;
    if (hb != nullptr) {
      if (idx >= hb->count) {
        assert_line(1558);
        hslog("CopyBlock: DS=%s vbn=%d curobs=%d blockobs=%d numobs=%d\n", dsname(vb), static_cast<int>(b),
              static_cast<int>(row), static_cast<int>(hb->first), hb->count);
        return HSTRACE(DA_RC_INTERNAL);
      }
      n = std::min<int64_t>(hb->count - idx, want);
      std::memcpy(out + *done * L, hb->rows.get() + idx * L, static_cast<size_t>(n * L));
    } else {
      da_vbvec_t *vc = (vb->vec.off >= 0 && vb->vec.vecno == b / E) ? &vb->vec : &c->own.vec;
      if (idx == 0 && want >= R) {
        da_vbloc_t loc;
        bool piece = false, comp = false;
        int32_t len = 0;
        if ((rc = davbloc(vb, b, vc, &loc, &piece, &comp)) != 0 ||
            (rc = GetBlock(vb, b, loc, piece, comp, out + *done * L, c->own.buf.cbuf.get(), &len)) != 0)
          return rc == DA_RC_VBEOF ? HSTRACE(DA_RC_INTERNAL) : rc;
        n = len / L;
      } else {
        if (c->own.buf.blk != b && (rc = load_block(vb, b, vc, &c->own.buf)) != 0)
          return rc == DA_RC_VBEOF ? HSTRACE(DA_RC_INTERNAL) : rc;
        if (idx >= c->own.buf.count) {
          hslog("GetBlock: Short block: DS=%s VBN=%d rows=%d row=%" PRId64 "\n", dsname(vb), static_cast<int>(b),
                c->own.buf.count, row);
          return HSTRACE(DA_RC_INTERNAL);
        }
        n = std::min<int64_t>(c->own.buf.count - idx, want);
        std::memcpy(out + *done * L, c->own.buf.rows.get() + idx * L, static_cast<size_t>(n * L));
      }
    }
    *done += n;
    row += n;
  }
  return 0;
}

// The next reusable block: from the cursor's candidate on, then once from block 0 up to it, so that a run
// of refills scans the blocks once instead of from block 0 after every refill. A block is reusable when all
// its rows are deleted, or when it is the last block and its deleted rows reach the last row.
bool find_reusable(da_viocb_t *c, da_vbcb_t *vb, int64_t *blk) {
  da_fcb_t *fcb = vb->fcb;
  const int64_t N = fcb->hdr.rows, R = vb->R;
  if (fcb->dmap == nullptr || fcb->hdr.deleted <= 0 || N <= 0) {
    vb->flags &= ~DA_VBF_REUSE;
    return false;
  }
  const int64_t last = (N - 1) / R;
  for (int pass = 0; pass < 2; ++pass) {
    const int64_t from = pass == 0 ? std::max<int64_t>(c->nextreuse, 0) : 0;
    const int64_t to = pass == 0 ? last : std::min(c->nextreuse - 1, last);
    for (int64_t b = from; b <= to; ++b) {
      int64_t cnt = 0;
      if (dadmcount(&fcb->dmhost, fcb->dmap, b * R + 1, &cnt) != 0) continue;
      if (cnt >= R || (b == last && b * R + cnt >= N)) {
        c->nextreuse = b + 1;
        vb->flags |= DA_VBF_REUSE;
        *blk = b;
        return true;
      }
    }
  }
  c->nextreuse = 0;
  vb->flags &= ~DA_VBF_REUSE;
  return false;
}

// The element writer of davwritev: column statistics, then the refill of a reusable block or WriteAll.
hs_rc_t write_elem(da_iocb_t *cb, da_iovec_t *el) {
  da_fcb_t *fcb = daiofcb(cb);
  // An element holds at most the rows of the buffer given to DASETBUF.
  if (el->count < 0 || el->count > cb->rowsperbuf) return HSTRACE(DA_RC_BADBUF);
  if (fcb->hdr.flags & DA_HF_MINMAX) {
    hs_rc_t rc = daiominmax(cb, el);
    if (rc != 0) return rc;
  }
  if ((cb->flags & DA_IOF_INREUSE) && daiodeleted(cb) > 0) return davreuse(cb, el);
  const da_dshdr_t &h = fcb->hdr;
  const int64_t rpp = h.partsize <= 0 ? 0 : h.rowsperpart > 0 ? h.rowsperpart : std::max<int64_t>(h.partsize / std::max<int64_t>(h.rowlen, 1), 1);
  if (rpp <= 0 || el->count <= 0) return WriteAll(cb, el);
  // A table with a partition size: appends that reach a partition boundary start a new data partition, after
  // storing what is still buffered so that it stays in the partition before.
  const int64_t L = h.rowlen;
  da_iovec_t sub = *el;
  int64_t left = el->count;
  uint8_t *p = static_cast<uint8_t *>(el->buf);
  while (left > 0) {
    const int64_t row = cb->currow;
    const int64_t piece = std::min(left, ((row - 1) / rpp + 1) * rpp - row + 1);
    if (row > h.rows && row > 1 && (row - 1) % rpp == 0) {
      da_vbcb_t *vb = fcb->vbcb;
      hs_rc_t rc = 0;
      if (vb->buf2.changed) rc = store(vb, &vb->buf2);
      if (rc == 0 && vb->buf1.changed) rc = PutBlock(vb, &vb->buf1);
      if (rc == 0) rc = fcb->dpf->ops.cntl(fcb->dpf, 11, nullptr);
      if (rc != 0) return rc;
    }
    sub.buf = p;
    sub.count = static_cast<int32_t>(piece);
    hs_rc_t rc = WriteAll(cb, &sub);
    if (rc != 0) return rc;
    p += piece * L;
    left -= piece;
  }
  return 0;
}

// Makes the table's last block, when partly filled, buffer 2's block so that appends continue it.
hs_rc_t continue_last(da_vbcb_t *vb) {
  const int64_t N = vb->fcb->hdr.rows;
  if (N <= 0 || N % vb->R == 0) return 0;
  const int64_t b = (N - 1) / vb->R;
  if (vb->buf1.blk == b || vb->buf2.blk == b) return 0;
  if (vb->buf2.changed) {
    hs_rc_t rc = PutBlock(vb, &vb->buf2);
    if (rc != 0) return rc;
  }
  hs_rc_t rc = load_block(vb, b, &vb->vec, &vb->buf2);
  if (rc == 0) {
    keep_counted(vb, &vb->buf2);
    vb->cur = &vb->buf2;
  }
  return rc;
}

// The table flush at the end of a writing call. The directory reaches the file first (the shared vector and
// VBHEAD), then the header, whose row count counts only rows in stored blocks: rows still in a buffer are
// counted by the flush that stores them, so a writer killed at any moment leaves a count its blocks back.
hs_rc_t flush_counted(da_fcb_t *fcb) {
  da_vbcb_t *vb = fcb->vbcb;
  if (vb == nullptr || !(fcb->dirty & DA_DIRTY_DSHDR)) return daflfcb(fcb);
  hs_rc_t rc = vec_write(vb, &vb->vec);
  if (rc == 0 && (vb->flags & DA_VBF_HEAD) && (rc = write_head(vb)) == 0) vb->flags &= ~DA_VBF_HEAD;
  if (rc != 0) {
    hslog("davwritev: Unable to flush the block directory on %s: Reason=%s\n", dsname(vb), hserrtxt(rc));
    return rc;
  }
  if (vb->stored >= fcb->hdr.rows) return daflfcb(fcb);
  // Everything but the header as usual, then the header with the stored rows; it stays changed.
  fcb->dirty &= ~DA_DIRTY_DSHDR;
  rc = daflfcb(fcb);
  fcb->dirty |= DA_DIRTY_DSHDR;
  da_dshdr_t h = fcb->hdr;
  h.rows = vb->stored;
  uint8_t b[DA_DSHDR_LEN];
  dshdr_encode(h, b);
  int64_t off = fcb->dsfhead.slot[DA_SLOT_DSHDR];
  hs_rc_t hrc = damdfwr(fcb->mdf, b, DA_DSHDR_LEN, &off);
  if (hrc == 0) {
    danotehdr(fcb);
    fcb->stored.rows = h.rows;
  }
  return rc != 0 ? rc : hrc;
}

}  // namespace

hs_rc_t daviopen(da_fid_t *fid, uint32_t flags, da_iocb_t **out) {
  *out = nullptr;
  if (flags & DA_IOF_MAPPED) return HSTRACE(DA_RC_BADBUF);
  if ((flags & DA_IOF_LOCKED) && fid->mode != 2) return HSTRACE(DA_RC_BADBUF);
  da_fcb_t *fcb = fid->fcb;
  da_vbcb_t *vb = fcb->vbcb;
  if (vb == nullptr) {
    hslog("daviopen: No block directory: DS=%s\n", fcb->lname.c_str());
    return HSTRACE(DA_RC_INTERNAL);
  }
  auto *c = new (std::nothrow) da_viocb_t();
  if (c == nullptr) return HSTRACE(DA_RC_NOMEM);
  daiocbinit(c, fid, flags);
  {
    vblock g(vb);
    vb->cursors.push_back(&c->own);
  }
  c->freeiocb = daviclose;
  c->setloc = davipos;
  c->setbuf = davisetbuf;
  c->readv = (c->flags & DA_IOF_SEQ) ? davreadvs : davreadv;
  c->writev = fid->mode != 0 ? davwritev : daunsupp;
  c->rdelem = davread1;
  c->wrelem = c->savedwr = WriteAll;
  hs_rc_t rc = 0;
  if (fcb->hdr.flags & DA_HF_REUSEDEL) {
    // The header is shared with cursors of other threads: changed under the exclusive row-I/O lock.
    const bool locked = (c->flags & DA_IOF_LOCKED) != 0;
    if (!locked && daiolock(fcb, true) != 0) {
      daviclose(c);
      return HSTRACE(DA_RC_IOLOCK);
    }
    fcb->hdr.reuse = 0;
    if (fcb->hdr.deleted > 0 && (flags & DA_IOF_ROWPOS)) c->flags |= DA_IOF_REUSE;
    if (!locked) daiounlock(fcb, true);
  }
  if (fid->mode != 0) {
    const bool locked = (c->flags & DA_IOF_LOCKED) != 0;
    if (!locked && daiolock(fcb, true) != 0) rc = HSTRACE(DA_RC_IOLOCK);
    if (rc == 0) {
      rc = davbbufs(vb);
      if (rc == 0) rc = continue_last(vb);
      if (rc == 0 && fid->mode == 2 && (c->flags & DA_IOF_REUSE)) {
        int64_t b = 0;
        if (find_reusable(c, vb, &b)) c->wrelem = davreuse;
        c->nextreuse = 0;
      }
      if (!locked) daiounlock(fcb, true);
    }
  }
  if (rc != 0) {
    daviclose(c);
    return rc;
  }
  *out = c;
  return 0;
}

hs_rc_t daviclose(da_iocb_t *cb) {
  auto *c = static_cast<da_viocb_t *>(cb);
  da_vbcb_t *vb = vbof(cb);
  daiocbterm(cb);
  if (vb != nullptr) {
    vblock g(vb);
    auto &l = vb->cursors;
    l.erase(std::remove(l.begin(), l.end(), &c->own), l.end());
  }
  delete c;
  return 0;
}

hs_rc_t davisetbuf(da_iocb_t *cb, da_iovec_t *vec, int32_t bytes) {
  const int32_t L = daiorowlen(cb);
  if (L <= 0 || bytes <= 0 || bytes % L != 0) return HSTRACE(DA_RC_BADBUF);
  cb->vec = vec;
  cb->bufbytes = bytes;
  cb->rowsperbuf = bytes / L;
  daiosetrow(cb, cb->currow);
  return 0;
}

hs_rc_t davipos(da_iocb_t *cb, int64_t pos) {
  auto *c = static_cast<da_viocb_t *>(cb);
  int64_t row = 0;
  hs_rc_t rc = daiopos(cb, pos, cb->fid->mode != 0, &row);
  if (rc != 0) return rc;
  daiosetrow(cb, row);
  da_vbcb_t *vb = vbof(cb);
  if ((cb->flags & DA_IOF_REUSE) && cb->fid->mode == 2 && row == daiorows(cb) + 1 && (vb->flags & DA_VBF_REUSE)) {
    int64_t b = 0;
    if (find_reusable(c, vb, &b)) {
      daiosetrow(cb, b * vb->R + 1);
      cb->reuse = vb->R;
      cb->flags |= DA_IOF_INREUSE | DA_IOF_NOREUSESCAN;
    } else {
      cb->flags &= ~(DA_IOF_INREUSE | DA_IOF_NOREUSESCAN);
    }
  }
  return 0;
}

hs_rc_t davreadv(da_iocb_t *cb, int32_t n) {
  da_fcb_t *fcb = daiofcb(cb);
  const bool locked = (cb->flags & DA_IOF_LOCKED) != 0;
  if (!locked && daiolock(fcb, false) != 0) {
    cb->laststat = HSTRACE(DA_RC_IOLOCK);
    return cb->laststat;
  }
  hs_rc_t rc = daiovframe(cb, n, (cb->flags & DA_IOF_SEQ) == 0, false, cb->rdelem);
  if (!locked) daiounlock(fcb, false);
  return rc;
}

hs_rc_t davreadvs(da_iocb_t *cb, int32_t n) {
  da_fcb_t *fcb = daiofcb(cb);
  const bool locked = (cb->flags & DA_IOF_LOCKED) != 0;
  if (!locked && daiolock(fcb, false) != 0) {
    cb->laststat = HSTRACE(DA_RC_IOLOCK);
    return cb->laststat;
  }
  hs_rc_t rc = daiovframe(cb, n, false, false, cb->rdelem);
  if (!locked) daiounlock(fcb, false);
  return rc;
}

hs_rc_t davwritev(da_iocb_t *cb, int32_t n) {
  da_fcb_t *fcb = daiofcb(cb);
  const bool locked = (cb->flags & DA_IOF_LOCKED) != 0;
  if (!locked && daiolock(fcb, true) != 0) {
    cb->laststat = HSTRACE(DA_RC_IOLOCK);
    return cb->laststat;
  }
  // Update opens write where the elements say; other writing opens append after the last row.
  const bool update = cb->fid->mode == 2;
  if (!update) daiosetrow(cb, daiorows(cb) + 1);
  hs_rc_t rc = daiovframe(cb, n, update, true, write_elem);
  if (!locked) {
    if (fcb->dirty & 0x2f) {
      hs_rc_t frc = flush_counted(fcb);
      if (rc == 0) rc = frc;
    }
    if (fcb->options & DA_OPT_DYNLOCK) {
      hs_rc_t frc = davbflush(fcb);
      if (rc == 0) rc = frc;
    }
    daiounlock(fcb, true);
  }
  return rc;
}

hs_rc_t davread1(da_iocb_t *cb, da_iovec_t *el) {
  da_fcb_t *fcb = daiofcb(cb);
  if (!(cb->flags & DA_IOF_ALLROWS) && fcb->dmap != nullptr && daiodeleted(cb) > 0) return davread1d(cb, el);
  auto *c = static_cast<da_viocb_t *>(cb);
  da_vbcb_t *vb = fcb->vbcb;
  el->count = 0;
  const int64_t row = cb->currow;
  const int64_t want = std::min<int64_t>(cb->rowsperbuf, daiorows(cb) - row + 1);
  if (want < 1) return DA_RC_ENDTAB;
  int64_t done = 0;
  hs_rc_t rc = read_rows(c, vb, row, want, static_cast<uint8_t *>(el->buf), &done);
  if (done == 0 && rc != 0) return rc;
  if (el->rownums != nullptr)
    for (int64_t i = 0; i < done; ++i) el->rownums[i] = row + i;
  el->count = static_cast<int32_t>(done);
  daiosetrow(cb, row + done);
  return 0;
}

hs_rc_t davread1d(da_iocb_t *cb, da_iovec_t *el) {
  auto *c = static_cast<da_viocb_t *>(cb);
  da_vbcb_t *vb = vbof(cb);
  el->count = 0;
  const int64_t want = cb->rowsperbuf, L = vb->L;
  uint8_t *out = static_cast<uint8_t *>(el->buf);
  int64_t got = 0;
  hs_rc_t rc = 0;
  while (got < want) {
    int64_t first = 0, cnt = 0;
    if ((rc = dadmnext(cb, want - got, &first, &cnt)) != 0 || cnt <= 0) break;
    int64_t done = 0;
    rc = read_rows(c, vb, first, cnt, out + got * L, &done);
    if (el->rownums != nullptr)
      for (int64_t i = 0; i < done; ++i) el->rownums[got + i] = first + i;
    got += done;
    daiosetrow(cb, first + done);
    if (rc != 0) break;
  }
  if (got == 0) return rc != 0 ? rc : DA_RC_ENDTAB;
  el->count = static_cast<int32_t>(got);
  return 0;
}

hs_rc_t WriteAll(da_iocb_t *cb, da_iovec_t *el) {
  da_fcb_t *fcb = daiofcb(cb);
  da_vbcb_t *vb = fcb->vbcb;
  const int64_t R = vb->R, L = vb->L;
  if (el->count < 0 || (el->count > 0 && el->buf == nullptr)) return HSTRACE(DA_RC_BADBUF);
  int64_t left = el->count, row = cb->currow, N = daiorows(cb);
  if (left == 0) return 0;
  if (fcb->dmap != nullptr && daiodeleted(cb) > 0 && row <= N && !(cb->flags & DA_IOF_NODMCHK)) {
    const int64_t wanted = std::min(left, N - row + 1);
    int64_t first = 0, cnt = 0;
    hs_rc_t rc = dadmnext(cb, wanted, &first, &cnt);
    if (rc != 0) return rc;
    if (first != row || cnt != wanted) return HSTRACE(DA_RC_DELREWRITE);
  }
  hs_rc_t rc = davbbufs(vb);
  if (rc != 0) return rc;
  const uint8_t *src = static_cast<const uint8_t *>(el->buf);
  while (left > 0) {
    const int64_t b = (row - 1) / R, idx = (row - 1) % R;
    const bool isnew = vb->highest == DA_VB_NONE || b > vb->highest;
    if (isnew && !vb->buf2.changed && idx == 0 && left >= R && vb->buf1.blk != b) {
      // A whole new block goes from the caller's rows to the file.
      da_vbbuf_t &b2 = vb->buf2;
      b2.empty();
      b2.lent = const_cast<uint8_t *>(src);
      b2.blk = b;
      b2.first = row;
      b2.count = static_cast<int32_t>(R);
      b2.changed = true;
      rc = PutBlock(vb, &b2);
      b2.empty();
      if (rc != 0) break;
      row += R;
      src += R * L;
      left -= R;
      if (row - 1 > N) daiogrow(cb, N = row - 1);
      continue;
    }
    da_vbbuf_t *cur = nullptr;
    if ((rc = take_block(vb, b, &cur)) != 0) break;
    if (idx > cur->count) {
      assert_line(2059);
      hslog("WriteAll: DS=%s vbn=%lld curobs=%lld blockobs=%lld numobs=%d\n", dsname(vb), static_cast<long long>(b),
            static_cast<long long>(row), static_cast<long long>(cur->first), cur->count);
      rc = HSTRACE(DA_RC_INTERNAL);
      break;
    }
    const int64_t h = std::min(R - idx, left);
    std::memcpy(cur->rows.get() + idx * L, src, static_cast<size_t>(h * L));
    cur->changed = true;
    const int32_t before = cur->count;
    if (idx + h > cur->count) cur->count = static_cast<int32_t>(idx + h);
    row += h;
    src += h * L;
    left -= h;
    if (row - 1 > N) daiogrow(cb, N = row - 1);
    if (before < R && cur->count == R && (rc = store(vb, cur)) != 0) break;
  }
  if (left < el->count) fcb->dirty |= DA_DIRTY_DSHDR;
  daiosetrow(cb, row);
  return rc;
}

hs_rc_t davreuse(da_iocb_t *cb, da_iovec_t *el) {
  auto *c = static_cast<da_viocb_t *>(cb);
  da_fcb_t *fcb = daiofcb(cb);
  da_vbcb_t *vb = fcb->vbcb;
  const int64_t R = vb->R, L = vb->L, row = cb->currow, N = daiorows(cb), cnt = el->count;
  if (row > N || daiodeleted(cb) <= 0 || fcb->dmap == nullptr || cnt > R || cnt < 1 || el->buf == nullptr)
    return HSTRACE(DA_RC_INTERNAL);
  hs_rc_t rc = davbbufs(vb);
  if (rc != 0) return rc;
  const int64_t b = (row - 1) / R;
  da_vbbuf_t *cur = nullptr;
  if ((rc = take_block(vb, b, &cur)) != 0) return rc;
  if (row != cur->first) {
    assert_line(2182);
    return HSTRACE(DA_RC_INTERNAL);
  }
  std::memcpy(cur->rows.get(), el->buf, static_cast<size_t>(cnt * L));
  cur->changed = true;
  const int32_t before = cur->count;
  if (cnt > cur->count) cur->count = static_cast<int32_t>(cnt);
  const int64_t cleared = std::min(cnt, N - row + 1);
  if ((rc = dadmreset(&fcb->dmhost, fcb->dmap, row, cleared)) != 0) return rc;
  daiogrow(cb, row + cnt - 1);
  fcb->dirty |= DA_DIRTY_DSHDR;
  if (before < R && cur->count == R && (rc = store(vb, cur)) != 0) return rc;
  int64_t next = 0;
  if (find_reusable(c, vb, &next)) {
    daiosetrow(cb, next * R + 1);
    cb->reuse = static_cast<int32_t>(R);
  } else {
    daiosetrow(cb, daiorows(cb) + 1);
    cb->flags &= ~(DA_IOF_INREUSE | DA_IOF_NOREUSESCAN);
    cb->wrelem = cb->savedwr;
  }
  return 0;
}

// ---- the block directory seen from its metadata file alone ----------------------------------------------------
// A repair that works while the table cannot be opened reads and rewrites directory entries through a control
// block of its own: no data file, no converter, no row cursor. Rewritten entries gather in the shared vector
// cache (written back when another vector is needed and at the close); reads go through a second cache, or
// through the first when that holds the vector, so that a read always sees the entries written before it.
struct da_vbdir_t {
  da_fcb_t fcb;
  da_vbcb_t vb;
  da_vbvec_t rd;
};

namespace {
hs_rc_t dir_vector(da_vbdir_t *d, da_vbvec_t *v, int64_t vecno) {
  if (v->vecno == vecno && v->off >= 0) return 0;
  int64_t off = -1;
  hs_rc_t rc = GetBlockOffset(&d->vb, vecno, &off);
  if (rc != 0) return rc;
  return vec_load(&d->vb, v, off, vecno);
}
}  // namespace

hs_rc_t davbdiropen(da_fd_t *mdf, int64_t headoff, const da_dshdr_t &hdr, const std::string &name, da_vbdir_t **out) {
  *out = nullptr;
  if (mdf == nullptr || headoff < 0) return HSTRACE(DA_RC_INTERNAL);
  std::unique_ptr<da_vbdir_t> d(new (std::nothrow) da_vbdir_t);
  if (!d) return HSTRACE(DA_RC_NOMEM);
  d->fcb.mdf = mdf;
  d->fcb.hdr = hdr;
  d->fcb.lname = name;
  d->vb.fcb = &d->fcb;
  d->vb.headoff = headoff;
  hs_rc_t rc = read_head(&d->vb);
  if (rc == 0) rc = vec_alloc(&d->vb, &d->vb.vec);
  if (rc == 0) rc = vec_alloc(&d->vb, &d->rd);
  if (rc != 0) return rc;
  *out = d.release();
  return 0;
}

const da_vbhead_t &davbdirhead(const da_vbdir_t *d) { return d->vb.head; }

hs_rc_t davbdirget(da_vbdir_t *d, int64_t n, da_vbent_t *e) {
  *e = da_vbent_t{};
  if (n < 0) return DA_RC_VBEOF;
  da_vbcb_t *vb = &d->vb;
  const int64_t E = vb->head.entries, v = n / E;
  da_vbvec_t *src = &vb->vec;
  if (src->vecno != v || src->off < 0) {
    src = &d->rd;
    hs_rc_t rc = dir_vector(d, src, v);
    if (rc != 0) return rc;
  }
  const uint32_t i = static_cast<uint32_t>(n % E);
  e->off = vec_off(vb, src->img.get(), i);
  e->len = vec_len(vb, src->img.get(), i);
  e->piece = vec_bit(vb, src->img.get(), i);
  return 0;
}

hs_rc_t davbdirput(da_vbdir_t *d, int64_t n, const da_vbent_t &e) {
  if (n < 0) return HSTRACE(DA_RC_INTERNAL);
  da_vbcb_t *vb = &d->vb;
  const int64_t E = vb->head.entries, v = n / E;
  hs_rc_t rc = dir_vector(d, &vb->vec, v);
  if (rc != 0) return rc;
  if (d->rd.vecno == v) d->rd.forget();  // reads of this vector go through the changed copy now
  uint8_t *img = vb->vec.img.get();
  const uint32_t i = static_cast<uint32_t>(n % E);
  if ((rc = vec_setlen(vb, img, i, e.off < 0 ? 0 : e.len)) != 0) return rc;
  dale_put64(img + 8u * i, static_cast<uint64_t>(e.off < 0 ? int64_t{-1} : e.off));
  vec_setbit(vb, img, i, e.off >= 0 && e.piece);
  vb->vec.changed = true;
  return 0;
}

hs_rc_t davbdirclose(da_vbdir_t *d) {
  if (d == nullptr) return 0;
  const hs_rc_t rc = vec_write(&d->vb, &d->vb.vec);
  delete d;
  return rc;
}
