// Page split of a B-tree: a full page is divided near half of its entry bytes (an append at the end of a
// level moves only the new entry to a fresh right page, so ordered loads fill pages), the new entry goes to
// its side, a separator climbs the descent path into each parent, parents split in turn, and a split root
// keeps its page number and is rebuilt as an internal page over its two halves. The cursor keeps naming
// its entry.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "btmpool.h"
#include "btree.h"
#include "hslog.h"

namespace {

uint32_t entry_size(const bt_state_t *st, const uint8_t *pg, uint32_t i) {
  return btkindof(pg) == BT_PK_LEAF ? st->entsize : btintsize(pg, i);
}

bool overflow_key(const bt_state_t *st, const uint8_t *pg, uint32_t i) {
  if (btkindof(pg) == BT_PK_LEAF) return (st->ovmarks & BT_OV_KEY) != 0;
  return (bt_get32(pg, btslot(pg, i) + 8) & 2) != 0;
}

// Appends an entry's bytes to page `dst` at slot `j` (the slot array is filled by the caller's order).
void put_entry(uint8_t *dst, uint32_t j, const uint8_t *bytes, uint32_t size) {
  const uint16_t upper = static_cast<uint16_t>(bt_get16(dst, BT_PG_UPPER) - size);
  bt_put16(dst, BT_PG_UPPER, upper);
  btsetslot(dst, j, upper);
  std::memcpy(dst + upper, bytes, size);
}

// An entry of `size` bytes into page `pg` (which has room for it and its slot) at index `at`.
void insert_entry(uint8_t *pg, uint32_t at, const uint8_t *bytes, uint32_t size) {
  for (uint32_t j = btnent(pg); j > at; --j) btsetslot(pg, j, btslot(pg, j - 1));
  bt_put16(pg, BT_PG_LOWER, static_cast<uint16_t>(bt_get16(pg, BT_PG_LOWER) + 2));
  put_entry(pg, at, bytes, size);
}

// The end of an append at the end of a level: page R (made for it) follows h, the new entry alone on it.
void append_right(uint8_t *h, uint8_t *R, uint32_t rno, const uint8_t *item, uint32_t ilen) {
  bt_put32(h, BT_PG_NEXT, rno);
  bt_put16(R, BT_PG_LOWER, BT_PGHDR + 2);
  put_entry(R, 0, item, ilen);
}

// The key length a leaf separator stores (its row suffix too in a tree of equal keys whose entries hold one).
uint32_t leaf_sep_keylen(const bt_state_t *st) {
  const uint32_t suffix = (st->flags & BT_F_UNIQUE) ? 0 : 8;
  return st->entsize - st->vallen >= st->keylen + suffix ? st->keylen + suffix : st->keylen;
}

struct halves {
  uint8_t *left = nullptr, *right = nullptr;  // pinned pool pages (left is h itself for a non-root h)
  uint8_t *target = nullptr;
  uint32_t tindex = 0;
};

// Divides the full page h with the new item (ilen bytes, to stand at index skip): the halves, and the item
// written into its target.
hs_rc_t divide(bt_state_t *st, uint8_t *h, const uint8_t *item, uint32_t ilen, uint32_t skip, halves *out) {
  const uint32_t P = st->pgsize, top = std::min(P, BT_MAXUPPER);
  const uint32_t kind = btkindof(h);
  if (kind != BT_PK_LEAF && kind != BT_PK_INTERNAL) return HSTRACE(-1);
  const uint32_t hno = btpgno(h);
  const bool isroot = hno == st->root;
  const uint32_t n = btnent(h);
  uint8_t *L = nullptr, *R = nullptr;
  uint32_t lno = 0, rno = 0;
  if (isroot) {
    L = btpgtake(st, &lno);
    if (L == nullptr) return HSTRACE(-1);
    R = btpgtake(st, &rno);
    if (R == nullptr) {
      btpgput(st, L, 1);
      return HSTRACE(-1);
    }
    btpginit(L, lno, P, kind);
    btpginit(R, rno, P, kind);
    bt_put32(L, BT_PG_NEXT, rno);
    bt_put32(R, BT_PG_PREV, lno);
  } else {
    R = btpgtake(st, &rno);
    if (R == nullptr) return HSTRACE(-1);
    btpginit(R, rno, P, kind);
    bt_put32(R, BT_PG_PREV, hno);
    bt_put32(R, BT_PG_NEXT, btnext(h));
    if (btnext(h) == 0 && skip == n) {
      // An append at the end of the level: the new entry goes alone to the right page.
      append_right(h, R, rno, item, ilen);
      out->left = h;
      out->right = R;
      out->target = R;
      out->tindex = 0;
      return 0;
    }
  }
  uint8_t *buf = nullptr;
  uint8_t *left = L;
  if (!isroot) {
    buf = static_cast<uint8_t *>(std::malloc(P));
    if (buf == nullptr) {
      btpgput(st, R, 1);
      return HSTRACE(-1);
    }
    std::memset(buf, 0, P);
    btpginit(buf, hno, P, bt_get32(h, BT_PG_FLAGS));
    bt_put32(buf, BT_PG_PREV, btprev(h));
    bt_put32(buf, BT_PG_NEXT, rno);
    left = buf;
    if (btnext(h) != 0) {
      uint8_t *nx = btpgget(st, btnext(h), kind == BT_PK_LEAF ? BT_CK_LEAF : BT_CK_INTERNAL);
      if (nx == nullptr) {
        std::free(buf);
        btpgput(st, R, 1);
        return HSTRACE(-1);
      }
      bt_put32(nx, BT_PG_PREV, rno);
      btpgput(st, nx, 1);
    }
  }
  // Left half: offsets in order, the new item at skip, until half of the entry bytes.
  const uint32_t full = P - BT_PGHDR, half = full / 2;
  uint32_t total = 0, hi = 0, ovpassed = 0;
  int64_t lastleft = -1;
  for (uint32_t off = 0;; ++off) {
    if (hi == n && off > skip) break;
    const bool isnew = off == skip;
    const uint32_t size = isnew ? ilen : entry_size(st, h, hi);
    const bool ovk = isnew ? false : overflow_key(st, h, hi);
    total += size;
    if (off >= skip && total >= full) break;
    if (!isnew) {
      put_entry(left, off, h + btslot(h, hi), size);
      ++hi;
    }
    lastleft = off;
    if (total >= half) {
      if (ovk && ovpassed < 3) {
        ++ovpassed;
      } else {
        break;
      }
    }
  }
  const uint32_t nleft = static_cast<uint32_t>(lastleft + 1);  // offsets on the left page
  bt_put16(left, BT_PG_LOWER, static_cast<uint16_t>(BT_PGHDR + 2 * nleft));
  // The cursor moves with its entry.
  if (kind == BT_PK_LEAF && st->curpg == hno && (st->flags & BT_F_CURSOR)) {
    uint32_t idx = st->curidx;
    if (idx >= skip) ++idx;
    if (idx < nleft) {
      st->curpg = isroot ? lno : hno;
      st->curidx = static_cast<uint16_t>(idx);
    } else {
      st->curpg = rno;
      st->curidx = static_cast<uint16_t>(idx - nleft);
    }
  }
  // Right half: the remaining entries from slot 0, the new item's slot kept free when it falls there.
  uint32_t j = 0;
  for (uint32_t off = nleft; hi < n || off == skip; ++off, ++j) {
    if (off == skip) continue;
    const uint32_t size = entry_size(st, h, hi);
    put_entry(R, j, h + btslot(h, hi), size);
    ++hi;
  }
  bt_put16(R, BT_PG_LOWER, static_cast<uint16_t>(BT_PGHDR + 2 * j));
  (void)top;
  if (!isroot) {
    std::memcpy(h, buf, P);
    std::free(buf);
    left = h;
  }
  out->left = left;
  out->right = R;
  if (skip < nleft) {
    out->target = left;
    out->tindex = skip;
  } else {
    out->target = R;
    out->tindex = skip - nleft;
  }
  uint8_t *tg = out->target;
  const uint16_t upper = static_cast<uint16_t>(bt_get16(tg, BT_PG_UPPER) - ilen);
  bt_put16(tg, BT_PG_UPPER, upper);
  btsetslot(tg, out->tindex, upper);
  std::memcpy(tg + upper, item, ilen);
  return 0;
}

// The separator for right child `r` in its parent: its bytes and size.
uint32_t separator(const bt_state_t *st, const uint8_t *r, uint8_t *sep) {
  const uint32_t rno = btpgno(r);
  if (btkindof(r) == BT_PK_INTERNAL) {
    const uint32_t size = btintsize(r, 0);
    std::memcpy(sep, r + btslot(r, 0), size);
    bt_put32(sep, 4, rno);
    return size;
  }
  const uint32_t klen = leaf_sep_keylen(st);
  const bool ovk = (st->ovmarks & BT_OV_KEY) != 0;
  const uint32_t stored = ovk ? 8 : klen;
  const uint32_t size = (12 + stored + 3) & ~3u;
  std::memset(sep, 0, size);
  bt_put32(sep, 0, ovk ? bt_get32(r + btslot(r, 0) + st->vallen, 4) : klen);
  bt_put32(sep, 4, rno);
  bt_put32(sep, 8, ovk ? 2 : 0);
  std::memcpy(sep + 12, r + btslot(r, 0) + st->vallen, stored);
  return size;
}

// With keys in overflow chains, the chain a separator shares with the leaf entry is kept when the leaf
// entry goes.
hs_rc_t keep_chain(bt_state_t *st, const uint8_t *sep) {
  if (!(bt_get32(sep, 8) & 2)) return 0;
  uint8_t *pg = btpgget(st, bt_get32(sep, 12), BT_CK_OVERFLOW);
  if (pg == nullptr) return HSTRACE(-1);
  bt_put32(pg, BT_PG_FLAGS, bt_get32(pg, BT_PG_FLAGS) | BT_PF_KEEP);
  btpgput(st, pg, 1);
  return 0;
}

}  // namespace

hs_rc_t btrootfix(bt_state_t *st, uint8_t *root, uint8_t *left, uint8_t *right) {
  const uint32_t P = st->pgsize;
  uint8_t sep[BT_MAXPAGE / 2 + 16];
  const uint32_t size = separator(st, right, sep);
  if (btkindof(right) == BT_PK_LEAF && keep_chain(st, sep) != 0) return HSTRACE(-1);
  const uint32_t e0 = P - 12;
  uint8_t zero[12] = {};
  bt_put32(zero, 4, btpgno(left));
  std::memcpy(root + e0, zero, 12);
  const uint32_t e1 = e0 - size;
  std::memcpy(root + e1, sep, size);
  btsetslot(root, 0, static_cast<uint16_t>(e0));
  btsetslot(root, 1, static_cast<uint16_t>(e1));
  bt_put16(root, BT_PG_LOWER, BT_PGHDR + 4);
  bt_put16(root, BT_PG_UPPER, static_cast<uint16_t>(e1));
  bt_put32(root, BT_PG_PREV, 0);
  bt_put32(root, BT_PG_NEXT, 0);
  bt_put32(root, BT_PG_FLAGS, (bt_get32(root, BT_PG_FLAGS) & ~BT_PK_MASK) | BT_PK_INTERNAL);
  btpgput(st, root, 1);
  return 0;
}

uint32_t btseproom(const bt_state_t *st) {
  const uint32_t stored = (st->ovmarks & BT_OV_KEY) != 0 ? 8 : leaf_sep_keylen(st);
  return ((12 + stored + 3) & ~3u) + 2;
}

uint8_t *btsplitlast(bt_state_t *st, uint8_t *leaf, uint8_t *parent, const uint8_t *item, uint32_t ilen) {
  uint32_t rno = 0;
  uint8_t *R = btpgtake(st, &rno);
  if (R == nullptr) {
    btpgput(st, parent, 0);
    return nullptr;
  }
  // What divide and btsplit write for an append at the end of the leaf level whose parent has room.
  st->tree->split = 1;
  st->edgeleaf = st->edgepar = 0;
  btpginit(R, rno, st->pgsize, btkindof(leaf));
  bt_put32(R, BT_PG_PREV, btpgno(leaf));
  bt_put32(R, BT_PG_NEXT, 0);
  append_right(leaf, R, rno, item, ilen);
  uint8_t sep[BT_MAXPAGE / 2 + 16];
  const uint32_t size = separator(st, R, sep);
  insert_entry(parent, btnent(parent), sep, size);
  btpgput(st, parent, 1);
  btpgput(st, leaf, 1);
  return R;
}

hs_rc_t btsplit(bt_state_t *st, uint8_t *page, const uint8_t *item, uint32_t ilen, uint32_t marks, uint16_t skip) {
  (void)marks;
  st->tree->split = 1;
  st->edgeleaf = st->edgepar = 0;
  halves hv;
  const bool wasroot = btpgno(page) == st->root;
  if (divide(st, page, item, ilen, skip, &hv) != 0) {
    btpgput(st, page, 0);
    return HSTRACE(-1);
  }
  // A split root is always rebuilt: without it the right half could not be reached.
  if (wasroot && btrootfix(st, page, hv.left, hv.right) != 0) {
    btpgput(st, hv.left, 1);
    btpgput(st, hv.right, 1);
    return HSTRACE(-1);
  }
  uint8_t *lc = hv.left, *rc = hv.right;
  if (wasroot) {
    btpgput(st, lc, 1);
    btpgput(st, rc, 1);
    return 0;
  }
  uint8_t sep[BT_MAXPAGE / 2 + 16];
  for (;;) {
    if (st->depth == 0) {
      btpgput(st, lc, 1);
      btpgput(st, rc, 1);
      return 0;
    }
    const bt_pathent_t e = st->path[--st->depth];
    uint8_t *parent = btpgget(st, e.pgno, BT_CK_INTERNAL);
    if (parent == nullptr) {
      btpgput(st, lc, 1);
      btpgput(st, rc, 1);
      return HSTRACE(-1);
    }
    const uint32_t size = separator(st, rc, sep);
    if (btkindof(rc) == BT_PK_LEAF && keep_chain(st, sep) != 0) {
      btpgput(st, parent, 0);
      btpgput(st, lc, 1);
      btpgput(st, rc, 1);
      return HSTRACE(-1);
    }
    const uint32_t at = e.index + 1u;
    const uint32_t n = btnent(parent);
    if (at > n) {
      btpgput(st, parent, 0);
      btpgput(st, lc, 1);
      btpgput(st, rc, 1);
      return HSTRACE(-1);
    }
    if (static_cast<uint32_t>(bt_get16(parent, BT_PG_UPPER) - bt_get16(parent, BT_PG_LOWER)) >= size + 2) {
      insert_entry(parent, at, sep, size);
      btpgput(st, parent, 1);
      btpgput(st, lc, 1);
      btpgput(st, rc, 1);
      return 0;
    }
    const bool proot = e.pgno == st->root;
    halves ph;
    if (divide(st, parent, sep, size, at, &ph) != 0) {
      btpgput(st, parent, 0);
      btpgput(st, lc, 1);
      btpgput(st, rc, 1);
      return HSTRACE(-1);
    }
    if (proot && btrootfix(st, parent, ph.left, ph.right) != 0) {
      btpgput(st, lc, 1);
      btpgput(st, rc, 1);
      btpgput(st, ph.left, 1);
      btpgput(st, ph.right, 1);
      return HSTRACE(-1);
    }
    btpgput(st, lc, 1);
    btpgput(st, rc, 1);
    lc = ph.left;
    rc = ph.right;
    if (proot) {
      btpgput(st, lc, 1);
      btpgput(st, rc, 1);
      return 0;
    }
  }
}
