// Pre-evaluation of a hybrid index: the key values of a comparison walked once in worker 0's tree, with what
// each contributes to each segment gathered in a threaded tree by segment number, so that the WHERE workers
// then take one segment's rows from it without walking the key range again; and the freeing of the tree.
#include <algorithm>
#include <cstring>
#include <new>

#include "btutil2.h"
#include "hslog.h"
#include "hsmem.h"
#include "ixhyrd.h"
#include "ixhyupd.h"

namespace {

int cmp_seg(const void *a, const void *b, void *) {
  const uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}
constexpr int32_t kSegOff = static_cast<int32_t>(offsetof(ix_prenode_t, seg));
constexpr int kNearSteps = 4;  // successors of the last node tried before a search of the tree

void free_parts(ix_prenode_t *n) {
  hsfree(n->bitmap);
  n->bitmap = nullptr;
  for (ix_prevec_t *v = n->vecs; v != nullptr;) {
    ix_prevec_t *next = v->next;
    delete v;
    v = next;
  }
  n->vecs = nullptr;
  n->nrows = 0;
  for (ix_preref_t *r = n->refs; r != nullptr;) {
    ix_preref_t *next = r->next;
    delete r;
    r = next;
  }
  n->refs = nullptr;
}

void free_tree(void *root) {
  ix_prenode_t *n = static_cast<ix_prenode_t *>(zavlwalk(root));
  while (n != nullptr) {
    auto *next = static_cast<ix_prenode_t *>(zavlnext(n));
    free_parts(n);
    delete n;
    n = next;
  }
}

// Whether the plan marks segment g (its row g + 1); the node last found is kept for the next question.
hs_rc_t planned(ix_rowset_t *plan, int64_t S, int64_t g, ix_segnode_t **last, bool *yes) {
  const int64_t start = S * (g / S) + 1;
  ix_segnode_t *n = *last != nullptr && (*last)->start == start ? *last : ixsegfind(&plan->list, start);
  *yes = false;
  if (n == nullptr) return 0;
  if (n->bitmap == nullptr || n->kind != IX_SEG_RAW) {
    const hs_rc_t rc = ixdbseg(plan->file, S, n, 1);
    if (rc != 0) return rc;
  }
  *last = n;
  *yes = ixbittest(n->bitmap, start, g + 1) != 0;
  return 0;
}

// Adds one single row of segment g to its node.
hs_rc_t add_row(const ix_hyrd_t *rd, ix_prenode_t *n, int64_t row) {
  const int64_t S = rd->hdr.prefix.segsize, base = S * n->seg + 1;
  if (row < base || row >= base + S) return IX_RC_DAMAGED;
  if (n->bitmap == nullptr && n->nrows >= rd->vecmax) {
    n->bitmap = static_cast<uint32_t *>(hscalloc(static_cast<size_t>(rd->bmlen), 1));
    if (n->bitmap == nullptr) return IX_RC_NOMEM;
    for (ix_prevec_t *v = n->vecs; v != nullptr; v = v->next)
      for (int32_t i = 0; i < v->n; ++i) ixbitset(n->bitmap, base, v->rows[i]);
    ix_prevec_t *vecs = n->vecs;
    n->vecs = nullptr;
    for (ix_prevec_t *v = vecs; v != nullptr;) {
      ix_prevec_t *next = v->next;
      delete v;
      v = next;
    }
    n->nrows = 0;
  }
  if (n->bitmap != nullptr) {
    ixbitset(n->bitmap, base, row);
    return 0;
  }
  if (n->vecs == nullptr || n->vecs->n == IX_PRE_VEC) {
    auto *v = new (std::nothrow) ix_prevec_t;
    if (v == nullptr) return IX_RC_NOMEM;
    v->n = 0;
    v->next = n->vecs;
    n->vecs = v;
  }
  n->vecs->rows[n->vecs->n++] = row;
  ++n->nrows;
  return 0;
}

hs_rc_t add_ref(ix_prenode_t *n, da_ixh_t *file, const ix_slent_t &e) {
  if (n->refs == nullptr || n->refs->n == IX_PRE_REFS) {
    auto *b = new (std::nothrow) ix_preref_t;
    if (b == nullptr) return IX_RC_NOMEM;
    b->n = 0;
    b->next = n->refs;
    n->refs = b;
  }
  auto &r = n->refs->r[n->refs->n++];
  r.file = file;
  r.word = e.word;
  r.len = e.len;
  r.off = e.off;
  return 0;
}

// The segment directory of tree `root` in rd (kept when rd last gathered into that tree, else made from the
// tree, sized to the index's segments); false when it cannot be made (the tree is searched instead).
bool directory(ix_hyrd_t *rd, void *root) {
  std::vector<ix_prenode_t *> &dir = rd->predir;
  const bool kept = root != nullptr && root == rd->pretree;
  rd->pretree = nullptr;  // the root moves while nodes are inserted: set again at the end of the gather
  if (kept) return !dir.empty();
  try {
    dir.assign(static_cast<size_t>(ixhyrdfield(rd->hdr.nsegs)) + 1, nullptr);
  } catch (const std::bad_alloc &) {
    dir.clear();
    return false;
  }
  for (auto *n = static_cast<ix_prenode_t *>(zavlfirst(root)); n != nullptr; n = static_cast<ix_prenode_t *>(zavlnext(n))) {
    if (n->seg < dir.size()) dir[n->seg] = n;
  }
  return true;
}

// Walks the bounds once and gathers every entry into the tree of the record's pre-evaluation field.
hs_rc_t gather(ix_file_t *f, const ix_hybound_t *b, ix_range_t *rec) {
  auto *rd = static_cast<ix_hyrd_t *>(f->priv);
  const int64_t S = rd->hdr.prefix.segsize;
  ix_rowset_t *plan = rec->set;
  if (plan != nullptr) plan->segsize = S;
  void *root = rec->preeval;
  rec->preeval = nullptr;
  bt_tree_t *t = nullptr;
  hs_rc_t rc = ixhytree(rd, 0, &t);
  ix_hyrng_t *r = nullptr;
  if (rc == 0) rc = ixhyrngnew(rd, &r);
  if (rc != 0) {
    rec->preeval = root;
    return rc;
  }
  ix_segnode_t *lastplan = nullptr;
  ix_prenode_t *lastnode = nullptr;
  const bool usedir = directory(rd, root);
  std::vector<ix_prenode_t *> &dir = rd->predir;
  hs_rc_t at = ixhyposit(rd, 0, r, b);
  while (at == 0 && rc == 0) {
    int64_t ne = 0;
    if ((rc = ixhyents(rd, &r->val, &ne)) != 0) break;
    for (int64_t i = 0; i < ne && rc == 0; ++i) {
      const ix_slent_t &e = rd->ents[i];
      const int64_t g = ixhysegof(e.word);
      if (plan != nullptr) {
        bool yes = false;
        if ((rc = planned(plan, S, g, &lastplan, &yes)) != 0) break;
        if (!yes) continue;
      }
      ix_prenode_t *n = lastnode;
      if (n == nullptr || n->seg != static_cast<uint32_t>(g)) {
        const auto seg = static_cast<uint32_t>(g);
        const bool indir = usedir && seg < dir.size();
        if (indir) {
          n = dir[seg];
        } else {
          // A value's entries come in segment order, often a segment or two apart: the nodes just after the
          // last one are tried before a search from the root.
          ix_prenode_t *q = n;
          for (int step = 0; q != nullptr && q->seg < seg && step < kNearSteps; ++step) {
            q = static_cast<ix_prenode_t *>(zavlnext(q));
          }
          n = q != nullptr && q->seg == seg ? q : static_cast<ix_prenode_t *>(zavlfind(root, &seg, kSegOff, cmp_seg, nullptr));
        }
        if (n == nullptr) {
          n = new (std::nothrow) ix_prenode_t{};
          if (n == nullptr) {
            rc = IX_RC_NOMEM;
            break;
          }
          n->seg = seg;
          zavlins(&root, n, kSegOff, cmp_seg, nullptr);
          if (indir) dir[seg] = n;
        }
        lastnode = n;
      }
      rc = ixhykindof(e.word) == IX_SEG_ONE ? add_row(rd, n, static_cast<int64_t>(e.len)) : add_ref(n, rd->hyfile, e);
    }
    if (rc == 0) at = ixhynext(rd, 0, r);
  }
  ixhyrngfree(r);
  if (rc == IX_RC_NOMEM) {
    free_tree(root);
    dir.clear();
    return rc;
  }
  rec->preeval = root;
  rd->pretree = usedir ? root : nullptr;
  if (rc == 0 && at != 1) {
    hslog("ixhypre: reading the index failed\n");
    rc = HSTRACE(IX_RC_SEGWALK);
  }
  return rc;
}

}  // namespace

ix_prenode_t *ixhyprefind(void *pre, int64_t g) {
  if (pre == nullptr || g < 0 || g > IX_HY_MAXSEG) return nullptr;
  const auto seg = static_cast<uint32_t>(g);
  return static_cast<ix_prenode_t *>(zavlfind(pre, &seg, kSegOff, cmp_seg, nullptr));
}

hs_rc_t ixhypreeval(ix_file_t *f, ix_range_t *r) {
  const ix_hylock_t shared(ixhyrdfile(f), false);
  if (f == nullptr || f->priv == nullptr || r == nullptr) return IX_RC_UNSUPP;
  ix_hybound_t b;
  const hs_rc_t rc = ixhybounds(r, &b);
  if (rc != 0) return rc;
  return gather(f, &b, r);
}

hs_rc_t ixhypreevalpnt(ix_file_t *f, ix_range_t *lo, ix_range_t *hi) {
  const ix_hylock_t shared(ixhyrdfile(f), false);
  if (f == nullptr || f->priv == nullptr || lo == nullptr || hi == nullptr) return IX_RC_UNSUPP;
  if ((lo->kind != IX_GT && lo->kind != IX_GE) || (hi->kind != IX_LT && hi->kind != IX_LE)) return IX_RC_BADCMP;
  ix_hybound_t b;
  const hs_rc_t rc = ixhybounds2(lo, hi, &b);
  if (rc != 0) return rc;
  return gather(f, &b, lo);
}

hs_rc_t ixhypreevallist(ix_file_t *f, ix_range_t *r) {
  const ix_hylock_t shared(ixhyrdfile(f), false);
  auto *rd = f != nullptr ? static_cast<ix_hyrd_t *>(f->priv) : nullptr;
  if (rd == nullptr || r == nullptr || r->set == nullptr) return IX_RC_UNSUPP;
  const int64_t S = rd->hdr.prefix.segsize;
  const int64_t g = r->start <= 0 ? 0 : (r->start - 1) / S, start = g * S + 1;
  ix_rowset_t *set = r->set;
  set->segsize = S;
  if (set->file == nullptr) set->file = rd->hyfile;
  ix_prenode_t *pn = ixhyprefind(r->preeval, g);
  // The result node: the pre-evaluation's bitmap moves into a new one; a node already in the set is
  // materialised and added to.
  ix_segnode_t *node = ixsegfind(&set->list, start);
  hs_rc_t rc = 0;
  if (node != nullptr) {
    if ((rc = ixdbseg(set->file, S, node, 1)) != 0) return rc;
  } else {
    node = ixsegnew(start);
    if (node == nullptr) return IX_RC_NOMEM;
    if (pn != nullptr && pn->bitmap == nullptr && pn->refs == nullptr && pn->vecs != nullptr && pn->vecs->n == 1 &&
        pn->vecs->next == nullptr && pn->vecs->rows[0] >= start && pn->vecs->rows[0] - start < S) {
      // A segment of one row keeps the row in its node: no bitmap is made, filled, counted and scanned for
      // it (a set operation or a clip makes one when it needs it).
      node->kind = IX_SEG_ONE;
      node->length = pn->vecs->rows[0];
      ixseglink(&set->list, node);
      free_parts(pn);
      ixslrewind(set);
      return 0;
    }
    if (pn != nullptr && pn->bitmap != nullptr) {
      node->bitmap = pn->bitmap;
      node->bytes = rd->bmlen;
      pn->bitmap = nullptr;
    } else if (ixsegalloc(S, node) == 0) {
      ixsegfree(node);
      return IX_RC_NOMEM;
    }
    node->kind = IX_SEG_RAW;
    ixseglink(&set->list, node);
  }
  if (pn != nullptr) {
    uint32_t *bm = node->bitmap;
    if (pn->bitmap != nullptr)
      for (int32_t i = 0; i < rd->bmlen / 4; ++i) bm[i] |= pn->bitmap[i];
    for (ix_prevec_t *v = pn->vecs; v != nullptr; v = v->next)
      for (int32_t i = 0; i < v->n; ++i) ixbitset(bm, start, v->rows[i]);
    if (pn->refs != nullptr) {
      auto *work = new (std::nothrow) uint8_t[ixhymergebytes(rd)];
      if (work == nullptr) rc = IX_RC_NOMEM;
      // Worker 0's handle is shared by every thread that takes a segment from the pre-evaluation: it is held
      // once for the segment's references (one hand-over per segment, not one per reference, which with
      // many threads costs more in waking each other than the reads themselves).
      std::unique_lock<std::mutex> hold(rd->premtx, std::defer_lock);
      if (rc == 0) hold.lock();
      for (ix_preref_t *b = pn->refs; b != nullptr && rc == 0; b = b->next) {
        for (int32_t i = 0; i < b->n && rc == 0; ++i) {
          ix_slent_t e{b->r[i].word, 0, b->r[i].len, b->r[i].off};
          rc = ixhymerge(rd, b->r[i].file, e, bm, start, work);
        }
      }
      if (hold.owns_lock()) hold.unlock();
      delete[] work;
    }
    free_parts(pn);
  }
  ixslrewind(set);
  return rc;
}

hs_rc_t ixhypreevalcln(ix_file_t *f, void *pre) {
  if (pre == nullptr) return 0;
  if (auto *rd = f != nullptr ? static_cast<ix_hyrd_t *>(f->priv) : nullptr; rd != nullptr && rd->pretree == pre) {
    rd->pretree = nullptr;
    rd->predir.clear();
  }
  free_tree(pre);
  return 0;
}
