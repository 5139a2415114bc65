// Local read cursors over index key ranges: the index gives row numbers a batch at a time, and the rows
// are read in runs of neighbouring row numbers (a run spans at most the cursor's capacity), so that rows
// close together cost one read. Rows the delete map marks are not delivered: a read does not return them,
// whatever keys the index still holds for them.
#include <algorithm>
#include <cstring>
#include <new>

#include "daiocb.h"
#include "dariom.h"
#include "damdf.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "ixfile.h"
#include "vnlocal.h"
#include "vnstream.h"
#include "vnwhere.h"
#include "whinit.h"

hs_rc_t vncuropen(vn_mem_t *m, int64_t bufsize, int64_t first, int64_t last, vn_cur_t **out) {
  *out = nullptr;
  if (m == nullptr || m->fid == nullptr) return HSTRACE(VN_RC_FAILED);
  auto *c = new (std::nothrow) vn_cur_t;
  if (c == nullptr) return VN_RC_NOMEM;
  c->mem = m;
  c->rowlen = static_cast<int32_t>(m->fid->hdr->rowlen);
  c->capacity = static_cast<int32_t>(std::clamp<int64_t>(bufsize / (c->rowlen + 8), 1, 1 << 20));
  c->el = new (std::nothrow) da_iovec_t;
  try {
    c->wanted.resize(static_cast<size_t>(c->capacity));
    c->got.resize(static_cast<size_t>(c->capacity));
    c->rows.resize(static_cast<size_t>(c->capacity) * static_cast<size_t>(c->rowlen));
  } catch (...) {
    delete c->el;
    delete c;
    return VN_RC_NOMEM;
  }
  hs_rc_t rc = c->el != nullptr ? DAGETIOCB(m->fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, &c->cb) : VN_RC_NOMEM;
  if (rc != 0) {
    delete c->el;
    delete c;
    return rc;
  }
  c->el->buf = c->rows.data();
  c->el->rownums = c->got.data();
  if (first > 1 || last > 0) {
    c->first = std::max<int64_t>(first, 1);
    c->last = last > 0 ? last : INT64_MAX;
  }
  *out = c;
  return 0;
}

void vnixfree(vn_cur_t *c) {
  if (c == nullptr) return;
  // A plan still held goes too: the cursor is the plan's only owner.
  if (c->plan != nullptr) vnwhfree(c->plan);
  if (c->cb != nullptr) DAFREEIOCB(c->cb);
  delete c->el;
  delete c;
}

void vnixfree2(vn_cur_t *c) {
  if (c == nullptr) return;
  if (c->plan != nullptr) vnwhfree(c->plan);
  c->plan = nullptr;
  c->noidx.clear();
  vnixfree(c);
}

hs_rc_t vnwhinit(vn_cur_t *c, const wh_stored_t *where, uint32_t flags, int32_t count, const char *names,
                 uint32_t *outflags, int32_t *outcome) {
  if (outflags != nullptr) *outflags = 0;
  if (outcome != nullptr) *outcome = 0;
  if (c == nullptr || c->mem == nullptr || c->mem->fid == nullptr) return HSTRACE(VN_RC_FAILED);
  c->whflags = 0;
  c->planmark = 0;
  if (where == nullptr) {
    if (c->plan != nullptr) vnwhfree(c->plan);
    c->plan = nullptr;
    c->noidx.clear();
    c->where.clear();
    return 0;
  }
  if (count >= 1) {
    if (names == nullptr) return HSTRACE(VN_RC_FAILED);
    try {
      c->noidx.assign(static_cast<size_t>(count), wh_exclidx_t{});
    } catch (...) {
      return VN_RC_NOMEM;
    }
    for (int32_t i = 0; i < count; i++) {
      wh_exclidx_t &e = c->noidx[static_cast<size_t>(i)];
      std::memcpy(e.name, names + static_cast<size_t>(i) * 32, 32);
      e.namelen = static_cast<int16_t>(whtrimlen(e.name, 32));
    }
  }
  if (where->bytes != c->where.data()) {
    try {
      const auto *b = static_cast<const uint8_t *>(where->bytes);
      c->where.assign(b, b + (b != nullptr ? where->len : 0));
    } catch (...) {
      return VN_RC_NOMEM;
    }
  }
  c->request = flags;
  int32_t threads = 1;
  uint32_t result = 0;
  // The planner releases the previous plan whatever its outcome.
  const hs_rc_t rc = whinit(nullptr, where, c->mem->fid, flags, &threads, &result, nullptr,
                            static_cast<int32_t>(c->noidx.size()), c->noidx.empty() ? nullptr : c->noidx.data(),
                            nullptr, nullptr, &c->plan);
  if (rc != 0) {
    c->plan = nullptr;
    c->where.clear();
    return rc;
  }
  c->whflags = result;
  int32_t outc = 0;
  if ((result & WH_SEGALL) == 0) {
    if (result & WH_ALWAYS_TRUE) outc = 2;
    else if (result & WH_ALWAYS_FALSE) outc = 3;
  } else if ((result & (EVAL1 | EVAL2)) == 0) {
    outc = 1;
  }
  if (result & EVAL3) c->planmark = 1;
  if (outflags != nullptr) *outflags = result;
  if (outcome != nullptr) *outcome = outc;
  return 0;
}

hs_rc_t vnidxupd(vn_cur_t *c, uint32_t *outflags, int32_t *outcome) {
  if (outflags != nullptr) *outflags = 0;
  if (outcome != nullptr) *outcome = 0;
  if (c == nullptr) return HSTRACE(VN_RC_FAILED);
  if (c->where.empty()) return 0;
  const wh_stored_t w{c->where.data(), c->where.size()};
  return vnwhinit(c, &w, c->request, 0, nullptr, outflags, outcome);
}

hs_rc_t vnptset(vn_cur_t *c, vn_ix_t *x, const vn_key_t *lo, const vn_key_t *hi) {
  if (c == nullptr || x == nullptr || x->ix == nullptr) return HSTRACE(VN_RC_FAILED);
  const hs_rc_t rc =
      x->ix->IXGSETPNT(x->ix, lo != nullptr ? lo->key : nullptr, lo != nullptr ? lo->kind : 0, lo != nullptr ? lo->len : 0,
                       hi != nullptr ? hi->key : nullptr, hi != nullptr ? hi->kind : 0, hi != nullptr ? hi->len : 0, 0);
  if (rc == 0) {
    c->atend = 0;
    c->ix = x;
  } else if (rc < 0) {
    hslog("vnptset: IXGSETPNT failed: Index=%.*s Reason=%s\n", x->namelen, x->name, hserrtxt(rc));
  }
  return rc;
}

namespace {

// Reads rows lo .. lo + span - 1 and copies the wanted rows of the run [from, to) that the read delivered,
// each as its row number and its record. The number of rows copied, or a failure.
hs_rc_t run(vn_cur_t *c, size_t from, size_t to, int64_t lo, int64_t span, uint8_t *out, int32_t *copied) {
  c->el->pos = lo;
  c->el->count = static_cast<int32_t>(span);
  hs_rc_t rc = DASETBUF(c->cb, c->el, static_cast<int32_t>(span) * c->rowlen);
  if (rc == 0) rc = DAREADV(c->cb, 1);
  c->reads++;
  if (rc != 0) c->el->count = 0;
  if (rc == DA_RC_ENDTAB || rc == DA_RC_BADPOS) rc = 0;  // rows past the end of the table
  if (rc != 0) return rc < 0 ? rc : 0;
  const int32_t n = std::max(c->el->count, 0);
  vnrownums(c->mem, lo, c->got.data(), n);
  const int64_t *g = c->got.data();
  for (size_t i = from; i < to; i++) {
    const int64_t want = c->wanted[i];
    const int64_t *p = std::lower_bound(g, g + n, want);
    if (p == g + n || *p != want) continue;  // deleted, or beyond the table
    std::memcpy(out, &want, 8);
    std::memcpy(out + 8, c->rows.data() + (p - g) * static_cast<size_t>(c->rowlen), static_cast<size_t>(c->rowlen));
    if (c->mem->flags & 0x1) {
      int32_t done = 0;
      if ((rc = vnnlsxlat(c->mem, out + 8, 1, c->rowlen, &done)) != 0) return rc;
    }
    out += 8 + c->rowlen;
    (*copied)++;
  }
  return 0;
}

}  // namespace

hs_rc_t vnptget(vn_cur_t *c, uint8_t *out, int32_t *count) {
  *count = 0;
  if (c == nullptr || c->ix == nullptr) return HSTRACE(VN_RC_FAILED);
  ix_file_t *ix = c->ix->ix;
  // The keys and their rows are read under the member's read lock.
  vn_lockhold_t hold(c->mem, 1);
  if (hold.rc != 0) return hold.rc;
  while (*count == 0) {
    if (c->atend) return VN_RC_RANGEEND;
    int32_t n = c->capacity;
    const int64_t range[2] = {c->first, c->last};
    hs_rc_t rc = ix->IXGGETPNT(ix, c->first > 0 ? range : nullptr, nullptr, c->wanted.data(), &n);
    if (rc < 0) {
      hslog("vnptget: IXGGETPNT failed: Index=%.*s Reason=%s\n", c->ix->namelen, c->ix->name, hserrtxt(rc));
      return rc;
    }
    if (n <= 0) {
      c->atend = 1;
      return VN_RC_RANGEEND;
    }
    if (n < c->capacity) c->atend = 1;
    // Runs of neighbouring rows, in the index's order.
    size_t i = 0;
    const auto total = static_cast<size_t>(n);
    while (i < total) {
      int64_t lo = c->wanted[i], hi = lo;
      size_t j = i + 1;
      while (j < total) {
        const int64_t l2 = std::min(lo, c->wanted[j]), h2 = std::max(hi, c->wanted[j]);
        if (h2 - l2 + 1 > c->capacity) break;
        lo = l2;
        hi = h2;
        j++;
      }
      rc = run(c, i, j, lo, hi - lo + 1, out + static_cast<size_t>(*count) * (8 + static_cast<size_t>(c->rowlen)),
               count);
      if (rc < 0) {
        hslog("vnptget: vn_readobs failed: Index=%.*s Reason=%s\n", c->ix->namelen, c->ix->name, hserrtxt(rc));
        return rc;
      }
      i = j;
    }
  }
  return 0;
}
