// Columns of a table: stored entries and the minimum/maximum record encoded field by field, the row layout
// computed from the columns, definition, loading and changes of the columns through the string pool, the
// stored minimum and maximum widened by the row writers, and the flush of an open table.
#include "daliom.h"

#include <algorithm>
#include <cstring>

#include "dafprim.h"
#include "dariom.h"
#include "dapub.h"
#include "hslog.h"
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
  if (v.type == DA_VT_CHAR) return 2 * v.nlng;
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

hs_rc_t dacalclayout(const da_namestr_t *v, int32_t n, const da_layin_t &in, da_layout_t *out) {
  *out = da_layout_t{};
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
  // The variable-length and fixed block directories flush themselves here once their organisations exist.
  return daflfcb(f);
}

// Column definition and loading need the string pool.
hs_rc_t dadefvars(da_fid_t *, int32_t, const da_namestr_t *) { return HSTRACE(DA_RC_UNSUPP); }
hs_rc_t damodvars(da_fid_t *, int32_t, const da_namestr_t *) { return HSTRACE(DA_RC_UNSUPP); }
hs_rc_t dardvars(da_fcb_t *) { return HSTRACE(DA_RC_UNSUPP); }

hs_rc_t daminmax(da_fcb_t *fcb, const da_iovec_t *el) {
  if (el == nullptr || el->count <= 0) return 0;
  return daminmax_rows(fcb, static_cast<const uint8_t *>(el->buf), el->count, static_cast<int32_t>(fcb->hdr.rowlen));
}
