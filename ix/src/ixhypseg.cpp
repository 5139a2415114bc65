// Segment plans of a hybrid index: the key values of a list of conditions walked once in worker 0's tree,
// every segment their lists name marked in a set whose row g + 1 stands for segment g, with the key values
// and rows met counted; a plan that marks more than the read context's share of the segments is dropped.
#include <algorithm>
#include <cstring>
#include <new>

#include "btutil2.h"
#include "dariom.h"
#include "ixhyrd.h"
#include "ixhyupd.h"

namespace {

// A plan over the index's segment count C: one zeroed node per S segments. Segments past the table's rows
// are never visited, so a count above them (a header whose count was damaged, or rows the table lost with a
// killed writer) makes no nodes for them.
hs_rc_t make_plan(ix_hyrd_t *rd, ix_rowset_t **out) {
  const int64_t S = rd->hdr.prefix.segsize;
  int64_t C = ixhyrdfield(rd->hdr.nsegs);
  if (rd->fid != nullptr && rd->fid->hdr != nullptr) {
    const int64_t rows = rd->fid->hdr->rows;
    C = std::min(C, std::max<int64_t>(1, rows / S + (rows % S != 0)));
  }
  ix_rowset_t *p = nullptr;
  if (ixslnew(&p) != 0) return IX_RC_NOMEM;
  p->file = rd->hyfile;
  p->segsize = S;
  for (int64_t j = 0; j < (C + S - 1) / S; ++j) {
    ix_segnode_t *n = ixsegnew(j * S + 1);
    if (n == nullptr || ixsegalloc(S, n) == 0) {
      ixsegfree(n);
      ixslfree(p);
      return IX_RC_NOMEM;
    }
    n->kind = IX_SEG_RAW;
    ixseglink(&p->list, n);
  }
  ixslrewind(p);
  *out = p;
  return 0;
}

// Marks segment g in the plan: 1 when its bit was clear, 0 when set, -1 outside the plan's nodes.
int mark(ix_rowset_t *plan, int64_t S, int64_t g) {
  ix_segnode_t *n = ixsegfind(&plan->list, S * (g / S) + 1);
  if (n == nullptr || n->bitmap == nullptr) return -1;
  return ixbitset(n->bitmap, n->start, g + 1) ? 0 : 1;
}

int32_t percent_of(int32_t marked, int64_t C) {
  if (C <= 0) return 0;
  return static_cast<int32_t>(static_cast<float>(marked) / static_cast<float>(C) * 100.0f);
}

// Walks every range and fills the plan at *planp (made when needed) and the information record.
hs_rc_t walk(ix_hyrd_t *rd, const ix_hybound_t *b, int32_t n, ix_rowset_t **planp, ix_planinfo_t *info) {
  bt_tree_t *t = nullptr;
  hs_rc_t rc = ixhytree(rd, 0, &t);
  if (rc != 0) return rc;
  ix_hyrng_t *r = nullptr;
  if ((rc = ixhyrngnew(rd, &r)) != 0) return rc;
  const int64_t S = rd->hdr.prefix.segsize, C = ixhyrdfield(rd->hdr.nsegs);
  ix_rowset_t *plan = *planp;
  bool over = rd->ratio < info->percent;
  for (int32_t i = 0; i < n && rc == 0; ++i) {
    hs_rc_t at = ixhyposit(rd, 0, r, &b[i]);
    if (at == 1) continue;
    while (at == 0) {
      const ix_hyval_t &v = r->val;
      // The value's row count is added up: a damaged one is refused before it is.
      const ix_hyshape_t shape = ixhyrdshape(rd);
      if ((rc = ixhyvalchk(&v, &shape)) != 0) break;
      const bool one = (v.word & IX_HY_INLINE) && ixhykindof(v.word) == IX_SEG_ONE;
      info->values += 1;
      info->rows += one ? 1 : static_cast<int64_t>(v.rows);
      if (!over) {
        if (plan == nullptr && (rc = make_plan(rd, &plan)) != 0) break;
        int64_t ne = 0;
        if ((rc = ixhyents(rd, &v, &ne)) != 0) break;
        const int32_t before = info->marked;
        for (int64_t e = 0; e < ne; ++e) {
          const int m = mark(plan, S, ixhysegof(rd->ents[e].word));
          if (m < 0) ixassert("ix/src/ixhypseg", __LINE__);
          if (m > 0) ++info->marked;
        }
        if (info->marked != before) {
          info->percent = percent_of(info->marked, C);
          if (rd->ratio < info->percent) over = true;
        }
      }
      at = ixhynext(rd, 0, r);
    }
    if (rc == 0 && at != 1) rc = IX_RC_SEGWALK;
  }
  ixhyrngfree(r);
  if (rc != 0) {
    ixslfree(plan);
    *planp = nullptr;
    return rc;
  }
  if (over) {
    ixslfree(plan);
    plan = nullptr;
  } else if (plan == nullptr) {
    if ((rc = make_plan(rd, &plan)) != 0) return rc;
    info->percent = 0;
  }
  info->ratio = rd->ratio;
  *planp = plan;
  return 0;
}

}  // namespace

hs_rc_t ixhypreseg(ix_file_t *f, ix_range_t *r, int32_t n, ix_planinfo_t *info) {
  const ix_hylock_t shared(ixhyrdfile(f), false);
  auto *rd = f != nullptr ? static_cast<ix_hyrd_t *>(f->priv) : nullptr;
  if (rd == nullptr || r == nullptr || info == nullptr || n < 1) return IX_RC_UNSUPP;
  ix_hybound_t one[1], *b = n == 1 ? one : new (std::nothrow) ix_hybound_t[static_cast<size_t>(n)];
  if (b == nullptr) return IX_RC_NOMEM;
  hs_rc_t rc = 0;
  for (int32_t i = 0; i < n && rc == 0; ++i) rc = ixhybounds(&r[i], &b[i]);
  if (rc == 0) rc = walk(rd, b, n, &r[0].plan, info);
  if (b != one) delete[] b;
  return rc;
}

hs_rc_t ixhyprepnt(ix_file_t *f, ix_range_t *lo, ix_range_t *hi, int32_t n, ix_planinfo_t *info) {
  const ix_hylock_t shared(ixhyrdfile(f), false);
  auto *rd = f != nullptr ? static_cast<ix_hyrd_t *>(f->priv) : nullptr;
  if (rd == nullptr || lo == nullptr || hi == nullptr || info == nullptr || n < 1) return IX_RC_UNSUPP;
  ix_hybound_t one[1], *b = n == 1 ? one : new (std::nothrow) ix_hybound_t[static_cast<size_t>(n)];
  if (b == nullptr) return IX_RC_NOMEM;
  hs_rc_t rc = 0;
  for (int32_t i = 0; i < n && rc == 0; ++i) {
    // Both bounds of a range are given here: an absent key is not an open bound but a wrong record.
    if (lo[i].kind != IX_GT && lo[i].kind != IX_GE) rc = IX_RC_BADCMP;
    if (hi[i].kind != IX_LT && hi[i].kind != IX_LE) rc = IX_RC_BADCMP;
    if (rc == 0) rc = ixhybounds2(&lo[i], &hi[i], &b[i]);
  }
  if (rc == 0) rc = walk(rd, b, n, &lo[0].plan, info);
  if (b != one) delete[] b;
  return rc;
}
