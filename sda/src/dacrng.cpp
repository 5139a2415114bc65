// Value-partitioned cluster ranges: their definition from the members' WHERE clauses into PBVHEAD and
// CDFRNGVAL, and the row test that sorts written rows to their members.
#include "dacrng.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "dacdf.h"
#include "daliom.h"
#include "dariom.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsnls.h"
#include "hsnlsops.h"
#include "whfntab.h"
#include "whnode.h"
#include "whunpack.h"

// The work set of one caller of the row test: the call record of the partition function, its one argument and
// the result (a double, or text of the column's width).
struct da_rngset_t {
  wh_callrec_t rec{};
  wh_argslot_t slot{};
  void *context[2] = {nullptr, nullptr};
  double num = 0;
  wh_text_t arg{};
  double result = 0;
  std::vector<char> text;
};

namespace {
constexpr const char *kSrc = "sda/src/dacrng";
constexpr int RV_WIDTH = 8, RV_VALOFF = 12, RV_TEXTOFF = 16, RV_COLS = 20, RV_FIX = 40, RV_TEXTMAX = 256;

// A partition function the row test can evaluate: a row of the WHERE function table (its code names one; a
// kernel-library function lives in a table handle's function cache, which the row test does not have).
bool routable(int32_t fncode, wh_fninfo_t *info) {
  int32_t code = fncode;
  return (static_cast<uint32_t>(code) & WH_FC_KERNEL) == 0 && whfnfind(nullptr, 0, info, &code) == 0;
}

// The row test calls the function with one argument, the partition column's value: a row that takes another
// count or kind of argument would read argument slots the call does not have, and a row without a handler
// would leave the result of the row before. The code comes from the cluster's stored ranges.
bool callable(int32_t fncode, bool charcol, wh_fninfo_t *info) {
  const uint8_t kind = charcol ? WH_ARGCHAR : WH_ARGNUM;
  return routable(fncode, info) && whfnprep(info, 1, &kind, 0, nullptr) == 0 && whfnhandled(fncode);
}

// PBVHEAD entry i: slot, low flags, high flags (the value references are memory-only and written as zeros).
uint8_t *pbv_entry(da_cfcb_t *c, int32_t i) { return c->pbv.data() + DA_CDF_PBV_FIX + static_cast<size_t>(i) * DA_CDF_PBV_ENT; }
}  // namespace

void dacrngrefs(da_cfcb_t *c) {
  const int32_t S = c->nslots();
  if (S < 1 || c->rng.size() < static_cast<size_t>(RV_FIX) ||
      c->pbv.size() < DA_CDF_PBV_FIX + static_cast<size_t>(S) * DA_CDF_PBV_ENT)
    return;
  const size_t W = dale_get32(c->rng.data() + RV_WIDTH), valoff = dale_get32(c->rng.data() + RV_VALOFF);
  const bool fits = W >= 1 && valoff >= static_cast<size_t>(RV_FIX) &&
                    valoff + 2 * W * static_cast<size_t>(S - 1) <= c->rng.size();
  for (int32_t i = 0; i < S; ++i) {
    uint8_t *e = pbv_entry(c, i);
    const uint8_t *low = nullptr, *high = nullptr;
    if (fits && i < S - 1) {
      low = c->rng.data() + valoff + 2 * W * static_cast<size_t>(i);
      high = low + W;
    }
    std::memcpy(e + 16, &low, sizeof low);
    std::memcpy(e + 32, &high, sizeof high);
  }
}

hs_rc_t dacrngacc(da_fid_t *first, int32_t ncols, da_pvcol_t *cols, da_pvrange_t *entries, da_pvctx_t **out) {
  if (out == nullptr) return DA_RC_PVARG;
  *out = nullptr;
  if (cols == nullptr || entries == nullptr || ncols < 1) return DA_RC_PVARG;
  auto *ctx = new (std::nothrow) da_pvctx_t;
  if (ctx == nullptr) return DA_RC_PVNOMEM;
  ctx->table = first;
  ctx->ncols = ncols;
  ctx->cols = cols;
  ctx->ranges = entries;
  *out = ctx;
  return 0;
}

hs_rc_t dacrngnew(da_fid_t *first, int32_t nsets, int32_t ncols, const da_pvcol_t *cols, const da_pvrange_t *entries,
                  da_rngacc_t **out) {
  *out = nullptr;
  if (first == nullptr || cols == nullptr || entries == nullptr || ncols != 1 || nsets < 1) return DA_RC_PVARG;
  // The partition column's place in the row.
  const da_namestr_t *v = nullptr;
  for (int32_t i = 0; i < first->ncols && first->vars != nullptr; ++i)
    if (first->vars[i].nvar0 == cols[0].colnum) v = &first->vars[i];
  if (v == nullptr) return DA_RC_PVCOLUMN;
  // Without a function the bounds are compared with the column's own bytes: character bounds were made to
  // the column's width, so a range record of another width (damaged) would compare bytes beyond the column.
  if (!(cols[0].flags & 0x1) && cols[0].type == 2 && cols[0].width != v->nlng) return HSTRACE(DA_RC_INTERNAL);
  auto *a = new (std::nothrow) da_rngacc_t;
  if (a == nullptr) return DA_RC_PVNOMEM;
  a->table = first;
  a->ncols = ncols;
  a->cols = cols;
  a->ranges = entries;
  a->nsets = nsets;
  a->offset = v->npos;
  a->width = v->nlng;
  if (cols[0].flags & 0x1) {
    wh_fninfo_t info{};
    const bool charcol = v->type == DA_VT_CHAR;
    if (!callable(cols[0].fncode, charcol, &info) || ((info.flags & WHF_CHAR) != 0) != (cols[0].type == 2) ||
        (cols[0].type == 2 && (cols[0].width < 1 || cols[0].width > 255)) || (charcol && a->width > 32767)) {
      delete a;
      return HSTRACE(DA_RC_PVFUNC);
    }
    a->fncode = cols[0].fncode;
    a->fnchar = cols[0].type == 2;
    a->sets = new (std::nothrow) da_rngset_t[static_cast<size_t>(nsets)];
    if (a->sets == nullptr) {
      delete a;
      return DA_RC_PVNOMEM;
    }
    try {
      for (int32_t i = 0; i < nsets; ++i) {
        da_rngset_t &w = a->sets[i];
        w.rec.kind = 1;
        w.rec.context = w.context;
        w.rec.mode = 1;
        w.rec.count = 1;
        w.rec.slots = &w.slot;
        w.slot.kind = charcol ? WH_ARGCHAR : WH_ARGNUM;
        w.slot.value = charcol ? static_cast<void *>(&w.arg) : static_cast<void *>(&w.num);
        if (a->fnchar) w.text.assign(static_cast<size_t>(cols[0].width), ' ');
      }
    } catch (const std::bad_alloc &) {
      delete[] a->sets;
      delete a;
      return DA_RC_PVNOMEM;
    }
    a->argchar = charcol;
  }
  if (cols[0].type == 2) {
    // Rows are routed by the same collation that ordered the bounds.
    hs_rc_t rc = dacpvcoll(first, &a->enc, &a->coll);
    if (rc != 0) {
      delete a;
      return rc;
    }
  }
  *out = a;
  return 0;
}

void dacrngfree(da_rngacc_t *acc) {
  if (acc == nullptr) return;
  if (acc->enc != nullptr) acc->enc->release(acc->enc);
  if (acc->sets != nullptr) {
    for (int32_t i = 0; i < acc->nsets; ++i) whcallrel(&acc->sets[i].rec);
    delete[] acc->sets;
  }
  delete acc;
}

hs_rc_t dacrngval(da_rngacc_t *acc, int32_t set, int32_t slot, const uint8_t *row, int32_t *match) {
  *match = 0;
  if (acc == nullptr || set < 0 || set >= acc->nsets) return DA_RC_PVARG;
  const da_pvcol_t &col = acc->cols[0];
  const da_pvrange_t &r = acc->ranges[slot];
  uint8_t value[256];
  const void *val;
  if (col.type == 1) {
    // A numeric column narrower than 8 bytes keeps the double's high-order bytes.
    std::memset(value, 0, 8);
    const int32_t n = std::clamp(acc->width, 1, 8);
    std::memcpy(value + 8 - n, row + acc->offset, static_cast<size_t>(n));
    val = value;
  } else {
    val = row + acc->offset;
  }
  if (acc->sets != nullptr) {
    // The partition value is the function of the column's value: one call through the work set's record.
    da_rngset_t &w = acc->sets[set];
    w.slot.flag = 0;
    if (acc->argchar) {
      w.arg.cap = w.arg.len = static_cast<int16_t>(acc->width);
      w.arg.data = const_cast<char *>(reinterpret_cast<const char *>(row + acc->offset));
    } else {
      uint8_t b[8] = {};
      const int32_t n = std::clamp(acc->width, 1, 8);
      std::memcpy(b + 8 - n, row + acc->offset, static_cast<size_t>(n));
      std::memcpy(&w.num, b, 8);
    }
    if (acc->fnchar) {
      const int32_t W = col.width;
      wh_text_t out{static_cast<int16_t>(W), 0, w.text.data()};
      (void)whfncall(acc->fncode, &w.rec, &out);  // a failed call leaves an empty (missing) text
      const int32_t n = std::clamp<int32_t>(out.len, 0, W);
      if (n < W) {
        if (acc->coll != nullptr) hsnlssmblank(acc->coll, w.text.data() + n, static_cast<size_t>(W - n));
        else std::memset(w.text.data() + n, ' ', static_cast<size_t>(W - n));
      }
      val = w.text.data();
    } else {
      (void)whfncall(acc->fncode, &w.rec, &w.result);  // a failed call leaves a missing value
      val = &w.result;
    }
  }
  for (int side = 0; side < 2; ++side) {
    const int32_t flags = side == 0 ? r.lowflags : r.highflags;
    if (flags & DA_PV_NONE) continue;
    const int c = dacpvcmp(col, val, side == 0 ? r.low : r.high, acc->coll);
    const bool ok = c < 0 ? (flags & (DA_PV_LT | DA_PV_LE)) != 0
                          : c == 0 ? (flags & (DA_PV_LT | DA_PV_GT)) == 0 : (flags & (DA_PV_GE | DA_PV_GT)) != 0;
    if (!ok) return 0;
  }
  *match = 1;
  return 0;
}

hs_rc_t dacrngload(da_cfcb_t *c, da_pvcol_t *col, std::vector<da_pvrange_t> *ranges) {
  const int32_t S = c->nslots();
  if (c->rng.size() < static_cast<size_t>(RV_FIX) || c->pbv.size() < DA_CDF_PBV_FIX + static_cast<size_t>(S) * DA_CDF_PBV_ENT ||
      dale_get32(c->pbv.data() + 8) != 1)
    return HSTRACE(DA_RC_CLBADREQ);
  const int32_t W = static_cast<int32_t>(dale_get32(c->rng.data() + RV_WIDTH));
  const int32_t valoff = static_cast<int32_t>(dale_get32(c->rng.data() + RV_VALOFF));
  if (W < 1 || W > 255 || valoff < RV_FIX ||
      static_cast<size_t>(valoff) + 2 * static_cast<size_t>(W) * static_cast<size_t>(S - 1) > c->rng.size())
    return HSTRACE(DA_RC_INTERNAL);
  const uint8_t *d = c->rng.data() + RV_COLS;
  col->colnum = static_cast<int32_t>(dale_get32(d));
  col->width = static_cast<int32_t>(dale_get32(d + 4));
  col->type = static_cast<int32_t>(dale_get32(d + 8));
  col->flags = static_cast<int32_t>(dale_get32(d + 12));
  col->fncode = static_cast<int32_t>(dale_get32(d + 16));
  if (col->width != W || (col->type != 1 && col->type != 2) || (col->type == 1 && W != 8)) return HSTRACE(DA_RC_INTERNAL);
  ranges->assign(static_cast<size_t>(S), da_pvrange_t{});
  for (int32_t i = 0; i < S; ++i) {
    da_pvrange_t &r = (*ranges)[static_cast<size_t>(i)];
    const uint8_t *e = pbv_entry(c, i);
    r.member = i;
    if (i == S - 1) continue;  // the last slot takes every other row
    r.lowflags = static_cast<int32_t>(dale_get32(e + 8));
    r.highflags = static_cast<int32_t>(dale_get32(e + 24));
    r.low = c->rng.data() + valoff + 2 * static_cast<size_t>(W) * static_cast<size_t>(i);
    r.high = static_cast<uint8_t *>(r.low) + W;
  }
  return 0;
}

hs_rc_t dacdefranges(da_fid_t *fid, void *arg) {
  da_cfcb_t *c = fid->cfcb;
  const auto *req = static_cast<const da_rangedef_t *>(arg);
  if (fid->mode != 1) {
    dacassert(kSrc, __LINE__);
    return HSTRACE(DA_RC_UNSUPP);
  }
  if (c->failed()) return DA_RC_CLFAILED;
  if (c->kind() != DA_CK_VALUE) {
    dacassert(kSrc, __LINE__);
    return HSTRACE(DA_RC_UNSUPP);
  }
  const int32_t S = c->nslots();
  if (req == nullptr || req->count != S - 1 || S < 2 || req->clause == nullptr || req->len == nullptr)
    return HSTRACE(DA_RC_CLBADREQ);
  if (c->pbv.size() < DA_CDF_PBV_FIX + static_cast<size_t>(S) * DA_CDF_PBV_ENT) return HSTRACE(DA_RC_INTERNAL);
  std::vector<wh_node_t *> trees(static_cast<size_t>(S - 1), nullptr);
  auto free_trees = [&] {
    for (wh_node_t *&t : trees)
      if (t != nullptr) whfree(&t, nullptr, nullptr);
  };
  hs_rc_t rc = 0;
  for (int32_t i = 0; i < S - 1 && rc == 0; ++i)
    rc = whunpack(req->clause[i], static_cast<size_t>(std::max(req->len[i], 0)), &trees[static_cast<size_t>(i)],
                  nullptr);
  if (rc != 0) {
    free_trees();
    return rc;
  }
  int32_t ncols = 0;
  da_pvcol_t *cols = nullptr;
  if ((rc = dacpvcols(fid, trees[0], &ncols, &cols)) != 0 || ncols != 1) {
    delete[] cols;
    free_trees();
    return rc != 0 ? rc : HSTRACE(DA_RC_CLBADREQ);
  }
  wh_fninfo_t info{};
  if ((cols[0].flags & 0x1) && !routable(cols[0].fncode, &info)) {
    // Rows are routed by evaluating the function of the column; one the row test cannot call would send rows
    // by the column's own value to members whose ranges they lie outside of.
    delete[] cols;
    free_trees();
    return HSTRACE(DA_RC_PVFUNC);
  }
  const int32_t W = cols[0].width;
  const size_t len = RV_FIX + static_cast<size_t>(S - 1) * RV_TEXTMAX + 2 * static_cast<size_t>(S - 1) * W;
  std::vector<uint8_t> rng;
  std::vector<da_pvrange_t> ranges;
  try {
    rng.assign(len, 0);
    ranges.assign(static_cast<size_t>(S), da_pvrange_t{});
  } catch (const std::bad_alloc &) {
    delete[] cols;
    free_trees();
    return HSTRACE(DA_RC_CLNOMEM);
  }
  const size_t valoff = RV_FIX, textoff = RV_FIX + 2 * static_cast<size_t>(S - 1) * W;
  dacputword(rng.data(), DA_CDF_WORD1, static_cast<uint32_t>(len));
  dale_put32(rng.data() + RV_WIDTH, static_cast<uint32_t>(W));
  dale_put32(rng.data() + RV_VALOFF, static_cast<uint32_t>(valoff));
  dale_put32(rng.data() + RV_TEXTOFF, static_cast<uint32_t>(textoff));
  da_pvctx_t *ctx = nullptr;
  if ((rc = dacrngacc(fid, 1, cols, ranges.data(), &ctx)) != 0) {
    delete[] cols;
    free_trees();
    return rc;
  }
  std::vector<uint8_t> work(2 * static_cast<size_t>(W));
  size_t tat = textoff;
  for (int32_t i = 0; i < S - 1 && rc == 0; ++i) {
    da_pvrange_t &r = ranges[static_cast<size_t>(i)];
    std::fill(work.begin(), work.end(), 0);
    r.low = work.data();
    r.high = work.data() + W;
    char *text = nullptr;
    if ((rc = dacpvrange(ctx, trees[static_cast<size_t>(i)], i, &text)) != 0) break;
    uint8_t *v = rng.data() + valoff + 2 * static_cast<size_t>(W) * static_cast<size_t>(i);
    std::memcpy(v, work.data(), 2 * static_cast<size_t>(W));
    r.low = v;
    r.high = v + W;
    const size_t tl = text != nullptr ? std::min<size_t>(std::strlen(text), RV_TEXTMAX - 1) : 0;
    if (tl > 0) std::memcpy(rng.data() + tat, text, tl);
    rng[tat + tl] = 0;
    c->mems[static_cast<size_t>(i)].rngtext = nullptr;
    tat += tl + 1;
    if (text != nullptr) hsfree(text);
    uint8_t *e = pbv_entry(c, i);
    dale_put32(e, static_cast<uint32_t>(i));
    dale_put32(e + 8, static_cast<uint32_t>(r.lowflags));
    dale_put32(e + 24, static_cast<uint32_t>(r.highflags));
  }
  dacpvfinish(ctx);
  delete ctx;
  free_trees();
  if (rc != 0) {
    delete[] cols;
    return rc;
  }
  // The last slot has no bounds.
  uint8_t *e = pbv_entry(c, S - 1);
  dale_put32(e, static_cast<uint32_t>(S - 1));
  dale_put32(e + 8, DA_PV_NONE);
  dale_put32(e + 24, DA_PV_NONE);
  uint8_t *d = rng.data() + RV_COLS;
  dale_put32(d, static_cast<uint32_t>(cols[0].colnum));
  dale_put32(d + 4, static_cast<uint32_t>(W));
  dale_put32(d + 8, static_cast<uint32_t>(cols[0].type));
  dale_put32(d + 12, static_cast<uint32_t>(cols[0].flags));
  dale_put32(d + 16, static_cast<uint32_t>(cols[0].fncode));
  delete[] cols;
  dale_put32(c->pbv.data() + 8, 1);
  c->rng = std::move(rng);
  // The members' range texts point into the record kept in the control block.
  size_t at = textoff;
  for (int32_t i = 0; i < S - 1; ++i) {
    c->mems[static_cast<size_t>(i)].rngtext = reinterpret_cast<const char *>(c->rng.data() + at);
    at += std::strlen(reinterpret_cast<const char *>(c->rng.data() + at)) + 1;
  }
  dacrngrefs(c);
  c->status |= DA_CD_DSHDR | DA_CD_PBV | DA_CD_RNG;
  return dacflush(c);
}
