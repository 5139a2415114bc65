// Columns of a table: stored entries and the minimum/maximum record encoded field by field, the row layout
// computed from the columns, definition, loading and changes of the columns through the string pool, the
// stored minimum and maximum widened by the row writers, and the flush of an open table.
#include "daliom.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "dafprim.h"
#include "daidx.h"
#include "dariom.h"
#include "dastrpool.h"
#include "daviocb.h"
#include "dapub.h"
#include "hslog.h"
#include "whixkeep.h"
#include "hsutil.h"

// ---- stored entries ----------------------------------------------------------------------------------------
void davarenc(const da_namestr_t &v, uint8_t out[DA_VAR_LEN]) {
  std::memset(out, 0, DA_VAR_LEN);
  dale_put32(out + 0, static_cast<uint32_t>(v.npos));
  dale_put32(out + 4, static_cast<uint32_t>(v.npos2));
  dale_put32(out + 8, static_cast<uint32_t>(v.nipos));
  dale_put32(out + 12, static_cast<uint32_t>(v.nvar0));
  dale_put32(out + 16, static_cast<uint32_t>(v.nlng));
  dale_put32(out + 20, static_cast<uint32_t>(v.nlng2));
  dale_put32(out + 24, static_cast<uint32_t>(v.nprec));
  dale_put32(out + 28, v.flags);
  dale_put32(out + 32, static_cast<uint32_t>(v.hname));
  dale_put32(out + 36, static_cast<uint32_t>(v.hlabel));
  dale_put32(out + 40, static_cast<uint32_t>(v.hform));
  dale_put32(out + 44, static_cast<uint32_t>(v.hiform));
  dale_put16(out + 48, static_cast<uint16_t>(v.namelen));
  dale_put16(out + 50, static_cast<uint16_t>(v.labellen));
  dale_put16(out + 52, static_cast<uint16_t>(v.formlen));
  dale_put16(out + 54, static_cast<uint16_t>(v.iformlen));
  dale_put16(out + 56, static_cast<uint16_t>(v.nfl));
  dale_put16(out + 58, static_cast<uint16_t>(v.nfd));
  dale_put16(out + 60, static_cast<uint16_t>(v.nifl));
  dale_put16(out + 62, static_cast<uint16_t>(v.nifd));
  dale_put16(out + 64, static_cast<uint16_t>(v.nscale));
  dale_put16(out + 66, static_cast<uint16_t>(v.ntattr));
  out[68] = v.type;
  out[69] = v.subtype;
  out[70] = v.attr[0];
  out[71] = v.attr[1];
  out[72] = v.attr[2];
}

void davardec(const uint8_t in[DA_VAR_LEN], da_namestr_t *v) {
  *v = da_namestr_t{};
  v->npos = static_cast<int32_t>(dale_get32(in + 0));
  v->npos2 = static_cast<int32_t>(dale_get32(in + 4));
  v->nipos = static_cast<int32_t>(dale_get32(in + 8));
  v->nvar0 = static_cast<int32_t>(dale_get32(in + 12));
  v->nlng = static_cast<int32_t>(dale_get32(in + 16));
  v->nlng2 = static_cast<int32_t>(dale_get32(in + 20));
  v->nprec = static_cast<int32_t>(dale_get32(in + 24));
  v->flags = dale_get32(in + 28);
  v->hname = static_cast<int32_t>(dale_get32(in + 32));
  v->hlabel = static_cast<int32_t>(dale_get32(in + 36));
  v->hform = static_cast<int32_t>(dale_get32(in + 40));
  v->hiform = static_cast<int32_t>(dale_get32(in + 44));
  v->namelen = static_cast<int16_t>(dale_get16(in + 48));
  v->labellen = static_cast<int16_t>(dale_get16(in + 50));
  v->formlen = static_cast<int16_t>(dale_get16(in + 52));
  v->iformlen = static_cast<int16_t>(dale_get16(in + 54));
  v->nfl = static_cast<int16_t>(dale_get16(in + 56));
  v->nfd = static_cast<int16_t>(dale_get16(in + 58));
  v->nifl = static_cast<int16_t>(dale_get16(in + 60));
  v->nifd = static_cast<int16_t>(dale_get16(in + 62));
  v->nscale = static_cast<int16_t>(dale_get16(in + 64));
  v->ntattr = static_cast<int16_t>(dale_get16(in + 66));
  v->type = in[68];
  v->subtype = in[69];
  v->attr[0] = in[70];
  v->attr[1] = in[71];
  v->attr[2] = in[72];
}

// ---- the minimum/maximum record ----------------------------------------------------------------------------
int32_t damm_size(const da_namestr_t &v) {
  if (!(v.flags & DA_VF_MINMAX)) return 0;
  if (v.type == DA_VT_NUM) return 16;
  // A length read from disk may be any 32-bit value: one whose area could not be counted has none (the
  // column itself is refused for its length).
  if (v.type == DA_VT_CHAR) return v.nlng > 0 && v.nlng <= INT32_MAX / 2 ? 2 * v.nlng : 0;
  return 0;
}

std::vector<uint8_t> damm_encode(const da_namestr_t *v, int32_t n) {
  std::vector<uint8_t> out(static_cast<size_t>(n) * DA_MMSLOT_LEN + DA_PFX_LEN, 0);
  da_pfx_put(out.data(), {1, DA_LEVEL, static_cast<uint32_t>(out.size())});
  for (int32_t i = 0; i < n; ++i) {
    uint8_t *s = out.data() + DA_PFX_LEN + static_cast<size_t>(i) * DA_MMSLOT_LEN;
    const int32_t size = v[i].hmm != -1 ? damm_size(v[i]) : 0;
    dale_put32(s, 1);
    dale_put32(s + 4, static_cast<uint32_t>(size > 0 ? v[i].hmm : -1));
    dale_put16(s + 8, static_cast<uint16_t>(size));
  }
  return out;
}

hs_rc_t damm_decode(const uint8_t *in, size_t len, int32_t n, std::vector<int32_t> *handles,
                    std::vector<int32_t> *sizes) {
  const size_t want = static_cast<size_t>(n) * DA_MMSLOT_LEN + DA_PFX_LEN;
  if (len < want) return HSTRACE(DA_RC_SHORTREAD);
  const da_mdfpfx_t p = da_pfx_get(in);
  if (p.variant != 1 || p.level > DA_LEVEL_MAX || p.length != want) return HSTRACE(DA_RC_BADFMT);
  handles->assign(static_cast<size_t>(n), -1);
  sizes->assign(static_cast<size_t>(n), 0);
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t *s = in + DA_PFX_LEN + static_cast<size_t>(i) * DA_MMSLOT_LEN;
    (*handles)[static_cast<size_t>(i)] = static_cast<int32_t>(dale_get32(s + 4));
    (*sizes)[static_cast<size_t>(i)] = dale_get16(s + 8);
  }
  return 0;
}

// ---- row layout --------------------------------------------------------------------------------------------
uint32_t davarflags(da_namestr_t *v, int32_t n) {
  uint32_t tf = 0;
  for (int32_t i = 0; i < n; ++i) {
    da_namestr_t &c = v[i];
    if (c.type == DA_VT_CHAR && !(c.flags & DA_VF_CMP800)) tf |= DA_HF_CHARCOL;
    if (c.flags & DA_VF_MINMAX) {
      c.flags &= ~DA_VF_MMSTORED;
      if (c.type == DA_VT_NUM || c.type == DA_VT_CHAR) tf |= DA_HF_MINMAX;
      else c.flags &= ~DA_VF_MINMAX;
    }
  }
  return tf;
}

hs_rc_t dacalclayout(const da_namestr_t *v, int32_t n, const da_layin_t &in, da_rowlayout_t *out) {
  *out = da_rowlayout_t{};
  int64_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (v[i].nlng < 0) return HSTRACE(DA_RC_BADARG);
    sum += v[i].nlng;
  }
  // A row must fit the 32-bit length fields with room for its alignment and the stored form's growth.
  if (sum == 0 || sum > 0x3FFFFFF0) return HSTRACE(DA_RC_BADARG);
  int64_t rowlen = sum;
  if (in.hflags & DA_HF_ALIGN) {
    for (int32_t i = 0; i < n; ++i) {
      if (v[i].npos != 0) continue;
      int64_t a = 1;
      const int32_t l = v[i].nlng;
      if (v[i].type == DA_VT_NUM && (l == 8 || l == 4 || l == 2)) a = l;
      else if (v[i].type == DA_VT_CHAR && l > 0 && v[i].nlng2 == 4 * l) a = 4;
      else if (v[i].type == DA_VT_CHAR && l > 0 && v[i].nlng2 == 2 * l) a = 2;
      rowlen = (rowlen + a - 1) / a * a;
      break;
    }
  }
  const int64_t rpb = std::max<int64_t>(in.reqblock / rowlen, 1);
  out->rowlen = static_cast<uint32_t>(rowlen);
  out->rowsperblock = static_cast<uint32_t>(rpb);
  out->blocklen = static_cast<uint32_t>(rowlen * rpb);
  if (in.hflags & DA_HF_JVALS) out->rowsperJ = static_cast<int32_t>(in.valJ / rowlen);
  if ((in.hflags & DA_HF_STRONG) && out->blocklen % 16 != 0) out->padding = static_cast<int32_t>(16 - out->blocklen % 16);
  out->dmrows = in.dmrows;
  if (in.hflags & DA_HF_BLOCKS) {
    const int64_t m = dalcm32(static_cast<int32_t>(rpb));
    out->dmrows = std::max<int64_t>(in.dmrows / m * m, m);
  }
  // The data file holds rows as they are for plain rows and blocks; other organisations store each row in a
  // form a third longer.
  const int64_t stored = ((in.hflags & DA_HF_BLOCKS) || in.org == 0) ? rowlen : (rowlen + 5) / 3 * 4;
  out->storedrowlen = static_cast<uint32_t>(stored);
  out->partsize = in.partsize;
  if (in.partsize >= 1) {
    const int64_t fit = in.partsize / stored;
    int64_t rpp;
    // Every rounding keeps at least one unit of rows: a partition that holds no row would stop the writers.
    if (in.hflags & DA_HF_BLOCKS) {
      rpp = std::max<int64_t>((fit + rpb - 1) / rpb, 1) * rpb;
    } else if (in.hflags & DA_HF_JVALS) {
      const int64_t j = std::max<int32_t>(out->rowsperJ, 1);
      rpp = std::max<int64_t>(fit / j, 1) * j;
    } else {
      rpp = std::max<int64_t>(fit / 32 * 32, 32);
    }
    out->rowsperpart = rpp;
    out->partsize = stored * rpp;
    if (in.hflags & DA_HF_STRONG) out->partsize += static_cast<int64_t>(out->padding) * (rpp / rpb);
  }
  return 0;
}

// ---- minimum and maximum -----------------------------------------------------------------------------------
namespace {
// Numbers order as doubles; a missing value (all exponent bits set) is lower than every number, and of two
// missing values the lower class is lower.
inline bool numless(double a, double b) {
  uint64_t ua, ub;
  std::memcpy(&ua, &a, 8);
  std::memcpy(&ub, &b, 8);
  const bool ma = ((ua >> 52) & 0x7ff) == 0x7ff, mb = ((ub >> 52) & 0x7ff) == 0x7ff;
  if (ma || mb) return ma && mb ? hsmisstyp(a) < hsmisstyp(b) : ma;
  return a < b;
}

inline double numat(const uint8_t *p, int32_t len) {
  if (len == 8) return dale_getdbl(p);
  uint8_t b[8] = {};
  std::memcpy(b + 8 - len, p, static_cast<size_t>(len));  // the stored bytes are the high-order ones
  return dale_getdbl(b);
}

inline int chrcmp(const qv_nlssm_t *sm, const uint8_t *a, const uint8_t *b, int32_t len) {
  return sm != nullptr ? hscmppad(sm, a, len, b, len) : std::memcmp(a, b, static_cast<size_t>(len));
}
}  // namespace

void dasetmmcoll(da_fcb_t *fcb, const qv_nlssm_t *sm) {
  std::lock_guard<std::mutex> g(fcb->mmmtx);
  fcb->mmcoll = sm;
}

hs_rc_t daminmax_rows(da_fcb_t *f, const uint8_t *rows, int64_t nrows, int32_t stride) {
  if (nrows <= 0 || f->vars == nullptr) return 0;
  if (rows == nullptr || stride <= 0) return HSTRACE(DA_RC_BADARG);
  std::lock_guard<std::mutex> g(f->mmmtx);
  bool changed = false;
  for (const int32_t ci : f->mmcols) {
    da_namestr_t &c = f->vars[ci];
    if (c.min == nullptr || c.max == nullptr) continue;
    if (c.npos < 0 || c.nlng < 1 || c.npos + c.nlng > stride) return HSTRACE(DA_RC_BADARG);
    const uint8_t *p = rows + c.npos;
    if (c.type == DA_VT_NUM) {
      if (c.nlng > 8) continue;
      double lo = numat(p, c.nlng), hi = lo;
      for (int64_t r = 1; r < nrows; ++r) {
        p += stride;
        const double x = numat(p, c.nlng);
        if (numless(x, lo)) lo = x;
        else if (numless(hi, x)) hi = x;
      }
      if (!(c.flags & DA_VF_MMSTORED)) {
        dale_putdbl(c.min, lo);
        dale_putdbl(c.max, hi);
        c.flags |= DA_VF_MMSTORED;
        changed = true;
        continue;
      }
      if (numless(lo, dale_getdbl(c.min))) {
        dale_putdbl(c.min, lo);
        changed = true;
      }
      if (numless(dale_getdbl(c.max), hi)) {
        dale_putdbl(c.max, hi);
        changed = true;
      }
    } else {
      const uint8_t *lo = p, *hi = p;
      for (int64_t r = 1; r < nrows; ++r) {
        p += stride;
        if (chrcmp(f->mmcoll, p, lo, c.nlng) < 0) lo = p;
        else if (chrcmp(f->mmcoll, hi, p, c.nlng) < 0) hi = p;
      }
      const size_t n = static_cast<size_t>(c.nlng);
      if (!(c.flags & DA_VF_MMSTORED)) {
        std::memcpy(c.min, lo, n);
        std::memcpy(c.max, hi, n);
        c.flags |= DA_VF_MMSTORED;
        changed = true;
        continue;
      }
      if (chrcmp(f->mmcoll, lo, c.min, c.nlng) < 0) {
        std::memcpy(c.min, lo, n);
        changed = true;
      }
      if (chrcmp(f->mmcoll, c.max, hi, c.nlng) < 0) {
        std::memcpy(c.max, hi, n);
        changed = true;
      }
    }
  }
  if (changed) f->dirty |= DA_DIRTY_COLS;
  return 0;
}

// ---- component rename and flush ----------------------------------------------------------------------------
hs_rc_t darencomp(da_fcb_t *fcb, int64_t recoff, int code, int16_t namelen, const char *name) {
  std::string comp;
  if (namelen < 1 || name == nullptr ||
      dacompnm(code, fcb->lname.data(), static_cast<int>(fcb->lname.size()), name, namelen, &comp) < 0)
    return HSTRACE(DA_RC_BADARG);
  return dafdren(fcb->mdf, recoff, comp.data(), static_cast<int>(comp.size()));
}

hs_rc_t daflush(da_fid_t *fid, uint32_t flags) {
  if (fid->fcb == nullptr || fid->fcb->detached) return DA_RC_CLOSED;
  da_fcb_t *f = fid->fcb;
  if (flags & 1) f->dirty |= DA_DIRTY_DSHDR;
  if (flags & 4) f->dirty |= DA_DIRTY_IDX;
  if (flags & 8) f->dirty |= DA_DIRTY_OWNER;
  // A variant with a flush of its own (concurrent access) replaces this one.
  if (fid->flush != nullptr) return fid->flush(fid);
  // The fixed-block directory is flushed inside daflfcb; the variable-length block directory after it.
  hs_rc_t last = daflfcb(f), rc;
  if (f->vbcb != nullptr && f->mode != 0 && (rc = davbflush(f)) != 0) last = rc;
  return last;
}


hs_rc_t daminmax(da_fcb_t *fcb, const da_iovec_t *el) {
  if (el == nullptr || el->count <= 0) return 0;
  return daminmax_rows(fcb, static_cast<const uint8_t *>(el->buf), el->count, static_cast<int32_t>(fcb->hdr.rowlen));
}

// ---- texts in the string pool ------------------------------------------------------------------------------
namespace {
constexpr int32_t kMaxCols = 0x7FFFFFFF / DA_VAR_LEN;

void assert_line(int line) { hslog("Assertion failed: %s/%d\n", "sda/src/daliom", line); }

// The pool's header record moved (its page table grew): the directory keeps the new offset.
hs_rc_t pool_moved(void *context, int64_t newoff) {
  auto *f = static_cast<da_fcb_t *>(context);
  f->dsfhead.slot[DA_SLOT_STRPOOL] = newoff;
  f->dirty |= DA_DIRTY_DSFHEAD;
  return 0;
}

// Marks the page that holds `handle` changed, so that the pool's flush writes it.
void touch(da_strpool_t *pool, int32_t handle) {
  if (handle < 0 || (handle >> 12) >= pool->npages()) return;
  uint8_t *pf = pool->base() + static_cast<size_t>(handle >> 12) * static_cast<size_t>(pool->stride()) + SPP_FLAGS;
  dale_put32(pf, dale_get32(pf) | DA_STRPG_CHANGED);
  pool->flags |= DA_STRP_CHANGED;
}

// Stores a text at the end of the pool; a length of 0 or less stores none (handle -1).
hs_rc_t put_text(da_strpool_t *pool, const char *text, int32_t len, int32_t *h) {
  *h = -1;
  if (len <= 0) return 0;
  if (text == nullptr || len > DA_STRP_PAGESIZE) return HSTRACE(DA_RC_BADARG);
  uint8_t *a = nullptr;
  hs_rc_t rc = dastrpalloc(pool, len, h, &a);
  if (rc != 0) return rc;
  std::memcpy(a, text, static_cast<size_t>(len));
  return 0;
}

// Points a descriptor's texts into the pool's pages. Handles come from disk: one that does not lie inside the
// pool is logged with the line naming the text and refused.
hs_rc_t point_texts(da_strpool_t *pool, da_namestr_t *v) {
  struct {
    int32_t h;
    int16_t len;
    const char **p;
    int line;
  } t[4] = {{v->hname, v->namelen, &v->name, 445},
            {v->hlabel, v->labellen, &v->label, 456},
            {v->hform, v->formlen, &v->format, 473},
            {v->hiform, v->iformlen, &v->informat, 493}};
  for (auto &x : t) {
    *x.p = nullptr;
    if (x.len <= 0) continue;
    uint8_t *a = nullptr;
    if (dastrpaddr(pool, x.h, x.len, &a) != 0) {
      assert_line(x.line);
      return HSTRACE(DA_RC_INTERNAL);
    }
    *x.p = reinterpret_cast<const char *>(a);
  }
  return 0;
}

// Points a descriptor's minimum and maximum into its area (none without a handle).
hs_rc_t point_area(da_strpool_t *pool, da_namestr_t *v) {
  v->min = v->max = nullptr;
  const int32_t size = damm_size(*v);
  if (v->hmm == -1 || size <= 0) {
    v->hmm = -1;
    return 0;
  }
  uint8_t *a = nullptr;
  if (dastrpaddr(pool, v->hmm, size, &a) != 0) {
    assert_line(522);
    return HSTRACE(DA_RC_INTERNAL);
  }
  v->min = a;
  v->max = a + size / 2;
  return 0;
}

// Copies the caller's descriptors into `arr`, stores their texts in the pool and their entries as one new
// metadata record; gives the NLNG sum, the table flags and the record's offset. Pointers are set last, since
// a new page may move the pool's pages.
// A column entry that can be valid in a row of `rowlen` bytes among n columns: a known type (a number at
// most 8 bytes long), a column number 1..n, and its bytes inside the row.
bool column_fits(const da_namestr_t &c, int32_t n, int64_t rowlen) {
  if (c.type != DA_VT_NUM && c.type != DA_VT_CHAR) return false;
  if (c.type == DA_VT_NUM && c.nlng > 8) return false;
  if (c.nvar0 < 1 || c.nvar0 > n) return false;
  return c.npos >= 0 && c.nlng >= 0 && int64_t{c.npos} + c.nlng <= rowlen;
}

hs_rc_t put_columns(da_strpool_t *pool, int32_t n, const da_namestr_t *d, da_namestr_t *arr, int64_t *sum,
                    uint32_t *tflags, int64_t *off) {
  if (n < 1 || n > kMaxCols || d == nullptr) return HSTRACE(DA_RC_BADARG);
  // Every definition is checked before anything is stored: the row is as long as the columns together.
  int64_t total = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (d[i].nlng < 0) return HSTRACE(DA_RC_BADARG);
    total += d[i].nlng;
  }
  for (int32_t i = 0; i < n; ++i) {
    const da_namestr_t &c = d[i];
    if (!column_fits(c, n, total) || c.namelen < 1 || c.name == nullptr) return HSTRACE(DA_RC_BADARG);
    if (c.labellen < 0 || c.formlen < 0 || c.iformlen < 0) return HSTRACE(DA_RC_BADARG);
  }
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[static_cast<size_t>(n) * DA_VAR_LEN]);
  if (!buf) return HSTRACE(DA_RC_NOMEM);
  *sum = 0;
  hs_rc_t rc;
  for (int32_t i = 0; i < n; ++i) {
    da_namestr_t &c = arr[i];
    c = d[i];
    c.min = c.max = nullptr;
    c.hmm = -1;
    // A length of 0 means no such text: it is stored with handle -1.
    if ((rc = put_text(pool, d[i].name, c.namelen, &c.hname)) != 0) return rc;
    if ((rc = put_text(pool, d[i].label, c.labellen, &c.hlabel)) != 0) return rc;
    if ((rc = put_text(pool, d[i].format, c.formlen, &c.hform)) != 0) return rc;
    if ((rc = put_text(pool, d[i].informat, c.iformlen, &c.hiform)) != 0) return rc;
    *sum += c.nlng;
  }
  *tflags = davarflags(arr, n);
  for (int32_t i = 0; i < n; ++i) {
    if ((rc = point_texts(pool, &arr[i])) != 0) return rc;
    davarenc(arr[i], buf.get() + static_cast<size_t>(i) * DA_VAR_LEN);
  }
  *off = -1;
  return damdfwr(pool->mdf, buf.get(), n * DA_VAR_LEN, off);
}

void set_mmcols(da_fcb_t *f) {
  f->mmcols.clear();
  for (int32_t i = 0; i < static_cast<int32_t>(f->hdr.ncols); ++i)
    if (f->vars[i].min != nullptr) f->mmcols.push_back(i);
  f->minmax = f->mmcols.empty() ? nullptr : daminmax;
}

// Every handle of the table sees the descriptors (unless it selected a layout of its own).
void show_vars(da_fcb_t *f) {
  for (da_fid_t *h : f->handles) {
    if (h->layout != nullptr) continue;
    h->vars = f->vars;
    h->ncols = static_cast<int32_t>(f->hdr.ncols);
  }
}
}  // namespace

hs_rc_t dagetvars(da_strpool_t *pool, int64_t coloff, int32_t n, int64_t mmoff, da_namestr_t **out) {
  *out = nullptr;
  if (pool == nullptr || n < 1 || n > kMaxCols || coloff < 0) return HSTRACE(DA_RC_INTERNAL);
  const int32_t len = n * DA_VAR_LEN;
  // The count comes from disk: the entries it describes must lie inside the file before room is made for them.
  if (pool->mdf->psize != nullptr && coloff > *pool->mdf->psize - len) return HSTRACE(DA_RC_SHORTREAD);
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[static_cast<size_t>(len)]);
  std::unique_ptr<da_namestr_t[]> arr(new (std::nothrow) da_namestr_t[static_cast<size_t>(n)]);
  if (!buf || !arr) return HSTRACE(DA_RC_NOMEM);
  int32_t got = 0;
  hs_rc_t rc = pool->mdf->ops.read(pool->mdf, buf.get(), len, coloff, &got);
  if (rc < 0) return rc;
  if (got != len) return HSTRACE(DA_RC_SHORTREAD);
  std::vector<int32_t> mmh, mms;
  if (mmoff >= 0) {
    const int32_t mmlen = n * DA_MMSLOT_LEN + DA_PFX_LEN;
    std::vector<uint8_t> mm(static_cast<size_t>(mmlen));
    if ((rc = damdfrd(pool->mdf, mm.data(), mmlen, mmoff)) != 0) return rc;
    if ((rc = damm_decode(mm.data(), mm.size(), n, &mmh, &mms)) != 0) return rc;
  }
  for (int32_t i = 0; i < n; ++i) {
    da_namestr_t &c = arr[i];
    davardec(buf.get() + static_cast<size_t>(i) * DA_VAR_LEN, &c);
    if ((rc = point_texts(pool, &c)) != 0) return rc;
    if (mmoff >= 0 && (c.flags & DA_VF_MINMAX) && mmh[static_cast<size_t>(i)] != -1) {
      // The slot's size must be the column's: the pointers are derived from the column, not the slot.
      if (mms[static_cast<size_t>(i)] != damm_size(c)) {
        assert_line(522);
        return HSTRACE(DA_RC_INTERNAL);
      }
      c.hmm = mmh[static_cast<size_t>(i)];
      if ((rc = point_area(pool, &c)) != 0) return rc;
    }
  }
  *out = arr.release();
  return 0;
}

hs_rc_t dasetvars(da_strpool_t *pool, const da_namestr_t *descs, int32_t n, da_namestr_t **out, int64_t *sum,
                  int64_t *coloff, uint32_t *tflags) {
  *out = nullptr;
  if (pool == nullptr || n < 1 || n > kMaxCols) return HSTRACE(DA_RC_BADARG);
  std::unique_ptr<da_namestr_t[]> arr(new (std::nothrow) da_namestr_t[static_cast<size_t>(n)]);
  if (!arr) return HSTRACE(DA_RC_NOMEM);
  hs_rc_t rc = put_columns(pool, n, descs, arr.get(), sum, tflags, coloff);
  if (rc != 0) return rc;
  *out = arr.release();
  return 0;
}

hs_rc_t dawrvar(da_strpool_t *pool, int64_t coloff, const da_namestr_t *stored, int32_t n, const da_namestr_t &nv) {
  const int32_t k = nv.nvar0;
  if (pool == nullptr || stored == nullptr || k < 1 || k > n || coloff < 0) return HSTRACE(DA_RC_BADARG);
  if (nv.namelen < 1 || nv.namelen > DA_STRP_PAGESIZE || nv.name == nullptr) return HSTRACE(DA_RC_BADARG);
  const da_namestr_t &o = stored[k - 1];
  da_namestr_t w = o;
  hs_rc_t rc;
  // A name that differs only in letter case keeps the stored text.
  if (nv.namelen != o.namelen || o.name == nullptr || hsmemicmp(nv.name, o.name, static_cast<size_t>(nv.namelen)) != 0) {
    if ((rc = dastrprepl(pool, o.hname, std::max<int32_t>(o.namelen, 0), nv.name, nv.namelen, &w.hname)) != 0) return rc;
    w.namelen = nv.namelen;
  }
  struct {
    const char *oldp, *newp;
    int16_t oldlen, newlen;
    int32_t oldh;
    int32_t *h;
    int16_t *len;
  } t[3] = {{o.label, nv.label, o.labellen, nv.labellen, o.hlabel, &w.hlabel, &w.labellen},
            {o.format, nv.format, o.formlen, nv.formlen, o.hform, &w.hform, &w.formlen},
            {o.informat, nv.informat, o.iformlen, nv.iformlen, o.hiform, &w.hiform, &w.iformlen}};
  for (auto &x : t) {
    const int32_t ol = std::max<int32_t>(x.oldlen, 0), nl = std::max<int32_t>(x.newlen, 0);
    if (nl > DA_STRP_PAGESIZE || (nl > 0 && x.newp == nullptr)) return HSTRACE(DA_RC_BADARG);
    if (ol == nl && (nl == 0 || (x.oldp != nullptr && std::memcmp(x.oldp, x.newp, static_cast<size_t>(nl)) == 0))) continue;
    if ((rc = dastrprepl(pool, ol > 0 ? x.oldh : -1, ol, x.newp, nl, x.h)) != 0) return rc;
    if (nl == 0) *x.h = -1;
    *x.len = static_cast<int16_t>(nl);
  }
  w.nfl = nv.nfl;
  w.nfd = nv.nfd;
  w.nifl = nv.nifl;
  w.nifd = nv.nifd;
  w.attr[0] = nv.attr[0];
  uint8_t b[DA_VAR_LEN];
  davarenc(w, b);
  int64_t off = coloff + static_cast<int64_t>(k - 1) * DA_VAR_LEN;
  return damdfwr(pool->mdf, b, DA_VAR_LEN, &off);
}

// ---- columns of a table ------------------------------------------------------------------------------------
bool davarfits(const da_namestr_t &c, int32_t n, int64_t rowlen) { return column_fits(c, n, rowlen); }

hs_rc_t dardvars(da_fcb_t *f) {
  const int64_t *slot = f->dsfhead.slot;
  hs_rc_t rc;
  if (f->strpool == nullptr && slot[DA_SLOT_STRPOOL] >= 0 &&
      (rc = dastrpopen(f->mdf, slot[DA_SLOT_STRPOOL], pool_moved, f, &f->strpool)) != 0)
    return rc;
  if (f->hdr.ncols == 0) return 0;
  if (f->strpool == nullptr || f->hdr.ncols > static_cast<uint32_t>(kMaxCols)) return HSTRACE(DA_RC_INTERNAL);
  da_namestr_t *arr = nullptr;
  if ((rc = dagetvars(f->strpool, slot[DA_SLOT_COLS], static_cast<int32_t>(f->hdr.ncols), slot[DA_SLOT_MINMAX], &arr)) != 0)
    return rc;
  // A damaged or misplaced column record is refused here rather than failing later on an index or a write.
  for (int32_t i = 0; i < static_cast<int32_t>(f->hdr.ncols); ++i) {
    if (column_fits(arr[i], static_cast<int32_t>(f->hdr.ncols), f->hdr.rowlen)) continue;
    hslog("dardvars: Column entry %d of %s is not valid: Type=%d Number=%d Position=%d Length=%d\n", i + 1,
          f->lname.c_str(), arr[i].type, arr[i].nvar0, arr[i].npos, arr[i].nlng);
    delete[] arr;
    return HSTRACE(DA_RC_INTERNAL);
  }
  f->vars = arr;
  set_mmcols(f);
  return 0;
}

hs_rc_t dadefvars(da_fid_t *fid, int32_t n, const da_namestr_t *descs) {
  if (fid->fcb == nullptr || fid->fcb->detached) return DA_RC_CLOSED;
  // The operation of the handle's mode: read handles define nothing, open mode 4 changes existing columns.
  if (fid->mode == 0) return HSTRACE(DA_RC_UNSUPP);
  if (fid->mode == 4) return damodvars(fid, n, descs);
  da_fcb_t *f = fid->fcb;
  if (f->vars != nullptr || f->hdr.ncols > 0) return HSTRACE(DA_RC_BADARG);  // columns are defined once
  if (n < 1 || n > kMaxCols || descs == nullptr) return HSTRACE(DA_RC_BADARG);
  int64_t *slot = f->dsfhead.slot;
  hs_rc_t rc;
  if (f->strpool == nullptr) {
    if (slot[DA_SLOT_COLS] >= 0) assert_line(1164);
    if ((rc = dastrpnew(f->mdf, pool_moved, f, &f->strpool)) != 0) return rc;
    slot[DA_SLOT_STRPOOL] = f->strpool->hdroff;
    f->dirty |= DA_DIRTY_DSFHEAD;
  }
  da_strpool_t *pool = f->strpool;
  std::unique_ptr<da_namestr_t[]> arr(new (std::nothrow) da_namestr_t[static_cast<size_t>(n)]);
  if (!arr) return HSTRACE(DA_RC_NOMEM);
  int64_t sum = 0, coloff = -1;
  uint32_t tflags = 0;
  if ((rc = put_columns(pool, n, descs, arr.get(), &sum, &tflags, &coloff)) != 0) return rc;
  slot[DA_SLOT_COLS] = coloff;
  f->dirty |= DA_DIRTY_DSFHEAD;
  if (sum == 0) return HSTRACE(DA_RC_BADARG);

  // Minimum/maximum areas, zero until the first rows are written; pointers are set once all are made.
  if (slot[DA_SLOT_MINMAX] >= 0) assert_line(1259);
  bool anymm = false;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t size = damm_size(arr[i]);
    if (size <= 0) continue;
    if (size > DA_STRP_PAGESIZE) return HSTRACE(DA_RC_BADARG);
    uint8_t *a = nullptr;
    if ((rc = dastrpalloc(pool, size, &arr[i].hmm, &a)) != 0) return rc;
    std::memset(a, 0, static_cast<size_t>(size));
    anymm = true;
  }
  if (anymm) {
    const std::vector<uint8_t> rec = damm_encode(arr.get(), n);
    int64_t off = -1;
    if ((rc = damdfwr(f->mdf, rec.data(), static_cast<int32_t>(rec.size()), &off)) != 0) return rc;
    slot[DA_SLOT_MINMAX] = off;
  }
  for (int32_t i = 0; i < n; ++i)
    if ((rc = point_texts(pool, &arr[i])) != 0 || (rc = point_area(pool, &arr[i])) != 0) return rc;

  da_dshdr_t &h = f->hdr;
  h.flags |= tflags;
  da_layin_t in;
  in.hflags = h.flags;
  in.org = h.org;
  in.reqblock = fid->bufbytes;
  in.valJ = h.valJ;
  in.dmrows = h.dmrows;
  in.partsize = h.partsize;
  da_rowlayout_t lay;
  if ((rc = dacalclayout(arr.get(), n, in, &lay)) != 0) return rc;
  h.ncols = static_cast<uint32_t>(n);
  h.rowlen = h.rowlen2 = lay.rowlen;
  h.storedrowlen = lay.storedrowlen;
  h.rowsperblock = lay.rowsperblock;
  h.blocklen = lay.blocklen;
  if (h.flags & DA_HF_JVALS) h.rowsperJ = lay.rowsperJ;
  h.padding = lay.padding;
  h.dmrows = lay.dmrows;
  h.rowsperpart = lay.rowsperpart;
  h.partsize = lay.partsize;
  f->dirty |= DA_DIRTY_DSHDR;
  if (h.org == 3 && (rc = davbcreate(f)) != 0) {
    h.ncols = 0;
    return rc;
  }
  fid->bufbytes = static_cast<int32_t>(lay.blocklen);
  fid->rowsperbuf = static_cast<int32_t>(lay.rowsperblock);
  f->vars = arr.release();
  if ((rc = daflfcb(f)) != 0) {
    delete[] f->vars;
    f->vars = nullptr;
    h.ncols = 0;
    return rc;
  }
  set_mmcols(f);
  show_vars(f);
  return 0;
}

namespace {
// After texts were replaced on disk: load the pool again and take the new handles, lengths and text
// pointers into the descriptors. The minimum/maximum areas move to the new pool with their current values;
// the old pool stays allocated until the table's release, so a pointer taken from it stays readable.
hs_rc_t reload_texts(da_fcb_t *f) {
  const int64_t *slot = f->dsfhead.slot;
  da_strpool_t *np = nullptr;
  hs_rc_t rc = dastrpopen(f->mdf, slot[DA_SLOT_STRPOOL], pool_moved, f, &np);
  if (rc != 0) return rc;
  da_namestr_t *fresh = nullptr;
  const int32_t n = static_cast<int32_t>(f->hdr.ncols);
  if ((rc = dagetvars(np, slot[DA_SLOT_COLS], n, slot[DA_SLOT_MINMAX], &fresh)) != 0) {
    np->flags = 0;
    dafrstrp(np);
    return rc;
  }
  std::lock_guard<std::mutex> g(f->mmmtx);
  for (int32_t i = 0; i < n; ++i) {
    da_namestr_t &c = f->vars[i];
    const da_namestr_t &x = fresh[i];
    if (c.min != nullptr && x.min != nullptr && c.hmm == x.hmm) std::memcpy(x.min, c.min, static_cast<size_t>(damm_size(c)));
    c.name = x.name;
    c.label = x.label;
    c.format = x.format;
    c.informat = x.informat;
    c.hname = x.hname;
    c.hlabel = x.hlabel;
    c.hform = x.hform;
    c.hiform = x.hiform;
    c.namelen = x.namelen;
    c.labellen = x.labellen;
    c.formlen = x.formlen;
    c.iformlen = x.iformlen;
    c.nfl = x.nfl;
    c.nfd = x.nfd;
    c.nifl = x.nifl;
    c.nifd = x.nifd;
    c.attr[0] = x.attr[0];
    if (c.min != nullptr) {
      c.min = x.min;
      c.max = x.max;
    }
  }
  delete[] fresh;
  f->strpool->flags = 0;  // flushed before the changes; its pages must never be written over them
  f->oldpools.push_back(f->strpool);
  f->strpool = np;
  return 0;
}
}  // namespace

namespace {
// Renames the index named `oldname` (when there is one) to `newname`: its component files (idx, aux, hbx),
// its record and the table's index name list. A failure part way renames back the files already renamed.
hs_rc_t rename_index(da_fcb_t *f, const char *oldname, int16_t oldlen, const char *newname, int16_t newlen) {
  std::lock_guard<std::mutex> g(f->mtx);
  da_icb_t *icb = dafndicb(f, oldname, oldlen);
  if (icb == nullptr) return 0;
  if (newname == nullptr || newlen < 1 || newlen > 32) return HSTRACE(DA_RC_BADARG);
  for (const da_icbcomp_t &c : icb->comp)
    if (c.refs != 0) return DA_RC_IDXINUSE;  // open files would keep their old names
  da_idxrec_t &r = icb->rec;
  const struct {
    int64_t off;
    int code;
  } comps[3] = {{r.idxhdr, 2}, {r.auxhdr, 3}, {r.hybhdr >= 1 ? r.hybhdr : -1, 5}};
  const std::string old(r.name, r.namelen);
  for (int c = 0; c < 3; ++c) {
    if (comps[c].off == -1) continue;
    hs_rc_t rc = darencomp(f, comps[c].off, comps[c].code, newlen, newname);
    if (rc != 0) {
      for (int b = 0; b < c; ++b)
        if (comps[b].off != -1) darencomp(f, comps[b].off, comps[b].code, static_cast<int16_t>(old.size()), old.data());
      return rc;
    }
  }
  std::memset(r.name, 0, sizeof r.name);
  std::memcpy(r.name, newname, static_cast<size_t>(newlen));
  r.namelen = static_cast<uint16_t>(newlen);
  icb->pub.namelen = newlen;
  icb->state |= DA_ICBS_REC;
  for (da_idxname_t &n : f->idxnames) {
    if (n.len == old.size() && hsmemicmp(n.name, old.data(), old.size()) == 0) {
      std::memset(n.name, 0, sizeof n.name);
      std::memcpy(n.name, newname, static_cast<size_t>(newlen));
      n.len = static_cast<uint16_t>(newlen);
      break;
    }
  }
  f->dirty |= DA_DIRTY_IDX;
  return 0;
}
}  // namespace

hs_rc_t damodvars(da_fid_t *fid, int32_t n, const da_namestr_t *descs) {
  if (fid->fcb == nullptr || fid->fcb->detached) return DA_RC_CLOSED;
  // A renamed column renames its simple index: handles kept for WHERE plans do not hold it.
  whixkeepidle(fid, nullptr, 0);
  da_fcb_t *f = fid->fcb;
  if (f->vars == nullptr || f->strpool == nullptr || n < 0 || (n > 0 && descs == nullptr)) return HSTRACE(DA_RC_BADARG);
  const int32_t ncols = static_cast<int32_t>(f->hdr.ncols);
  for (int32_t i = 0; i < n; ++i)
    if (descs[i].nvar0 < 1 || descs[i].nvar0 > ncols) return HSTRACE(DA_RC_BADARG);
  hs_rc_t rc = daflfcb(f);
  if (rc != 0) return rc;
  // Texts are replaced in the file; the loaded pool has nothing left to write that could cover them.
  if (f->strpool->flags & DA_STRP_CHANGED) return HSTRACE(DA_RC_INTERNAL);
  hs_rc_t failed = 0;
  for (int32_t i = 0; i < n && failed == 0; ++i) {
    const da_namestr_t &nv = descs[i];
    const da_namestr_t &o = f->vars[nv.nvar0 - 1];
    const bool renamed = nv.namelen != o.namelen || o.name == nullptr || nv.name == nullptr ||
                         hsmemicmp(nv.name, o.name, static_cast<size_t>(std::max<int16_t>(nv.namelen, 0))) != 0;
    // An index named after the column takes the column's new name with it.
    const size_t ci = static_cast<size_t>(nv.nvar0 - 1);
    const bool indexed = ci < f->colidx.size() && f->colidx[ci] != nullptr && f->colidx[ci]->count > 0;
    if (renamed && indexed && o.name != nullptr && (rc = rename_index(f, o.name, o.namelen, nv.name, nv.namelen)) != 0) {
      failed = rc;
      break;
    }
    if ((rc = dawrvar(f->strpool, f->dsfhead.slot[DA_SLOT_COLS], f->vars, ncols, nv)) != 0) failed = rc;
  }
  // What reached the file is taken into memory also after a failure part way.
  if ((rc = reload_texts(f)) != 0 && failed == 0) failed = rc;
  if ((rc = daflfcb(f)) != 0 && failed == 0) failed = rc;
  return failed;
}

hs_rc_t dapointvars(da_fcb_t *f) {
  if (f->vars == nullptr || f->strpool == nullptr) return 0;
  std::lock_guard<std::mutex> g(f->mmmtx);
  for (int32_t i = 0; i < static_cast<int32_t>(f->hdr.ncols); ++i) {
    da_namestr_t &c = f->vars[i];
    hs_rc_t rc = point_texts(f->strpool, &c);
    if (rc == 0 && c.min != nullptr) rc = point_area(f->strpool, &c);
    if (rc != 0) return rc;
  }
  return 0;
}

hs_rc_t daswapstrp(da_fcb_t *f, da_strpool_t *np) {
  std::lock_guard<std::mutex> g(f->mmmtx);
  da_strpool_t *old = f->strpool;
  if (old != nullptr) {
    try {
      f->oldpools.push_back(old);
    } catch (const std::bad_alloc &) {
      np->flags = 0;
      dafrstrp(np);
      return HSTRACE(DA_RC_NOMEM);
    }
    // Whatever the old pool held unwritten is in the copy, which writes it.
    old->flags = 0;
  }
  f->strpool = np;
  if (f->vars == nullptr) return 0;
  for (int32_t i = 0; i < static_cast<int32_t>(f->hdr.ncols); ++i) {
    da_namestr_t &c = f->vars[i];
    hs_rc_t rc = point_texts(np, &c);
    if (rc == 0 && c.min != nullptr) rc = point_area(np, &c);
    if (rc != 0) return rc;
  }
  return 0;
}

hs_rc_t daflvars(da_fcb_t *f) {
  if (!(f->dirty & DA_DIRTY_COLS)) return 0;
  const int64_t coloff = f->dsfhead.slot[DA_SLOT_COLS];
  if (f->vars == nullptr || f->strpool == nullptr || coloff < 0) {
    f->dirty &= ~DA_DIRTY_COLS;
    return 0;
  }
  const int32_t n = static_cast<int32_t>(f->hdr.ncols);
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[static_cast<size_t>(n) * DA_VAR_LEN]);
  if (!buf) return HSTRACE(DA_RC_NOMEM);
  {
    // The areas reach the file before the entries whose flag says they are stored.
    std::lock_guard<std::mutex> g(f->mmmtx);
    for (const int32_t ci : f->mmcols) touch(f->strpool, f->vars[ci].hmm);
    hs_rc_t rc = daflstrp(f->strpool);
    if (rc != 0) return rc;
    for (int32_t i = 0; i < n; ++i) davarenc(f->vars[i], buf.get() + static_cast<size_t>(i) * DA_VAR_LEN);
    f->dirty &= ~DA_DIRTY_COLS;
  }
  int64_t off = coloff;
  hs_rc_t rc = damdfwr(f->mdf, buf.get(), n * DA_VAR_LEN, &off);
  if (rc != 0) f->dirty |= DA_DIRTY_COLS;
  return rc;
}

hs_rc_t darfvars(da_fcb_t *f) {
  if (f->mdf == nullptr || f->hdr.ncols == 0) return 0;
  if (f->vars == nullptr) {
    // Another process defined the columns meanwhile.
    hs_rc_t rc = dardvars(f);
    if (rc == 0) show_vars(f);
    return rc;
  }
  const int64_t *slot = f->dsfhead.slot;
  if (f->mmcols.empty() || slot[DA_SLOT_MINMAX] < 0 || slot[DA_SLOT_STRPOOL] < 0) return 0;
  // What another process stored is read through a pool of its own and merged into the areas here, so that a
  // later flush of this process writes the union of both and never narrows what the other one stored.
  da_strpool_t *tmp = nullptr;
  hs_rc_t rc = dastrpopen(f->mdf, slot[DA_SLOT_STRPOOL], nullptr, nullptr, &tmp);
  if (rc != 0) return rc;
  da_namestr_t *disk = nullptr;
  rc = dagetvars(tmp, slot[DA_SLOT_COLS], static_cast<int32_t>(f->hdr.ncols), slot[DA_SLOT_MINMAX], &disk);
  if (rc == 0) {
    std::lock_guard<std::mutex> g(f->mmmtx);
    for (const int32_t ci : f->mmcols) {
      da_namestr_t &c = f->vars[ci];
      const da_namestr_t &d = disk[ci];
      if (!(d.flags & DA_VF_MMSTORED) || d.min == nullptr || c.min == nullptr || damm_size(d) != damm_size(c)) continue;
      const size_t half = static_cast<size_t>(damm_size(c) / 2);
      if (!(c.flags & DA_VF_MMSTORED)) {
        std::memcpy(c.min, d.min, 2 * half);
        c.flags |= DA_VF_MMSTORED;
        continue;
      }
      bool wider = false;  // this process holds values beyond the stored ones
      if (c.type == DA_VT_NUM) {
        const double cmin = dale_getdbl(c.min), cmax = dale_getdbl(c.max), dmin = dale_getdbl(d.min), dmax = dale_getdbl(d.max);
        if (numless(dmin, cmin)) dale_putdbl(c.min, dmin);
        else if (numless(cmin, dmin)) wider = true;
        if (numless(cmax, dmax)) dale_putdbl(c.max, dmax);
        else if (numless(dmax, cmax)) wider = true;
      } else {
        const int32_t l = c.nlng;
        const int lo = chrcmp(f->mmcoll, d.min, c.min, l), hi = chrcmp(f->mmcoll, c.max, d.max, l);
        if (lo < 0) std::memcpy(c.min, d.min, half);
        else if (lo > 0) wider = true;
        if (hi < 0) std::memcpy(c.max, d.max, half);
        else if (hi > 0) wider = true;
      }
      if (wider) f->dirty |= DA_DIRTY_COLS;
    }
  }
  delete[] disk;
  tmp->flags = 0;
  dafrstrp(tmp);
  return rc;
}

void dafrvars(da_fcb_t *f) {
  delete[] f->vars;
  f->vars = nullptr;
  f->mmcols.clear();
  f->minmax = nullptr;
  for (da_strpool_t *p : f->oldpools) {
    p->flags = 0;
    dafrstrp(p);
  }
  f->oldpools.clear();
}

hs_rc_t daaddranges(da_fid_t *fid, int32_t n, const int32_t *cols, int32_t *grew) {
  if (grew != nullptr) *grew = 0;
  if (fid == nullptr || fid->fcb == nullptr || (n > 0 && cols == nullptr)) return HSTRACE(DA_RC_BADARG);
  da_fcb_t *f = fid->fcb;
  hs_rc_t rc = daflfcb(f);
  if (rc != 0) return rc;
  if (f->vars == nullptr || f->strpool == nullptr) return HSTRACE(DA_RC_INTERNAL);
  const int32_t nc = static_cast<int32_t>(f->hdr.ncols);
  std::vector<int32_t> fresh;  // columns that became ranged here
  for (int32_t k = 0; k < n; ++k) {
    int32_t at = -1;
    for (int32_t i = 0; i < nc && at < 0; ++i)
      if (f->vars[i].nvar0 == cols[k]) at = i;
    if (at < 0) return HSTRACE(DA_RC_INTERNAL);
    da_namestr_t &v = f->vars[at];
    if (!(v.flags & DA_VF_MINMAX)) fresh.push_back(at);
    v.flags |= DA_VF_MINMAX;
    f->dirty |= DA_DIRTY_COLS;
  }
  int64_t *slot = f->dsfhead.slot;
  const bool exists = (f->hdr.flags & DA_HF_MINMAX) != 0;
  if (!exists && slot[DA_SLOT_MINMAX] != -1) assert_line(1998);
  if (exists && slot[DA_SLOT_MINMAX] < 0) return HSTRACE(DA_RC_INTERNAL);
  // Areas for every ranged column still without one, each allocated once: when the pool's pages move, all
  // descriptors are pointed into the new pages afterwards (nothing is allocated twice).
  const uint8_t *before = f->strpool->base();
  {
    std::lock_guard<std::mutex> g(f->mmmtx);
    for (int32_t i = 0; i < nc; ++i) {
      da_namestr_t &v = f->vars[i];
      if (!(v.flags & DA_VF_MINMAX) || (v.flags & DA_VF_MMSTORED)) continue;
      if (v.hmm != -1) {
        if (exists && std::find(fresh.begin(), fresh.end(), i) != fresh.end()) return HSTRACE(DA_RC_INTERNAL);
        continue;
      }
      const int32_t size = damm_size(v);
      if (size <= 0 || size > DA_STRP_PAGESIZE) continue;
      uint8_t *a = nullptr;
      if ((rc = dastrpalloc(f->strpool, size, &v.hmm, &a)) != 0) return rc;
      std::memset(a, 0, static_cast<size_t>(size));
    }
  }
  if (f->strpool->base() != before && grew != nullptr) *grew = 1;
  f->strpool->flags |= DA_STRP_CHANGED;
  if ((rc = dapointvars(f)) != 0) return rc;
  {
    std::lock_guard<std::mutex> g(f->mmmtx);
    for (int32_t i = 0; i < nc; ++i)
      if (f->vars[i].hmm != -1 && f->vars[i].min == nullptr && (rc = point_area(f->strpool, &f->vars[i])) != 0)
        return rc;
  }
  const std::vector<uint8_t> rec = damm_encode(f->vars, nc);
  int64_t off = exists ? slot[DA_SLOT_MINMAX] : -1;
  if ((rc = damdfwr(f->mdf, rec.data(), static_cast<int32_t>(rec.size()), &off)) != 0) return rc;
  slot[DA_SLOT_MINMAX] = off;
  set_mmcols(f);
  f->hdr.flags |= DA_HF_MINMAX | DA_HF_MINMAXRD;
  f->dirty |= DA_DIRTY_DSHDR | DA_DIRTY_DSFHEAD;
  return daflfcb(f);
}

hs_rc_t dadelranges(da_fid_t *fid, int32_t n, const int32_t *cols) {
  if (fid == nullptr || fid->fcb == nullptr || (n > 0 && cols == nullptr)) return HSTRACE(DA_RC_BADARG);
  da_fcb_t *f = fid->fcb;
  if (f->vars == nullptr) return HSTRACE(DA_RC_INTERNAL);
  const int32_t nc = static_cast<int32_t>(f->hdr.ncols);
  {
    std::lock_guard<std::mutex> g(f->mmmtx);
    for (int32_t k = 0; k < n; ++k) {
      int32_t at = -1;
      for (int32_t i = 0; i < nc && at < 0; ++i)
        if (f->vars[i].nvar0 == cols[k]) at = i;
      if (at < 0) return HSTRACE(DA_RC_INTERNAL);
      // The area stays in the pool; the column no longer keeps values. Its descriptor is rewritten in place
      // at once (its texts re-stored only where they differ from the stored ones).
      da_namestr_t &v = f->vars[at];
      v.flags &= ~(DA_VF_MINMAX | DA_VF_MMSTORED);
      v.min = v.max = nullptr;
      hs_rc_t rc = f->strpool != nullptr ? dawrvar(f->strpool, f->dsfhead.slot[DA_SLOT_COLS], f->vars, nc, v)
                                         : HSTRACE(DA_RC_INTERNAL);
      if (rc != 0) {
        f->dirty |= DA_DIRTY_COLS;  // the next flush writes what this one could not
        return rc;
      }
    }
  }
  set_mmcols(f);
  f->hdr.flags &= ~DA_HF_MINMAXRD;
  bool any = false;
  for (int32_t i = 0; i < nc; ++i) any |= (f->vars[i].flags & DA_VF_MINMAX) != 0;
  if (!any) f->hdr.flags &= ~DA_HF_MINMAX;
  f->dirty |= DA_DIRTY_DSHDR;
  return daflfcb(f);
}
