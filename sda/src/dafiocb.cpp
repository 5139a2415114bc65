// The fixed-block storage of organisation 4: block layout and converted lengths, the shared control block with
// its two write descriptors, block reads and writes through the table's converter, and the table flush of
// the changed blocks.
#include "dafiocb.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "dapub.h"
#include "dariom.h"
#include "daqvcry.h"
#include "daxcmgr.h"
#include "hserrtxt.h"
#include "hslog.h"

namespace {

constexpr hs_rc_t RC_EOT = 518;
constexpr hs_rc_t RC_DAMAGE = hs_rc(0x80000216);
constexpr hs_rc_t RC_NOMEM = hs_rc(0x80000227);

void assert_fail(int line) { hslog("Assertion failed: %s/%d\n", "sda/src/dafiocb", line); }

int64_t up8(int64_t n) { return (n + 7) & ~int64_t{7}; }
int64_t up16(int64_t n) { return (n + 15) & ~int64_t{15}; }

const char *tname(const da_fbcb_t *fb) { return fb->fcb->lname.c_str(); }

// Takes the table's quantities from its header; a table whose rows or converter cannot make blocks is
// refused before anything is allocated from them.
hs_rc_t quantities(da_fbcb_t *fb) {
  const da_dshdr_t &h = fb->fcb->hdr;
  da_fbconv_t &c = fb->conv;
  if (c.fromhdr && h.rowlen > 0 && h.rowsperblock > 0 && h.rowlen <= 0x7fffffffu && h.rowsperblock <= 0x7fffffffu) {
    c.fullpad = h.padding;
    c.cb = int64_t{h.rowlen} * h.rowsperblock + h.padding + c.overhead;
  }
  if (h.rowlen == 0 || h.rowsperblock == 0 || h.rowlen > 0x7fffffffu || h.rowsperblock > 0x7fffffffu)
    return HSTRACE(RC_DAMAGE);
  const int64_t bytes = int64_t{h.rowlen} * h.rowsperblock;
  if (bytes > 0x40000000 || c.fullpad < 0 || c.fullpad > 4096 || c.cb < 1 || c.cb > 0x40001000 ||
      c.convert == nullptr || c.unconvert == nullptr)
    return HSTRACE(RC_DAMAGE);
  if (fb->area && (fb->rowlen != static_cast<int32_t>(h.rowlen) || fb->rpb != static_cast<int32_t>(h.rowsperblock)))
    return HSTRACE(RC_DAMAGE);  // the layout may not change under blocks already buffered
  fb->rowlen = static_cast<int32_t>(h.rowlen);
  fb->rpb = static_cast<int32_t>(h.rowsperblock);
  fb->blockbytes = bytes;
  fb->R = up8(bytes + c.fullpad);
  fb->C = up8(c.cb);
  return 0;
}

int64_t last_on_disk(const da_fbcb_t *fb) {
  const int64_t rows = fb->fcb->hdr.rows;
  if (rows <= 0) return DA_FB_NOBLOCK;
  return fb->rpb > 0 ? (rows - 1) / fb->rpb : 0;
}

hs_rc_t make(da_fcb_t *fcb, const da_fbconv_t &conv, bool existing) {
  if (fcb->fbcb != nullptr) return HSTRACE(DA_RC_INTERNAL);
  auto *fb = new (std::nothrow) da_fbcb_t;
  if (fb == nullptr) return HSTRACE(RC_NOMEM);
  fb->fcb = fcb;
  fb->conv = conv;
  const da_dshdr_t &h = fcb->hdr;
  fb->rpb = static_cast<int32_t>(std::min<uint32_t>(h.rowsperblock, 0x7fffffff));
  fb->rowlen = static_cast<int32_t>(std::min<uint32_t>(h.rowlen, 0x7fffffff));
  fb->lastblk = existing ? last_on_disk(fb) : DA_FB_NOBLOCK;
  fcb->fbcb = fb;
  return 0;
}

hs_rc_t file_size(da_fd_t *dpf, int64_t *size) {
  da_fdinfo_t info{};
  hs_rc_t rc = dpf->ops.info(dpf, &info);
  if (rc != 0) return rc;
  *size = info.size;
  return 0;
}

// Reads the converted bytes of block v (at most CB, fewer for the last block) into `buf`.
hs_rc_t read_block(da_fbcb_t *fb, int64_t v, uint8_t *buf, int64_t *len) {
  da_fd_t *dpf = fb->fcb->dpf;
  int64_t size = 0;
  hs_rc_t rc = file_size(dpf, &size);
  if (rc != 0) return rc;
  const int64_t off = v * fb->conv.cb;
  if (off >= size) {
    // The row count promises a block the file does not hold.
    hslog("Bad unconvert on file %s: VBN=%lld Obslen=%d Blocklen=%d\n", tname(fb), static_cast<long long>(v),
          fb->rowlen, 0);
    return HSTRACE(RC_DAMAGE);
  }
  const int32_t want = static_cast<int32_t>(std::min(fb->conv.cb, size - off));
  int32_t got = 0;
  rc = dpf->ops.read(dpf, buf, want, off, &got);
  if (rc != 0) return rc;
  if (got != want) return HSTRACE(DA_RC_SHORTREAD);
  *len = got;
  return 0;
}

hs_rc_t bad_unconvert(da_fbcb_t *fb, int64_t v, int64_t len, int line) {
  assert_fail(line);
  hslog("Bad unconvert on file %s: VBN=%lld Obslen=%d Blocklen=%d\n", tname(fb), static_cast<long long>(v), fb->rowlen,
        static_cast<int>(len));
  return HSTRACE(RC_DAMAGE);
}

// Unconverts `len` converted bytes of block v into `dst` (room for block bytes + full-block pad) and gives
// the rows it holds.
hs_rc_t unconvert(da_fbcb_t *fb, int64_t v, const uint8_t *src, int64_t len, uint8_t *dst, void *cipher,
                  int32_t *rows) {
  const da_fbconv_t &c = fb->conv;
  if (c.kind == 3 && len % 16 != 0) return bad_unconvert(fb, v, len, __LINE__);
  const int64_t cap = fb->blockbytes + c.fullpad;
  int64_t out = cap;
  const int r = c.unconvert(c.handle, static_cast<int32_t>(v & 0x7fffffff), src, len, dst, &out, cipher);
  // A block that fails the converter's check (an enciphered block's tag) is damage, not a converter failure.
  if (r == DA_XC_DAMAGED) return bad_unconvert(fb, v, len, __LINE__);
  if (r != 0) return HSTRACE(DA_RC_FBUNCONVERT);
  if (out < 0 || out > cap) return bad_unconvert(fb, v, out, __LINE__);
  if (c.kind == 3 && out % 16 != 0) return bad_unconvert(fb, v, out, __LINE__);
  int32_t n = dafbrowsin(fb, out);
  if (n < 0 && c.kind == 3) {
    // The header's last-block pad belongs to the rows its count gives the last block. A writer killed after it
    // stored that block again with more rows, before its header, leaves a longer block whose pad the header
    // does not know: that block holds at least the counted rows, and only they count.
    const int64_t live = fb->fcb->hdr.rows - v * fb->rpb;
    if (live > 0 && live < fb->rpb && out > up16(live * fb->rowlen)) n = static_cast<int32_t>(live);
  }
  if (n < 0 || n > fb->rpb) return bad_unconvert(fb, v, out, __LINE__);
  *rows = n;
  return 0;
}

// Copies rows from a block image held in memory; the current row must lie inside the rows it holds.
hs_rc_t copy_rows(da_fbcb_t *fb, const uint8_t *img, int64_t blk, int64_t first, int32_t nrows, int64_t cur,
                  int64_t w, uint8_t *out, int32_t *k) {
  const int64_t o = cur - first;
  if (o < 0 || o >= nrows) {
    assert_fail(__LINE__);
    hslog("CopyBlock: DS=%s vbn=%lld curobs=%lld blockobs=%lld numobs=%d\n", tname(fb), static_cast<long long>(blk),
          static_cast<long long>(cur), static_cast<long long>(first), nrows);
    return HSTRACE(RC_DAMAGE);
  }
  const int64_t n = std::min<int64_t>(nrows - o, w);
  std::memcpy(out, img + o * fb->rowlen, static_cast<size_t>(n * fb->rowlen));
  *k = static_cast<int32_t>(n);
  return 0;
}

// Writes descriptor i to the data file at its block's place. The caller holds the lock exclusively. The pad
// of a block in the descriptor's own buffer is zeroed first; a block converted straight from the caller's
// rows (`borrowed`) has its pad in rows that follow it there.
hs_rc_t write_desc(da_fbcb_t *fb, int i, bool borrowed = false) {
  da_fbdesc_t &d = fb->d[i];
  if (d.nrows == 0) {
    d.changed = false;
    return 0;
  }
  const da_fbconv_t &c = fb->conv;
  const int64_t len = dafbconvlen(fb, d.nrows);
  const int64_t used = int64_t{d.nrows} * fb->rowlen;
  if (len > fb->R) return HSTRACE(RC_DAMAGE);
  // The pad is the converter's filler, never a left-over of other rows.
  if (len > used && !borrowed) std::memset(d.rows + used, 0, static_cast<size_t>(len - used));
  int64_t out = c.cb;
  if (c.convert(c.handle, static_cast<int32_t>(d.blk & 0x7fffffff), d.rows, len, d.conv, &out) != 0)
    return HSTRACE(DA_RC_FBCONVERT);
  if (out > c.cb || out < 0) return HSTRACE(DA_RC_FBTOOLONG);
  const bool beyond = d.blk > fb->lastblk;
  if (beyond && i != 1) assert_fail(__LINE__);
  da_fd_t *dpf = fb->fcb->dpf;
  int64_t size = 0;
  hs_rc_t rc = file_size(dpf, &size);
  if (rc != 0) return rc;
  // Every block lies at its number times CB: a block after a shorter one starts after a filled gap.
  int64_t off = d.blk * c.cb;
  if (off > size && (rc = dpf->ops.cntl(dpf, 12, &off)) != 0) return rc;
  int64_t pos = off;
  if ((rc = dpf->ops.write(dpf, d.conv, static_cast<int32_t>(out), &pos)) != 0) return rc;
  // A last block that got shorter must not leave old bytes behind it, which its readers would take for its own.
  if (!beyond && d.blk == fb->lastblk && size > off + out && (rc = dpf->ops.truncate(dpf, off + out)) != 0) return rc;
  if (beyond) fb->lastblk = d.blk;
  d.off = off;
  d.changed = false;
  ++fb->gen;
  return 0;
}

void empty_desc(da_fbdesc_t *d) {
  d->blk = DA_FB_NOBLOCK;
  d->first = -1;
  d->off = -1;
  d->nrows = 0;
  d->changed = false;
}

// Loads block v from the file into descriptor A. The caller holds the lock exclusively.
hs_rc_t load_a(da_fbcb_t *fb, int64_t v, void *cipher) {
  da_fbdesc_t &a = fb->d[0];
  empty_desc(&a);
  int64_t len = 0;
  hs_rc_t rc = read_block(fb, v, a.conv, &len);
  int32_t n = 0;
  if (rc == 0) rc = unconvert(fb, v, a.conv, len, a.rows, cipher, &n);
  if (rc != 0) return rc;
  a.blk = v;
  a.first = v * fb->rpb + 1;
  a.off = v * fb->conv.cb;
  a.nrows = n;
  return 0;
}

}  // namespace

int64_t dafbconvlen(da_fbcb_t *fb, int32_t n) {
  const int64_t used = int64_t{n} * fb->rowlen;
  if (fb->conv.kind == 3 && n < fb->rpb) {
    const int64_t len = up16(used);
    da_dshdr_t &h = fb->fcb->hdr;
    if (h.lastpad != static_cast<int32_t>(len - used)) {
      h.lastpad = static_cast<int32_t>(len - used);
      fb->fcb->dirty |= DA_DIRTY_DSHDR;
    }
    return len;
  }
  return used + fb->conv.fullpad;
}

int32_t dafbrowsin(const da_fbcb_t *fb, int64_t L) {
  // Blocks carry the full-block pad behind their rows (dafbconvlen), except the partial blocks of a kind-3
  // converter, which carry the header's last-block pad.
  int64_t bytes = L - fb->conv.fullpad;
  if (fb->conv.kind == 3 && L != fb->blockbytes + fb->conv.fullpad) bytes = L - fb->fcb->hdr.lastpad;
  if (bytes < 0 || fb->rowlen <= 0 || bytes % fb->rowlen != 0) return -1;
  return static_cast<int32_t>(std::min<int64_t>(bytes / fb->rowlen, 0x7fffffff));
}

hs_rc_t dafbcbopen(da_fcb_t *fcb, const da_fbconv_t &conv) { return make(fcb, conv, true); }

namespace {
int xc_convert(void *h, int32_t block, const void *src, int64_t len, void *dst, int64_t *outlen) {
  return daxcencode(static_cast<const da_xcinst_t *>(h), block, src, len, dst, outlen) == DA_XC_DONE ? 0 : -1;
}
// The strong cipher's per-cursor handle is the table's own keyed cipher, which the instance's decode uses.
int xc_unconvert(void *h, int32_t block, const void *src, int64_t len, void *dst, int64_t *outlen, void *) {
  const int r = daxcdecode(static_cast<const da_xcinst_t *>(h), block, src, len, dst, outlen);
  return r == DA_XC_DONE ? 0 : r == DA_XC_DAMAGED ? DA_XC_DAMAGED : -1;
}
int xc_crh(void *h, void **cipher) {
  const auto *inst = static_cast<const da_xcinst_t *>(h);
  return inst->xc->ops.crh(inst->state, cipher);
}
void xc_crfree(void *h, void *cipher) {
  const auto *inst = static_cast<const da_xcinst_t *>(h);
  if (inst->xc->ops.crdestroy != nullptr) inst->xc->ops.crdestroy(inst->state, cipher);
}
}  // namespace

hs_rc_t dafbcbxc(da_fcb_t *fcb, bool existing) {
  if (fcb->xc == nullptr || fcb->xc->inst == nullptr || !(fcb->xc->caps & DA_XC_CAPFIXED)) return HSTRACE(RC_DAMAGE);
  da_xcinst_t *inst = fcb->xc->inst;
  da_fbconv_t c;
  c.handle = inst;
  c.kind = inst->kind;
  c.fromhdr = true;
  c.overhead = inst->overhead;
  c.convert = xc_convert;
  c.unconvert = xc_unconvert;
  if (inst->xc->ops.crh != nullptr) {
    c.crh = xc_crh;
    c.crfree = xc_crfree;
  }
  return make(fcb, c, existing);
}
hs_rc_t dafbcbnew(da_fcb_t *fcb, const da_fbconv_t &conv) { return make(fcb, conv, false); }

hs_rc_t dafbcbreset(da_fcb_t *fcb) {
  da_fbcb_t *fb = fcb->fbcb;
  if (fb == nullptr) return 0;
  std::unique_lock<std::shared_mutex> lk(fb->lock);
  fb->rpb = static_cast<int32_t>(std::min<uint32_t>(fcb->hdr.rowsperblock, 0x7fffffff));
  fb->lastblk = last_on_disk(fb);
  for (da_fbdesc_t &d : fb->d) empty_desc(&d);
  ++fb->gen;
  return 0;
}

hs_rc_t daflfbcb(da_fcb_t *fcb) {
  da_fbcb_t *fb = fcb->fbcb;
  if (fb == nullptr) return 0;
  std::unique_lock<std::shared_mutex> lk(fb->lock);
  hs_rc_t first = 0, rc;
  if (fb->d[0].changed && fb->d[1].changed && fb->d[0].blk == fb->d[1].blk) assert_fail(__LINE__);
  if (fb->d[0].changed && (rc = write_desc(fb, 0)) != 0) {
    hslog("daflfbcb: Unable to flush block on %s: Reason=%s\n", tname(fb), hserrtxt(rc));
    first = rc;
  }
  if (fb->d[1].changed && (rc = write_desc(fb, 1)) != 0) {
    hslog("daflfbcb: Unable to flush new block on %s: Reason=%s\n", tname(fb), hserrtxt(rc));
    if (first == 0) first = rc;
  }
  if (fcb->dirty & DA_DIRTY_DSHDR) {
    if ((rc = dawrhdr(fcb)) == 0) {
      fcb->dirty &= ~DA_DIRTY_DSHDR;
    } else {
      hslog("daflfbcb: Unable to flush XOEHEAD on %s: Reason=%s\n", tname(fb), hserrtxt(rc));
      if (first == 0) first = rc;
    }
  }
  return first;
}

hs_rc_t daflfbcbfree(da_fcb_t *fcb) {
  da_fbcb_t *fb = fcb->fbcb;
  if (fb == nullptr) return 0;
  if (fcb->mode != 0) daflfbcb(fcb);
  fcb->fbcb = nullptr;
  delete fb;
  return 0;
}

hs_rc_t dafbquant(da_fbcb_t *fb) {
  std::unique_lock<std::shared_mutex> lk(fb->lock);
  return quantities(fb);
}

hs_rc_t dafbarea(da_fbcb_t *fb, void *cipher) {
  std::unique_lock<std::shared_mutex> lk(fb->lock);
  if (fb->area) return 0;
  hs_rc_t rc = quantities(fb);
  if (rc != 0) return rc;
  fb->area.reset(new (std::nothrow) uint8_t[static_cast<size_t>(2 * fb->R + fb->C)]());
  if (!fb->area) return HSTRACE(RC_NOMEM);
  for (int i = 0; i < 2; ++i) {
    empty_desc(&fb->d[i]);
    fb->d[i].rows = fb->area.get() + i * fb->R;
    fb->d[i].conv = fb->area.get() + 2 * fb->R;
  }
  fb->lastblk = last_on_disk(fb);
  const int64_t rows = fb->fcb->hdr.rows;
  if (fb->fcb->mode != 0 && rows % fb->rpb != 0) {
    // Appends continue the partial last block: it waits in B for its further rows.
    da_fbdesc_t &b = fb->d[1];
    const int64_t v = fb->lastblk;
    int64_t len = 0;
    int32_t n = 0;
    rc = read_block(fb, v, b.conv, &len);
    if (rc == 0) rc = unconvert(fb, v, b.conv, len, b.rows, cipher, &n);
    // The block may hold more rows than the count gives it: a writer killed after it stored the block again
    // (up to a full block) but before its header. The count decides: the rows beyond it are not the table's
    // and are written over by the appends that follow. Fewer rows than counted is damage.
    const int64_t live = rows - v * fb->rpb;
    if (rc == 0 && n < live) rc = bad_unconvert(fb, v, int64_t{n} * fb->rowlen, __LINE__);
    if (rc == 0) n = static_cast<int32_t>(live);
    if (rc != 0) {
      fb->area.reset();
      for (da_fbdesc_t &d : fb->d) {
        empty_desc(&d);
        d.rows = d.conv = nullptr;
      }
      return rc;
    }
    b.blk = v;
    b.first = v * fb->rpb + 1;
    b.off = v * fb->conv.cb;
    b.nrows = n;
  }
  ++fb->gen;
  return 0;
}

hs_rc_t dafbread(da_fbcb_t *fb, da_fbpriv_t *priv, int64_t *cur, uint8_t *out, int32_t room, int32_t *got) {
  *got = 0;
  std::shared_lock<std::shared_mutex> lk(fb->lock);
  if (fb->blockbytes <= 0) return HSTRACE(DA_RC_INTERNAL);  // dafbquant first
  const int64_t rows = fb->fcb->hdr.rows;
  int64_t w = std::min<int64_t>(room, rows - *cur + 1);
  if (w < 1 || *cur < 1) return RC_EOT;
  const int32_t L = fb->rowlen;
  while (w >= 1) {
    const int64_t v = (*cur - 1) / fb->rpb;
    const int64_t f = v * fb->rpb + 1;
    uint8_t *dst = out + int64_t{*got} * L;
    int32_t k = 0;
    hs_rc_t rc;
    const da_fbdesc_t *held = nullptr;
    for (const da_fbdesc_t &d : fb->d)
      if (d.changed && d.blk == v) held = &d;
    if (held != nullptr) {
      rc = copy_rows(fb, held->rows, v, held->first, held->nrows, *cur, w, dst, &k);
    } else if (priv->blk == v && priv->gen == fb->gen) {
      rc = copy_rows(fb, priv->blkbuf.get(), v, priv->first, priv->nrows, *cur, w, dst, &k);
    } else {
      if (!priv->convbuf) {
        priv->convbuf.reset(new (std::nothrow) uint8_t[static_cast<size_t>(fb->C)]);
        if (!priv->convbuf) return *got > 0 ? 0 : HSTRACE(RC_NOMEM);
      }
      int64_t len = 0;
      rc = read_block(fb, v, priv->convbuf.get(), &len);
      const int64_t left = room - *got;
      // Straight into the caller's buffer only when it has room for the whole unconverted block, pad included.
      if (rc == 0 && *cur == f && left * L >= fb->blockbytes + fb->conv.fullpad) {
        int32_t n = 0;
        rc = unconvert(fb, v, priv->convbuf.get(), len, dst, priv->cipher, &n);
        if (rc == 0 && n < 1) rc = bad_unconvert(fb, v, 0, __LINE__);
        k = static_cast<int32_t>(std::min<int64_t>(n, w));
      } else if (rc == 0) {
        if (!priv->blkbuf) {
          priv->blkbuf.reset(new (std::nothrow) uint8_t[static_cast<size_t>(fb->R)]);
          if (!priv->blkbuf) return *got > 0 ? 0 : HSTRACE(RC_NOMEM);
        }
        priv->blk = DA_FB_NOBLOCK;
        int32_t n = 0;
        rc = unconvert(fb, v, priv->convbuf.get(), len, priv->blkbuf.get(), priv->cipher, &n);
        if (rc == 0) {
          priv->blk = v;
          priv->first = f;
          priv->nrows = n;
          priv->gen = fb->gen;
          rc = copy_rows(fb, priv->blkbuf.get(), v, f, n, *cur, w, dst, &k);
        }
      }
    }
    if (rc != 0) return *got > 0 ? 0 : rc;
    *got += k;
    *cur += k;
    w -= k;
  }
  return 0;
}

hs_rc_t dafbwrite(da_fbcb_t *fb, void *cipher, int64_t *cur, const uint8_t *rows, int32_t n) {
  std::unique_lock<std::shared_mutex> lk(fb->lock);
  if (!fb->area) return HSTRACE(DA_RC_INTERNAL);
  da_fcb_t *fcb = fb->fcb;
  da_dshdr_t &h = fcb->hdr;
  const int32_t L = fb->rowlen, RPB = fb->rpb;
  const da_fbconv_t &c = fb->conv;
  hs_rc_t rc;
  while (n > 0) {
    const int64_t v = (*cur - 1) / RPB;
    const int64_t f = v * RPB + 1;
    da_fbdesc_t &A = fb->d[0], &B = fb->d[1];
    // Whole new blocks go straight from the caller's rows when they also cover the converter's pad.
    if (v > fb->lastblk && B.nrows == 0 && *cur == f && n >= RPB && A.blk != v &&
        (c.fullpad == 0 || int64_t{n} * L >= fb->blockbytes + c.fullpad)) {
      uint8_t *saved = B.rows;
      B.rows = const_cast<uint8_t *>(rows);
      B.blk = v;
      B.first = f;
      B.nrows = RPB;
      rc = write_desc(fb, 1, true);
      B.rows = saved;
      empty_desc(&B);
      if (rc != 0) return rc;
      *cur += RPB;
      rows += int64_t{RPB} * L;
      n -= RPB;
      if (*cur - 1 > h.rows) h.rows = *cur - 1;
      fcb->dirty |= DA_DIRTY_DSHDR;
      continue;
    }
    int di = A.blk == v ? 0 : B.blk == v ? 1 : -1;
    if (di < 0) {
      da_fbdesc_t &now = fb->d[fb->cur];
      if (now.changed && (rc = write_desc(fb, fb->cur)) != 0) return rc;
      if (v > fb->lastblk) {
        if (B.changed && (rc = write_desc(fb, 1)) != 0) return rc;
        empty_desc(&B);
        B.blk = v;
        B.first = f;
        di = 1;
      } else {
        if (A.changed && (rc = write_desc(fb, 0)) != 0) return rc;
        if ((rc = load_a(fb, v, cipher)) != 0) return rc;
        di = 0;
      }
    }
    fb->cur = di;
    da_fbdesc_t &d = fb->d[di];
    const int64_t o = *cur - d.first;
    if (o < 0 || o > d.nrows || o >= RPB) {
      hslog("Bug: DS=%s vbn=%lld curobs=%lld blockobs=%lld numobs=%d\n", fcb->lname.c_str(), static_cast<long long>(v),
            static_cast<long long>(*cur), static_cast<long long>(d.first), d.nrows);
      return HSTRACE(RC_DAMAGE);
    }
    const int64_t k = std::min<int64_t>(RPB - o, n);
    std::memcpy(d.rows + o * L, rows, static_cast<size_t>(k * L));
    d.changed = true;
    ++fb->gen;
    *cur += k;
    rows += k * L;
    n -= static_cast<int32_t>(k);
    if (*cur - d.first > d.nrows) d.nrows = static_cast<int32_t>(*cur - d.first);
    if (*cur - 1 > h.rows) h.rows = *cur - 1;
    fcb->dirty |= DA_DIRTY_DSHDR;
    if (d.nrows == RPB) {
      if ((rc = write_desc(fb, di)) != 0) return rc;
      if (di == 1) empty_desc(&B);
    }
  }
  return 0;
}

int64_t dafbrowsperpart(const da_fcb_t *fcb) {
  const da_dshdr_t &h = fcb->hdr;
  if (h.partsize <= 0) return 0;
  if (h.rowsperpart > 0) return h.rowsperpart;
  // No count stored: what the partition size holds, in whole blocks.
  const int64_t rpb = std::max<int64_t>(h.rowsperblock, 1), L = std::max<int64_t>(h.rowlen, 1);
  return std::max<int64_t>(h.partsize / L / rpb, 1) * rpb;
}

hs_rc_t dafbnewpart(da_fbcb_t *fb, int64_t row) {
  std::unique_lock<std::shared_mutex> lk(fb->lock);
  if (!fb->area || fb->rpb <= 0 || row < 2) return HSTRACE(DA_RC_INTERNAL);
  hs_rc_t rc;
  if (fb->d[0].changed && (rc = write_desc(fb, 0)) != 0) return rc;
  if (fb->d[1].changed && (rc = write_desc(fb, 1)) != 0) return rc;
  da_fd_t *dpf = fb->fcb->dpf;
  if ((row - 1) % fb->rpb == 0) {
    // The last block before may be shorter than its slot: the gap behind it stays in the partition before.
    int64_t at = (row - 1) / fb->rpb * fb->conv.cb, size = 0;
    if ((rc = file_size(dpf, &size)) != 0) return rc;
    if (at > size && (rc = dpf->ops.cntl(dpf, 12, &at)) != 0) return rc;
  }
  return dpf->ops.cntl(dpf, 11, nullptr);
}

// ---- the cursor --------------------------------------------------------------------------------------------

namespace {

constexpr hs_rc_t RC_BADARG = hs_rc(0x80000220);

da_fiocb_t *fio(da_iocb_t *cb) { return static_cast<da_fiocb_t *>(cb); }
da_fbcb_t *fbcb(da_iocb_t *cb) { return daiofcb(cb)->fbcb; }

// Plain read of one element: deleted rows included.
hs_rc_t rdplain(da_iocb_t *cb, da_iovec_t *el) {
  el->count = 0;
  int64_t cur = cb->currow;
  int32_t got = 0;
  hs_rc_t rc = dafbread(fbcb(cb), &fio(cb)->priv, &cur, static_cast<uint8_t *>(el->buf), cb->rowsperbuf, &got);
  daiosetrow(cb, cur);
  el->count = got;
  return got > 0 ? 0 : rc;
}

// Read of one element skipping deleted rows, run by run; each row's number goes to the element.
hs_rc_t rdskip(da_iocb_t *cb, da_iovec_t *el) {
  el->count = 0;
  const int32_t L = daiorowlen(cb);
  auto *out = static_cast<uint8_t *>(el->buf);
  while (el->count < cb->rowsperbuf) {
    int64_t first = 0, count = 0;
    hs_rc_t rc = dadmnext(cb, cb->rowsperbuf - el->count, &first, &count);
    if (rc != 0) return el->count > 0 ? 0 : rc;
    if (count == 0) return el->count > 0 ? 0 : DA_RC_ENDTAB;
    int64_t cur = first;
    int32_t got = 0;
    rc = dafbread(fbcb(cb), &fio(cb)->priv, &cur, out + int64_t{el->count} * L,
                  static_cast<int32_t>(std::min<int64_t>(count, cb->rowsperbuf - el->count)), &got);
    daiosetrow(cb, cur);
    if (el->rownums != nullptr)
      for (int32_t i = 0; i < got; ++i) el->rownums[el->count + i] = first + i;
    el->count += got;
    if (rc != 0 || got < count) return el->count > 0 ? 0 : rc;
  }
  return 0;
}

hs_rc_t rdsel(da_iocb_t *cb, da_iovec_t *el) {
  return daiodeleted(cb) > 0 && !(cb->flags & DA_IOF_ALLROWS) ? rdskip(cb, el) : rdplain(cb, el);
}

// Reads of input and append opens: the element reader chosen at open; rows read sequentially widen the
// stored minimum and maximum when the header asks for it.
hs_rc_t rdelem_minmax(da_iocb_t *cb, da_iovec_t *el) {
  hs_rc_t rc = cb->rdelem(cb, el);
  const uint32_t fl = daiofcb(cb)->hdr.flags;
  if (rc == 0 && cb->mode != 0 && (fl & DA_HF_MINMAX) && (fl & DA_HF_MINMAXRD)) rc = daiominmax(cb, el);
  return rc;
}
// A table of a Hadoop library whose file control block is open for update: its files cannot be read while
// they are being written, so input and append-mode reads exclude every writer of the process for the call.
hs_rc_t readin(da_iocb_t *cb, int32_t n, bool positions, da_ioelem_t elem) {
  da_fcb_t *f = daiofcb(cb);
  const bool excl = f->lib != nullptr && f->lib->hconn != nullptr && f->mode == 2;
  if (excl && daiolock(f, true) != 0) return HSTRACE(DA_RC_IOLOCK);
  hs_rc_t rc = daiovframe(cb, n, positions, false, elem);
  if (excl) daiounlock(f, true);
  return rc;
}
hs_rc_t readseq(da_iocb_t *cb, int32_t n) { return readin(cb, n, false, rdelem_minmax); }
hs_rc_t readpos(da_iocb_t *cb, int32_t n) { return readin(cb, n, true, cb->rdelem); }

// Reads of update opens share the row-I/O lock for the call; the reader is chosen at each call.
hs_rc_t readupd(da_iocb_t *cb, int32_t n, bool positions) {
  const bool own = !(cb->flags & DA_IOF_LOCKED);
  if (own && daiolock(daiofcb(cb), false) != 0) return HSTRACE(DA_RC_IOLOCK);
  hs_rc_t rc = daiovframe(cb, n, positions, false, rdsel);
  if (own) daiounlock(daiofcb(cb), false);
  return rc;
}
hs_rc_t readupdseq(da_iocb_t *cb, int32_t n) { return readupd(cb, n, false); }
hs_rc_t readupdpos(da_iocb_t *cb, int32_t n) { return readupd(cb, n, true); }

// Writes one element at the current row. An update may not write over deleted rows.
hs_rc_t wrelem(da_iocb_t *cb, da_iovec_t *el) {
  if (el->count < 0 || el->count > cb->rowsperbuf) return HSTRACE(RC_BADARG);
  if (el->count == 0) return 0;
  da_fcb_t *f = daiofcb(cb);
  if (cb->mode == 2 && daiodeleted(cb) > 0 && cb->currow <= daiorows(cb) && !(cb->flags & DA_IOF_NODMCHK)) {
    int64_t first = 0, count = 0;
    hs_rc_t rc = dadmnext(cb, el->count, &first, &count);
    if (rc != 0) return rc;
    if (first != cb->currow || count < el->count) return HSTRACE(DA_RC_DELREWRITE);
  }
  hs_rc_t rc;
  if ((f->hdr.flags & DA_HF_MINMAX) && (rc = daiominmax(cb, el)) != 0) return rc;
  const int64_t rpp = dafbrowsperpart(f);
  const auto *p = static_cast<const uint8_t *>(el->buf);
  int32_t left = el->count;
  // A partitioned table: the rows are written partition by partition, and a piece that begins a partition
  // beyond the row count starts its partition file first.
  while (left > 0) {
    int64_t cur = cb->currow;
    int32_t piece = left;
    if (rpp > 0) {
      piece = static_cast<int32_t>(std::min<int64_t>(left, ((cur - 1) / rpp + 1) * rpp - cur + 1));
      if (cur > f->hdr.rows && cur > 1 && (cur - 1) % rpp == 0 && (rc = dafbnewpart(f->fbcb, cur)) != 0) return rc;
    }
    rc = dafbwrite(f->fbcb, cb->cipher, &cur, p, piece);
    daiosetrow(cb, cur);
    if (rc != 0) return rc;
    p += int64_t{piece} * daiorowlen(cb);
    left -= piece;
  }
  return 0;
}

// Appends start at the row count + 1. The row-I/O lock is held for the call, so cursors of two threads never
// take the same rows.
hs_rc_t append(da_iocb_t *cb, int32_t n) {
  da_fcb_t *f = daiofcb(cb);
  if (daiolock(f, true) != 0) return HSTRACE(DA_RC_IOLOCK);
  daiosetrow(cb, daiorows(cb) + 1);
  hs_rc_t rc = daiovframe(cb, n, false, true, wrelem);
  daiounlock(f, true);
  return rc;
}

// Updates hold the row-I/O lock for the call (unless the caller does) and flush the table at the end.
hs_rc_t update(da_iocb_t *cb, int32_t n) {
  da_fcb_t *f = daiofcb(cb);
  const bool own = !(cb->flags & DA_IOF_LOCKED);
  if (own && daiolock(f, true) != 0) return HSTRACE(DA_RC_IOLOCK);
  hs_rc_t rc = daiovframe(cb, n, true, true, wrelem);
  if (own && (f->dirty & 0x2f)) {
    hs_rc_t frc = daflfcb(f);
    if (rc == 0 && cb->lastdone == cb->nvec - 1) rc = frc;
    else if (cb->laststat == 0) cb->laststat = frc;
  }
  if (own) daiounlock(f, true);
  return rc;
}

hs_rc_t setloc(da_iocb_t *cb, int64_t pos) {
  const int64_t row = (cb->flags & DA_IOF_BLKPOS) ? pos * cb->rowsperbuf + 1 : pos;
  if (row < 1 || row > daiorows(cb) + (cb->mode != 0 ? 1 : 0)) return HSTRACE(DA_RC_BADPOS);
  daiosetrow(cb, row);
  return 0;
}

hs_rc_t setbuf(da_iocb_t *cb, da_iovec_t *vec, int32_t bytes) {
  const int32_t tb = fio(cb)->tablebytes, L = daiorowlen(cb);
  if (tb <= 0 || bytes <= 0 || L <= 0) return HSTRACE(RC_BADARG);
  const bool strong = (daiofcb(cb)->hdr.flags & DA_HF_STRONG) != 0;
  if ((cb->flags & DA_IOF_BLKPOS) ? bytes % tb != 0 : (!strong && bytes % L != 0)) return HSTRACE(RC_BADARG);
  if (bytes / L < 1) return HSTRACE(RC_BADARG);
  cb->vec = vec;
  cb->bufbytes = bytes;
  cb->rowsperbuf = bytes / L;
  return 0;
}

void drop(da_iocb_t *cb) {
  da_fbcb_t *fb = fbcb(cb);
  if (cb->cipher != nullptr && fb != nullptr && fb->conv.crfree != nullptr) fb->conv.crfree(fb->conv.handle, cb->cipher);
  cb->cipher = nullptr;
  fio(cb)->priv.cipher = nullptr;
  daiocbterm(cb);
  delete fio(cb);
}

hs_rc_t freeiocb(da_iocb_t *cb) {
  drop(cb);
  return 0;
}

}  // namespace

hs_rc_t dafiopen(da_fid_t *fid, uint32_t flags, da_iocb_t **out) {
  *out = nullptr;
  if (flags & DA_IOF_MAPPED) return HSTRACE(RC_BADARG);
  if ((flags & DA_IOF_LOCKED) && fid->mode != 2) return HSTRACE(RC_BADARG);
  da_fcb_t *f = fid->fcb;
  if (f->fbcb == nullptr) return HSTRACE(RC_DAMAGE);  // a table of fixed blocks without its converter
  auto *cb = new (std::nothrow) da_fiocb_t();
  if (cb == nullptr) return HSTRACE(RC_NOMEM);
  daiocbinit(cb, fid, flags);
  cb->tablebytes = fid->bufbytes;
  da_fbcb_t *fb = f->fbcb;
  hs_rc_t rc = dafbquant(fb);
  if (rc == 0 && (f->hdr.flags & DA_HF_STRONG)) {
    // Strong encryption: the cursor's own cipher handle.
    void *h = nullptr;
    if (fb->conv.crh == nullptr || fb->conv.crh(fb->conv.handle, &h) != 0 || h == nullptr) rc = -1;
    cb->cipher = cb->priv.cipher = h;
  }
  if (rc == 0 && fid->mode != 0) rc = dafbarea(fb, cb->cipher);
  if (rc != 0) {
    drop(cb);
    return rc;
  }
  cb->freeiocb = freeiocb;
  cb->setloc = setloc;
  cb->setbuf = setbuf;
  const bool seq = (cb->flags & DA_IOF_SEQ) != 0;
  if (fid->mode == 2) {
    cb->readv = seq ? readupdseq : readupdpos;
    cb->rdelem = rdsel;
    cb->writev = update;
  } else {
    // The count of deleted rows is read under the row-I/O lock: other cursors may be changing it.
    const bool own = !(cb->flags & DA_IOF_LOCKED);
    if (own && daiolock(f, false) != 0) {
      drop(cb);
      return HSTRACE(DA_RC_IOLOCK);
    }
    const int64_t deleted = daiodeleted(cb);
    if (own) daiounlock(f, false);
    cb->rdelem = deleted > 0 && !(cb->flags & DA_IOF_ALLROWS) ? rdskip : rdplain;
    cb->readv = seq ? readseq : readpos;
    cb->writev = fid->mode == 0 ? daunsupp : append;
  }
  cb->wrelem = wrelem;
  *out = cb;
  return 0;
}
