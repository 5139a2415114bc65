// Cluster information and column ranges: the member list, capacity and flags of a dynamic cluster with, on
// request, every member's minimum and maximum of every ranged column (numeric values as order-preserving
// keys), and the same minimum/maximum data of one open table.
#include <algorithm>
#include <cstring>

#include "dacdf.h"
#include "dafidops.h"
#include "daliom.h"
#include "dariom.h"
#include "hsenc64.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmem.h"

namespace {
// The top 16 bits are all ones, so this value passes the missing test in numkey itself. Other bit
// patterns of that class are folded into it, which gives missing bounds one common key.
constexpr uint64_t kMissing = 0xFFFFD10000000000ull;

bool ranged(const da_namestr_t &v) { return (v.flags & DA_VF_MINMAX) != 0; }
// Both passes over the columns, the one that sizes the buffers and the one that fills them, take
// the width from here; if they disagreed, the fill would run past the allocation. A numeric column
// takes 8 bytes whatever its nlng, because its bound is written as an 8-byte key.
int32_t width(const da_namestr_t &v) { return v.type == DA_VT_NUM ? 8 : v.nlng; }

// A numeric bound as its key; a missing value (top 16 bits all ones) as the key of the missing value.
void numkey(const uint8_t *p, uint8_t out[8]) {
  uint64_t bits = kMissing;
  if (p != nullptr) {
    std::memcpy(&bits, p, 8);
    if ((bits >> 48) == 0xFFFF) bits = kMissing;
  }
  std::memcpy(out, &bits, 8);
  hsdkey(out, 8);
}

// The minimum and maximum of column v (null: a member without that column) into w bytes each. A column
// without values gives the missing value (numeric) or zero bytes (character).
void bounds(const da_namestr_t *v, int32_t w, uint8_t *mn, uint8_t *mx) {
  // Both pointers and the flag are required: a column with only one stored bound is treated like
  // one without values.
  const bool has = v != nullptr && (v->flags & DA_VF_MMSTORED) && v->min != nullptr && v->max != nullptr;
  if (v == nullptr || v->type == DA_VT_NUM || w == 8) {
    if (v != nullptr && v->type != DA_VT_NUM) {
      std::memset(mn, 0, 8);
      std::memset(mx, 0, 8);
      if (has) {
        // A character column shorter than 8 bytes keeps the zero bytes behind its text: with nlng
        // 5, five bytes are copied and three stay zero.
        std::memcpy(mn, v->min, static_cast<size_t>(std::min(v->nlng, 8)));
        std::memcpy(mx, v->max, static_cast<size_t>(std::min(v->nlng, 8)));
      }
      return;
    }
    // The key takes 8 bytes without regard to w, so the caller's entry must be 8 bytes wide when v
    // is numeric or null.
    numkey(has ? v->min : nullptr, mn);
    numkey(has ? v->max : nullptr, mx);
    return;
  }
  std::memset(mn, 0, static_cast<size_t>(w));
  std::memset(mx, 0, static_cast<size_t>(w));
  if (has) {
    // The copy stops at the shorter of the two lengths. With nlng 3 and w 12, three bytes are
    // copied and nine stay zero.
    const size_t n = static_cast<size_t>(std::min(v->nlng, w));
    std::memcpy(mn, v->min, n);
    std::memcpy(mx, v->max, n);
  }
}

// The column numbered `num` of a table, or null.
const da_namestr_t *column(const da_fid_t *t, int32_t num) {
  // The search goes by the stored number nvar0 and not by array position, so a member may hold its
  // columns in another order.
  if (t == nullptr || t->vars == nullptr) return nullptr;
  for (int32_t i = 0; i < t->ncols; ++i)
    if (t->vars[i].nvar0 == num) return &t->vars[i];
  return nullptr;
}
}  // namespace

// Opens the cluster, copies what is wanted out of its control block and closes it again. Results
// are built in local pointers and handed over only after the close succeeded; the caller then owns
// the arrays, which come from hscalloc. On failure the output arrays stay null, though *capacity
// and *flags may already have been written.
hs_rc_t daclist(da_lib_t *lib, const da_memname_t *name, da_memname_t **names, int32_t *count, int32_t *capacity,
                uint32_t *flags, int32_t *nranged, da_memname_t **rnames, uint8_t **rtypes, int32_t **rwidths,
                uint8_t **mins, uint8_t **maxs) {
  if (lib == nullptr || name == nullptr || names == nullptr || count == nullptr) return HSTRACE(DA_RC_BADARG);
  *names = nullptr;
  *count = 0;
  // *flags is input and output: a nonzero value on entry asks for the ranges, and the header flags
  // replace it further down. The request must therefore be read before that.
  const bool wantranges = flags != nullptr && *flags != 0;
  if (wantranges) {
    if (nranged == nullptr || rnames == nullptr || rtypes == nullptr || rwidths == nullptr || mins == nullptr ||
        maxs == nullptr)
      return HSTRACE(DA_RC_BADARG);
    *nranged = 0;
    *rnames = nullptr;
    *rtypes = nullptr;
    *rwidths = nullptr;
    *mins = *maxs = nullptr;
  }
  std::lock_guard<std::recursive_mutex> guard(lib->mutex);
  da_openreq_t r;
  r.namelen = std::min<uint16_t>(name->len, 32);
  std::memcpy(r.name, name->name, r.namelen);
  r.mode = 0;
  r.options = DA_COPT_CLUSTER | 0x10;
  da_fid_t *fid = nullptr;
  hs_rc_t rc = DAOPEN(lib, &r, nullptr, &fid);
  // A positive status still comes with an open table and counts as success.
  if (rc > 0) rc = 0;
  if (rc != 0) return rc;
  da_cfcb_t *c = fid->cfcb;
  // With no slot in use high() is -1, so n is 0, nothing is allocated and the call succeeds with a
  // null list.
  const int32_t n = c->high() + 1;
  da_memname_t *nm = n > 0 ? static_cast<da_memname_t *>(hscalloc(static_cast<size_t>(n), sizeof(da_memname_t)))
                           : nullptr;
  if (n > 0 && nm == nullptr) rc = HSTRACE(DA_RC_CLNOMEM);
  for (int32_t s = 0; rc == 0 && s < n; ++s) {
    const uint8_t *sl = c->slot(s);
    if (c->slotpos(s) == -1) {
      // A free slot keeps its position with a blank name.
      nm[s].len = 32;
      std::memset(nm[s].name, ' ', 32);
      continue;
    }
    nm[s].len = std::min<uint16_t>(dale_get16(sl + CS_NAMELEN), 32);
    std::memcpy(nm[s].name, sl + CS_NAME, nm[s].len);
  }
  // A capacity of -1 tells the caller that the header carries DA_CF_DEFSLOTS; otherwise it is the
  // number of slots.
  if (rc == 0 && capacity != nullptr) *capacity = (c->hflags() & DA_CF_DEFSLOTS) ? -1 : c->nslots();
  if (rc == 0 && flags != nullptr)
    *flags = c->hflags() | ((c->idxhead != nullptr || c->hdr.nidx > 0) ? 0x1000u : 0u);
  da_memname_t *rn = nullptr;
  uint8_t *rt = nullptr, *mn = nullptr, *mx = nullptr;
  int32_t *rw = nullptr;
  int32_t k = 0;
  if (rc == 0 && wantranges) {
    // The ranged columns of the first member's table (slot 0 unless it is free).
    const da_fid_t *ref = nullptr;
    // If no slot has an open table, ref stays null, no ranged column is counted and the range
    // outputs stay empty.
    for (int32_t s = 0; s < n && ref == nullptr; ++s) ref = c->mems[static_cast<size_t>(s)].fid;
    int32_t nr = 0;
    int64_t W = 0;
    for (int32_t i = 0; ref != nullptr && i < ref->ncols; ++i)
      if (ranged(ref->vars[i])) {
        ++nr;
        W += width(ref->vars[i]);
      }
    if (nr > 0 && n > 0) {
      // The layout is column by column, with one entry per slot inside a column. For widths 8 and
      // 5 and three slots, W is 13 and the buffer 39 bytes: slot s of the first column is at 8*s,
      // of the second at 24 + 5*s.
      const size_t bytes = static_cast<size_t>(W) * static_cast<size_t>(n);
      rn = static_cast<da_memname_t *>(hscalloc(static_cast<size_t>(nr), sizeof(da_memname_t)));
      rt = static_cast<uint8_t *>(hscalloc(static_cast<size_t>(nr), 1));
      rw = static_cast<int32_t *>(hscalloc(static_cast<size_t>(nr), sizeof(int32_t)));
      mn = static_cast<uint8_t *>(hscalloc(bytes, 1));
      mx = static_cast<uint8_t *>(hscalloc(bytes, 1));
      if (rn == nullptr || rt == nullptr || rw == nullptr || mn == nullptr || mx == nullptr) rc = HSTRACE(DA_RC_CLNOMEM);
      size_t at = 0;
      for (int32_t i = 0; rc == 0 && i < ref->ncols; ++i) {
        const da_namestr_t &v = ref->vars[i];
        if (!ranged(v)) continue;
        const int32_t w = width(v);
        rn[k].len = static_cast<uint16_t>(std::clamp<int>(v.namelen, 0, 32));
        if (v.name != nullptr) std::memcpy(rn[k].name, v.name, rn[k].len);
        rt[k] = v.type;
        rw[k] = w;
        for (int32_t s = 0; s < n; ++s) {
          const da_fid_t *t = c->mems[static_cast<size_t>(s)].fid;
          const da_namestr_t *mv = t != nullptr ? column(t, v.nvar0) : nullptr;
          if (mv == nullptr) {
            // A free slot (or a member without that column): the missing value or zero bytes.
            da_namestr_t blank = v;
            // The copy keeps the type and length of the reference column, so bounds still picks
            // the right form and width; clearing the flag makes it write the value for "nothing
            // stored".
            blank.flags &= ~DA_VF_MMSTORED;
            bounds(&blank, w, mn + at, mx + at);
          } else {
            bounds(mv, w, mn + at, mx + at);
          }
          at += static_cast<size_t>(w);
        }
        ++k;
      }
    }
  }
  // The close runs after a failure too, and only once nothing more is read from c, which was
  // reached through fid. An earlier error takes precedence over the status of the close.
  const hs_rc_t cr = dacclose(fid);
  if (rc == 0) rc = cr;
  if (rc != 0) {
    hsfree(nm);
    hsfree(rn);
    hsfree(rt);
    hsfree(rw);
    hsfree(mn);
    hsfree(mx);
    return rc;
  }
  *names = nm;
  *count = n;
  if (wantranges) {
    *nranged = k;
    *rnames = rn;
    *rtypes = rt;
    *rwidths = rw;
    *mins = mn;
    *maxs = mx;
  }
  return 0;
}

// Unlike daclist, this identifies a column by its number nvar0 and gives one bound per column
// instead of one per slot. The three arrays belong to the caller on success.
hs_rc_t dagridinfo(da_fid_t *fid, int32_t *nranged, int32_t **cols, uint8_t **mins, int32_t *minsize, uint8_t **maxs,
                   int32_t *maxsize) {
  if (fid == nullptr || nranged == nullptr || cols == nullptr || mins == nullptr || minsize == nullptr ||
      maxs == nullptr || maxsize == nullptr)
    return HSTRACE(DA_RC_BADARG);
  *nranged = 0;
  *cols = nullptr;
  *mins = *maxs = nullptr;
  *minsize = *maxsize = 0;
  int32_t n = 0;
  int64_t W = 0;
  for (int32_t i = 0; fid->vars != nullptr && i < fid->ncols; ++i)
    if (ranged(fid->vars[i])) {
      ++n;
      W += width(fid->vars[i]);
    }
  // A table without ranged columns is no error: the counts stay 0 and the pointers null.
  if (n == 0) return 0;
  int32_t *cn = static_cast<int32_t *>(hscalloc(static_cast<size_t>(n), sizeof(int32_t)));
  uint8_t *mn = static_cast<uint8_t *>(hscalloc(static_cast<size_t>(W), 1));
  uint8_t *mx = static_cast<uint8_t *>(hscalloc(static_cast<size_t>(W), 1));
  if (cn == nullptr || mn == nullptr || mx == nullptr) {
    hsfree(cn);
    hsfree(mn);
    hsfree(mx);
    return HSTRACE(DA_RC_CLNOMEM);
  }
  size_t at = 0;
  int32_t k = 0;
  for (int32_t i = 0; i < fid->ncols; ++i) {
    const da_namestr_t &v = fid->vars[i];
    if (!ranged(v)) continue;
    cn[k++] = v.nvar0;
    // Entries are packed in column order without padding. A numeric column followed by a character
    // column of length 12 gives offsets 0 and 8 and a total size of 20, so a reader needs the
    // column widths to find an entry.
    bounds(&v, width(v), mn + at, mx + at);
    at += static_cast<size_t>(width(v));
  }
  *nranged = n;
  *cols = cn;
  *mins = mn;
  *maxs = mx;
  *minsize = *maxsize = static_cast<int32_t>(W);
  return 0;
}
