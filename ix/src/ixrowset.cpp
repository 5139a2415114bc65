// Row-id sets: segment nodes in a sorted list, segment bitmaps of 32-bit words whose most significant bit is
// the first row of the word, and the set operations over them, combined a word at a time.
#include "ixrowset.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "hsmem.h"
#include "ixhysegl.h"
#include "ixrc.h"

namespace {

constexpr uint32_t kFirstBit = 0x80000000u;

// Clears every bit of a bitmap of `bytes` bytes that is not row start + o for lo <= o < hi.
void keep_only(uint32_t *bm, int32_t bytes, int64_t lo, int64_t hi) {
  const int64_t nbits = int64_t(bytes) * 8;
  if (hi > nbits) hi = nbits;
  if (lo < 0) lo = 0;
  const int64_t words = bytes / 4;
  for (int64_t w = 0; w < words; ++w) {
    const int64_t b0 = w * 32, b1 = b0 + 32;
    if (b1 <= lo || b0 >= hi) {
      bm[w] = 0;
      continue;
    }
    uint32_t m = 0xffffffffu;
    if (lo > b0) m &= 0xffffffffu >> (lo - b0);
    if (hi < b1) m &= ~(0xffffffffu >> (hi - b0));
    bm[w] &= m;
  }
}

// Complements rows lo .. hi - 1 (bit offsets) and clears the others.
void complement(uint32_t *bm, int32_t bytes, int64_t lo, int64_t hi) {
  const int64_t words = bytes / 4;
  for (int64_t w = 0; w < words; ++w) bm[w] = ~bm[w];
  keep_only(bm, bytes, lo, hi);
}

ix_segnode_t *copy_node(const ix_segnode_t *from, int64_t segsize) {
  ix_segnode_t *n = ixsegnew(from->start);
  if (n == nullptr) return nullptr;
  if (ixsegalloc(segsize, n) == 0) {
    ixsegfree(n);
    return nullptr;
  }
  std::memcpy(n->bitmap, from->bitmap, static_cast<size_t>(ixsegbytes(segsize)));
  n->kind = IX_SEG_RAW;
  return n;
}

void append(ix_seglist_t *l, ix_segnode_t *n) {
  n->next = nullptr;
  if (l->tail != nullptr) l->tail->next = n;
  else l->head = n;
  l->tail = n;
}

void free_list(ix_segnode_t *n) {
  while (n != nullptr) {
    ix_segnode_t *next = n->next;
    ixsegfree(n);
    n = next;
  }
}

}  // namespace

int32_t ixsegbytes(int64_t segsize) {
  if (segsize < 1 || segsize > (int64_t(0x7ffffff0) * 8)) return 0;
  return static_cast<int32_t>((((segsize + 7) / 8) + 3) & ~int64_t(3));
}

int32_t ixseglistcap(int64_t segsize) {
  const int64_t b = ixsegbytes(segsize);
  const int64_t m = (2 * ((b + 255) / 256)) / 8;
  return static_cast<int32_t>(2 * (m > 1 ? m : 1));
}

// ---- nodes and bitmaps ---------------------------------------------------------------------------------

ix_segnode_t *ixsegnew(int64_t start) {
  ix_segnode_t *n = new (std::nothrow) ix_segnode_t;
  if (n != nullptr) n->start = start;
  return n;
}

int32_t ixsegalloc(int64_t segsize, ix_segnode_t *node) {
  const int32_t b = ixsegbytes(segsize);
  if (b <= 0 || node == nullptr) return 0;
  auto *bm = static_cast<uint32_t *>(hscalloc(static_cast<size_t>(b), 1));
  if (bm == nullptr) return 0;
  hsfree(node->bitmap);
  node->bitmap = bm;
  node->bytes = b;
  return b;
}

void ixsegfree(ix_segnode_t *node) {
  if (node == nullptr) return;
  hsfree(node->bitmap);
  delete node;
}

ix_segnode_t *ixsegfind(const ix_seglist_t *list, int64_t start) {
  // Sets are mostly built and probed in row order: the newest node answers first.
  if (list->tail != nullptr) {
    if (list->tail->start == start) return list->tail;
    if (list->tail->start < start) return nullptr;
  }
  for (ix_segnode_t *n = list->head; n != nullptr && n->start <= start; n = n->next)
    if (n->start == start) return n;
  return nullptr;
}

void ixseglink(ix_seglist_t *list, ix_segnode_t *node) {
  if (list->tail == nullptr || list->tail->start <= node->start) {
    append(list, node);
    return;
  }
  ix_segnode_t *prev = nullptr;
  for (ix_segnode_t *n = list->head; n != nullptr && n->start <= node->start; n = n->next) prev = n;
  if (prev == nullptr) {
    node->next = list->head;
    list->head = node;
  } else {
    node->next = prev->next;
    prev->next = node;
  }
}

void ixsegunlink(ix_seglist_t *list, ix_segnode_t *node) {
  ix_segnode_t *prev = nullptr;
  for (ix_segnode_t *n = list->head; n != nullptr; prev = n, n = n->next) {
    if (n != node) continue;
    if (prev == nullptr) list->head = n->next;
    else prev->next = n->next;
    if (list->tail == n) list->tail = prev;
    n->next = nullptr;
    return;
  }
}

int ixbittest(const uint32_t *bm, int64_t start, int64_t row) {
  const int64_t o = row - start;
  return (bm[o / 32] & (kFirstBit >> (o % 32))) != 0;
}

int ixbitset(uint32_t *bm, int64_t start, int64_t row) {
  const int64_t o = row - start;
  const uint32_t m = kFirstBit >> (o % 32);
  const int was = (bm[o / 32] & m) != 0;
  bm[o / 32] |= m;
  return was;
}

int ixbitclr(uint32_t *bm, int64_t start, int64_t row) {
  const int64_t o = row - start;
  const uint32_t m = kFirstBit >> (o % 32);
  const int was = (bm[o / 32] & m) != 0;
  bm[o / 32] &= ~m;
  return was;
}

int ixbitcnt(const uint32_t *bm, int32_t bytes, int64_t base, int64_t *count, int64_t *first, int64_t *last) {
  if (bm == nullptr || bytes <= 0 || bytes % 4 != 0 || reinterpret_cast<uintptr_t>(bm) % 4 != 0) return 1;
  const int32_t words = bytes / 4;
  int64_t c = 0, lo = -1, hi = -1;
  for (int32_t w = 0; w < words; ++w) {
    const uint32_t v = bm[w];
    if (v == 0) continue;
    c += std::popcount(v);
    if (lo < 0) lo = int64_t(w) * 32 + std::countl_zero(v);
    hi = int64_t(w) * 32 + 31 - std::countr_zero(v);
  }
  if (count != nullptr) *count = c;
  if (first != nullptr) *first = base + (lo < 0 ? 0 : lo);
  if (last != nullptr) *last = base + (hi < 0 ? 0 : hi);
  return 0;
}

// ---- sets ----------------------------------------------------------------------------------------------

int ixslnew(ix_rowset_t **out) {
  if (out == nullptr) return 1;
  *out = new (std::nothrow) ix_rowset_t;
  return *out == nullptr ? 1 : 0;
}

void ixslfree(ix_rowset_t *set) {
  if (set == nullptr) return;
  free_list(set->list.head);
  delete set;
}

void ixslempty(ix_rowset_t *set) {
  if (set == nullptr) return;
  free_list(set->list.head);
  set->list = {};
  // The cursor would stand in a freed node: it goes to the end.
  ixslstop(set);
}

int ixslany(const ix_rowset_t *set) { return set != nullptr && set->list.head != nullptr ? 1 : 0; }

int ixslrewind(ix_rowset_t *set) {
  if (set == nullptr) return 1;
  set->cur = set->list.head;
  set->pos = 0;
  set->mask = kFirstBit;
  return set->cur != nullptr ? 1 : 0;
}

void ixslstop(ix_rowset_t *set) {
  if (set == nullptr) return;
  set->cur = nullptr;
  set->pos = 0;
  set->mask = kFirstBit;
}

int ixslctx(const ix_rowset_t *from, ix_rowset_t *to) {
  if (from == nullptr || to == nullptr) return 1;
  to->file = from->file;
  to->segsize = from->segsize;
  return 0;
}

hs_rc_t ixsladd(ix_rowset_t *set, int64_t row, int64_t segsize) {
  if (set == nullptr || row < 1 || ixsegbytes(segsize) <= 0) return 1;
  // Every node of a set has the set's segment size: a row given with another one is not added.
  if (set->segsize != -1 && set->segsize != segsize) return 1;
  const int64_t s = segsize * ((row - 1) / segsize) + 1;
  ix_segnode_t *n = ixsegfind(&set->list, s);
  if (n != nullptr) {
    if (n->bitmap == nullptr || n->kind == IX_SEG_LIST) {
      hs_rc_t rc = ixdbseg(set->file, segsize, n, 1);
      if (rc != 0) return rc;
    }
  } else {
    n = ixsegnew(s);
    if (n == nullptr) return 1;
    if (ixsegalloc(segsize, n) == 0) {
      ixsegfree(n);
      return 1;
    }
    n->kind = IX_SEG_RAW;
    ixseglink(&set->list, n);
  }
  ixbitset(n->bitmap, s, row);
  if (set->segsize == -1) {
    set->segsize = segsize;
    set->cur = n;
    set->pos = 0;
    set->mask = kFirstBit;
  }
  return 0;
}

hs_rc_t ixslnext(ix_rowset_t *set, int64_t *rows, int32_t *n) {
  if (set == nullptr || n == nullptr || *n < 0 || (*n > 0 && rows == nullptr)) return 1;
  const int32_t b = ixsegbytes(set->segsize);
  if (b <= 0) {
    *n = 0;  // a set that never had a segment size has no rows
    return 1;
  }
  if (*n == 0) return 0;
  const int32_t want = *n, words = b / 4;
  int32_t got = 0;
  while (set->cur != nullptr && got < want) {
    ix_segnode_t *c = set->cur;
    bool done = false;  // the node is read to its end
    if (c->kind == IX_SEG_ONE && c->bitmap == nullptr) {
      // A single row kept in the node itself: it must lie in the node's segment.
      if (c->length < c->start || c->length - c->start >= set->segsize) return IX_RC_DAMAGED;
      rows[got++] = c->length;
      done = true;
    } else {
      hs_rc_t rc = ixdbseg(set->file, set->segsize, c, 0);
      if (rc != 0) return rc;
      if (c->kind == IX_SEG_LIST) {
        const int32_t entries = static_cast<int32_t>(c->length / 8);
        const auto *list = reinterpret_cast<const uint8_t *>(c->bitmap);
        while (set->pos < entries && got < want) {
          std::memcpy(&rows[got++], list + int64_t(set->pos) * 8, 8);
          ++set->pos;
        }
        done = set->pos >= entries;
      } else {
        const uint32_t *bm = c->bitmap;
        while (set->pos < words && got < want) {
          // The bits from the cursor's mask on (the mask and every later row of the word).
          const uint32_t left = bm[set->pos] & ((set->mask << 1) - 1u);
          if (left == 0) {
            ++set->pos;
            set->mask = kFirstBit;
            continue;
          }
          const int k = std::countl_zero(left);
          rows[got++] = c->start + int64_t(set->pos) * 32 + k;
          set->mask = (kFirstBit >> k) >> 1;
          if (set->mask == 0) {
            ++set->pos;
            set->mask = kFirstBit;
          }
        }
        done = set->pos >= words;
      }
    }
    if (done) {
      set->cur = c->next;
      set->pos = 0;
      set->mask = kFirstBit;
    }
  }
  if (got == want) return 0;
  *n = got;
  return got == 0 ? 1 : 0;
}

hs_rc_t ixslcount(ix_rowset_t *set, int64_t *count) {
  if (set == nullptr || count == nullptr) return 1;
  int64_t total = 0;
  for (ix_segnode_t *n = set->list.head; n != nullptr; n = n->next) {
    if (n->kind == IX_SEG_ONE && n->bitmap == nullptr) {
      // A single row kept in the node counts without a bitmap; it must lie in the node's segment.
      if (n->length < n->start || n->length - n->start >= set->segsize) return IX_RC_DAMAGED;
      ++total;
      continue;
    }
    hs_rc_t rc = ixdbseg(set->file, set->segsize, n, 1);
    if (rc != 0) return rc;
    int64_t c = 0;
    if (ixbitcnt(n->bitmap, ixsegbytes(set->segsize), n->start, &c, nullptr, nullptr) != 0) return 1;
    total += c;
  }
  *count = total;
  return 0;
}

hs_rc_t ixslbool(ix_rowset_t *a, ix_rowset_t *b, ix_rowset_t *r, int op) {
  if (a == nullptr || b == nullptr || r == nullptr || op < IX_AND || op > IX_XOR) return 1;
  const bool ha = a->list.head != nullptr, hb = b->list.head != nullptr;
  if (ha && hb && a->segsize != b->segsize) return 1;
  if (!ha && !hb) {
    ixslempty(r);
    return 0;
  }
  const int64_t S = ha ? a->segsize : b->segsize;
  const int32_t bytes = ixsegbytes(S);
  if (bytes <= 0) return 1;
  const int32_t words = bytes / 4;
  if (!ha) a->segsize = S;
  b->segsize = S;
  // A third result set is replaced by the result.
  if (r != a && r != b) ixslempty(r);
  r->segsize = S;
  const bool own_a = r == a, own_b = r == b;
  da_ixh_t *fa = a->file, *fb = b->file;

  ix_seglist_t out;
  ix_segnode_t *pa = a->list.head, *pb = b->list.head;
  hs_rc_t rc = 0;
  // Nodes of the result's own list that were not used for the result are freed; the other input stays.
  auto drop = [&](ix_segnode_t *n, bool owned) {
    if (owned) ixsegfree(n);
  };
  while ((pa != nullptr || pb != nullptr) && rc == 0) {
    const int64_t sa = pa != nullptr ? pa->start : INT64_MAX, sb = pb != nullptr ? pb->start : INT64_MAX;
    if (sa != sb) {
      // A node in one input only.
      const bool in_a = sa < sb;
      ix_segnode_t *n = in_a ? pa : pb;
      ix_segnode_t *next = n->next;
      const bool owned = in_a ? own_a : own_b;
      if (op == IX_AND) {
        drop(n, owned);
      } else if ((rc = ixdbseg(in_a ? fa : fb, S, n, 1)) == 0) {
        if (owned) {
          append(&out, n);
        } else if (ix_segnode_t *c = copy_node(n, S); c != nullptr) {
          append(&out, c);
        } else {
          rc = IX_RC_NOMEM;
        }
      }
      if (rc != 0) break;
      (in_a ? pa : pb) = next;
      continue;
    }
    ix_segnode_t *na = pa->next, *nb = pb->next;
    if ((rc = ixdbseg(fa, S, pa, 1)) != 0 || (pb != pa && (rc = ixdbseg(fb, S, pb, 1)) != 0)) break;
    ix_segnode_t *res = own_a ? pa : own_b ? pb : nullptr;
    const bool fresh = res == nullptr;
    if (fresh) {
      res = ixsegnew(sa);
      if (res == nullptr || ixsegalloc(S, res) == 0) {
        ixsegfree(res);
        rc = IX_RC_NOMEM;
        break;
      }
    }
    const uint32_t *wa = pa->bitmap, *wb = pb->bitmap;
    uint32_t *wr = res->bitmap, any = 0;
    if (op == IX_AND) {
      for (int32_t i = 0; i < words; ++i) any |= (wr[i] = wa[i] & wb[i]);
    } else if (op == IX_OR) {
      for (int32_t i = 0; i < words; ++i) wr[i] = wa[i] | wb[i];
    } else {
      for (int32_t i = 0; i < words; ++i) wr[i] = wa[i] ^ wb[i];
    }
    res->kind = IX_SEG_RAW;
    if (op == IX_AND && any == 0) ixsegfree(res);  // a new node of no rows is not linked; an owned one goes
    else append(&out, res);
    // The other owned node of the pair (an input that is also the result, a != b) is not used.
    if (own_a && own_b && pa != pb) ixsegfree(pb);
    pa = na;
    pb = nb;
  }
  if (rc != 0) {
    // The result keeps what was done and the untouched rest of its own list.
    ix_segnode_t *rest = own_a ? pa : own_b ? pb : nullptr;
    while (rest != nullptr) {
      ix_segnode_t *next = rest->next;
      append(&out, rest);
      rest = next;
    }
  }
  r->list = out;
  if (rc != 0) {
    ixslstop(r);
    return rc;
  }
  ixslrewind(r);
  return 0;
}

hs_rc_t ixslnot(ix_rowset_t *set, ix_rowset_t *result, int op, int64_t k, int64_t segsize, int64_t last) {
  if (set == nullptr || result != set || op != IX_NOT || k < 0) return 1;
  const int32_t bytes = ixsegbytes(segsize);
  if (bytes <= 0) return 1;
  if (set->list.head == nullptr) {
    if (set->segsize < 1024) set->segsize = segsize;
  }
  // Bitmaps are sized by the set's own segment size.
  if (set->segsize != segsize) return 1;
  if (set->list.head == nullptr) {
    ix_segnode_t *n = ixsegnew(k * segsize + 1);
    if (n == nullptr || ixsegalloc(segsize, n) == 0) {
      ixsegfree(n);
      return IX_RC_NOMEM;
    }
    n->kind = IX_SEG_RAW;
    ixseglink(&set->list, n);
  }
  for (ix_segnode_t *n = set->list.head; n != nullptr; n = n->next) {
    hs_rc_t rc = ixdbseg(set->file, segsize, n, 1);
    if (rc != 0) return rc;
    // The complement is taken within the segment's rows and the table's rows up to `last`: bits past the
    // segment's end and past the last row stay clear.
    const int64_t end = std::min<int64_t>(segsize, last - n->start + 1);
    complement(n->bitmap, bytes, 0, end < 0 ? 0 : end);
  }
  ixslrewind(set);
  return 0;
}

int ixslclear(ix_rowset_t *set, int64_t first, int64_t count, int64_t segsize) {
  if (set == nullptr) return 1;
  if (count == 0 || set->list.head == nullptr) return 0;
  if (count < 0 || first < 1 || ixsegbytes(segsize) <= 0) return 1;
  const int64_t s = segsize * ((first - 1) / segsize) + 1;
  ix_segnode_t *n = ixsegfind(&set->list, s);
  if (n == nullptr) return 1;
  if ((n->bitmap == nullptr || n->kind == IX_SEG_LIST) && ixdbseg(set->file, segsize, n, 1) != 0) return 1;
  const int32_t bytes = ixsegbytes(segsize);
  const int64_t o = first - s;
  if (o + count > int64_t(bytes) * 8) return 1;
  uint32_t *bm = n->bitmap;
  int64_t i = o, left = count;
  while (left > 0 && i % 32 != 0) {
    bm[i / 32] &= ~(kFirstBit >> (i % 32));
    ++i;
    --left;
  }
  while (left >= 32) {
    bm[i / 32] = 0;
    i += 32;
    left -= 32;
  }
  if (left > 0) bm[i / 32] &= 0xffffffffu >> left;
  return 0;
}
