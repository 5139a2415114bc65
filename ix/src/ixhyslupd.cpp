// Stored segment lists of a hybrid index changed in place at the end of an update pass (ixhyslchg,
// ixhysladd1, ixhyslins) and the pending block writes written with the key value's new value (ixhyslflush).
//
// The first round reads a key value's chain of block headers into memory and applies every segment node of
// its pending record in ascending order: a node of a listed segment replaces its entry (the data rewritten
// over the old when it fits, else appended) or removes it; a node of a segment the list lacks is inserted
// into the block that covers it, a full block passing its highest entry to the newer block or to a new
// one-slot block, a full newest block growing by one slot and moving to the end of the file. Blocks left
// empty are unlinked. New and moved blocks and new data are appended at once (nothing a stored value refers
// to changes in the first round); changes of stored blocks and data rewritten in place wait as pending
// writes for the second round, which writes them and then the key value's value.
#include "ixhyslupd.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "btutil2.h"
#include "hslog.h"

namespace {

constexpr auto kEnt = static_cast<int64_t>(sizeof(ix_slent_t));
constexpr auto kBlk = static_cast<int64_t>(sizeof(ix_slblk_t));

hs_rc_t internal(int line) {
  ixassert(__FILE__, line);
  return IX_RC_UNSUPP;
}

bool stored_list(const ix_hykey_t *k) { return !(k->flags & IX_HK_NEW) && !ixhyisempty(k->val); }

// Rows the stored value counts (an inline single row keeps the row itself in that field).
int64_t stored_rows(const ix_hykey_t *k) {
  if (!stored_list(k)) return 0;
  if ((k->val.word & IX_HY_INLINE) && ixhykindof(k->val.word) == IX_SEG_ONE) return 1;
  return static_cast<int64_t>(k->val.rows);
}

// Whether a node stands for a segment the stored list holds (it was loaded from its entry).
bool in_list(const ix_hyseg_t *s) { return ixhykindof(s->ent.word) != IX_SEG_NEW; }

int64_t seg(const ix_slent_t &e) { return ixhysegof(e.word); }

hs_rc_t put_at(ix_hyupd_t *u, const void *bytes, int64_t len, int64_t off) {
  if (len <= 0) return 0;
  return ixfwrite(u->hyfile, bytes, static_cast<int32_t>(len), off) == len ? 0 : IX_RC_WRITE;
}

// Chooses a node's stored form; data that does not go over the old is appended now.
hs_rc_t place(ix_hyupd_t *u, ix_hykey_t *k, ix_hyseg_t *s, int reuse) {
  hs_rc_t rc = ixhycpr(u, k, s, reuse);
  if (rc != 0 || ixhykindof(s->ent.word) == IX_SEG_ONE || (s->flags & IX_HS_INPLACE)) return rc;
  s->ent.off = static_cast<uint64_t>(u->end);
  return ixhysegwr(u, s->out, static_cast<int64_t>(s->ent.len));
}

// The single entry of an inline value.
ix_slent_t inline_entry(const ix_hyval_t &v) {
  const int32_t kind = ixhykindof(v.word);
  if (kind == IX_SEG_ONE) return ix_slent_t{ixhyword(ixhysegof(v.word), kind), 0, v.rows, 0};
  return ix_slent_t{ixhyword(ixhysegof(v.word), kind), 0, v.nent, v.off};
}

// The value becomes the inline form of entry e.
void set_inline(ix_hykey_t *k, const ix_slent_t &e, int64_t rows) {
  const int32_t kind = ixhykindof(e.word);
  ix_hyval_t &v = k->val;
  v.word = ixhyword(seg(e), kind) | IX_HY_INLINE;
  if (kind == IX_SEG_ONE) {
    v.off = 0;
    v.rows = e.len;
    v.nent = 0;
  } else {
    v.off = e.off;
    v.rows = static_cast<uint64_t>(rows);
    v.nent = static_cast<uint32_t>(e.len);
  }
  k->flags |= IX_HK_CHANGED;
}

// Every stored block of the record's list counted released: its blocks and their bytes.
hs_rc_t drop_all(ix_hyupd_t *u, ix_hykey_t *k) {
  const ix_hyshape_t sh = ixhyshape(u);
  int64_t blocks = 0;
  for (int64_t at = static_cast<int64_t>(k->val.off); at != 0;) {
    ix_slblk_t b;
    const hs_rc_t rc = ixhyslblk(u->hyfile, &sh, at, &b, nullptr, nullptr);
    if (rc != 0) return rc < 0 ? IX_RC_DAMAGED : rc;
    if (++blocks > static_cast<int64_t>(k->val.nent)) return IX_RC_DAMAGED;
    k->abandoned += static_cast<int32_t>(kBlk + b.capacity * kEnt);
    at = static_cast<int64_t>(b.link);
  }
  k->dropped += static_cast<int32_t>(blocks);
  k->flags |= IX_HK_DROPPED | IX_HK_TOINLINE;
  return 0;
}

// A list that is new or was inline: written anew (inline for one segment, one new block for more).
hs_rc_t anew(ix_hyupd_t *u, ix_hykey_t *k, int64_t rows) {
  const bool had = stored_list(k);
  ix_slent_t old{};
  bool keepold = false;
  if (had) {
    old = inline_entry(k->val);
    keepold = true;
    for (ix_hyseg_t *s = k->first; s != nullptr; s = s->next)
      if (seg(s->ent) == seg(old)) keepold = false;
  }
  int64_t total = keepold ? 1 : 0;
  ix_hyseg_t *one = nullptr;
  for (ix_hyseg_t *s = k->first; s != nullptr; s = s->next)
    if (s->nrows > 0) {
      ++total;
      one = s;
    }
  k->kept = static_cast<int32_t>(total);
  if (total == 0) return 0;
  if (total == 1) {
    if (keepold) return 0;  // the untouched segment stays as the value says
    const hs_rc_t rc = place(u, k, one, in_list(one));
    if (rc == 0) set_inline(k, one->ent, rows);
    return rc;
  }
  const int64_t cap = total + u->hdr.spare, blk = u->end;
  std::vector<ix_slent_t> ents(static_cast<size_t>(cap), ix_slent_t{});
  std::vector<ix_hyseg_t *> owner;
  int64_t pos = blk + kBlk + cap * kEnt, n = 0;
  hs_rc_t rc = 0;
  ix_hyseg_t *s = k->first;
  while (n < total) {
    while (s != nullptr && s->nrows == 0) s = s->next;
    if (keepold && (s == nullptr || seg(old) < seg(s->ent))) {
      ents[static_cast<size_t>(n++)] = old;
      keepold = false;
      continue;
    }
    if (s == nullptr) return internal(__LINE__);
    if ((rc = ixhycpr(u, k, s, in_list(s))) != 0) return rc;
    if (ixhykindof(s->ent.word) != IX_SEG_ONE && !(s->flags & IX_HS_INPLACE)) {
      s->ent.off = static_cast<uint64_t>(pos);
      pos += static_cast<int64_t>(s->ent.len);
      owner.push_back(s);
    }
    ents[static_cast<size_t>(n++)] = s->ent;
    s = s->next;
  }
  const ix_slblk_t b{0, static_cast<uint32_t>(cap), static_cast<uint32_t>(total),
                     static_cast<uint32_t>(seg(ents[0])), static_cast<uint32_t>(seg(ents[static_cast<size_t>(total - 1)]))};
  rc = ixhysegwr(u, &b, kBlk);
  if (rc == 0) rc = ixhysegwr(u, ents.data(), cap * kEnt);
  for (size_t i = 0; rc == 0 && i < owner.size(); ++i)
    rc = ixhysegwr(u, owner[i]->out, static_cast<int64_t>(owner[i]->ent.len));
  if (rc != 0) return rc;
  ix_hyval_t &v = k->val;
  v.off = static_cast<uint64_t>(blk);
  v.rows = static_cast<uint64_t>(rows);
  v.nent = static_cast<uint32_t>(total);
  v.word = ixhyword(b.last, 0) | (cap != total ? IX_HY_ROOM : 0);
  k->newblks += 1;
  k->flags |= IX_HK_NEWBLK | IX_HK_TOBLK | IX_HK_CHANGED;
  return 0;
}

// A block list left with one entry: the value becomes inline and every block is released.
hs_rc_t collapse(ix_hyupd_t *u, ix_hykey_t *k, int64_t rows) {
  ix_hyseg_t *live = nullptr;
  for (ix_hyseg_t *s = k->first; s != nullptr; s = s->next)
    if (s->nrows > 0) live = s;
  ix_slent_t e{};
  hs_rc_t rc = 0;
  if (live != nullptr) {
    if ((rc = place(u, k, live, in_list(live))) != 0) return rc;
    e = live->ent;
  } else {
    // The one stored entry no node removes: its data stays where it is.
    const ix_hyshape_t sh = ixhyshape(u);
    ix_slent_t *ents = nullptr;
    int64_t n = 0, found = 0;
    if ((rc = ixhyslrd(u->hyfile, &sh, &k->val, &n, &ents)) != 0) {
      delete[] ents;
      return rc;
    }
    ix_hyseg_t *s = k->first;
    for (int64_t i = 0; i < n; ++i) {
      while (s != nullptr && seg(s->ent) < seg(ents[i])) s = s->next;
      if (s != nullptr && seg(s->ent) == seg(ents[i])) continue;
      e = ents[i];
      ++found;
    }
    delete[] ents;
    if (found != 1) return internal(__LINE__);
  }
  if ((rc = drop_all(u, k)) != 0) return rc;
  set_inline(k, e, rows);
  k->kept = 1;
  return 0;
}

hs_rc_t read_chain(ix_hyupd_t *u, ix_hykey_t *k, ix_slchain_t *c) {
  const ix_hyshape_t sh = ixhyshape(u);
  for (int64_t at = static_cast<int64_t>(k->val.off); at != 0;) {
    ix_slcblk_t b;
    const hs_rc_t rc = ixhyslblk(u->hyfile, &sh, at, &b.hdr, nullptr, nullptr);
    if (rc != 0) return rc < 0 ? IX_RC_DAMAGED : rc;
    if (static_cast<int64_t>(c->blks.size()) >= static_cast<int64_t>(k->val.nent)) return IX_RC_DAMAGED;
    b.off = at;
    b.oldlink = b.hdr.link;
    at = static_cast<int64_t>(b.hdr.link);
    c->blks.push_back(std::move(b));
  }
  return c->blks.empty() ? IX_RC_DAMAGED : 0;
}

// The entries of block i of the chain, read once.
hs_rc_t load(ix_hyupd_t *u, ix_slchain_t *c, size_t i) {
  ix_slcblk_t &b = c->blks[i];
  if (b.loaded) return 0;
  b.ents.resize(b.hdr.count);
  const int64_t len = b.hdr.count * kEnt;
  if (ixfread(u->hyfile, b.ents.data(), static_cast<int32_t>(len), b.off + kBlk) != len) return IX_RC_SHORT;
  const ix_hyshape_t sh = ixhyshape(u);
  const hs_rc_t rc = ixhyblkchk(&b.hdr, b.ents.data(), b.off, &sh);
  if (rc != 0) return rc;
  b.loaded = true;
  return 0;
}

void retake_ends(ix_slcblk_t *b) {
  b->hdr.count = static_cast<uint32_t>(b->ents.size());
  if (!b->ents.empty()) {
    b->hdr.first = static_cast<uint32_t>(seg(b->ents.front()));
    b->hdr.last = static_cast<uint32_t>(seg(b->ents.back()));
  }
  b->dirty = true;
}

// The newest block holding entries whose first segment is not above g, or -1 when g lies below them all.
int32_t covering(const ix_slchain_t &c, int64_t g) {
  for (size_t i = 0; i < c.blks.size(); ++i)
    if (c.blks[i].hdr.count > 0 && static_cast<int64_t>(c.blks[i].hdr.first) <= g) return static_cast<int32_t>(i);
  return -1;
}

// A new one-slot block holding e, at position `at` of the chain (it is appended when the chain is done).
void new_block(ix_slchain_t *c, size_t at, const ix_slent_t &e) {
  ix_slcblk_t b;
  b.hdr = ix_slblk_t{0, 1, 1, static_cast<uint32_t>(seg(e)), static_cast<uint32_t>(seg(e))};
  b.ents.push_back(e);
  b.loaded = b.dirty = true;
  c->blks.insert(c->blks.begin() + static_cast<std::ptrdiff_t>(at), std::move(b));
}

// Inserts an entry of a segment the list lacks: into the block covering it (a full block that has a newer
// one passes its highest entry on), above a block into its free slot or the newer block's, else into a new
// one-slot block between them; below every block into a new oldest block.
hs_rc_t add_entry(ix_hyupd_t *u, ix_hykey_t *k, ix_slchain_t *c, int32_t i, ix_slent_t e) {
  if (i < 0) {
    new_block(c, c->blks.size(), e);
    return 0;
  }
  hs_rc_t rc;
  ix_slcblk_t *b = &c->blks[static_cast<size_t>(i)];
  if (seg(e) <= static_cast<int64_t>(b->hdr.last)) {
    if (b->hdr.count < b->hdr.capacity || i == 0) return ixhyslins(u, k, c, i, &e);
    if ((rc = load(u, c, static_cast<size_t>(i))) != 0) return rc;
    auto at = std::upper_bound(b->ents.begin(), b->ents.end(), seg(e),
                               [](int64_t s, const ix_slent_t &x) { return s < seg(x); });
    if (at != b->ents.begin() && seg(*(at - 1)) == seg(e)) return internal(__LINE__);
    b->ents.insert(at, e);
    e = b->ents.back();
    b->ents.pop_back();
    retake_ends(b);
  }
  if (b->hdr.count < b->hdr.capacity) return ixhyslins(u, k, c, i, &e);
  if (i > 0) {
    const ix_slcblk_t &nb = c->blks[static_cast<size_t>(i - 1)];
    if (nb.hdr.count < nb.hdr.capacity) return ixhyslins(u, k, c, i - 1, &e);
  }
  new_block(c, static_cast<size_t>(i), e);
  return 0;
}

// Unlinks the emptied blocks, appends the new and moved ones (oldest first, so that each link is known; a
// stored block newer than one that moved moves too), queues the changed stored blocks and sets the value on
// the newest block.
hs_rc_t finish_chain(ix_hyupd_t *u, ix_hykey_t *k, ix_slchain_t *c, int64_t rows, int64_t kept) {
  std::vector<ix_slcblk_t> &bl = c->blks;
  int64_t total = 0;
  for (size_t i = bl.size(); i-- > 0;) {
    if (bl[i].hdr.count > 0) {
      total += bl[i].hdr.count;
      continue;
    }
    if (bl[i].off != 0) {
      k->dropped += 1;
      k->abandoned += static_cast<int32_t>(kBlk + bl[i].hdr.capacity * kEnt);
      k->flags |= IX_HK_DROPPED;
    }
    bl.erase(bl.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (bl.empty() || total != kept) return internal(__LINE__);
  hs_rc_t rc = 0;
  for (size_t i = bl.size(); rc == 0 && i-- > 0;) {
    ix_slcblk_t &b = bl[i];
    const uint64_t link = i + 1 < bl.size() ? static_cast<uint64_t>(bl[i + 1].off) : 0;
    if (b.off != 0 && link >= static_cast<uint64_t>(b.off)) {
      // Links go down the file, so that no chain can loop: a block whose older block now lies above it
      // moves to the end of the file as well.
      if ((rc = load(u, c, i)) != 0) break;
      k->dropped += 1;
      k->abandoned += static_cast<int32_t>(kBlk + b.hdr.capacity * kEnt);
      k->flags |= IX_HK_DROPPED;
      b.off = 0;
    }
    b.hdr.link = link;
    if (b.off == 0) {
      std::vector<ix_slent_t> slots(b.hdr.capacity, ix_slent_t{});
      std::copy(b.ents.begin(), b.ents.end(), slots.begin());
      b.off = u->end;
      rc = ixhysegwr(u, &b.hdr, kBlk);
      if (rc == 0) rc = ixhysegwr(u, slots.data(), b.hdr.capacity * kEnt);
      k->newblks += 1;
      k->flags |= IX_HK_NEWBLK;
      continue;
    }
    if (!b.dirty && b.hdr.link == b.oldlink) continue;
    auto *p = static_cast<ix_slpend_t *>(std::calloc(1, sizeof(ix_slpend_t)));
    if (p == nullptr) return IX_RC_NOMEM;
    p->blk = b.hdr;
    p->off = b.off;
    p->entoff = b.off + kBlk;
    p->next = k->pend;
    k->pend = p;
    if (b.dirty) {
      p->ents = static_cast<ix_slent_t *>(std::calloc(b.hdr.capacity, sizeof(ix_slent_t)));
      if (p->ents == nullptr) return IX_RC_NOMEM;
      std::copy(b.ents.begin(), b.ents.end(), p->ents);
    }
  }
  if (rc != 0) return rc;
  ix_hyval_t &v = k->val;
  v.off = static_cast<uint64_t>(bl[0].off);
  v.rows = static_cast<uint64_t>(rows);
  v.nent = static_cast<uint32_t>(kept);
  v.word = ixhyword(bl[0].hdr.last, 0) | (bl[0].hdr.count != bl[0].hdr.capacity ? IX_HY_ROOM : 0);
  k->kept = static_cast<int32_t>(kept);
  k->flags |= IX_HK_CHANGED;
  return 0;
}

// A block list that keeps two entries or more: every node applied to the chain in ascending order.
hs_rc_t in_place(ix_hyupd_t *u, ix_hykey_t *k, int64_t rows, int64_t kept) {
  ix_slchain_t c;
  hs_rc_t rc = read_chain(u, k, &c);
  for (ix_hyseg_t *s = k->first; rc == 0 && s != nullptr; s = s->next) {
    const int64_t g = seg(s->ent);
    if (!in_list(s)) {
      if (s->nrows == 0) continue;
      if ((rc = place(u, k, s, 0)) == 0) rc = add_entry(u, k, &c, covering(c, g), s->ent);
      continue;
    }
    const int32_t i = covering(c, g);
    if (i < 0 || g > static_cast<int64_t>(c.blks[static_cast<size_t>(i)].hdr.last)) return internal(__LINE__);
    if ((rc = load(u, &c, static_cast<size_t>(i))) != 0) break;
    ix_slcblk_t &b = c.blks[static_cast<size_t>(i)];
    auto at = std::lower_bound(b.ents.begin(), b.ents.end(), g,
                               [](const ix_slent_t &x, int64_t want) { return seg(x) < want; });
    if (at == b.ents.end() || seg(*at) != g) return internal(__LINE__);
    if (s->nrows > 0) {
      if ((rc = place(u, k, s, 1)) != 0) break;
      *at = s->ent;
      b.dirty = true;
    } else {
      b.ents.erase(at);
      retake_ends(&b);
    }
  }
  if (rc != 0) return rc;
  return finish_chain(u, k, &c, rows, kept);
}

// The first round for one record: its list brought in line with its nodes.
hs_rc_t settle(ix_hyupd_t *u, ix_hykey_t *k) {
  const int64_t rows = stored_rows(k) + k->added;
  if (rows < 0) return internal(__LINE__);
  const bool had = stored_list(k);
  if (had) k->flags |= IX_HK_HAD;
  if (rows == 0) k->flags |= IX_HK_EMPTIED;
  int64_t removed = 0, inserted = 0;
  for (ix_hyseg_t *s = k->first; s != nullptr; s = s->next) {
    if (in_list(s) && s->nrows == 0) {
      ++removed;
      // The removed segment's data is no longer referred to.
      if (ixhykindof(s->ent.word) != IX_SEG_ONE && s->ent.off != 0) k->abandoned += static_cast<int32_t>(s->ent.len);
    }
    if (!in_list(s) && s->nrows > 0) ++inserted;
  }
  hs_rc_t rc;
  if (!had || (k->val.word & IX_HY_INLINE)) {
    rc = anew(u, k, rows);
  } else {
    const int64_t kept = static_cast<int64_t>(k->val.nent) - removed + inserted;
    if (kept < 0) return internal(__LINE__);
    if (kept == 0) {
      k->kept = 0;
      rc = drop_all(u, k);
    } else if (kept == 1) {
      rc = collapse(u, k, rows);
    } else {
      rc = in_place(u, k, rows, kept);
    }
  }
  if (rc == 0 && (k->kept == 0) != (rows == 0)) return internal(__LINE__);
  return rc;
}

}  // namespace

void ixhyslpendfree(ix_slpend_t *p) {
  while (p != nullptr) {
    ix_slpend_t *n = p->next;
    std::free(p->ents);
    std::free(p);
    p = n;
  }
}

hs_rc_t ixhyslchg(ix_hyupd_t *u, ix_hykey_t *k) {
  if (u == nullptr || k == nullptr) return IX_RC_UNSUPP;
  if (!(k->flags & IX_HK_REMOVED)) ixassert(__FILE__, __LINE__);
  return settle(u, k);
}

hs_rc_t ixhysladd1(ix_hyupd_t *u, ix_hykey_t *k) {
  if (u == nullptr || k == nullptr) return IX_RC_UNSUPP;
  if (!(k->flags & IX_HK_UPD)) ixassert(__FILE__, __LINE__);
  return settle(u, k);
}

hs_rc_t ixhyslins(ix_hyupd_t *u, ix_hykey_t *k, ix_slchain_t *c, int32_t at, const ix_slent_t *e) {
  if (u == nullptr || k == nullptr || c == nullptr || e == nullptr || at < 0 ||
      static_cast<size_t>(at) >= c->blks.size())
    return internal(__LINE__);
  hs_rc_t rc = load(u, c, static_cast<size_t>(at));
  if (rc != 0) return rc;
  ix_slcblk_t &b = c->blks[static_cast<size_t>(at)];
  auto pos = std::upper_bound(b.ents.begin(), b.ents.end(), seg(*e),
                              [](int64_t s, const ix_slent_t &x) { return s < seg(x); });
  if (pos != b.ents.begin() && seg(*(pos - 1)) == seg(*e)) return internal(__LINE__);
  b.ents.insert(pos, *e);
  retake_ends(&b);
  if (b.hdr.count > b.hdr.capacity) {
    // The block outgrows its slots: it moves to the end of the file with one more.
    if (b.off != 0) {
      k->abandoned += static_cast<int32_t>(kBlk + b.hdr.capacity * kEnt);
      k->dropped += 1;
      k->flags |= IX_HK_DROPPED;
      b.off = 0;
    }
    b.hdr.capacity += 1;
  }
  return 0;
}

hs_rc_t ixhyslflush(ix_hyupd_t *u, ix_hykey_t *k) {
  if (u == nullptr || k == nullptr) return IX_RC_UNSUPP;
  hs_rc_t rc = 0;
  for (ix_hyseg_t *s = k->first; rc == 0 && s != nullptr; s = s->next)
    if ((s->flags & IX_HS_INPLACE) && s->nrows > 0)
      rc = put_at(u, s->out, static_cast<int64_t>(s->ent.len), static_cast<int64_t>(s->ent.off));
  for (ix_slpend_t *p = k->pend; rc == 0 && p != nullptr; p = p->next) {
    rc = put_at(u, &p->blk, kBlk, p->off);
    if (rc == 0 && p->ents != nullptr) rc = put_at(u, p->ents, p->blk.capacity * kEnt, p->entoff);
  }
  ixhyslpendfree(k->pend);
  k->pend = nullptr;
  if (rc == 0 && (k->flags & IX_HK_CHANGED)) rc = ixhyvalset(u, k);
  return rc;
}
