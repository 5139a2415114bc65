// Writing a key value's segment list at the end of an append or creation pass: the new segments go into the
// free slots of the newest block and the rest into one new block (ixhyslwr), or the whole list is written
// anew (ixhyslnew); and the lowest and highest row of a stored list (ixhyslrows).
//
// A failed write leaves the key value's stored list as it was, so that a resumed pass can write it again:
// new data and blocks only ever go to the end of the file (a continued segment's old data is left where it
// is and counted unreferenced), the newest block's entries and header are written only after everything
// they point to, and they are put back when the key tree does not take the new value. The file is then cut
// back to its size before the call and the key value stored as the checkpoint key.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "btutil2.h"
#include "hslog.h"
#include "ixhyupd.h"
#include "ixrowset.h"

ix_hyshape_t ixhyshape(const ix_hyupd_t *u) {
  ix_hyshape_t s;
  s.bmlen = u->bmlen;
  s.listcap = u->hdr.listcap;
  s.segsize = u->hdr.prefix.segsize;
  s.datastart = IX_HY_HDRLEN + static_cast<int64_t>(u->hdr.prefix.keylen);
  s.dataend = u->end;
  return s;
}

namespace {

constexpr auto kEnt = static_cast<int64_t>(sizeof(ix_slent_t));

// Room for n entries in the object's scratch array.
hs_rc_t scratch(ix_hyupd_t *u, int64_t n) {
  if (n <= u->scratchcap) return 0;
  if (n > INT32_MAX / kEnt) return IX_RC_NOMEM;
  auto *a = static_cast<ix_slent_t *>(std::realloc(u->scratch, static_cast<size_t>(n * kEnt)));
  if (a == nullptr) return IX_RC_NOMEM;
  u->scratch = a;
  u->scratchcap = static_cast<int32_t>(n);
  return 0;
}

hs_rc_t put_at(ix_hyupd_t *u, const void *bytes, int64_t len, int64_t off) {
  ixhyidle(u);
  return ixfwrite(u->hyfile, bytes, static_cast<int32_t>(len), off) == len ? 0 : IX_RC_WRITE;
}

// Appends a node's data (none for a single row) and records where it went.
hs_rc_t append_data(ix_hyupd_t *u, ix_hyseg_t *s) {
  if (ixhykindof(s->ent.word) == IX_SEG_ONE) return 0;
  s->ent.off = static_cast<uint64_t>(u->end);
  return ixhysegwr(u, s->out, static_cast<int64_t>(s->ent.len));
}

// Appends a new block of `cap` slots holding the entries of the `n` nodes from `s` on (the slots after them
// zero), linked to `link`, then the nodes' data. Entry data offsets run from just after the block; with
// `keepfirst` the first node's entry stays as it is (its data is on disk already). Block and data are
// gathered and written in pieces of up to kGather bytes, not one write per node.
constexpr size_t kGather = 1 << 20;

hs_rc_t write_block(ix_hyupd_t *u, ix_hyseg_t *s, const ix_slent_t *ents, int64_t n, int64_t cap, uint64_t link,
                    bool keepfirst, int64_t *at);

// Whether node t, the i-th of a new block, brings data of its own (an old inline segment kept first does not).
bool fresh(int64_t i, const ix_hyseg_t *t, bool keepfirst) {
  return !(i == 0 && keepfirst) && ixhykindof(t->ent.word) != IX_SEG_ONE;
}

hs_rc_t append_block(ix_hyupd_t *u, ix_hyseg_t *s, ix_slent_t *ents, int64_t n, int64_t cap, uint64_t link,
                     bool keepfirst, int64_t *at) {
  const int64_t blk = u->end;
  int64_t pos = blk + static_cast<int64_t>(sizeof(ix_slblk_t)) + cap * kEnt;
  ix_hyseg_t *t = s;
  for (int64_t i = 0; i < n; ++i, t = t->next) {
    if (fresh(i, t, keepfirst)) {
      t->ent.off = static_cast<uint64_t>(pos);
      pos += static_cast<int64_t>(t->ent.len);
    }
    ents[i] = t->ent;
  }
  std::memset(ents + n, 0, static_cast<size_t>((cap - n) * kEnt));
  return write_block(u, s, ents, n, cap, link, keepfirst, at);
}

// Writes a new block at the end of the file: its header, the `cap` slots of `ents` (n in use), then the data
// of the nodes s (n of them, null when every entry is a single row) that have data of their own.
hs_rc_t write_block(ix_hyupd_t *u, ix_hyseg_t *s, const ix_slent_t *ents, int64_t n, int64_t cap, uint64_t link,
                    bool keepfirst, int64_t *at) {
  const int64_t blk = u->end;
  const ix_slblk_t b{link, static_cast<uint32_t>(cap), static_cast<uint32_t>(n), ents[0].word & IX_HY_SEGMASK,
                     ents[n - 1].word & IX_HY_SEGMASK};
  std::vector<uint8_t> &g = u->blockbuf;
  g.clear();
  hs_rc_t rc = 0;
  auto flush = [&]() {
    if (rc == 0 && !g.empty()) rc = ixhysegwr(u, g.data(), static_cast<int64_t>(g.size()));
    g.clear();
  };
  auto put = [&](const void *bytes, size_t len) {
    if (rc != 0 || len == 0) return;
    if (g.size() + len > kGather) flush();
    if (rc != 0) return;
    if (len >= kGather) {
      rc = ixhysegwr(u, bytes, static_cast<int64_t>(len));
      return;
    }
    try {
      if (g.capacity() < kGather) g.reserve(kGather);
    } catch (...) {
      // Without room to gather, each piece is written as it comes.
      rc = ixhysegwr(u, bytes, static_cast<int64_t>(len));
      return;
    }
    const auto *p = static_cast<const uint8_t *>(bytes);
    g.insert(g.end(), p, p + len);
  };
  put(&b, sizeof b);
  put(ents, static_cast<size_t>(cap * kEnt));
  const ix_hyseg_t *t = s;
  for (int64_t i = 0; rc == 0 && t != nullptr && i < n; ++i, t = t->next)
    if (fresh(i, t, keepfirst)) put(t->out, static_cast<size_t>(t->ent.len));
  flush();
  *at = blk;
  return rc;
}

// What an extension of the newest block changed there, to be put back when the new value is not stored.
struct undo_t {
  bool written = false;
  int64_t blkoff = 0, slotoff = 0, nslots = 0;
  ix_slblk_t old{};
  ix_slent_t *saved = nullptr;  // the slots as they were
};

hs_rc_t put_back(ix_hyupd_t *u, const undo_t &d) {
  hs_rc_t rc = put_at(u, d.saved, d.nslots * kEnt, d.slotoff);
  if (rc == 0) rc = put_at(u, &d.old, sizeof d.old, d.blkoff);
  return rc;
}

// Writes the record's nodes behind a stored block list: free slots of the newest block first, the rest in
// one new block. The newest block itself is written last (`d` tells how to undo that).
hs_rc_t extend(ix_hyupd_t *u, ix_hykey_t *k, undo_t *d) {
  ix_hyval_t &v = k->val;
  if ((v.word & IX_HY_INLINE) || ixhyisempty(v)) {
    ixassert(__FILE__, __LINE__);
    return IX_RC_UNSUPP;
  }
  const int64_t nodes = k->nsegs, firstseg = ixhysegof(k->first->ent.word);
  const ix_hyshape_t sh = ixhyshape(u);
  ix_slblk_t b{};
  int64_t eo = 0, n = 0;
  bool replace = false;
  if ((v.word & IX_HY_ROOM) || firstseg == ixhysegof(v.word)) {
    if (v.off == 0) return IX_RC_DAMAGED;
    hs_rc_t rc = ixhyslblk(u->hyfile, &sh, static_cast<int64_t>(v.off), &b, &eo, nullptr);
    if (rc != 0) return rc < 0 ? IX_RC_DAMAGED : rc;
    int64_t room = b.capacity - b.count;
    if (firstseg == static_cast<int64_t>(b.last)) {
      replace = true;
      room += 1;
    }
    n = std::min(nodes, room);
  }
  const int64_t rest = nodes - n, cap = rest + u->hdr.spare;
  hs_rc_t rc = scratch(u, 2 * n + std::max<int64_t>(cap, 0));
  if (rc != 0) return rc;
  ix_slent_t *mine = u->scratch, *saved = u->scratch + n, *blockents = u->scratch + 2 * n;
  // The first n nodes: their data at the end of the file, their entries into the newest block's slots.
  ix_slblk_t nb = b;
  ix_hyseg_t *s = k->first;
  for (int64_t i = 0; i < n; ++i, s = s->next) {
    if ((rc = ixhycpr(u, k, s, 0)) != 0 || (rc = append_data(u, s)) != 0) return rc;
    const int64_t seg = ixhysegof(s->ent.word);
    if (seg > static_cast<int64_t>(nb.last)) {
      nb.count += 1;
      nb.last = static_cast<uint32_t>(seg);
    }
    mine[i] = s->ent;
  }
  if (nb.count > nb.capacity) {
    ixassert(__FILE__, __LINE__);
    return IX_RC_UNSUPP;
  }
  uint64_t newest = v.off;
  uint32_t top = nb.last, full = nb.count == nb.capacity;
  if (rest > 0) {
    ix_hyseg_t *t = s;
    for (int64_t i = 0; i < rest; ++i, t = t->next)
      if ((rc = ixhycpr(u, k, t, 0)) != 0) return rc;
    int64_t at = 0;
    if ((rc = append_block(u, s, blockents, rest, cap, v.off, false, &at)) != 0) return rc;
    newest = static_cast<uint64_t>(at);
    top = blockents[rest - 1].word & IX_HY_SEGMASK;
    full = rest == cap;
    k->flags |= IX_HK_NEWBLK;
  }
  if (n > 0) {
    // Everything the newest block will point to is on disk: now its slots, then its header.
    d->blkoff = static_cast<int64_t>(v.off);
    d->slotoff = eo + (replace ? b.count - 1 : b.count) * kEnt;
    d->nslots = n;
    d->old = b;
    d->saved = saved;
    ixhyidle(u);
    if (ixfread(u->hyfile, saved, static_cast<int32_t>(n * kEnt), d->slotoff) != n * kEnt) return IX_RC_SHORT;
    d->written = true;
    if ((rc = put_at(u, mine, n * kEnt, d->slotoff)) != 0) return rc;
    if (std::memcmp(&nb, &b, sizeof b) != 0 && (rc = put_at(u, &nb, sizeof nb, d->blkoff)) != 0) return rc;
  }
  v.off = newest;
  v.word = ixhyword(top, 0) | (full ? 0 : IX_HY_ROOM);
  v.rows += static_cast<uint64_t>(k->added);
  v.nent += static_cast<uint32_t>(nodes);
  return 0;
}

}  // namespace

hs_rc_t ixhyslnew(ix_hyupd_t *u, ix_hykey_t *k) {
  ix_hyseg_t *s = k->first;
  if (s == nullptr) {
    ixassert(__FILE__, __LINE__);
    return IX_RC_UNSUPP;
  }
  ix_hyval_t &v = k->val;
  hs_rc_t rc;
  if (k->nsegs == 1) {
    if (k->flags & IX_HK_OLDINLINE) {
      ixassert(__FILE__, __LINE__);
      return IX_RC_UNSUPP;
    }
    if ((rc = ixhycpr(u, k, s, 0)) != 0) return rc;
    const int32_t kind = ixhykindof(s->ent.word);
    v.word = ixhyword(ixhysegof(s->ent.word), kind) | IX_HY_INLINE;
    if (kind == IX_SEG_ONE) {
      v.off = 0;
      v.rows = s->ent.len;
      v.nent = 0;
      return 0;
    }
    if ((rc = append_data(u, s)) != 0) return rc;
    v.off = s->ent.off;
    v.rows = static_cast<uint64_t>(k->added);
    v.nent = static_cast<uint32_t>(s->ent.len);
    return 0;
  }
  const int64_t n = k->nsegs, cap = n + u->hdr.spare;
  if ((rc = scratch(u, cap)) != 0) return rc;
  int64_t i = 0;
  for (ix_hyseg_t *t = s; t != nullptr; t = t->next, ++i) {
    // The old inline segment is referred to as it stands: its data is on disk already.
    if (i == 0 && (k->flags & IX_HK_OLDINLINE)) continue;
    if ((rc = ixhycpr(u, k, t, 0)) != 0) return rc;
  }
  int64_t at = 0;
  if ((rc = append_block(u, s, u->scratch, n, cap, 0, (k->flags & IX_HK_OLDINLINE) != 0, &at)) != 0) return rc;
  v.off = static_cast<uint64_t>(at);
  k->flags |= IX_HK_NEWBLK | IX_HK_TOBLK;
  v.word = ixhyword(ixhysegof(k->last->ent.word), 0) | (cap != n ? IX_HY_ROOM : 0);
  v.nent = static_cast<uint32_t>(n);
  v.rows = static_cast<uint64_t>(k->added);
  return 0;
}

hs_rc_t ixhyslsingles(ix_hyupd_t *u, ix_hykey_t *k) {
  std::vector<ix_slent_t> &e = u->singles;
  const auto n = static_cast<int64_t>(e.size());
  if (n < 2 || k->first != nullptr) {
    ixassert(__FILE__, __LINE__);
    return IX_RC_UNSUPP;
  }
  // The entries are what the nodes' one-row forms would be; the free slots follow them, zero.
  const int64_t cap = n + u->hdr.spare;
  try {
    e.resize(static_cast<size_t>(cap), ix_slent_t{});
  } catch (...) {
    return IX_RC_NOMEM;
  }
  int64_t at = 0;
  const hs_rc_t rc = write_block(u, nullptr, e.data(), n, cap, 0, false, &at);
  e.resize(static_cast<size_t>(n));
  if (rc != 0) return rc;
  ix_hyval_t &v = k->val;
  v.off = static_cast<uint64_t>(at);
  k->flags |= IX_HK_NEWBLK | IX_HK_TOBLK;
  v.word = ixhyword(ixhysegof(e.back().word), 0) | (cap != n ? IX_HY_ROOM : 0);
  v.nent = static_cast<uint32_t>(n);
  v.rows = static_cast<uint64_t>(k->added);
  return 0;
}

hs_rc_t ixhyslwr(ix_hyupd_t *u, ix_hykey_t *k) {
  if (u == nullptr || k == nullptr || u->hyfile == nullptr) return IX_RC_UNSUPP;
  const int64_t e0 = u->end;
  undo_t d;
  hs_rc_t rc;
  const bool one = k == u->cur && u->onerow != 0;
  // A new key value of a sorted load into a tree that held no key writes behind: its list joins the stage
  // and its value waits for it (one of a single row, which has no data, waits only behind others).
  const bool behind = u->pass == IX_HY_APPEND && u->above > 0 && u->single && !u->restart && k == u->cur &&
                      k->pos.page == nullptr && (k->flags & (IX_HK_NEW | IX_HK_REWRITE)) == IX_HK_NEW &&
                      (one ? !u->waits.empty() || u->fstaged : !u->singles.empty() || k->first != nullptr);
  const ix_hywait_t w{e0, u->nwritten, u->hdr.freebytes, u->hdr.nblocks, u->hdr.nvalues, u->hdr.nempty, u->hdr.nblkkeys};
  // Any other writes after the key values waiting before it reach the tree.
  rc = behind ? 0 : ixhydrain(u);
  u->staging = behind ? 1 : 0;
  if (rc != 0) {
    // The pass went back to a key value before this one (below).
  } else if (one) {
    // A new key value whose one row never went to a node: the value holds it inline, exactly as ixhyslnew
    // stores a single node of one row.
    ix_hyval_t &v = k->val;
    v.word = ixhyword(u->oneseg, IX_SEG_ONE) | IX_HY_INLINE;
    v.off = 0;
    v.rows = static_cast<uint64_t>(u->onerow);
    v.nent = 0;
    rc = 0;
  } else if (k == u->cur && !u->singles.empty()) {
    rc = ixhyslsingles(u, k);
  } else if (k->first == nullptr) {
    ixassert(__FILE__, __LINE__);
    rc = IX_RC_UNSUPP;
  } else if (k->flags & (IX_HK_NEW | IX_HK_REWRITE)) {
    rc = ixhyslnew(u, k);
  } else {
    rc = extend(u, k, &d);
  }
  u->staging = 0;
  if (rc == 0) rc = behind ? ixhywait(u, k, w) : ixhyvalput(u, k);
  if (rc == 0) {
    if (one) u->onerow = 0;
    if (k == u->cur) u->singles.clear();
    u->nwritten += 1;
    u->hdr.freebytes += static_cast<double>(k->abandoned);
    if (k->flags & IX_HK_DROPPED) u->hdr.nblocks -= static_cast<uint64_t>(k->dropped);
    if (k->flags & IX_HK_NEWBLK) u->hdr.nblocks += 1;
    if (k->flags & IX_HK_NEW) u->hdr.nvalues += 1;
    if (k->flags & IX_HK_REFILLED) u->hdr.nempty -= 1;
    if (k->flags & IX_HK_TOBLK) u->hdr.nblkkeys += 1;
    return 0;
  }
  // A drain that failed went back to an earlier key value already; else the key values waiting before this
  // one reach the tree first (a failure there goes back to one of them).
  if (behind && !u->drainfailed) (void)ixhydrain(u);
  if (u->drainfailed) {
    u->drainfailed = 0;
    return u->lastwr;
  }
  // The stored list must read as before: the newest block gets its slots and header back, and what was
  // appended goes.
  if (d.written && put_back(u, d) != 0) rc = IX_RC_DAMAGED;
  if (u->end != e0) {
    ixhyidle(u);
    if (u->hyfile->ops.setsize == nullptr || u->hyfile->ops.setsize(u->hyfile, e0) != 0) rc = IX_RC_DAMAGED;
    u->end = e0;
    u->stagebase = e0;
  }
  if (ixhyckput(u, k->key) != 0) rc = IX_RC_DAMAGED;
  u->wfailed = 1;
  u->lastwr = rc;
  return rc;
}

hs_rc_t ixhyslrows(da_ixh_t *file, const ix_hyshape_t *shape, const ix_hyval_t *v, uint32_t *bitmap, void *data,
                   int64_t *lo, int64_t *hi) {
  hs_rc_t rc = ixhyvalchk(v, shape);
  if (rc != 0) return rc;
  if (ixhyisempty(*v)) return IX_RC_UNSUPP;
  ix_slent_t ends[2];
  if (v->word & IX_HY_INLINE) {
    int64_t n = 0;
    if ((rc = ixhyslrdinto(file, shape, v, 1, ends, &n)) != 0) return rc;
    ends[1] = ends[0];
  } else {
    // The newest block's last entry, then the oldest block's first one.
    int64_t at = static_cast<int64_t>(v->off), blocks = 0;
    while (at != 0) {
      ix_slblk_t b;
      int64_t eo = 0;
      if ((rc = ixhyslblk(file, shape, at, &b, &eo, nullptr)) != 0) return rc;
      if (++blocks > static_cast<int64_t>(v->nent)) return IX_RC_DAMAGED;
      ix_slent_t e;
      if (blocks == 1) {
        if (ixfread(file, &e, sizeof e, eo + (b.count - 1) * kEnt) != kEnt) return IX_RC_SHORT;
        ends[1] = e;
      }
      if (b.link == 0) {
        if (ixfread(file, &e, sizeof e, eo) != kEnt) return IX_RC_SHORT;
        ends[0] = e;
      }
      at = static_cast<int64_t>(b.link);
    }
    if (blocks == 0) return IX_RC_DAMAGED;
  }
  for (int i = 0; i < 2; ++i) {
    const ix_slent_t &e = ends[i];
    if ((rc = ixhyentchk(&e, shape)) != 0) return rc;
    const int32_t kind = ixhykindof(e.word);
    const int64_t start = ixhysegof(e.word) * shape->segsize + 1;
    int64_t row = 0;
    if (kind == IX_SEG_ONE) {
      row = static_cast<int64_t>(e.len);
    } else if (kind == IX_SEG_LIST) {
      const int64_t at = static_cast<int64_t>(e.off) + (i == 0 ? 0 : static_cast<int64_t>(e.len) - 8);
      if (ixfread(file, &row, 8, at) != 8) return IX_RC_SHORT;
      if (row < start || row >= start + shape->segsize) return IX_RC_DAMAGED;
    } else {
      ix_segbuf_t rec;
      rec.bitmap = bitmap;
      rec.room = shape->bmlen;
      rec.offset = static_cast<int64_t>(e.off);
      rec.start = start;
      rec.length = static_cast<int64_t>(e.len);
      rec.kind = kind;
      if ((rc = ixdbsegbuf(file, shape->segsize, &rec, data)) != 0) return rc;
      int64_t count = 0, first = 0, last = 0;
      if (ixbitcnt(bitmap, shape->bmlen, start, &count, &first, &last) != 0 || count == 0) return IX_RC_DAMAGED;
      row = i == 0 ? first : last;
    }
    (i == 0 ? *lo : *hi) = row;
  }
  return 0;
}
